# Common factors and unit trends: each group's linear trend, the
# cross-section averages of common correlated effects (CCE) that each group's
# design gains, and demeaning by period. Averages are exact sums by period
# divided by counts, so that they are the same to the last bit whether a
# panel is fitted in memory or chunk by chunk.
#
# A group's design holds, in order: its intercept, its lags, its trend (all
# pooled and reported) and the averages' columns (partialled out, never
# pooled). The compiled pass sees the whole design; the estimate, the
# bootstrap and the per-group detail see the statistics of the pooled
# coefficients only (pooled_statistics()). The averages reach the pass as
# they are, one row per period, with each row's period (panel_averages()):
# the pass takes every row's averages and their lags by period.

#' @name fit_lag_panel
#' @rdname fit_lag_panel
#' @param cross_section_lags Under `cross_section = "cce"`: the averages
#'   enter at lags 0 to `cross_section_lags` (dynamic CCE, see "Dynamic
#'   common correlated effects"). `NULL` (the default) is 0, the static CCE
#'   fit, except for [csdl()] terms, which take `floor(T^(1/3))`.
#' @section Dynamic common correlated effects:
#' With the outcome's own lags among the regressors, the averages of the
#' current period do not absorb the common factors: Chudik and Pesaran
#' (2015) add their lags. `cross_section_lags = k` adds, under
#' `cross_section = "cce"`, every average at lags 1 to `k`: those of the
#' outcome and of each covariate at lags 0 to `k`, and each lagged
#' regressor's average at each of its own lags and those lags' lags 0 to
#' `k`, i.e. lags `first` to `last + k` of `lags(x, first:last)` (the
#' averages of every variable of the model, as xtdcce2's
#' `crosssectional(_all)` with `cr_lags(k)`; an average of the outcome among
#' its lagged regressors enters once). The averages are per-period values,
#' as without lags: an average at lag `l` is the average of period `t - l`
#' over the groups observed then, taken by period (a missing period of a
#' group reads the average of that period all the same). A row needs its
#' averages down to lag `p + k` (`p` the formula's longest lag), so each
#' group's leading periods, which serve only as lags, grow from `p` to `p +
#' k` (`leading_periods` must be at least that), and its first fitted row
#' is at its period `p + k + 1`; a row whose average at some lag is missing
#' (a period no group observes) is left out, as a row reading a missing
#' value. The usual choice is `k = floor(T^(1/3))` for `T` periods (Chudik
#' and Pesaran's rule of thumb); [select_lag_order()] chooses `k` by AIC or
#' BIC. Each average's lags are columns of each group's design, partialled
#' out and never pooled: a group needs more rows than its coefficients and
#' all of them not to be fitted exactly. The sums behind the averages are
#' exact, so fits from chunks and on threads equal the fit in memory to the
#' last bit.
#' @references Chudik, A. and Pesaran, M. H. (2015). Common correlated
#'   effects estimation of heterogeneous dynamic panel data models with
#'   weakly exogenous regressors. *Journal of Econometrics* 188(2), 393-420.
NULL

# The options of fit_lag_panel() that concern common factors and trends,
# checked against the model, in the setup: `trend` among the pooled
# coefficients, the averages' lags, and `leading_periods` as the periods that
# serve only as lags. A row reads the averages down to lag
# `cross_section_lags`, and under recursive mean adjustment a group's first
# period gives only its first mean: the leading periods grow to cover both.
heterogeneity_setup <- function(setup, parts, cross_section, trend, leading_periods,
                                cross_section_lags = 0L, bias_correction = "none") {
  trend <- check_flag(trend, "trend")
  cross_section_lags <- check_whole_number(cross_section_lags, "cross_section_lags", 0)
  if (setup$model != "lags") {
    if (trend) abort("`trend`: unit trends are available under model = \"lags\" only.")
    if (cross_section != "none") {
      abort("`cross_section`: \"", cross_section, "\" is available under model = \"lags\" only.")
    }
    if (!is.null(leading_periods)) abort("`leading_periods` is available under model = \"lags\" only.")
    if (bias_correction != "none") {
      abort("`bias_correction`: \"", bias_correction, "\" is available under model = \"lags\" only.")
    }
  }
  if (cross_section_lags > 0L && cross_section != "cce") {
    abort("`cross_section_lags` is ", cross_section_lags, ": lags of the cross-section averages ",
          "need cross_section = \"cce\".")
  }
  if (trend && "trend" %in% parts$covariate_labels) {
    abort("`trend`: the formula has a covariate named `trend`, which would share its name with ",
          "the unit trends' coefficient; rename the covariate.")
  }
  recursive <- as.integer(bias_correction == "recursive")
  needed <- setup$lead + cross_section_lags + recursive
  if (!is.null(leading_periods)) {
    leading_periods <- check_whole_number(leading_periods, "leading_periods", 0)
    if (leading_periods < needed) {
      abort("`leading_periods` is ", leading_periods, ", fewer than the longest lag of the ",
            "formula (", setup$p, ")",
            if (cross_section_lags > 0L) {
              paste0(" plus the ", cross_section_lags, " lags of the averages")
            },
            if (recursive == 1L) " plus one period for the first recursive mean",
            "; each group's first periods must hold the lags of its first fitted row.")
    }
    needed <- leading_periods
  }
  setup$lead <- needed
  setup$whole_lag_window <- !is.null(leading_periods)
  setup$trend <- trend
  setup$cross_section <- cross_section
  setup$cross_section_lags <- cross_section_lags
  setup$bias_correction <- bias_correction
  setup$n_coef <- setup$n_coef + trend
  setup
}

# The series of each group's design after its intercept: the lagged
# regressors, then the trend and the averages (see partialled_setup()).
design_series <- function(setup) c(setup$regressors, setup$series)

# Names of every column of a group's design: the pooled coefficients, then
# the averages partialled out.
design_names <- function(setup) {
  c(setup$coef_names, unlist(lapply(averaged_series(setup), `[[`, "names")))
}

# Columns of the averages in a group's design (partialled out, not pooled).
# Before partialled_setup(), the covariates' column names must be given.
partialled_count <- function(setup, covariate_names = setup$averaged_covariates) {
  widths <- vapply(averaged_series(setup, covariate_names), function(series) {
    series$last - series$first + 1L
  }, integer(1))
  as.integer(sum(widths))
}

# The averaged series of CCE, as lagged series of the design: the outcome's
# and each covariate's at lags 0 to `cross_section_lags` (k), each lagged
# regressor's at each of its own lags, and each of those at lags 0 to k (its
# lags first to last + k). The outcome's lags among the lagged regressors
# start past the outcome's own average (lag k + 1 on), so that no average
# enters twice. Without lags of the averages (k = 0) the outcome's and the
# covariates' averages keep their plain names (`y.bar`).
averaged_series <- function(setup, covariate_names = setup$averaged_covariates) {
  if (setup$cross_section != "cce") return(list())
  k <- setup$cross_section_lags
  lagged <- function(label, first, last, plain = k == 0L) {
    names <- if (plain) paste0(label, ".bar") else lag_term(paste0(label, ".bar"), first:last)
    list(label = paste0(label, ".bar"), first = first, last = last, names = names)
  }
  regressors <- lapply(setup$regressors, function(reg) {
    first <- if (identical(reg$label, setup$outcome_label)) max(reg$first, k + 1L) else reg$first
    lagged(reg$label, first, reg$last + k, plain = FALSE)
  })
  c(list(lagged(setup$outcome_label, 0L, k)), regressors,
    lapply(setdiff(covariate_names, "(Intercept)"), lagged, first = 0L, last = k))
}

# The setup's series beyond the lagged regressors (the trend, the averages)
# and the period means they are built from, once the covariates' columns
# are known; `sums` are the period sums of the panel, or of its chunks in
# chunk order (NULL entries for chunks without rows).
partialled_setup <- function(setup, sums, covariate_names) {
  averaged <- setdiff(covariate_names, "(Intercept)")
  setup$averaged_covariates <- averaged
  trend <- list(label = "trend", first = 0L, last = 0L, names = "trend")
  setup$series <- c(if (setup$trend) list(trend), averaged_series(setup, averaged))
  if (setup$cross_section != "none") {
    setup$means <- period_means(Filter(Negate(is.null), sums))
    colnames(setup$means$values) <- c(setup$outcome_label,
                                      vapply(setup$regressors, `[[`, character(1), "label"), averaged)
  }
  setup
}

# The same for a panel read in chunks: a first pass over the chunks takes
# their period sums (and their covariates' columns, which every chunk must
# share), before any chunk's statistics are computed.
partialled_setup_from_chunks <- function(setup, source, model_def) {
  if (setup$cross_section == "none") return(partialled_setup(setup, list(), character(0)))
  results <- map_chunks(source, chunk_period_sums, model_def = model_def, setup = setup)
  present <- !vapply(results, is.null, logical(1))
  if (!any(present)) return(setup)  # no chunk holds a group to fit: the chunk pass says so
  results <- results[present]
  covariate_names <- lapply(results, `[[`, "covariate_names")
  check_chunk_covariates(covariate_names, source$chunk_labels[present], model_def)
  partialled_setup(setup, lapply(results, `[[`, "sums"), covariate_names[[1L]])
}

chunk_period_sums <- function(chunk, model_def, setup) {
  chunk <- selected_rows(chunk, model_def)
  if (nrow(chunk) == 0L) return(NULL)
  panel <- prepare_chunk(chunk, model_def)
  if (inherits(panel, "morvane_nothing_left")) return(NULL)
  sums <- period_sums(panel, setup)
  sums$period <- NULL  # the rows' periods stay with the chunk
  list(sums = sums, covariate_names = panel$covariate_names)
}

# Periods as keys that are the same in every chunk of a panel: numbers as
# they are, digit strings as numbers, dates as days.
period_keys <- function(time) {
  if (is.factor(time)) time <- levels(time)[time]
  if (is.character(time)) return(as.numeric(time))
  if (inherits(time, "Date")) return(as.numeric(time))
  time
}

# The key of periods (numbers as check_time_index() gives them) that no row
# of `time` holds, such as the missing periods of a group: the period itself,
# or for dates counted in months, the date of that month on the day the
# panel's dates fall on (its first, or last, day of the month).
period_key_of <- function(period, time) {
  if (!inherits(time, "Date")) return(as.numeric(period))
  known <- time[!is.na(time)]
  if (!identical(date_periods(known), as.numeric(known)) ) {
    first_of_month <- as.Date(sprintf("%d-%02d-01", period %/% 12, period %% 12 + 1))
    month_end <- all(as.POSIXlt(known + 1)$mday == 1L)
    day <- as.POSIXlt(known[1L])$mday
    dates <- if (month_end) seq_month_end(first_of_month) else first_of_month + (day - 1L)
    return(as.numeric(dates))
  }
  as.numeric(period)
}

# The last day of the month of each date given as the first of its month.
seq_month_end <- function(first_of_month) {
  parts <- as.POSIXlt(first_of_month)
  next_month <- as.Date(sprintf("%d-%02d-01", parts$year + 1900 + (parts$mon == 11L),
                                (parts$mon + 1L) %% 12L + 1L))
  next_month - 1L
}

# The variables averaged by period, as a list of the panel's columns: the
# outcome, each lagged regressor, each covariate column but a common
# intercept.
averaged_values <- function(panel, setup) {
  c(list(panel$y), panel$x[seq_along(setup$regressors)], panel$Z[names(panel$Z) != "(Intercept)"])
}

# Exact sums by period of the averaged variables of a panel (NULL when the
# fit takes no averages): every row of a group the panel holds counts,
# its first periods included; missing values are left out. With them, each
# row's `period` among the sums' `keys`.
period_sums <- function(panel, setup) {
  if (setup$cross_section == "none") return(NULL)
  index <- .Call(`_Morvane_period_index_cpp`, panel$period_key)
  keys <- panel$period_key[index$first]
  sums <- .Call(`_Morvane_period_sums_cpp`, index$period, averaged_values(panel, setup), length(keys))
  c(list(keys = keys, period = index$period), sums)
}

# Averages by period from the sums of a panel or of its chunks: their
# periods merged, their counts and exact sums added (which is exact in any
# order), each total rounded once and divided by its count.
period_means <- function(parts) {
  keys <- sort(unique(unlist(lapply(parts, `[[`, "keys"))))
  n_periods <- length(keys)
  count <- matrix(0, n_periods, ncol(parts[[1L]]$count))
  cells <- vector("list", length(parts))
  for (i in seq_along(parts)) {
    part <- parts[[i]]
    at <- match(part$keys, keys)
    count[at, ] <- count[at, ] + part$count
    n_part <- length(part$keys)
    cells[[i]] <- at[(part$cell - 1) %% n_part + 1] + n_periods * ((part$cell - 1) %/% n_part)
  }
  values <- .Call(`_Morvane_period_means_cpp`, unlist(cells),
                  unlist(lapply(parts, `[[`, "limb")), unlist(lapply(parts, `[[`, "value")), count)
  list(keys = keys, values = values, count = count)
}

# The panel as the compiled pass reads it under the setup: demeaned by
# period, with the trend as a further series (1 at a group's first fitted
# row) and, under CCE, each row's period among the averages' periods
# (`average_period`), by which the pass reads the averages (panel_averages()).
# `period` is that of each row when known (the panel's own period sums',
# whose keys are the averages' when they are the panel's alone).
with_partialled_series <- function(panel, setup, period = NULL) {
  if (length(setup$series) == 0L && setup$cross_section == "none") return(panel)
  regressors <- seq_along(setup$regressors)
  if (setup$cross_section != "none" && is.null(period)) {
    period <- match(panel$period_key, setup$means$keys)
  }
  if (setup$cross_section == "demean") {
    means <- setup$means$values
    panel$y <- panel$y - means[period, 1L]
    panel$x[regressors] <- lapply(regressors, function(r) panel$x[[r]] - means[period, 1L + r])
    covariates <- which(names(panel$Z) != "(Intercept)")
    panel$Z[covariates] <- lapply(seq_along(covariates), function(s) {
      panel$Z[[covariates[s]]] - means[period, 1L + length(regressors) + s]
    })
  }
  trend <- if (setup$trend) list(as.double(sequence(panel$size, from = 1L - setup$lead)))
  panel$x <- c(panel$x[regressors], trend)
  if (setup$cross_section == "cce") panel$average_period <- period
  panel
}

# The averages as the compiled pass and the fitted values read them, after
# the panel's own series: one row per period and each row's period (NULL
# without averages).
panel_averages <- function(panel, setup) {
  if (setup$cross_section != "cce") return(NULL)
  list(values = setup$means$values, period = panel$average_period)
}

# The statistics of the pooled coefficients: those of the whole design less
# the averages' rows, which are partialled out and never pooled (and, of a
# fit saved when they held whole Gram matrices, as they are held now).
pooled_statistics <- function(stats, setup) {
  stats <- with_gram_triangles(stats)
  n_out <- partialled_count(setup)
  if (n_out == 0L) return(stats)
  k <- stats$k
  kept <- seq_len(k - n_out)
  stats$identified <- stats$identified[kept, , drop = FALSE]
  stats$maps <- stats$maps[as.vector(outer(kept, k * (seq_len(stats$m) - 1L), `+`)), , drop = FALSE]
  stats$k <- k - n_out
  stats
}

# Each processed group's least squares of its whole design given gamma (one
# row per group): `least_squares`, those of the pooled coefficients as the
# estimate writes them, then, with averages, theirs: the averages' rows of
# its maps applied to (1, -gamma), each covariate's in the data's units.
with_partialled_coefficients <- function(least_squares, stats, gamma, setup) {
  n_out <- partialled_count(setup)
  if (n_out == 0L) return(least_squares)
  .Call(`_Morvane_with_partialled_coefficients_cpp`, with_gram_triangles(stats), least_squares,
        gamma, n_out)
}

# Corrections of the small-sample bias of dynamic mean-group fits (the
# outcome's own lags among the regressors bias each group's coefficients by
# a term of order 1/T): the half-panel jackknife, from fits of the two halves
# of the panel's periods, and recursive mean adjustment, a transformation of
# each group's series before the compiled pass.

#' @name fit_lag_panel
#' @rdname fit_lag_panel
#' @param bias_correction Correction of the small-sample bias of dynamic
#'   mean-group fits (see "Bias correction"): `"none"` (the default),
#'   `"jackknife"` (half-panel jackknife) or `"recursive"` (recursive mean
#'   adjustment).
#' @section Bias correction:
#' With the outcome's own lags among the regressors, each group's least
#' squares coefficients are biased by a term of order `1/T` (`T` its
#' periods), and so is their mean. Two corrections follow those of Stata's
#' xtdcce2 (Ditzen 2018):
#'
#' *Half-panel jackknife* (`"jackknife"`): the panel's periods (those its
#' rows hold, after `subset`) are cut in two, the first half holding the
#' first `ceiling(T / 2)`; each half is fitted as a panel of its own, with
#' the same formula and options (its own leading periods, lags and
#' cross-section averages taken inside it), and every coefficient, lag
#' coefficients and common coefficients alike, is `2 b - (b1 + b2) / 2`,
#' `b` the fit of the whole panel and `b1`, `b2` those of the halves. The
#' standard errors of the lag coefficients are the mean-group standard
#' errors of the jackknife-corrected coefficients of the groups (`2 b_g -
#' (b1_g + b2_g) / 2`, over the groups pooled for the coefficient in the
#' three fits): their weighted dispersion clustered by group with the
#' factor `n / (n - 1)`, as xtdcce2 takes the mean-group variance of the
#' corrected coefficients (Chudik and Pesaran 2015). The common
#' coefficients keep the covariance of the fit of the whole panel: the
#' half-panel jackknife of a pooled estimator has the asymptotic variance of
#' the estimator it corrects (Dhaene and Jochmans 2015; Chudik, Pesaran and
#' Yang 2018, for fixed-effects fits with lagged outcomes), so the whole
#' panel's covariance is the one its inference uses, as it is for the split
#' panel jackknife in general; in short panels it understates the variance
#' the halves' fits add, which is of a smaller order. Their covariances with
#' the lag coefficients are `NA`. `se = "bootstrap"` is not available, nor are
#' [bootstrap_lag_panel()], [long_run_effects()] (whose per-group ratios a
#' jackknife of the means does not correct) and [predict()]; fitted values,
#' residuals, [logLik()][logLik.lag_panel], the sandwich methods and
#' [group_coefs()] are those of the fit of the whole panel, the
#' corrected per-group coefficients are in `fit$jackknife$group_estimate`,
#' and the three fits' coefficients in `fit$jackknife`. Each half must leave
#' its groups more rows than coefficients: with `T = 20` and lags to 2, a
#' half has 10 periods and 8 fitted rows.
#'
#' *Recursive mean adjustment* (`"recursive"`, So and Shin 1999): in the
#' row of period `t`, each variable of the model is taken less its
#' recursive mean up to `t - 1`, the mean of the group's values of the
#' periods before `t` that hold one: the outcome `y[t] - ybar[t-1]`, each
#' covariate (not a common intercept) likewise, and each lagged regressor
#' at the first lag it is read at, `x[t-a] - xbar[t-1]` for `lags(x, a:b)`,
#' so that the outcome and its first lag are adjusted by the same mean, as
#' in So and Shin's estimator, which removes the bias of order `1/T` that
#' the mean over all periods gives (the within transformation of a group
#' intercept). A lagged regressor's further lags are adjusted as lags of
#' that series (`x[t-l] - xbar[t-1-(l-a)]`): the compiled pass reads lags
#' of one series per regressor. xtdcce2 adjusts each variable by its
#' partial mean; the adjustment here differs from its documentation in
#' taking, for the outcome's lag, the mean up to `t - 1` (the outcome's),
#' which the simulation in `bench/bias-correction.R` shows removes the
#' bias where each variable's own earlier mean leaves it. The formula's
#' intercept is kept. A group's first period has no earlier mean: it is
#' one more leading period (`lead` grows by 1). Under `cross_section =
#' "cce"` the averages are those of the adjusted series. The coefficients, standard errors and bootstrap are
#' then those of the adjusted model; fitted values and residuals are in its
#' adjusted units, and [predict()] is not available. The adjustment is made
#' group by group, so fits from chunks and threads are identical to fits in
#' memory.
#' @references Ditzen, J. (2018). Estimating dynamic common-correlated
#'   effects in Stata. *The Stata Journal* 18(3), 585-617.
#'
#'   Chudik, A. and Pesaran, M. H. (2015). Common correlated effects
#'   estimation of heterogeneous dynamic panel data models with weakly
#'   exogenous regressors. *Journal of Econometrics* 188(2), 393-420.
#'
#'   Dhaene, G. and Jochmans, K. (2015). Split-panel jackknife estimation of
#'   fixed-effect models. *Review of Economic Studies* 82(3), 991-1030.
#'
#'   Chudik, A., Pesaran, M. H. and Yang, J.-C. (2018). Half-panel jackknife
#'   fixed-effects estimation of linear panels with weakly exogenous
#'   regressors. *Journal of Applied Econometrics* 33(6), 816-836.
#'
#'   So, B. S. and Shin, D. W. (1999). Recursive mean adjustment in time
#'   series inferences. *Statistics & Probability Letters* 43, 65-73.
NULL

# The panel with each group's series less their recursive means (see
# "Bias correction"): in the row of period t, the outcome and each series at
# the first lag it is read at less the series' mean over the group's periods
# before t, so that the outcome and its first lag are adjusted by the same
# mean, as So and Shin adjust them.
with_recursive_means <- function(panel, setup) {
  group <- row_groups(panel)
  panel$y <- recursive_deviation(panel$y, group, 0L)
  panel$x[] <- lapply(seq_along(panel$x), function(r) {
    recursive_deviation(panel$x[[r]], group, setup$regressors[[r]]$first)
  })
  adjusted <- names(panel$Z) != "(Intercept)"
  panel$Z[adjusted] <- lapply(panel$Z[adjusted], recursive_deviation, group = group, first = 0L)
  panel
}

# v[s] less the group's mean of its present values up to position
# s + first - 1 (the period before the row that reads v[s] at lag `first`);
# NA where v is missing or no such value precedes. `group` holds each row's
# group, the rows of a group together.
recursive_deviation <- function(v, group, first) {
  present <- !is.na(v)
  mean_up_to <- running_sums(ifelse(present, v, 0), group) /
    running_sums(as.double(present), group)
  at <- seq_along(v) + first - 1L
  inside <- at >= 1L & at <= length(v)
  inside[inside] <- group[at[inside]] == group[inside]
  out <- rep(NA_real_, length(v))
  out[inside] <- v[inside] - mean_up_to[at[inside]]
  out[!is.finite(out)] <- NA_real_
  out
}

# Each group's running sums of `value`, added in the group's order one row
# after the other, so that a group's sums do not depend on the groups beside
# it (nor on a chunk's other groups): one vector step per position within
# the groups.
running_sums <- function(value, group) {
  first <- c(TRUE, group[-1L] != group[-length(group)])
  start <- which(first)
  size <- diff(c(start, length(group) + 1L))
  out <- value
  for (position in seq_len(max(c(size, 1L)) - 1L)) {
    at <- start[size > position] + position
    out[at] <- out[at - 1L] + value[at]
  }
  out
}

# The half-panel jackknife of a fit (see "Bias correction"): `fit_of` fits
# the panel under a model definition.
jackknife_fit <- function(model_def, fit_of, se, data, in_memory, table, chunk_rows, connect) {
  if (se == "bootstrap") {
    abort("`se`: the bootstrap does not reach the half panels of `bias_correction = ",
          "\"jackknife\"`; use se = \"mean_group\".")
  }
  full <- fit_of(model_def)
  keys <- panel_period_keys(model_def, data, in_memory, table, chunk_rows, connect)
  if (length(keys) < 2L) {
    abort("`bias_correction`: the jackknife cuts the panel's periods in two, and the panel has ",
          length(keys), ".")
  }
  cut <- keys[ceiling(length(keys) / 2)]
  halves <- lapply(c(first = TRUE, second = FALSE), function(first) {
    half <- model_def
    half$subset <- half_subset(model_def$subset, model_def$time, cut, first)
    fit_of(half)
  })
  b <- full$coefficients
  for (half in halves) {
    if (!identical(names(half$coefficients), names(b))) {
      abort("`bias_correction`: a half of the panel's periods gives the coefficients ",
            format_list(names(half$coefficients)), ", the whole panel ", format_list(names(b)),
            " (a factor level absent from a half?); the jackknife needs the same in both.")
    }
  }
  corrected <- 2 * b - (halves$first$coefficients + halves$second$coefficients) / 2
  groups <- jackknife_group_coefficients(full, halves)
  fit <- full
  fit$coefficients <- corrected
  if (se == "mean_group") {
    fit$vcov <- jackknife_covariance(full, groups)
    fit$vcov_exponents <- stats::setNames(numeric(length(b)), names(b))
  }
  fit$jackknife <- list(full = b, first_half = halves$first$coefficients,
                        second_half = halves$second$coefficients, last_period_of_first_half = cut,
                        group_estimate = groups$estimate)
  fit
}

# What reads the groups' own coefficients of the whole panel cannot stand
# for the jackknife's correction.
refuse_jackknife <- function(object, what) {
  if (identical(object$setup$bias_correction, "jackknife")) {
    abort("`object`: ", what, " is not available for fits with bias_correction = \"jackknife\" ",
          "(it would read the uncorrected fit of the whole panel).")
  }
  invisible(object)
}

# The panel's periods (keys of period_keys()) that its rows hold, after
# `subset`: from the data in memory, or from a pass over the chunks that
# reads the time column.
panel_period_keys <- function(model_def, data, in_memory, table, chunk_rows, connect) {
  chunk_keys <- function(chunk, model_def) {
    if (nrow(chunk) == 0L) return(NULL)
    unique(period_keys(subset_rows(chunk, model_def$subset)[[model_def$time]]))
  }
  keys <- if (in_memory) {
    chunk_keys(data, model_def)
  } else {
    source <- model_source(model_def, data, table, chunk_rows, connect)
    read_in_one_state(data, function() {
      unlist(map_chunks(source, chunk_keys, model_def = model_def))
    })
  }
  sort(unique(keys[!is.na(keys)]))
}

# The subset of a half of the panel's periods, within the caller's subset.
half_subset <- function(subset, time, cut, first) {
  rows <- as.call(list(rows_in_half, if (is.null(subset)) TRUE else subset$rows, as.name(time),
                       cut, first))
  list(rows = rows, env = if (is.null(subset)) baseenv() else subset$env)
}

# Rows kept by `keep` (flags or row numbers, as subset_rows() reads them)
# whose period falls in the first half (up to `cut`) or in the second.
rows_in_half <- function(keep, time, cut, first) {
  n <- length(time)
  if (is.numeric(keep)) keep <- seq_len(n) %in% keep
  key <- period_keys(time)
  keep & (if (first) key <= cut else key > cut)
}

# Each group's jackknife-corrected lag coefficients, 2 b_g - (b1_g + b2_g) / 2,
# and whether the three fits all pool it for each coefficient.
jackknife_group_coefficients <- function(full, halves) {
  labels <- as.character(full$panel$labels)
  in_half <- function(half, what) {
    at <- match(labels, as.character(half$panel$labels))
    out <- group_table(half)[[what]][at, , drop = FALSE]
    out[is.na(at), ] <- if (is.logical(out)) FALSE else NA
    out
  }
  detail <- group_table(full)
  estimate <- 2 * detail$estimate -
    (in_half(halves$first, "estimate") + in_half(halves$second, "estimate")) / 2
  used <- detail$used & in_half(halves$first, "used") & in_half(halves$second, "used")
  estimate[!used] <- NA_real_
  list(estimate = estimate, used = used)
}

# The jackknife's covariance: the mean-group covariance of the corrected
# group coefficients (clustered by group, factor n / (n - 1) per
# coefficient), the common coefficients' block of the whole panel's fit.
jackknife_covariance <- function(full, groups) {
  names <- names(full$coefficients)
  out <- na_vcov(names)
  lag <- colnames(groups$estimate)
  weight <- full$panel$weight
  unit <- full$panel$unit
  influence <- vapply(lag, function(j) {
    used <- groups$used[, j] & weight != 0
    if (!any(used)) return(rep(NA_real_, max(unit)))
    w <- weight[used] / sum(weight[used])
    d <- groups$estimate[used, j]
    by_unit <- numeric(max(unit))
    contribution <- rowsum(w * (d - sum(w * d)), unit[used], reorder = TRUE)
    by_unit[as.integer(rownames(contribution))] <- contribution[, 1L]
    n <- length(unique(unit[used]))
    by_unit * sqrt(if (n > 1L) n / (n - 1) else NA_real_)
  }, numeric(max(unit)))
  out[lag, lag] <- crossprod(matrix(influence, ncol = length(lag)))
  common <- setdiff(names, lag)
  if (length(common) > 0L) {
    exponents <- covariance_exponents(full)[match(common, names)]
    out[common, common] <- times_two_to(full$vcov[common, common, drop = FALSE],
                                        outer(exponents, exponents, `+`))
  }
  out
}

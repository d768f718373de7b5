# The fitting function: formula handling, panel preparation, the call of the
# compiled estimator, and the per-group detail behind the pooled coefficients.

#' Mark the lagged regressor in a model formula
#'
#' `lags()` is used only inside the formula of [fit_lag_panel()], where it
#' marks the regressor whose current and lagged values have group-specific
#' coefficients, e.g. `y ~ lags(x, 4) + z1 + z2`. It is never evaluated.
#'
#' @param x The regressor: a column of `data` or an expression of columns,
#'   such as `log(pc)`.
#' @param p Lag order: lags `0` to `p` enter the model; a range such as
#'   `2:4` takes lags 2 to 4. Omitted for `model = "full"`, which takes every
#'   lag the panel allows.
#' @param interaction For `model = "interactions"`: the second series whose
#'   products at pairs of lags (in first differences) enter the model.
#' @return Never returns; calling it outside a formula is an error.
#' @seealso [fit_lag_panel()]
#' @export
lags <- function(x, p, interaction = NULL) {
  abort("lags() marks the lagged regressor in the formula of fit_lag_panel(); ",
        "it is not called on its own.")
}

#' Distributed-lag panel regression with group-specific lag coefficients
#'
#' Fits `y[g, t] = sum_k b[g, k] x[g, t - k] + Z[g, t] gamma + e[g, t]` on a
#' long panel, with lag coefficients `b[g, ]` specific to each group and
#' covariate coefficients `gamma` common to all groups. Each group's lags are
#' partialled out of its outcome and covariates, `gamma` is estimated from the
#' stacked result, each group's lag coefficients are estimated from its
#' outcome net of the covariates and kept where the group's data identify
#' them, and the kept coefficients are averaged over the groups with the
#' group weights.
#'
#' Rows may come in any order: they are sorted by group and time. A group's
#' first periods serve only as lagged values: under `model = "lags"` its first
#' `p` periods (the largest lag order of its `lags()` terms), as `lag()` of
#' plm and `l()` of fixest count them, so a group needs at least `p + 1`
#' periods; under `model = "interactions"`, whose period-to-period changes
#' need one period more, `p + 1` of them; under `model = "full"` a group takes
#' part only when it has the panel's full number of periods (the largest group
#' size). The other groups are reported as skipped.
#'
#' The formula follows R's conventions for the covariates: factors are
#' expanded, and a common intercept is included unless the formula has
#' `- 1` or `+ 0`.
#'
#' @param formula A formula with the outcome on the left and, on the right,
#'   `lags()` terms marking the lagged regressors plus any covariates, e.g.
#'   `y ~ lags(x, 4) + z1 + z2`, `y ~ lags(x1, 2) + lags(x2, 0:3) + z` (each
#'   regressor with its own lags; several under `model = "lags"` only) or, for
#'   interactions, `y ~ lags(x, 2, interaction = w) + z`. See [lags()].
#' @param data A data frame in long format, one row per group and period; or,
#'   to fit a panel that is not held in memory, a DBI connection (with
#'   `table`) or a character vector of file paths each holding whole groups
#'   (`.csv`/`.tsv`, `.rds`, `.parquet`): see "Data larger than memory".
#' @param group,time Names of the columns of `data` holding the group
#'   identifier (integers, factor or strings) and the period (whole numbers,
#'   or a factor of them; consecutive within a group at the panel's regular
#'   step, which is 1 for yearly periods numbered by year and 2 for biennial
#'   data). For a `pdata.frame` of the plm package they default to its index.
#' @param model `"lags"`: lags 0 to p; `"full"`: every lag a balanced panel
#'   allows (write `lags(x)` without an order); `"interactions"`: lags 0 to p
#'   plus the interactions of the `interaction` series at every pair of lags.
#' @param weights Group weights: `NULL` (equal weights), the name of a column
#'   of `data` that is constant within each group, or a numeric vector named
#'   by the group labels.
#' @param valid_groups_only Pool only the groups that identify every
#'   coefficient.
#' @param se Standard errors: `"mean_group"` (from the weighted dispersion of
#'   the per-group coefficients together with the estimation error of the
#'   common coefficients; see [vcov.lag_panel()]), `"bootstrap"` (group
#'   bootstrap, see [bootstrap_lag_panel()]) or `"none"`.
#' @param n_boot,progress Number of bootstrap draws and whether to show a
#'   progress bar, for `se = "bootstrap"` (see [bootstrap_lag_panel()] for the
#'   memory they take).
#' @param threads Number of threads of the per-group pass and the bootstrap.
#'   By default the option `Morvane.threads`, else the environment variable
#'   `MORVANE_THREADS`, else at most 2 (CRAN's rule). A number above the
#'   processors this R process may use is lowered to that number, with a
#'   message. Results are identical for any number of threads.
#' @param cores Former name of `threads`, still accepted.
#' @param gaps What to do with a group whose periods have a gap: `"error"`,
#'   or `"split"` to treat each unbroken run as a group of its own (labelled
#'   `group[first:last]`). The runs of a group share its weight in proportion
#'   to the rows they fit, so that the group counts once, as a group without
#'   a gap does.
#' @param na_action What to do with missing values among the values the
#'   model reads (a group's first periods enter only as lags, so a missing
#'   outcome or covariate there is harmless): `"error"`, or `"drop_groups"` to
#'   drop every group that contains one (reported in the result).
#' @param group_intercepts Give each group its own intercept, partialled out
#'   with its lags and pooled like a lag coefficient (reported as
#'   `(Intercept)`). The formula's common intercept is then left out.
#'   Available under `model = "lags"`.
#' @param table For a DBI connection in `data`: the table, as a name or a
#'   `DBI::Id()`, or a query given as `DBI::SQL()`.
#' @param chunk_rows Rows per chunk read from a database (by default
#'   `1e6`); a chunk holds whole groups, so it may exceed `chunk_rows` by
#'   less than one group. Given with a data frame, the data frame is fitted
#'   chunk by chunk as well (through the current future plan). Files are one
#'   chunk each.
#' @param connect For a database read by the workers of a parallel future
#'   plan: a function of no arguments that opens a new connection to the same
#'   database (a connection cannot travel to another process). An SQLite
#'   database in a file is reopened read-only without it.
#' @section Data larger than memory:
#' With a DBI connection and `table`, or a vector of files, in `data`, the
#' panel is read in chunks of whole groups: a database by ranges of groups,
#' each chunk one query ordered by group and time (the rows of every group
#' are counted once, by one `GROUP BY` query, to plan the chunks); files one
#' chunk per file, a group in two files being an error. Each chunk is
#' prepared as a panel of its own, reduced to its groups' statistics (with
#' `threads` threads) and dropped; the calling process merges the
#' statistics. Only the model's columns are read: every variable of the
#' formula except the lag order must be a column of the source, and the
#' formula's environment travels with the chunks.
#'
#' Chunks are mapped with `future.apply::future_lapply()`, so the current
#' `future::plan()` decides where they are processed: in this R process under
#' the default sequential plan, on local cores under `plan(multisession)`, on
#' other machines under `plan(cluster, workers = c("host1", "host2"))` or on a
#' scheduler with the future.batchtools backends. Each worker reads its own
#' chunks (its own connection, see `connect`; files at the same paths) and
#' returns statistics only.
#'
#' The result equals the fit of the whole panel in memory, to the last digit:
#' the groups come in the same order and their statistics are summed in the
#' same order. Every model, option and method works the same, the bootstrap
#' included. Missing values, gaps, repeated periods and
#' weights varying within a group stop the fit with the message of the
#' in-memory fit, its counts and groups those of the chunk that holds them. A
#' string or factor covariate must give the same columns in every chunk (a
#' string column of a database is expanded over the values each chunk holds):
#' give its levels in the formula, e.g. `factor(region, levels = c("n",
#' "s"))`; otherwise the fit stops naming the covariate. For
#' `model = "full"`, the panel's number of periods is needed before the
#' chunks are processed: it is the largest group's row count from the plan
#' (database, data frame) or, for files, from a first pass that reads only
#' the group and time columns of every file; when that group is dropped for
#' missing values or split at a gap, the chunks are processed a second time.
#'
#' Memory is bounded by the largest chunk and the number of groups, not by
#' the panel's rows. A chunk being processed needs about `8 (2c + 4)` bytes
#' per row, `c` the number of columns read (about 130 MB per `10^6` rows
#' for six columns), plus the reader's buffers (a whole `.rds` file, all its
#' columns); the calling process keeps the statistics of every group and the
#' fit's per-group detail, about 500 bytes per group for 4 lags and 2
#' covariates (growing with their product), and briefly twice the statistics
#' while merging. Measured: 2e7 rows in 2e5 groups from SQLite in chunks of
#' `10^6` rows, 450 MiB peak for the whole R process. Under a parallel plan
#' each worker holds one chunk at a time.
#' @return An object of class `lag_panel`, with methods for [print()],
#'   [summary()], [coef()], [vcov()], [confint()], [nobs()], [plot()] and
#'   `tidy()` / `glance()` of the generics package, and the helpers
#'   [group_coefs()] and [cumulative_effects()].
#' @examples
#' set.seed(1)
#' panel <- data.frame(id = rep(1:30, each = 12), year = rep(2001:2012, 30))
#' panel$x <- rnorm(nrow(panel))
#' panel$z <- rnorm(nrow(panel))
#' lag1 <- ave(panel$x, panel$id, FUN = function(v) c(NA, head(v, -1)))
#' panel$y <- 1.0 * panel$x + 0.5 * ifelse(is.na(lag1), 0, lag1) + 2 * panel$z +
#'   rnorm(nrow(panel), sd = 0.1)
#' fit <- fit_lag_panel(y ~ lags(x, 1) + z - 1, panel, group = "id", time = "year")
#' summary(fit)
#' cumulative_effects(fit)
#' @export
fit_lag_panel <- function(formula, data, group, time,
                          model = c("lags", "full", "interactions"),
                          weights = NULL, valid_groups_only = FALSE,
                          se = c("mean_group", "bootstrap", "none"), n_boot = 499,
                          threads = default_threads(), progress = interactive(),
                          gaps = c("error", "split"),
                          na_action = c("error", "drop_groups"), group_intercepts = FALSE,
                          cores = NULL, table = NULL, chunk_rows = NULL, connect = NULL) {
  model <- match_option(model)
  se <- match_option(se)
  gaps <- match_option(gaps)
  na_action <- match_option(na_action)
  check_formula(formula)
  if (inherits(data, "pdata.frame")) {
    # plm's panel data frame: its index names the group and time columns.
    index_names <- names(attr(data, "index"))
    if (missing(group)) group <- index_names[1L]
    if (missing(time)) time <- index_names[2L]
    data <- as.data.frame(data)
  }
  in_memory <- is.data.frame(data) && is.null(table) && is.null(chunk_rows)
  if (in_memory) {
    data <- check_data(data)
    check_column_name(group, data, "group")
    check_column_name(time, data, "time")
    check_weights_argument(weights, data)
  }
  valid_groups_only <- check_flag(valid_groups_only, "valid_groups_only")
  group_intercepts <- check_flag(group_intercepts, "group_intercepts")
  n_boot <- check_whole_number(n_boot, "n_boot", 2)
  threads <- check_threads(threads, cores)
  progress <- check_flag(progress, "progress")

  model_def <- model_spec(formula, model, valid_groups_only, group_intercepts, group, time, weights,
                     gaps, na_action)
  if (!in_memory) {
    return(fit_from_chunks(model_def, data, table, chunk_rows, connect, match.call(), se, n_boot,
                           threads, progress))
  }
  panel <- prepare_panel(model_def, data)
  setup <- complete_setup(model_def$setup, panel$size)
  stats <- panel_statistics(panel, setup, threads)
  fit <- finish_fit(stats, panel, setup, match.call(), se, n_boot, threads, progress)
  fit$model_def <- model_def
  fit
}

# What a fit needs to know before it sees the data: the parsed formula, the
# model's setup and the data options.
model_spec <- function(formula, model, valid_groups_only, group_intercepts, group, time, weights,
                       gaps, na_action) {
  parts <- parse_lag_formula(formula)
  list(parts = parts, setup = lag_setup(parts, model, valid_groups_only, group_intercepts),
       group = group, time = time, weights = weights, gaps = gaps, na_action = na_action)
}

# A data frame (the whole panel or a chunk of whole groups) as a sorted,
# integer-coded panel.
prepare_panel <- function(model_def, data) {
  build_panel(model_variables(model_def$parts, data, model_def$setup), data, model_def)
}

# The fit object from the statistics of every group and the panel's group
# metadata (labels, units, weights, sizes, covariate names, dropped groups).
finish_fit <- function(stats, panel, setup, call, se, n_boot, threads, progress) {
  fit <- new_lag_panel(stats, estimate_statistics(stats, setup), panel, setup, call)
  set_uncertainty(fit, se, n_boot, threads, progress)
}

check_weights_argument <- function(weights, data) {
  if (is.character(weights) && length(weights) == 1L) {
    check_column_name(weights, data, "weights")
  } else if (!is.null(weights) && !is.numeric(weights)) {
    abort("`weights` must be a column name or a numeric vector named by the group labels.")
  }
  invisible(weights)
}

# ---------------------------------------------------------------------------
# Formula
# ---------------------------------------------------------------------------

# Splits the formula into its lags() terms and a formula of the outcome and
# the covariates.
parse_lag_formula <- function(formula) {
  if ("lag" %in% all.names(formula[[3L]])) {
    abort("`formula`: lag() does not lag within groups (it is stats::lag, which shifts a ",
          "whole time series); mark lagged regressors with lags(), e.g. lags(x, 2).")
  }
  tt <- stats::terms(formula, specials = "lags")
  lag_vars <- attr(tt, "specials")$lags
  if (length(lag_vars) == 0L) {
    abort("`formula` must contain a lags() term, e.g. y ~ lags(x, 2) + z.")
  }
  if (attr(tt, "response") == 1L && 1L %in% lag_vars) abort("`formula`: lags() belongs on the right-hand side.")
  if (!is.null(attr(tt, "offset"))) abort("`formula`: offset() terms are not supported.")
  factors <- attr(tt, "factors")
  lag_terms <- integer(0)
  for (v in lag_vars) {
    term <- which(factors[v, ] > 0)
    if (length(term) != 1L || sum(factors[, term] > 0) != 1L) {
      abort("`formula`: lags() must be a term of its own, not part of an interaction.")
    }
    lag_terms <- c(lag_terms, term)
  }
  terms <- lapply(lag_vars, function(v) {
    lag_call <- attr(tt, "variables")[[v + 1L]]
    args <- tryCatch(match.call(lags, lag_call), error = function(e) {
      abort("`formula`: ", deparse1(lag_call), " does not match lags(x, p, interaction).")
    })
    if (is.null(args$x)) abort("`formula`: lags() needs the regressor as its first argument.")
    list(x = args$x, p = args$p, interaction = args$interaction, label = deparse1(args$x))
  })
  labels <- vapply(terms, `[[`, character(1), "label")
  if (anyDuplicated(labels)) {
    abort("`formula`: ", format_list(paste0("`", unique(labels[duplicated(labels)]), "`")),
          " appears in more than one lags() term; give each regressor one lag range.")
  }
  list(response = formula[[2L]], terms = terms,
       covariate_labels = attr(tt, "term.labels")[-lag_terms],
       intercept = attr(tt, "intercept") == 1L, formula = formula, env = environment(formula))
}

covariate_formula <- function(parts, intercept) {
  labels <- parts$covariate_labels
  rhs <- if (length(labels) > 0L) {
    str2lang(paste(labels, collapse = " + "))
  } else {
    if (intercept) 1 else 0
  }
  if (length(labels) > 0L && !intercept) rhs <- call("-", rhs, 1)
  stats::as.formula(call("~", parts$response, rhs), env = parts$env)
}

# Lag ranges, the number of leading periods and the model options. Under
# model = "lags" a row needs its regressors' lags only, so a group's first
# max(p) periods serve as lags (as plm's lag() and fixest's l() count them);
# the interactions model's period-to-period changes need one period more.
lag_setup <- function(parts, model, valid_groups_only, group_intercepts) {
  terms <- parts$terms
  if (model != "lags" && length(terms) != 1L) {
    abort("`formula`: model = \"", model, "\" takes exactly one lags() term.")
  }
  if (group_intercepts && model != "lags") {
    abort("`group_intercepts`: group intercepts are available under model = \"lags\" only.")
  }
  for (term in terms) {
    has_p <- !is.null(term$p)
    if (model == "full" && has_p) {
      abort("`formula`: model = \"full\" takes every lag the panel allows; write lags(x) without a lag order.")
    }
    if (model != "full" && !has_p) abort("`formula`: lags() needs a lag order, e.g. lags(x, 2).")
    if (model == "interactions" && is.null(term$interaction)) {
      abort("`formula`: model = \"interactions\" needs the interaction series, e.g. lags(x, 2, interaction = w).")
    }
    if (model != "interactions" && !is.null(term$interaction)) {
      abort("`formula`: lags() names an interaction series; use model = \"interactions\".")
    }
  }
  ranges <- lapply(terms, function(term) if (model == "full") c(0L, NA_integer_) else lag_range(term, parts$env))
  if (model == "interactions" && ranges[[1L]][1L] != 0L) {
    abort("`formula`: model = \"interactions\" takes lags 0 to p; write lags(x, p, interaction = w).")
  }
  last <- vapply(ranges, `[`, integer(1), 2L)
  p <- if (model == "full") NA_integer_ else max(last)
  lead <- switch(model, lags = p, interactions = p + 1L, full = 1L)
  list(model = model, p = p, lead = lead, valid_groups_only = valid_groups_only,
       intercept = group_intercepts,
       regressors = lapply(seq_along(terms), function(r) {
         list(label = terms[[r]]$label, first = ranges[[r]][1L], last = ranges[[r]][2L])
       }),
       x_label = paste(vapply(terms, `[[`, character(1), "label"), collapse = ", "),
       iv_label = if (!is.null(terms[[1L]]$interaction)) deparse1(terms[[1L]]$interaction))
}

# Lags first..last of one lags() term: lags(x, p) is 0..p, lags(x, a:b) is a..b.
lag_range <- function(term, env) {
  p <- tryCatch(eval(term$p, env), error = function(e) NULL)
  what <- paste0("`formula`: the lag order in lags(", term$label, ", ...)")
  whole <- is.numeric(p) && length(p) >= 1L && all(is.finite(p)) && all(p == round(p)) && all(p >= 0)
  if (!whole) abort(what, " must be a whole number of at least 0, or a range such as 0:3.")
  if (any(p > 1e6)) abort(what, " is ", format(max(p)), "; no panel has that many periods per group.")
  p <- as.integer(p)
  if (length(p) == 1L) return(c(0L, p))
  if (any(diff(p) != 1L)) abort(what, " must be a range of consecutive lags such as 0:3 or 2:4.")
  c(p[1L], p[length(p)])
}

# Lag order of the full-lag model and the coefficient names, once the
# panel's group sizes are known.
complete_setup <- function(setup, sizes) {
  if (setup$model == "full") {
    setup$n_periods <- max(sizes)
    if (setup$n_periods < 2L) abort("model = \"full\" needs groups with at least 2 periods.")
    setup$p <- setup$n_periods - 2L
    setup$regressors[[1L]]$last <- setup$p
  } else if (!any(sizes > setup$lead)) {
    abort("No group has the ", setup$lead + 1L, " periods that lags up to ", setup$p, " need.")
  }
  several <- length(setup$regressors) > 1L
  for (r in seq_along(setup$regressors)) {
    reg <- setup$regressors[[r]]
    lags <- reg$first:reg$last
    setup$regressors[[r]]$lags <- lags
    setup$regressors[[r]]$names <- if (several) paste0(reg$label, ":lag", lags) else paste0("lag", lags)
  }
  setup$lag_names <- unlist(lapply(setup$regressors, `[[`, "names"))
  setup$coef_names <- c(if (setup$intercept) "(Intercept)", setup$lag_names)
  if (setup$model == "interactions" && setup$p >= 1L) {
    pairs <- which(upper.tri(diag(setup$p + 1L)), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, "row"], pairs[, "col"]), , drop = FALSE] - 1L
    setup$coef_names <- c(setup$lag_names, paste0("int", pairs[, "row"], ":", pairs[, "col"]))
  }
  setup
}

# ---------------------------------------------------------------------------
# Data
# ---------------------------------------------------------------------------

# The outcome, regressors, interaction series and covariate frame, one entry
# per row of `data`.
model_variables <- function(parts, data, setup, prediction = NULL) {
  n <- nrow(data)
  covariates <- covariate_formula(parts, parts$intercept && !setup$intercept)
  frame <- tryCatch({
    if (is.null(prediction)) {
      stats::model.frame(covariates, data = data, na.action = stats::na.pass)
    } else {
      # new data for predictions: no outcome needed, the fit's factor levels
      stats::model.frame(stats::delete.response(prediction$terms), data = data,
                         na.action = stats::na.pass, xlev = prediction$xlevels)
    }
  }, error = function(e) abort("`formula`: ", conditionMessage(e)))
  if (!is.null(prediction)) {
    # the outcome column stands in front, as in a fit's frame, but is not read
    frame <- cbind(data.frame(.outcome = rep(NA_real_, n)), frame)
    attr(frame, "terms") <- stats::delete.response(prediction$terms)
  }
  eval_var <- function(expr) {
    value <- tryCatch(eval(expr, data, parts$env), error = function(e) {
      abort("`formula`: cannot evaluate ", deparse1(expr), ": ", conditionMessage(e))
    })
    check_model_variable(value, deparse1(expr), n)
  }
  regressors <- lapply(parts$terms, function(term) as.double(eval_var(term$x)))
  iv <- parts$terms[[1L]]$interaction
  list(y = if (is.null(prediction)) check_model_variable(frame[[1L]], deparse1(parts$response), n) else frame[[1L]],
       y_label = deparse1(parts$response),
       x = stats::setNames(regressors, vapply(parts$terms, `[[`, character(1), "label")),
       iv = if (!is.null(iv)) eval_var(iv), iv_label = if (!is.null(iv)) deparse1(iv),
       frame = frame)
}

# Sorted, integer-coded panel ready for the compiled estimators. Only the
# values that enter a fitted row must be present and finite: a group's first
# `lead` periods are read as lags only, and not even that far back for a
# regressor whose longest lag is shorter.
build_panel <- function(vars, data, model_def) {
  setup <- model_def$setup
  ids <- check_group_ids(data[[model_def$group]])
  period <- check_time_index(data[[model_def$time]])
  w_col <- if (is.character(model_def$weights)) data[[model_def$weights]]
  n <- length(ids)

  # Missing periods first: without them no row has a place in time.
  if (anyNA(period)) {
    time_missing <- which(is.na(period))
    return(drop_missing_groups(vars, data, model_def, ids, time_missing,
                               stats::setNames(length(time_missing), model_def$time)))
  }
  # Groups, runs and breaks of the rows sorted by group, then time, in one
  # compiled pass. Rows already in that order are taken as they are (`rows`
  # NULL), sparing the order and every copy; others are radix-ordered first.
  key <- group_key(ids)
  rows <- NULL
  sorted <- .Call(`_Morvane_panel_breaks_cpp`, key$key, period, NULL)
  if (is.null(sorted)) {
    rows <- order(key$key, period, method = "radix")
    sorted <- .Call(`_Morvane_panel_breaks_cpp`, key$key, period, rows)
  }
  code <- sorted$group
  labels <- key$label(key$key[if (is.null(rows)) sorted$first else rows[sorted$first]])
  check_no_duplicate_times(sorted$repeated, code, as.character(labels))
  step <- sorted$step
  runs <- group_runs(code, if (length(sorted$gaps) > 0L) at_rows(period, rows), labels,
                     model_def$gaps, sorted$gaps, step, sorted$run)

  # What the model reads: each variable from its first read position within
  # an estimation group (the row's position within its run) on.
  position <- sorted$position
  read <- read_positions(vars, setup)
  values <- c(stats::setNames(list(vars$y), vars$y_label),
              vars$x,
              if (!is.null(vars$iv)) stats::setNames(list(vars$iv), vars$iv_label),
              as.list(vars$frame[-1L]),
              if (!is.null(w_col)) stats::setNames(list(w_col), model_def$weights))
  first_read <- c(read$y, read$x, if (!is.null(vars$iv)) read$iv,
                  rep(read$z, ncol(vars$frame) - 1L), if (!is.null(w_col)) 0L)[!duplicated(names(values))]
  values <- values[!duplicated(names(values))]
  if (isTRUE(model_def$prediction)) {  # the outcome is not needed for predictions
    first_read <- first_read[-1L]
    values <- values[-1L]
  }
  missing <- missing_read_values(values, rows, position, first_read)
  if (length(missing$rows) > 0L) {
    if (model_def$na_action == "error") stop_on_missing(missing$counts)
    return(drop_missing_groups(vars, data, model_def, ids, missing$rows, missing$counts))
  }
  check_finite(values[vapply(values, is.numeric, logical(1))], rows, position, first_read)

  w <- check_group_weights(model_def$weights, at_rows(w_col, rows), code, labels)
  Z <- covariate_matrix(vars$frame, rows)
  list(obs_group = runs$code, y = as.double(at_rows(vars$y, rows)),
       x = sorted_columns(vars$x, rows, n),
       iv = if (is.null(vars$iv)) numeric(0) else as.double(at_rows(vars$iv, rows)),
       Z = Z, covariate_names = colnames(Z), labels = runs$labels, unit = runs$unit,
       weight = run_weights(w, runs, setup$lead), size = tabulate(runs$code, length(runs$labels)),
       dropped = NULL, split = runs$split, step = step, row = if (is.null(rows)) seq_len(n) else rows,
       n_data = n,
       frame = vars$frame, regressor_values = vars$x, group_values = ids, time_values = data[[model_def$time]])
}

# A vector at the panel's sorted rows: as it is when the data are in order
# (`rows` NULL).
at_rows <- function(value, rows) if (is.null(rows)) value else value[rows]

# Columns of a list (of `n` entries each) at `rows`, as one matrix (the
# regressors as the compiled pass reads them).
sorted_columns <- function(columns, rows, n) {
  if (length(columns) == 0L) return(matrix(0, if (is.null(rows)) n else length(rows), 0L))
  .Call(`_Morvane_sorted_columns_cpp`, unname(columns), rows)
}

# First position within a group that the model reads, per variable: the
# outcome and covariates from the first fitted row on, each regressor from
# its longest lag before it.
read_positions <- function(vars, setup) {
  x_first <- if (setup$model == "full") 0L else {
    setup$lead - vapply(setup$regressors, `[[`, integer(1), "last")
  }
  list(y = setup$lead, x = x_first, iv = 0L, z = setup$lead)
}

# Rows (in sorted order `rows`, see at_rows()) whose values the model reads
# and that are missing, with per-variable counts.
missing_read_values <- function(values, rows, position, first_read) {
  if (!any(vapply(values, anyNA, logical(1)))) return(list(rows = integer(0), counts = integer(0)))
  read_missing <- lapply(seq_along(values), function(v) {
    value <- values[[v]]
    if (!anyNA(value)) return(logical(length(position)))
    miss <- if (is.matrix(value) || is.data.frame(value)) rowSums(is.na(value)) > 0 else is.na(value)
    at_rows(miss, rows) & position >= first_read[v]
  })
  counts <- vapply(read_missing, sum, integer(1))
  names(counts) <- names(values)
  any_missing <- Reduce(`|`, read_missing)
  list(rows = if (is.null(rows)) which(any_missing) else rows[any_missing],
       counts = counts[counts > 0L])
}

# Drops the groups holding the missing values at data rows `bad_rows` and
# prepares the rest again; reports the dropped groups.
drop_missing_groups <- function(vars, data, model_def, ids, bad_rows, counts) {
  if (model_def$na_action == "error") stop_on_missing(counts)
  dropped <- unique(ids[bad_rows])
  keep <- !(ids %in% dropped)
  if (!any(keep)) {
    # classed, so that a chunk of a larger panel can report its groups as dropped
    stop(errorCondition("Every group has missing values; nothing is left to fit.",
                        class = "morvane_nothing_left", call = NULL))
  }
  panel <- build_panel(subset_variables(vars, keep), data[keep, , drop = FALSE], model_def)
  dropped <- if (is.factor(dropped)) as.character(dropped) else dropped
  panel$dropped <- sort(c(panel$dropped, dropped))
  panel$row <- which(keep)[panel$row]
  panel$n_data <- length(ids)
  panel
}

subset_variables <- function(vars, keep) {
  vars$y <- vars$y[keep]
  vars$x <- lapply(vars$x, `[`, keep)
  if (!is.null(vars$iv)) vars$iv <- vars$iv[keep]
  frame <- vars$frame[keep, , drop = FALSE]
  attr(frame, "terms") <- attr(vars$frame, "terms")
  vars$frame <- frame
  vars
}

# Under gaps = "split" the runs of one group share its weight in proportion
# to the rows they fit, so that every group counts once.
run_weights <- function(w, runs, lead) {
  if (!runs$split) return(w[runs$unit])
  fitted_rows <- pmax(tabulate(runs$code, length(runs$unit)) - lead, 0)
  per_unit <- rowsum(fitted_rows, runs$unit, reorder = TRUE)[, 1]
  share <- unname(ifelse(per_unit[runs$unit] > 0, fitted_rows / per_unit[runs$unit], 0))
  w[runs$unit] * share
}

# The covariates' model matrix at `rows`, without row names (which would
# cost more than the matrix itself on long panels).
covariate_matrix <- function(frame, rows) {
  terms <- attr(frame, "terms")
  labels <- attr(terms, "term.labels")
  plain <- vapply(frame[-1L], function(v) is.numeric(v) && is.null(dim(v)), logical(1))
  if (all(plain) && identical(labels, names(frame)[-1L])) {
    # numeric columns only: the model matrix is the columns themselves
    columns <- c(if (attr(terms, "intercept") == 1L) list(rep(1, nrow(frame))), as.list(frame[-1L]))
    Z <- sorted_columns(columns, rows, nrow(frame))
    colnames(Z) <- c(if (attr(terms, "intercept") == 1L) "(Intercept)", labels)
    return(Z)
  }
  attr(frame, "row.names") <- .set_row_names(nrow(frame))
  Z <- stats::model.matrix(attr(frame, "terms"), frame)
  z_names <- colnames(Z)
  attributes(Z) <- list(dim = dim(Z))
  if (!is.null(rows)) Z <- Z[rows, , drop = FALSE]
  storage.mode(Z) <- "double"
  colnames(Z) <- z_names
  Z
}

# Sort keys of the group identifiers, and the labels of sorted keys: groups
# come in the order of the factor levels or of the sorted values.
group_key <- function(ids) {
  if (is.factor(ids)) {
    ids <- droplevels(ids)
    return(list(key = as.integer(ids), label = function(k) factor(levels(ids)[k], levels = levels(ids))))
  }
  if (is.character(ids)) {
    labels <- sort(unique(ids))
    return(list(key = match(ids, labels), label = function(k) labels[k]))
  }
  list(key = ids, label = function(k) k)
}

# Estimation groups of a sorted panel: the groups themselves, or under
# gaps = "split" each unbroken run of periods (`unit` gives a run's group).
group_runs <- function(code, period, labels, gaps, gap_after, step, run) {
  n_groups <- length(labels)
  if (length(gap_after) == 0L) {
    return(list(code = code, labels = labels, unit = seq_len(n_groups), split = FALSE))
  }
  if (gaps == "error") stop_on_gaps(gap_after, code, period, as.character(labels), step)
  new_run <- !duplicated(run)
  unit <- code[new_run]
  first <- period[new_run]
  last <- period[c(which(new_run)[-1L] - 1L, length(period))]
  has_gap <- tabulate(unit, n_groups)[unit] > 1L
  run_labels <- ifelse(has_gap, paste0(labels[unit], "[", first, ":", last, "]"),
                       as.character(labels[unit]))
  list(code = run, labels = run_labels, unit = unit, split = TRUE)
}

# ---------------------------------------------------------------------------
# Estimation
# ---------------------------------------------------------------------------

# The model's lag design as the compiled pass reads it.
lag_design <- function(setup) {
  switch(setup$model,
    lags = list(model = "lags", first = vapply(setup$regressors, `[[`, integer(1), "first"),
                last = vapply(setup$regressors, `[[`, integer(1), "last"), lead = setup$lead,
                intercept = setup$intercept),
    full = list(model = "full", n_periods = setup$n_periods),
    interactions = list(model = "interactions", p = setup$p))
}

# Per-group statistics of every group of the panel: one compiled pass.
panel_statistics <- function(panel, setup, threads = 1L) {
  .Call(`_Morvane_group_statistics_cpp`, lag_design(setup), panel$obs_group,
        seq_along(panel$labels), panel$y, panel$x, panel$iv, panel$Z,
        panel$weight, panel$size, threads)
}

# The estimate and the per-group detail, from the statistics.
estimate_statistics <- function(stats, setup) {
  .Call(`_Morvane_estimate_statistics_cpp`, stats, setup$valid_groups_only)
}

# Pooled coefficients and common coefficients as one named vector; a lag
# coefficient that no pooled group identifies, and the common coefficient of
# an aliased covariate, is NA.
coef_vector <- function(raw, setup, covariates) {
  b <- raw$B_hat
  b[!(raw$Nobs > 0)] <- NA_real_
  gamma <- raw$gamma
  gamma[!covariates$identified] <- NA_real_
  stats::setNames(c(b, gamma), c(setup$coef_names, covariates$names))
}

new_lag_panel <- function(stats, estimate, panel, setup, call) {
  detail <- group_detail(stats, estimate, panel, setup)
  covariates <- covariate_detail(stats, estimate, panel)
  warn_unidentified_covariates(covariates, setup)
  structure(list(
    coefficients = coef_vector(estimate, setup, covariates),
    Nobs = stats::setNames(estimate$Nobs, setup$coef_names),
    n_groups_coef = stats::setNames(colSums(detail$used), setup$coef_names),
    detail = detail, covariates = covariates, statistics = stats, panel = panel, setup = setup,
    call = call, se_type = "none", vcov = NULL, boot = NULL,
    xlevels = if (!is.null(panel$frame)) stats::.getXlevels(attr(panel$frame, "terms"), panel$frame)
  ), class = "lag_panel")
}

# One row per group: the group's coefficients (NA where not identified),
# whether each is identified, whether the group is processed and valid, and
# whether it enters the pooled coefficient. Rows of groups the pass skipped
# stay empty.
group_detail <- function(stats, estimate, panel, setup) {
  n_groups <- length(panel$labels)
  k <- length(setup$coef_names)
  at <- stats$position
  all_processed <- length(at) == n_groups
  expand <- function(rows, fill) {
    if (all_processed) return(rows)
    out <- matrix(fill, n_groups, k)
    out[at, ] <- rows
    out
  }
  estimate_by_group <- expand(estimate$beta, NA_real_)
  identified <- expand(estimate$identified, FALSE)
  dimnames(estimate_by_group) <- dimnames(identified) <- list(NULL, setup$coef_names)
  processed <- valid <- pooled <- logical(n_groups)
  processed[at] <- TRUE
  valid[at] <- estimate$valid
  pooled[at] <- estimate$pooled & panel$weight[at] != 0
  n_rows <- rank <- integer(n_groups)
  n_rows[at] <- stats$rows
  rank[at] <- stats$rank
  list(estimate = estimate_by_group, identified = identified, used = identified & pooled,
       processed = processed, valid = valid, n_rows = n_rows, rank = rank,
       least_squares = expand(estimate$least_squares, NA_real_))
}

# The covariates net of each group's lags: the stacked normal matrix of the
# partialled-out, weighted covariates ("bread") and each original group's
# score X_g' e_g (one column per group, runs of a split group added
# together), and the pooled coefficients' derivative with respect to gamma
# (`slope`, k x q). An aliased covariate (absorbed by the groups' lags or by
# the other covariates) has no coefficient.
covariate_detail <- function(stats, estimate, panel) {
  q <- length(estimate$gamma)
  n_units <- max(panel$unit)
  unit <- panel$unit[stats$position]
  in_cluster <- logical(n_units)
  in_cluster[unit[panel$weight[stats$position] != 0]] <- TRUE
  scores <- matrix(0, q, n_units)
  if (q > 0L && length(unit) > 0L) {
    if (!anyDuplicated(unit)) {  # no group split into runs: one score per unit
      scores[, unit] <- estimate$scores
    } else {
      summed <- rowsum(t(estimate$scores), unit, reorder = TRUE)
      scores[, as.integer(rownames(summed))] <- t(summed)
    }
  }
  list(names = panel$covariate_names, identified = !estimate$aliased,
       bread = estimate$bread, scores = scores, in_cluster = in_cluster, slope = estimate$slope)
}

warn_unidentified_covariates <- function(covariates, setup) {
  if (all(covariates$identified)) return(invisible())
  why <- if (setup$model == "full") {
    " (under model = \"full\" a group's lags absorb its whole outcome when its lag matrix is invertible)"
  } else {
    ""
  }
  warning("No variation of ", format_list(paste0("`", covariates$names[!covariates$identified], "`")),
          " is left once each group's lags and the other covariates are partialled out", why,
          "; their coefficients are NA.", call. = FALSE)
}

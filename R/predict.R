# Fitted values, residuals and predictions of lag_panel fits.

#' Fitted values, residuals and predictions
#'
#' `fitted()` and `residuals()` give one value per row of the data the model
#' was fitted on, in the data's row order, `NA` for rows that do not enter the
#' fit (a group's first periods, which serve as lags only, and skipped or
#' dropped groups). A group's fitted values are its least-squares fit: its
#' lag columns times its minimum-norm coefficients (which, for lags its data
#' do not identify, are not reported by [group_coefs()]) plus the covariates
#' times the common coefficients; `fitted() + residuals()` is the outcome.
#'
#' `predict(newdata =)` applies the fit to new rows: a data frame with the
#' group and time columns, the lagged regressors and the covariates (the
#' outcome is not needed). A group of the fit uses its own coefficient for
#' each lag it identifies and the pooled coefficient for the others; a group
#' the fit does not know uses the pooled coefficients. Rows without the lags
#' they need are taken from the fitted panel: a group's rows in `newdata`
#' that follow the periods it was fitted on take their lags from the fit's
#' last periods, so later periods can be predicted from their regressors
#' alone. Rows whose lags reach before every period known (in `newdata` or
#' in the fitted panel, e.g. a new group's first periods) are `NA`, with a
#' warning; a fit from a database or files keeps no rows, so `newdata` must
#' then hold the periods the lags need. Without `newdata`, `predict()` is
#' `fitted()`.
#'
#' A dynamic model (the outcome's own lags among the lagged regressors,
#' `y ~ lags(y, 1:1) + lags(x, 1)`) forecasts recursively: where the outcome
#' is missing in `newdata`, its prediction takes its place, period by
#' period, and the following periods read it as their lag (the regressors
#' and covariates of the later periods must be given). An outcome given in
#' `newdata` is used as it is.
#'
#' A fit with `trend = TRUE` predicts for its own groups, the trend going on
#' by period from each group's periods in the fit. A fit with
#' `cross_section = "cce"` or `"demean"` predicts for its own groups in the
#' periods whose cross-section averages it holds (the periods it was fitted
#' on), each group with its own coefficients of the averages; under
#' `"demean"` the prediction is of the outcome itself, the fitted demeaned
#' outcome plus the outcome's period mean (`fitted()` and `residuals()` are
#' of the demeaned outcome, as the fit sees it). Other groups or periods are
#' errors that name them.
#'
#' Standard errors and intervals of predictions (`se.fit`, `interval`) are
#' not available, and only `type = "response"` predictions and residuals
#' are: other values are refused, as are arguments the methods do not take.
#'
#' `model.frame()` gives the model's variables (outcome, covariates, lagged
#' regressors, group and time) in the data's row order. `df.residual()` is
#' `Inf`: inference on the pooled and common coefficients is asymptotic in
#' the number of groups and uses the normal distribution, in `summary()`,
#' `confint()` and in functions that read `df.residual()`, such as
#' `lmtest::coeftest()` (see [sigma()][lag_panel-model] for the residual
#' standard deviation and its degrees of freedom).
#'
#' @param object,formula A `lag_panel` fit from [fit_lag_panel()] (fitted on
#'   a data frame: fits from a database or files keep no rows).
#' @param newdata A data frame to predict for.
#' @param se.fit,interval Not available: `FALSE` and `"none"` only.
#' @param type `"response"` only.
#' @param ... Not used (an argument given here is an error).
#' @return A numeric vector (`fitted()`, `residuals()`, `predict()`), a data
#'   frame (`model.frame()`) or `Inf` (`df.residual()`).
#' @name lag_panel-predictions
#' @importFrom stats fitted residuals predict model.frame df.residual
NULL

# The fit's rows, or a clear error for fits that keep none.
fit_rows <- function(object) {
  if (!inherits(object, "lag_panel")) abort("`object` must be a fit from fit_lag_panel().")
  if (panel_kind(object$panel) == "chunked") {
    abort("This fit keeps no rows (it was fitted from a database or files); ",
          "fitted values and residuals need a fit on a data frame.")
  }
  panel <- object$panel
  # fits saved by earlier versions hold the series and covariates as matrices,
  # and the averages as series at every row
  if (is.matrix(panel$x)) panel$x <- matrix_columns(panel$x)
  if (is.matrix(panel$Z)) panel$Z <- matrix_columns(panel$Z)
  panel <- with_sorted_columns(panel)
  setup <- object$setup
  if (identical(setup$cross_section, "cce") && is.null(panel$average_period)) {
    panel$x <- panel$x[seq_len(length(setup$regressors) + setup$trend)]
    panel$average_period <- match(panel$period_key, setup$means$keys)
  }
  panel
}

# Common coefficients as the fitted values use them: an aliased covariate
# contributes nothing.
gamma_used <- function(object) {
  gamma <- object$coefficients[object$covariates$names]
  gamma[!object$covariates$identified] <- 0
  unname(gamma)
}

# Fitted values of a prepared panel's rows from one coefficient row per
# estimation group, in the panel's data row order.
# With `outcome`, only the rows the fit reads (their outcome present too).
panel_fitted <- function(panel, setup, coefficients, gamma, outcome = NULL) {
  values <- .Call(`_Morvane_fitted_values_cpp`, lag_design(setup), row_groups(panel),
                  seq_along(panel$labels), panel$x, panel$interaction_series, panel$Z, panel$size,
                  coefficients, gamma, outcome, panel_averages(panel, setup))
  in_data_order(panel, values)
}

#' @rdname lag_panel-predictions
#' @export
fitted.lag_panel <- function(object, ...) {
  panel <- fit_rows(object)
  panel_fitted(panel, object$setup, object$detail$least_squares, gamma_used(object), panel$y)
}

#' @rdname lag_panel-predictions
#' @export
residuals.lag_panel <- function(object, type = "response", ...) {
  check_no_other_arguments(list(...), "residuals")
  if (!identical(type, "response")) {
    abort("`type`: residuals of a lag_panel fit are the outcome less the fitted values ",
          "(\"response\"); \"", type, "\" residuals are not defined for it.")
  }
  panel <- fit_rows(object)
  in_data_order(panel, panel$y) - stats::fitted(object)
}

#' @rdname lag_panel-predictions
#' @export
predict.lag_panel <- function(object, newdata, se.fit = FALSE, interval = "none",
                              type = "response", ...) {
  check_no_other_arguments(list(...), "predict")
  if (!isFALSE(se.fit)) {
    abort("`se.fit`: standard errors of predictions are not available (a group's own ",
          "coefficients have no covariance); vcov(fit) gives the pooled coefficients'.")
  }
  if (!identical(interval, "none")) {
    abort("`interval`: prediction and confidence intervals are not available; ",
          "confint(fit) gives the coefficients' intervals.")
  }
  if (!identical(type, "response")) {
    abort("`type`: predictions are of the outcome (\"response\"), not \"", type, "\".")
  }
  if (missing(newdata) || is.null(newdata)) return(stats::fitted(object))
  if (!inherits(object, "lag_panel")) abort("`object` must be a fit from fit_lag_panel().")
  if (is.null(object$model_def)) abort("`object` keeps no model specification to predict with.")
  correction <- object$setup$bias_correction
  if (correction != "none") {
    abort("`object`: predictions of new rows are not available for fits with bias_correction = \"",
          correction, "\"; predict() without `newdata` gives the fitted values.")
  }
  newdata <- check_data(newdata)
  model_def <- object$model_def
  model_def$weights <- NULL
  model_def$subset <- NULL
  model_def$prediction <- TRUE
  check_column_name(model_def$group, newdata, "group")
  check_column_name(model_def$time, newdata, "time")
  # a fit from chunks keeps no model frame: the covariates' terms from the formula
  terms <- if (panel_kind(object$panel) == "in_memory") {
    attr(object$panel$frame, "terms")
  } else {
    stats::terms(covariate_formula(model_def$parts, model_def$parts$intercept))
  }
  prediction <- list(terms = terms, xlevels = object$xlevels)
  vars <- model_variables(model_def$parts, newdata, model_def$setup, prediction)
  outcome <- outcome_regressor(object$setup)
  if (is.null(outcome) || !anyNA(vars$x[[outcome]])) {
    return(predict_rows(object, newdata, vars, model_def))
  }
  # A dynamic model forecasts period by period: a missing outcome is its own
  # prediction, which the next periods read as their lag. The outcome's lags
  # start at lag 1, so a period's own outcome is never read for it.
  period <- check_time_index(newdata[[model_def$time]])
  out <- rep(NA_real_, nrow(newdata))
  for (p in sort(unique(period[is.na(vars$x[[outcome]])]))) {
    rows <- which(period <= p)
    current <- period[rows] == p
    upto <- subset_variables(vars, period <= p)
    upto$x[[outcome]][current & is.na(upto$x[[outcome]])] <- 0
    # rows without lag history are reported once, by the last pass
    predicted <- predict_rows(object, newdata[rows, , drop = FALSE], upto, model_def, report = FALSE)
    fill <- rows[current & is.na(vars$x[[outcome]][rows])]
    vars$x[[outcome]][fill] <- predicted[current & is.na(vars$x[[outcome]][rows])]
  }
  # every period once more with the outcomes filled in
  predict_rows(object, newdata, vars, model_def)
}

# The position of the outcome among the lagged regressors (NULL when its
# lags are not in the model).
outcome_regressor <- function(setup) {
  labels <- vapply(setup$regressors, `[[`, character(1), "label")
  at <- which(labels == setup$outcome_label)
  if (length(at) == 0L) NULL else at
}

check_no_other_arguments <- function(dots, caller) {
  if (length(dots) == 0L) return(invisible())
  named <- names(dots)
  abort(caller, "(): unused argument(s) ",
        format_list(if (is.null(named)) paste0("#", seq_along(dots)) else
          ifelse(named == "", paste0("#", seq_along(dots)), paste0("`", named, "`"))), ".")
}

# Predictions of the rows of `newdata` (their variables `vars`): each group
# its own coefficients where identified, the pooled ones otherwise; rows
# without the lags they need are NA, with a warning when `report`.
predict_rows <- function(object, newdata, vars, model_def, report = TRUE) {
  history <- lag_history(object, newdata, vars)
  panel <- tryCatch(build_panel(history$vars, history$data, model_def),
    morvane_missing_values = function(e) {
      abort(e$fault, " predict() reads every value of its rows' lags and covariates: ",
            "drop those rows or fill in their values.")
    },
    morvane_gaps = function(e) {
      abort(e$fault, " predict() reads each group's lags from consecutive periods: ",
            "give the missing periods, or predict for each unbroken run apart.")
    })
  if (!identical(panel$covariate_names, object$covariates$names)) {
    abort("`newdata`: the covariates give the columns ", format_list(panel$covariate_names),
          ", the fit has ", format_list(object$covariates$names), "; give a factor's levels in ",
          "the formula, e.g. factor(v, levels = c(...)).")
  }
  setup <- object$setup
  known <- match(as.character(panel$labels), as.character(object$panel$labels))
  # own coefficients where identified, pooled ones otherwise
  pooled <- object$coefficients[setup$coef_names]
  own <- group_table(object)$estimate[known, , drop = FALSE]
  coefficients <- matrix(pooled, nrow(own), length(pooled), byrow = TRUE)
  has_own <- !is.na(own)
  coefficients[has_own] <- own[has_own]
  series <- prediction_series(object, panel, history$data, known)
  if (length(setup$series) > 0L) {
    # the averages' coefficients are each group's own (never pooled)
    extra <- setdiff(design_names(setup), setup$coef_names)
    coefficients <- cbind(coefficients,
                          object$detail$least_squares[known, length(setup$coef_names) + seq_along(extra),
                                                      drop = FALSE])
  }
  out <- panel_fitted(series$panel, setup, coefficients, gamma_used(object)) + series$level
  out <- out[history$new_rows]
  if (report) {
    report_missing_history(object, newdata, model_def, is.na(out) & !history$lacks_values)
    report_missing_values(newdata, model_def, is.na(out) & history$lacks_values)
  }
  out
}

# Rows of `newdata` whose own regressors are missing predict NA, as lm()'s
# predictions of such rows do; the warning says which.
report_missing_values <- function(newdata, model_def, missing) {
  if (!any(missing)) return(invisible())
  groups <- unique(as.character(newdata[[model_def$group]][missing]))
  warning("`newdata`: ", sum(missing), " row(s) of group(s) ", format_list(groups),
          " read a missing regressor value; their predictions are NA.", call. = FALSE)
}

# A prediction panel as the fit's design reads it: under cross_section its
# periods' averages from the fit (demeaned rows, and the outcome's period
# mean to add back, under "demean"), and each group's trend counted on from
# its periods in the fit. Groups the fit does not know, and periods it has
# no averages for, are errors that name them.
prediction_series <- function(object, panel, data, known) {
  setup <- object$setup
  level <- 0
  cross_section <- setup$cross_section
  if (!setup$trend && cross_section == "none") return(list(panel = panel, level = level))
  why <- c(if (setup$trend) "trend = TRUE",
           if (cross_section != "none") paste0("cross_section = \"", cross_section, "\""))
  if (anyNA(known)) {
    abort("`newdata`: group(s) ", format_list(unique(as.character(panel$labels[is.na(known)]))),
          " are not in the fit; a fit with ", paste(why, collapse = " and "), " predicts for its ",
          "own groups (their trends and their coefficients of the averages are their own).")
  }
  if (cross_section != "none") {
    unknown <- setdiff(panel$period_key, setup$means$keys)
    if (length(unknown) > 0L) {
      abort("`newdata`: the fit has no cross-section averages for period(s) ",
            format_list(sort(unknown)), " (cross_section = \"", cross_section, "\"); it predicts ",
            "for the periods it was fitted on.")
    }
  }
  series <- with_partialled_series(panel, setup)
  if (cross_section == "demean") {
    level <- in_data_order(panel, setup$means$values[match(panel$period_key, setup$means$keys), 1L])
  }
  if (setup$trend) {
    # the trend is 1 at a group's first fitted period and goes on by period
    time <- object$model_def$time
    fit <- object$panel
    periods <- check_time_index(combine_values(fit$time_values, data[[time]]))
    fit_period <- periods[seq_along(fit$time_values)]
    new_period <- periods[length(fit$time_values) + seq_len(nrow(data))][panel$row]
    first <- tapply(fit_period, as.character(fit$group_values), min)
    group_first <- first[as.character(object$panel$labels[known])][row_groups(panel)]
    series$x[[length(setup$regressors) + 1L]] <-
      (new_period - group_first) / fit$step + 1 - setup$lead
  }
  list(panel = series, level = level)
}

# The rows of `newdata` preceded, for each group the fit knows, by the fit's
# own rows of the `lead` periods just before the group's first period in
# `newdata`, so that later periods take their lags from the fitted panel.
# Returned: the model's variables and the group and time columns of the
# whole, and the positions of `newdata`'s rows in it.
lag_history <- function(object, newdata, vars) {
  model_def <- object$model_def
  group <- model_def$group
  time <- model_def$time
  n_new <- nrow(newdata)
  lacks_values <- !stats::complete.cases(as.data.frame(vars$x, optional = TRUE))
  none <- list(vars = vars, data = newdata, new_rows = seq_len(n_new), lacks_values = lacks_values)
  panel <- object$panel
  lead <- object$setup$lead
  if (panel_kind(panel) == "chunked" || object$setup$model == "full" || lead == 0L) return(none)

  # both periods in one encoding (dates become day or month numbers by all of them)
  periods <- check_time_index(combine_values(panel$time_values, newdata[[time]]))
  fit_period <- periods[seq_along(panel$time_values)]
  new_period <- periods[length(panel$time_values) + seq_len(n_new)]
  new_key <- as.character(newdata[[group]])
  fit_key <- as.character(panel$group_values)
  # each group's first period in newdata
  by_period <- order(new_key, new_period)
  starts <- by_period[!duplicated(new_key[by_period])]
  first <- new_period[starts][match(fit_key, new_key[starts])]
  # the fit's rows at first - step, ..., first - lead * step, as far as unbroken:
  # sorted by group and distance, a group's rows reach as far as the distances
  # count 1, 2, ... without a hole
  behind <- (first - fit_period) / panel$step
  candidate <- which(!is.na(first) & behind >= 1 & behind <= lead & behind == round(behind))
  if (length(candidate) == 0L) return(none)
  candidate <- candidate[order(fit_key[candidate], behind[candidate])]
  candidate <- candidate[!duplicated(cbind(fit_key[candidate], behind[candidate]))]
  key <- fit_key[candidate]
  rank_in_group <- seq_along(candidate) - match(key, key) + 1L
  take <- candidate[behind[candidate] == rank_in_group]
  if (length(take) == 0L) return(none)

  n_hist <- length(take)
  frame <- vars$frame[c(rep(NA_integer_, n_hist), seq_len(n_new)), , drop = FALSE]
  attr(frame, "terms") <- attr(vars$frame, "terms")
  combined <- list(
    y = c(rep(NA_real_, n_hist), vars$y), y_label = vars$y_label,
    x = Map(function(old, new) c(old[take], new), panel$regressor_values, vars$x),
    interaction_series = if (!is.null(vars$interaction_series)) {
      c(panel$interaction_values[take], vars$interaction_series)
    },
    interaction_label = vars$interaction_label,
    frame = frame)
  keys <- list(c(fit_key[take], new_key), c(fit_period[take], new_period))
  data <- stats::setNames(data.frame(keys, stringsAsFactors = FALSE), c(group, time))
  list(vars = combined, data = data, new_rows = n_hist + seq_len(n_new), lacks_values = lacks_values)
}

# Two columns of the same meaning as one vector: factors and strings as
# strings, other types as c() combines them.
combine_values <- function(a, b) {
  if (is.factor(a) || is.factor(b) || is.character(a) || is.character(b)) {
    return(c(as.character(a), as.character(b)))
  }
  c(a, b)
}

# Rows of `newdata` left without a prediction because their lags reach
# before any period known, in `newdata` or the fitted panel: a warning, or
# an error when no row is left to predict. A fit from a database or files
# keeps no rows to take lags from: the message says what `newdata` needs.
report_missing_history <- function(object, newdata, model_def, no_history) {
  if (!any(no_history)) return(invisible())
  groups <- unique(as.character(newdata[[model_def$group]][no_history]))
  what <- paste0(sum(no_history), " row(s) of group(s) ", format_list(groups))
  message <- if (panel_kind(object$panel) == "chunked") {
    paste0(what, " need lags from before their group's first period in `newdata`, and this fit ",
           "keeps no rows to take them from (it was fitted from a database or files). Include in ",
           "`newdata` each group's ", object$setup$lead, " period(s) before the first to predict")
  } else {
    paste0("no lag history for ", what, " (their lags reach before the group's periods in ",
           "`newdata` and in the fitted panel, or fall on a gap or a missing value)")
  }
  if (all(no_history)) abort("`newdata`: ", message, ".")
  warning("`newdata`: ", message, "; their predictions are NA.", call. = FALSE)
}

#' @rdname lag_panel-predictions
#' @export
model.frame.lag_panel <- function(formula, ...) {
  panel <- fit_rows(formula)
  out <- cbind(as.data.frame(panel$frame), as.data.frame(panel$regressor_values, optional = TRUE))
  out[[formula$model_def$group]] <- panel$group_values
  out[[formula$model_def$time]] <- panel$time_values
  row.names(out) <- frame_positions(panel)
  out
}

# The rows of the data (after `subset`) that the panel's frame and columns
# hold: all of them, or those of the groups kept by na_action =
# "drop_groups".
frame_positions <- function(panel) {
  if (length(panel$group_values) == panel$n_data) seq_len(panel$n_data) else sort(panel$row)
}

# The group of rows `rows` of the data.
group_of_data_rows <- function(panel, rows) {
  panel$group_values[match(rows, frame_positions(panel))]
}

#' @rdname lag_panel-predictions
#' @export
df.residual.lag_panel <- function(object, ...) Inf

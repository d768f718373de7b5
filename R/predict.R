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
#' they need (a group's first periods) are `NA`. Without `newdata`, `predict()`
#' is `fitted()`.
#'
#' `model.frame()` gives the model's variables (outcome, covariates, lagged
#' regressors, group and time) in the data's row order. `df.residual()` is
#' the number of fitted rows less the number of coefficients estimated: each
#' group's lag coefficients (the rank of its lag matrix) and the common
#' coefficients that are not aliased.
#'
#' @param object,formula A `lag_panel` fit from [fit_lag_panel()] (fitted on
#'   a data frame: fits from a database or files keep no rows).
#' @param newdata A data frame to predict for.
#' @param ... Not used.
#' @return A numeric vector (`fitted()`, `residuals()`, `predict()`), a data
#'   frame (`model.frame()`) or a number (`df.residual()`).
#' @name lag_panel-predictions
#' @importFrom stats fitted residuals predict model.frame df.residual
NULL

# The fit's rows, or a clear error for fits that keep none.
fit_rows <- function(object) {
  if (!inherits(object, "lag_panel")) abort("`object` must be a fit from fit_lag_panel().")
  if (is.null(object$panel$y)) {
    abort("This fit keeps no rows (it was fitted from a database or files); ",
          "fitted values and residuals need a fit on a data frame.")
  }
  object$panel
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
panel_fitted <- function(panel, setup, coefficients, gamma) {
  values <- .Call(`_Morvane_fitted_values_cpp`, lag_design(setup), panel$obs_group,
                  seq_along(panel$labels), panel$x, panel$iv, panel$Z, panel$size,
                  coefficients, gamma)
  out <- rep(NA_real_, panel$n_data)
  out[panel$row] <- values
  out
}

#' @rdname lag_panel-predictions
#' @export
fitted.lag_panel <- function(object, ...) {
  panel <- fit_rows(object)
  panel_fitted(panel, object$setup, object$detail$least_squares, gamma_used(object))
}

#' @rdname lag_panel-predictions
#' @export
residuals.lag_panel <- function(object, ...) {
  panel <- fit_rows(object)
  y <- rep(NA_real_, panel$n_data)
  y[panel$row] <- panel$y
  y - stats::fitted(object)
}

#' @rdname lag_panel-predictions
#' @export
predict.lag_panel <- function(object, newdata, ...) {
  if (missing(newdata)) return(stats::fitted(object))
  if (!inherits(object, "lag_panel")) abort("`object` must be a fit from fit_lag_panel().")
  if (is.null(object$model_def)) abort("`object` keeps no model specification to predict with.")
  newdata <- check_data(newdata)
  model_def <- object$model_def
  model_def$weights <- NULL
  model_def$prediction <- TRUE
  check_column_name(model_def$group, newdata, "group")
  check_column_name(model_def$time, newdata, "time")
  prediction <- list(terms = attr(object$panel$frame, "terms"), xlevels = object$xlevels)
  vars <- model_variables(model_def$parts, newdata, model_def$setup, prediction)
  panel <- tryCatch(build_panel(vars, newdata, model_def),
    morvane_missing_values = function(e) {
      abort(e$fault, " predict() reads every value of its rows' lags and covariates: ",
            "drop those rows or fill in their values.")
    },
    morvane_gaps = function(e) {
      abort(e$fault, " predict() reads each group's lags from consecutive periods: ",
            "give the missing periods, or predict for each unbroken run apart.")
    })
  setup <- object$setup
  if (setup$model == "full") setup$n_periods <- object$setup$n_periods
  # own coefficients where identified, pooled ones otherwise
  pooled <- object$coefficients[setup$coef_names]
  known <- match(as.character(panel$labels), as.character(object$panel$labels))
  own <- object$detail$estimate[known, , drop = FALSE]
  coefficients <- matrix(pooled, nrow(own), length(pooled), byrow = TRUE)
  has_own <- !is.na(own)
  coefficients[has_own] <- own[has_own]
  panel_fitted(panel, setup, coefficients, gamma_used(object))
}

#' @rdname lag_panel-predictions
#' @export
model.frame.lag_panel <- function(formula, ...) {
  panel <- fit_rows(formula)
  out <- cbind(as.data.frame(panel$frame), as.data.frame(panel$regressor_values, optional = TRUE))
  out[[formula$model_def$group]] <- panel$group_values
  out[[formula$model_def$time]] <- panel$time_values
  out
}

#' @rdname lag_panel-predictions
#' @export
df.residual.lag_panel <- function(object, ...) {
  n_coef <- sum(object$detail$rank) + sum(object$covariates$identified)
  stats::nobs(object) - as.integer(n_coef)
}

# What R modellers reach for on any fit: sigma(), deviance(), formula(),
# terms(), model.matrix() and update() (through formula() and the call),
# broom's augment() and the parameters package's model_parameters().

#' Model functions for distributed-lag panel fits
#'
#' The functions R users apply to any model, for fits from [fit_lag_panel()].
#'
#' * `formula()`, `terms()`: the model formula as given (with its `lags()`
#'   terms); with the fit's call they let `update(fit, . ~ . + z)` refit
#'   with another formula or other arguments.
#' * `deviance()`: the sum of squared residuals of the rows fitted (each
#'   group's least-squares fit given the common coefficients, as
#'   [residuals()][lag_panel-predictions] gives them). It stops when that
#'   sum is beyond the range of double-precision numbers (residuals of about
#'   1e155 and above, or 1e-160 and below).
#' * `sigma()`: the residual standard deviation, `sqrt(deviance / (n - c))`
#'   with `n` the rows fitted and `c` the coefficients estimated: each
#'   group's lag coefficients (the rank of its lag matrix) and the common
#'   coefficients that are not aliased. The residuals are scaled by a power
#'   of two before they are squared, so it is right at any magnitude of the
#'   outcome.
#' * `model.matrix()`: one row per fitted row (named by its row in the
#'   data): the group-specific columns (the group intercept, each lag of each
#'   lagged regressor, the interaction pairs, the trend, and the
#'   cross-section averages of `cross_section = "cce"`, named `y.bar`,
#'   `l(x.bar, 0)`, ...) and the covariates' columns (demeaned by period under
#'   `cross_section = "demean"`, as the fit sees them).
#' * `estfun()`, `bread()`, `vcovCL()`, `vcovHC()`, `vcovBS()` for the
#'   sandwich package: see [estfun()][lag_panel-sandwich].
#' * `augment()` for broom: the model frame (or `newdata`) with `.fitted`
#'   and `.resid` (no `.resid` for `newdata`).
#' * `model_parameters()` for the parameters package (and so
#'   `parameters::parameters()`): every coefficient with its standard error,
#'   normal interval, z statistic and p-value, as parameters lays out
#'   `lmtest::coeftest()` (which it reads; lmtest must be installed). The
#'   covariance is `vcov()`, or the one `vcov` and `vcov_args` ask for as
#'   [insight::get_varcov()] reads them, e.g. clustered by a column `state`
#'   of the data with `vcov = "vcovCL", vcov_args = list(cluster = ~ state)`.
#'   Further arguments (`keep`, `drop`, `p_adjust`, ...) go to parameters.
#'
#' Inference on the pooled and common coefficients is asymptotic in the
#' number of groups and uses the normal distribution throughout: `summary()`
#' reports z statistics, `confint()` normal quantiles, and `df.residual()`
#' is `Inf`, so that functions that read it (such as `lmtest::coeftest()`)
#' use the normal distribution too.
#'
#' These need the fit's rows, kept by fits of a data frame: `deviance()`,
#' `sigma()`, `model.matrix()` and `augment()` stop for a fit
#' from a database or files.
#'
#' @param object,x,formula A `lag_panel` fit.
#' @param data For `augment()`: the data to add columns to, the rows the fit
#'   read (after `subset`); by default the model frame (the rows of the
#'   groups kept under `na_action = "drop_groups"`).
#' @param newdata For `augment()`: new rows to predict, see
#'   [predict()][lag_panel-predictions].
#' @param model For `model_parameters()`: a `lag_panel` fit.
#' @param ci For `model_parameters()`: the confidence level of the intervals.
#' @param vcov,vcov_args For `model_parameters()`: the covariance, `NULL` for
#'   [vcov()][lag_panel-methods], or a matrix, a function or the name of a
#'   sandwich estimator, with its arguments, as in [insight::get_varcov()].
#' @param ... Not used, but for `model_parameters()`: further arguments to
#'   parameters' `model_parameters()`.
#' @return `formula()`: a formula; `terms()`: a terms object; `deviance()`,
#'   `sigma()`: a number; `model.matrix()`: a matrix; `augment()`: a data
#'   frame; `model_parameters()`: a `parameters_model` table.
#' @examples
#' data("Produc", package = "plm")
#' fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, Produc,
#'                      group = "state", time = "year")
#' sigma(fit)
#' fit2 <- update(fit, . ~ . + log(emp))
#' coef(summary(fit2))
#' if (requireNamespace("sandwich", quietly = TRUE)) {
#'   sandwich::vcovCL(fit2, cluster = ~ state)
#' }
#' @name lag_panel-model
#' @importFrom stats formula terms deviance sigma model.matrix
NULL

#' @rdname lag_panel-model
#' @export
formula.lag_panel <- function(x, ...) fit_model_def(x)$parts$formula

#' @rdname lag_panel-model
#' @export
terms.lag_panel <- function(x, ...) {
  stats::terms(stats::formula(x), specials = "lags")
}

#' @rdname lag_panel-model
#' @export
deviance.lag_panel <- function(object, ...) {
  out <- representable_deviance(object)
  if (is.na(out)) {
    squares <- sum_of_squares_scaled(stats::residuals(object))
    abort("`object`: the residual sum of squares, about 1e", round(2 * squares$exponent * log10(2)),
          ", is beyond the range of double-precision numbers at this scale of the outcome; ",
          "sigma() gives the residual standard deviation.")
  }
  out
}

#' @rdname lag_panel-model
#' @export
sigma.lag_panel <- function(object, ...) {
  squares <- sum_of_squares_scaled(stats::residuals(object))
  times_two_to(sqrt(squares$sum / residual_degrees_of_freedom(object)), squares$exponent)
}

# Rows fitted less the coefficients estimated: each group's lag coefficients
# (the rank of its lag matrix) and the common coefficients not aliased.
residual_degrees_of_freedom <- function(object) {
  stats::nobs(object) - sum(object$statistics$rank) - sum(object$covariates$identified)
}

#' @rdname lag_panel-model
#' @export
model.matrix.lag_panel <- function(object, ...) {
  panel <- fit_rows(object)
  columns <- group_columns(object)
  fitted_rows <- which(!is.na(columns[, 1L]))
  out <- cbind(columns[fitted_rows, , drop = FALSE],
               covariates_in_data_order(panel)[fitted_rows, , drop = FALSE])
  dimnames(out) <- list(fitted_rows, c(design_names(object$setup), panel$covariate_names))
  out
}

# The group-specific columns (intercept, lags, interaction pairs) at every
# row of the data, NA where a row is not fitted: column l is the fitted
# value of coefficient 1 on column l and 0 elsewhere, for every group.
group_columns <- function(object) {
  panel <- fit_rows(object)
  k <- length(design_names(object$setup))
  no_gamma <- rep(0, length(panel$Z))
  one_hot <- function(l) matrix(as.numeric(seq_len(k) == l), length(panel$labels), k, byrow = TRUE)
  vapply(seq_len(k), function(l) panel_fitted(panel, object$setup, one_hot(l), no_gamma, panel$y),
         numeric(panel$n_data))
}

# The covariates' columns at every row of the data (NA where not fitted).
covariates_in_data_order <- function(panel) {
  out <- vapply(panel$Z, function(z) in_data_order(panel, z), numeric(panel$n_data))
  matrix(out, panel$n_data, length(panel$Z), dimnames = list(NULL, names(panel$Z)))
}

#' @rdname lag_panel-model
#' @exportS3Method generics::augment
augment.lag_panel <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    newdata$.fitted <- stats::predict(x, newdata = newdata)
    return(newdata)
  }
  panel <- fit_rows(x)
  if (is.null(data)) {
    # the model frame holds the rows of the groups kept (na_action = "drop_groups")
    data <- stats::model.frame(x)
    rows <- as.integer(row.names(data))
  } else {
    data <- check_data(data)
    if (nrow(data) != panel$n_data) {
      abort("`data` has ", nrow(data), " rows; the fit read ", panel$n_data,
            " (after `subset`): give those rows, or leave `data` out for the model frame.")
    }
    rows <- seq_len(nrow(data))
  }
  data$.fitted <- stats::fitted(x)[rows]
  data$.resid <- stats::residuals(x)[rows]
  data
}

#' @rdname lag_panel-model
#' @exportS3Method parameters::model_parameters
model_parameters.lag_panel <- function(model, ci = 0.95, vcov = NULL, vcov_args = NULL, ...) {
  if (!requireNamespace("lmtest", quietly = TRUE)) {
    abort("model_parameters() reads a fit through lmtest::coeftest(); install the lmtest package.")
  }
  covariance <- if (is.null(vcov)) {
    stats::vcov(model)
  } else {
    insight::get_varcov(model, vcov = vcov, vcov_args = vcov_args)
  }
  out <- parameters::model_parameters(lmtest::coeftest(model, vcov. = covariance), ci = ci, ...)
  attr(out, "object_name") <- deparse1(substitute(model))
  out
}

# The model definition a fit keeps (fits of every source keep it).
fit_model_def <- function(object) {
  if (!inherits(object, "lag_panel")) abort("`object` must be a fit from fit_lag_panel().")
  object$model_def
}

# What R modellers reach for on any fit: sigma(), deviance(), formula(),
# terms(), model.matrix() and update() (through formula() and the call), the
# sandwich package's estfun() and bread(), and broom's augment().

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
#'   `x.bar:lag0`, ...) and the covariates' columns (demeaned by period under
#'   `cross_section = "demean"`, as the fit sees them).
#' * `estfun()` and `bread()` for the sandwich package: the scores and the
#'   bread of the common coefficients, estimated from the covariates net of
#'   each group's lags (with the group weights), one score row per row of
#'   the data (zero for rows not fitted). `sandwich::vcovCL(fit, cluster =
#'   ~ group)` then gives the covariance of the common coefficients
#'   clustered by group; it equals that of `vcov()` when every group of the
#'   data enters the fit (otherwise the small-sample factor counts the
#'   groups differently). Aliased covariates have no column.
#' * `augment()` for broom: the model frame (or `newdata`) with `.fitted`
#'   and `.resid` (no `.resid` for `newdata`).
#'
#' Inference on the pooled and common coefficients is asymptotic in the
#' number of groups and uses the normal distribution throughout: `summary()`
#' reports z statistics, `confint()` normal quantiles, and `df.residual()`
#' is `Inf`, so that functions that read it (such as `lmtest::coeftest()`)
#' use the normal distribution too.
#'
#' These need the fit's rows, kept by fits of a data frame: `deviance()`,
#' `sigma()`, `model.matrix()`, `estfun()` and `augment()` stop for a fit
#' from a database or files.
#'
#' @param object,x,formula A `lag_panel` fit.
#' @param data For `augment()`: the data to add columns to (the model frame
#'   by default).
#' @param newdata For `augment()`: new rows to predict, see
#'   [predict()][lag_panel-predictions].
#' @param ... Not used.
#' @return `formula()`: a formula; `terms()`: a terms object; `deviance()`,
#'   `sigma()`: a number; `model.matrix()`, `estfun()`, `bread()`: a
#'   matrix; `augment()`: a data frame.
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
  squares <- sum_of_squares_scaled(stats::residuals(object))
  out <- times_two_to(squares$sum, 2 * squares$exponent)
  if (squares$sum > 0 && (out == 0 || !is.finite(out))) {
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
  stats::nobs(object) - sum(object$detail$rank) - sum(object$covariates$identified)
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
  vapply(seq_len(k), function(l) panel_fitted(panel, object$setup, one_hot(l), no_gamma),
         numeric(panel$n_data))
}

# The covariates' columns at every row of the data (NA where not fitted).
covariates_in_data_order <- function(panel) {
  out <- matrix(NA_real_, panel$n_data, length(panel$Z), dimnames = list(NULL, names(panel$Z)))
  out[panel$row, ] <- column_matrix(panel$Z, length(panel$row))
  out
}

# The identified covariates net of each group's lags at every row of the
# data (rows not fitted 0): Z - M (M+ Z), M+ Z being the group's covariate
# maps of the statistics.
partialled_covariates <- function(object) {
  panel <- fit_rows(object)
  stats <- object$statistics
  k <- stats$k
  covariates <- which(object$covariates$identified)
  Z <- covariates_in_data_order(panel)
  no_gamma <- rep(0, length(panel$Z))
  out <- vapply(covariates, function(s) {
    map <- matrix(0, length(panel$labels), k)
    map[stats$position, ] <- map_columns(stats, seq_len(k), s)
    Z[, s] - panel_fitted(panel, object$setup, map, no_gamma)
  }, numeric(panel$n_data))
  out <- matrix(out, panel$n_data, length(covariates),
                dimnames = list(NULL, panel$covariate_names[covariates]))
  out[is.na(out)] <- 0
  out
}

# The group weight of every row of the data (0 where not fitted).
row_weights <- function(panel) {
  out <- numeric(panel$n_data)
  out[panel$row] <- panel$weight[panel$obs_group]
  out
}

#' @rdname lag_panel-model
#' @exportS3Method sandwich::estfun
estfun.lag_panel <- function(x, ...) {
  residual <- stats::residuals(x)
  residual[is.na(residual)] <- 0
  partialled_covariates(x) * (row_weights(x$panel) * residual)
}

#' @rdname lag_panel-model
#' @exportS3Method sandwich::bread
bread.lag_panel <- function(x, ...) {
  weighted <- partialled_covariates(x) * sqrt(row_weights(x$panel))
  x$panel$n_data * solve(crossprod(weighted))
}

#' @rdname lag_panel-model
#' @exportS3Method generics::augment
augment.lag_panel <- function(x, data = stats::model.frame(x), newdata = NULL, ...) {
  if (!is.null(newdata)) {
    newdata$.fitted <- stats::predict(x, newdata = newdata)
    return(newdata)
  }
  data$.fitted <- stats::fitted(x)
  data$.resid <- stats::residuals(x)
  data
}

# The model definition a fit keeps (fits of every source keep it).
fit_model_def <- function(object) {
  if (!inherits(object, "lag_panel")) abort("`object` must be a fit from fit_lag_panel().")
  object$model_def
}

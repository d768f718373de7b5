# Methods of error-correction fits, and the Hausman test of PMG against MG.

#' Methods of error-correction fits
#'
#' `coef()` gives the long-run coefficients (named by their regressors), the
#' speed of adjustment `ec` and the short-run coefficients (for `"pmg"` and
#' `"mg"` averaged over the units, with `(Intercept)`); `vcov()` their
#' covariance (see [fit_error_correction()]); `nobs()` the rows fitted;
#' `logLik()` the Gaussian log-likelihood; `residuals()` one value per row
#' of the data, `NA` where a row was not fitted.
#'
#' @param object,x A fit from [fit_error_correction()].
#' @param level Confidence level of the intervals of `summary()`.
#' @param ... Not used.
#' @name error_correction-methods
#' @importFrom stats coef vcov nobs residuals logLik
NULL

#' @rdname error_correction-methods
#' @export
coef.error_correction <- function(object, ...) object$coefficients

#' @rdname error_correction-methods
#' @export
vcov.error_correction <- function(object, ...) object$vcov

#' @rdname error_correction-methods
#' @export
nobs.error_correction <- function(object, ...) object$n_obs

#' @rdname error_correction-methods
#' @export
residuals.error_correction <- function(object, ...) object$residuals

#' @rdname error_correction-methods
#' @export
logLik.error_correction <- function(object, ...) {
  n_units <- nrow(object$units)
  n_parameters <- switch(object$estimator,
    # per unit: intercept, phi, short run, averages, variance; theta common
    pmg = length(object$long_run) + n_units * (length(object$coefficients) - length(object$long_run) + 1L +
                                                  object_average_count(object)),
    mg = n_units * (length(object$coefficients) + 1L + object_average_count(object)),
    dfe = length(object$coefficients) + n_units * (1L + object_average_count(object)) + 1L)
  structure(object$log_lik, df = n_parameters, nobs = object$n_obs, class = "logLik")
}

# Columns of cross-section averages in each unit's ARDL.
object_average_count <- function(object) {
  if (object$cross_section == "none") return(0L)
  (2L + length(object$long_run)) * (object$cross_section_lags + 1L)
}

estimator_label <- function(estimator) {
  switch(estimator, pmg = "Pooled mean group", mg = "Mean group", dfe = "Dynamic fixed effects")
}

print_model_line <- function(x) {
  cat(estimator_label(x$estimator), " error-correction model, ARDL(", x$order[1L], ", ",
      x$order[2L], ")", if (x$cross_section == "cce") " with cross-section averages", "\n", sep = "")
  cat(nrow(x$units), " units, ", x$n_obs, " rows fitted (", x$n_left_out,
      " left out: a unit's first periods, rows whose lags fall in a gap or read a missing value)\n", sep = "")
}

#' @rdname error_correction-methods
#' @export
print.error_correction <- function(x, ...) {
  print_model_line(x)
  cat("\n")
  print(x$coefficients)
  invisible(x)
}

#' @rdname error_correction-methods
#' @export
summary.error_correction <- function(object, level = 0.95, ...) {
  se <- sqrt(diag(object$vcov))
  z <- object$coefficients / se
  table <- cbind(Estimate = object$coefficients, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  term <- ifelse(names(object$coefficients) %in% object$long_run, "long run",
                 ifelse(names(object$coefficients) == "ec", "adjustment", "short run"))
  structure(list(fit = object, coefficients = table, term = term), class = "summary.error_correction")
}

#' @rdname error_correction-methods
#' @export
print.summary.error_correction <- function(x, ...) {
  fit <- x$fit
  print_model_line(fit)
  for (part in c("long run", "adjustment", "short run")) {
    rows <- x$term == part
    if (!any(rows)) next
    cat("\n", switch(part, `long run` = "Long run", adjustment = "Speed of adjustment",
                     `short run` = "Short run"), ":\n", sep = "")
    stats::printCoefmat(x$coefficients[rows, , drop = FALSE])
  }
  cat("\nStandard errors: ", switch(fit$se_type, cluster = "clustered by unit", plain = "plain least squares",
                                    mean_group = if (fit$estimator == "pmg") {
                                      "long run from the information matrix, the rest mean group"
                                    } else "mean group"),
      "; log-likelihood ", format(fit$log_lik), "\n", sep = "")
  invisible(x)
}

#' Hausman test of pooled mean group against mean group
#'
#' Compares the long-run coefficients of a pooled mean group fit, efficient
#' under the hypothesis that they are common to the units, with those of the
#' mean group fit, consistent either way: `H = (b_mg - b_pmg)' (V_mg -
#' V_pmg)^-1 (b_mg - b_pmg)`, chi-squared with as many degrees of freedom as
#' long-run coefficients, as `xtpmg`'s fits compared by Stata's `hausman`.
#' Where `V_mg - V_pmg` is not positive definite its generalised inverse is
#' used, with a warning (the statistic is then on its rank).
#'
#' @param pmg,mg Fits of [fit_error_correction()] with `estimator = "pmg"`
#'   and `"mg"` of the same model and data.
#' @return An object of class `htest`.
#' @examples
#' data("Produc", package = "plm")
#' pmg <- fit_error_correction(log(gsp) ~ log(pc) + log(emp), Produc,
#'                             group = "state", time = "year")
#' hausman_test(pmg, update(pmg, estimator = "mg"))
#' @export
hausman_test <- function(pmg, mg) {
  data_name <- paste(deparse1(substitute(pmg)), "and", deparse1(substitute(mg)))
  if (!inherits(pmg, "error_correction") || pmg$estimator != "pmg") {
    abort("`pmg` must be a fit from fit_error_correction(estimator = \"pmg\").")
  }
  if (!inherits(mg, "error_correction") || mg$estimator != "mg") {
    abort("`mg` must be a fit from fit_error_correction(estimator = \"mg\").")
  }
  if (!identical(pmg$long_run, mg$long_run)) abort("`pmg` and `mg` must have the same long-run regressors.")
  terms <- pmg$long_run
  difference <- mg$coefficients[terms] - pmg$coefficients[terms]
  v <- mg$vcov[terms, terms, drop = FALSE] - pmg$vcov[terms, terms, drop = FALSE]
  decomposition <- eigen(v, symmetric = TRUE)
  positive <- decomposition$values > max(decomposition$values) * 1e-10
  if (!all(positive)) {
    warning("`V_mg - V_pmg` is not positive definite: its generalised inverse is used.", call. = FALSE)
  }
  projected <- crossprod(decomposition$vectors[, positive, drop = FALSE], difference)
  statistic <- sum(projected^2 / decomposition$values[positive])
  df <- sum(positive)
  structure(list(statistic = c(chisq = statistic), parameter = c(df = df),
                 p.value = stats::pchisq(statistic, df, lower.tail = FALSE),
                 method = "Hausman test of pooled mean group against mean group (long-run coefficients)",
                 alternative = "the long-run coefficients differ across units",
                 data.name = data_name),
            class = "htest")
}

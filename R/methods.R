# Methods of the lag_panel class and the per-group coefficient table.

describe_model <- function(setup) {
  ranges <- vapply(setup$regressors, function(reg) {
    paste0("lags ", reg$first, "..", reg$last, " of ", reg$label)
  }, character(1))
  out <- switch(setup$model,
    lags = paste(ranges, collapse = ", "),
    full = paste0("every lag of ", setup$x_label, " over ", setup$n_periods,
                  " periods (lags 0..", setup$p, ")"),
    interactions = paste0(ranges, " with interactions of ", setup$iv_label))
  if (setup$intercept) out <- paste0(out, ", with group intercepts")
  if (isTRUE(setup$trend)) out <- paste0(out, ", with group trends")
  cross_section <- if (is.null(setup$cross_section)) "none" else setup$cross_section
  out <- paste0(out, switch(cross_section, none = "",
                            cce = ", with cross-section averages (CCE)",
                            demean = ", demeaned by period"))
  out
}

group_counts <- function(object) {
  detail <- object$detail
  skip_reason <- if (object$setup$model == "full") {
    paste("fewer than", object$setup$n_periods, "periods")
  } else {
    paste("fewer than", object$setup$lead + 1L, "periods")
  }
  list(total = length(detail$processed), used = sum(detail$processed),
       skipped = sum(!detail$processed), skip_reason = skip_reason,
       valid = sum(detail$valid), exact_fits = sum(detail$exact_fit),
       dropped = object$panel$dropped, split = object$panel$split)
}

describe_groups <- function(counts) {
  out <- paste0("Groups: ", counts$total, ", of which ", counts$used, " used, ",
                counts$skipped, " skipped (", counts$skip_reason, "), ", counts$valid,
                " identify all their group-specific coefficients.")
  if (counts$split) out <- c(out, "Groups with gaps were split into unbroken runs.")
  if (counts$exact_fits > 0L) {
    out <- c(out, paste0("Left out of the pool: ", counts$exact_fits, " group(s) with no more rows ",
                         "than coefficients, fitted exactly (pool_exact_fits = TRUE keeps them)."))
  }
  if (length(counts$dropped) > 0L) {
    out <- c(out, paste0("Dropped for missing values: ", length(counts$dropped), " group(s): ",
                         format_list(counts$dropped), "."))
  }
  out
}

# Sentences for the console, each wrapped to the console's width (getOption("width")), its
# continuation lines indented.
cat_wrapped <- function(...) {
  for (text in c(...)) cat(strwrap(text, width = getOption("width"), exdent = 2L), sep = "\n")
}

# A call as printed above a fit: deparse() breaks a line only once past its cut-off, so the
# call is cut short and its pieces joined again up to the console's width.
cat_call <- function(call) {
  lines <- "Call:"
  for (piece in trimws(deparse(call, width.cutoff = 20L))) {
    last <- length(lines)
    if (last == 1L && lines == "Call:" || nchar(lines[last]) + 1L + nchar(piece) <= getOption("width")) {
      lines[last] <- paste(lines[last], piece)
    } else {
      lines <- c(lines, paste0("    ", piece))
    }
  }
  cat(lines, sep = "\n")
}

se_label <- function(object) {
  switch(object$se_type, mean_group = "mean group",
         bootstrap = paste0("group bootstrap, ", nrow(object$boot), " draws"), none = "none")
}

#' Methods for distributed-lag panel fits
#'
#' Methods for the `lag_panel` objects returned by [fit_lag_panel()].
#' Coefficients are named by their regressor: `(Intercept)` for the group
#' intercepts, `x:lag0`, `x:lag1`, ... for the lags of a regressor `x` (with
#' one `lags()` term as with several), `w:int0:1`, `w:int0:2`, ... for the
#' interaction pairs of a series `w`, and by the covariate names for the
#' common coefficients; a coefficient identified by no pooled group is `NA`.
#' `coef(summary(fit))` gives every coefficient with its standard error, z
#' statistic and p-value (normal reference distribution, see
#' [df.residual()][lag_panel-predictions]).
#'
#' The covariance matrix depends on the fit's `se`:
#' * `"mean_group"`: from the influence of each group on the estimates,
#'   clustered by group (the runs of a split group together). A pooled lag or
#'   interaction coefficient moves with the weighted dispersion of the
#'   per-group coefficients (without covariates, and with equal weights, the
#'   variance of the per-group coefficients divided by the number of groups)
#'   and, since each group's coefficients are net of the covariates, with the
#'   estimation error of the common coefficients (delta method: the pooled
#'   coefficient's derivative with respect to them times their influence). The
#'   common coefficients get the sandwich clustered by group; the covariance
#'   between the two blocks is kept. Small-sample factors n / (n - 1), with n
#'   the number of groups pooled for a coefficient (all groups for the common
#'   coefficients).
#' * `"bootstrap"`: the covariance of the bootstrap draws
#'   ([bootstrap_lag_panel()]); intervals are percentile intervals.
#' * `"none"`: all `NA`.
#'
#' @param object,x A `lag_panel` fit.
#' @param level,conf.level Confidence level of the intervals.
#' @param parm Coefficients (names or positions); all by default.
#' @param conf.int Add interval columns to the `tidy()` table.
#' @param ... Not used.
#' @return `summary()`: an object of class `summary.lag_panel` with
#'   `coefficients` (every coefficient: estimate, standard error, z value,
#'   p-value), `lag_coefficients` (the group-specific coefficients: estimate,
#'   standard error, interval, `total_weight` of the groups pooled, number of
#'   groups pooled), `common` (the common coefficients), the cumulative
#'   effects and the group counts. `vcov()`: the
#'   covariance matrix. `confint()`: a matrix of lower and upper limits.
#'   `nobs()`: the number of observations whose outcome enters the fit (all
#'   but the lag-only first periods of the groups used). `tidy()`: one row
#'   per coefficient. `glance()`: a one-row summary of the fit, with its
#'   log-likelihood, AIC and BIC (see [logLik()][logLik.lag_panel]).
#' @name lag_panel-methods
#' @importFrom stats confint nobs vcov
NULL

#' @rdname lag_panel-methods
#' @export
print.lag_panel <- function(x, ...) {
  cat_wrapped(paste("Distributed-lag panel regression:", describe_model(x$setup)))
  cat_call(x$call)
  cat("\n")
  cat("Coefficients:\n")
  print(x$coefficients, digits = 4L)
  cat("\n")
  cat_wrapped(describe_groups(group_counts(x)), paste0("Standard errors: ", se_label(x)))
  invisible(x)
}

#' @rdname lag_panel-methods
#' @export
summary.lag_panel <- function(object, level = 0.95, ...) {
  level <- check_level(level)
  tab <- coef_table(object, level)
  n_coef <- length(object$setup$coef_names)
  lag_rows <- seq_len(n_coef)
  structure(list(
    call = object$call, description = describe_model(object$setup), level = level,
    se = se_label(object),
    coefficients = coefficient_matrix(tab),
    lag_coefficients = cbind(tab[lag_rows, ], total_weight = unname(object$Nobs),
                             n_groups = unname(object$n_groups_coef)),
    common = coefficient_matrix(tab[-lag_rows, , drop = FALSE]),
    cumulative = cumulative_effects(object, level),
    groups = group_counts(object)
  ), class = "summary.lag_panel")
}

# Estimates, standard errors, z statistics and p-values of the normal
# reference distribution, as printCoefmat() and coef(summary()) read them.
coefficient_matrix <- function(tab) {
  z <- tab$estimate / tab$std.error
  out <- cbind(Estimate = tab$estimate, `Std. Error` = tab$std.error, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  rownames(out) <- tab$term
  out
}

#' @rdname lag_panel-methods
#' @export
print.summary.lag_panel <- function(x, ...) {
  pct <- paste0(format(100 * x$level), "%")
  cat_wrapped(paste("Distributed-lag panel regression:", x$description))
  cat_call(x$call)
  cat("\n")
  cat_wrapped(paste0("Lag coefficients, pooled over groups (standard errors: ", x$se, "; ", pct,
                     " intervals; total_weight = total weight of the groups pooled)"))
  lag_tab <- x$lag_coefficients
  rownames(lag_tab) <- lag_tab$term
  print(lag_tab[-1L], digits = 4L)
  cat("\n")
  cat_wrapped("Cumulative effects (the last of each regressor is its total effect)")
  cum <- x$cumulative
  rownames(cum) <- cum$term
  print(cum[setdiff(names(cum), c("term", "regressor", "lag"))], digits = 4L)
  if (nrow(x$common) > 0L) {
    cat("\nCommon coefficients\n")
    stats::printCoefmat(x$common, digits = 4L, has.Pvalue = TRUE, na.print = "NA")
  }
  cat("\n")
  cat_wrapped(describe_groups(x$groups))
  invisible(x)
}

#' @rdname lag_panel-methods
#' @export
vcov.lag_panel <- function(object, ...) object$vcov

#' @rdname lag_panel-methods
#' @export
confint.lag_panel <- function(object, parm, level = 0.95, ...) {
  level <- check_level(level)
  tab <- coef_table(object, level)
  out <- cbind(tab$conf.low, tab$conf.high)
  dimnames(out) <- list(tab$term, paste(format(100 * c((1 - level) / 2, (1 + level) / 2),
                                               trim = TRUE, digits = 3L), "%"))
  if (missing(parm)) return(out)
  out[parm, , drop = FALSE]
}

#' @rdname lag_panel-methods
#' @export
nobs.lag_panel <- function(object, ...) {
  sum(object$detail$n_rows)
}

# "intercept", "lag" or "interaction", per group-specific coefficient.
coefficient_types <- function(setup) {
  type <- ifelse(setup$coef_names %in% setup$lag_names, "lag", "interaction")
  type[setup$coef_names == "(Intercept)" & setup$intercept] <- "intercept"
  type[setup$coef_names == "trend" & isTRUE(setup$trend)] <- "trend"
  type
}

#' @rdname lag_panel-methods
#' @exportS3Method generics::tidy
tidy.lag_panel <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  tab <- coef_table(x, check_level(conf.level))
  n_coef <- length(x$setup$coef_names)
  type <- c(coefficient_types(x$setup), rep("covariate", length(x$covariates$names)))
  out <- data.frame(term = tab$term, type = type, estimate = tab$estimate,
                    std.error = tab$std.error, statistic = tab$estimate / tab$std.error,
                    stringsAsFactors = FALSE)
  out$p.value <- 2 * stats::pnorm(-abs(out$statistic))
  if (check_flag(conf.int, "conf.int")) out <- cbind(out, tab[c("conf.low", "conf.high")])
  out$total_weight <- c(unname(x$Nobs), rep(NA_real_, length(x$covariates$names)))
  out$n_groups <- c(unname(x$n_groups_coef), rep(NA_integer_, length(x$covariates$names)))
  out
}

#' @rdname lag_panel-methods
#' @exportS3Method generics::glance
glance.lag_panel <- function(x, ...) {
  counts <- group_counts(x)
  log_likelihood <- stats::logLik(x)
  data.frame(model = x$setup$model, n_lags = length(x$setup$lag_names), nobs = stats::nobs(x),
             n_groups = counts$total, n_used = counts$used, n_skipped = counts$skipped,
             n_valid = counts$valid, n_exact_fits = counts$exact_fits,
             n_dropped = length(counts$dropped),
             se_type = x$se_type, n_boot = if (is.null(x$boot)) NA_integer_ else nrow(x$boot),
             logLik = as.numeric(log_likelihood), AIC = stats::AIC(log_likelihood),
             BIC = stats::BIC(log_likelihood), stringsAsFactors = FALSE)
}

#' Per-group lag coefficients
#'
#' The coefficients of each group behind the pooled estimates: one row per
#' group and coefficient, in group order. A coefficient that the group's data
#' do not identify is `NA` (under the full-lag model a group whose regressor
#' is zero throughout identifies every lag with coefficient 0).
#'
#' @param object A `lag_panel` fit from [fit_lag_panel()].
#' @return A data frame with columns `group` (the group's label), `term`,
#'   `estimate`, `identified`, `pooled` (whether the coefficient enters the
#'   pooled estimate: identified, non-zero weight and, under
#'   `valid_groups_only`, a group that identifies every coefficient) and
#'   `weight`. Groups skipped for too few periods have no identified
#'   coefficient.
#' @examples
#' set.seed(4)
#' panel <- data.frame(id = rep(c("a", "b", "c"), each = 10), t = rep(1:10, 3))
#' panel$x <- rnorm(30)
#' panel$y <- 2 * panel$x + rnorm(30, sd = 0.1)
#' fit <- fit_lag_panel(y ~ lags(x, 1) - 1, panel, group = "id", time = "t")
#' group_coefs(fit)
#' @export
group_coefs <- function(object) {
  if (!inherits(object, "lag_panel")) abort("`object` must be a fit from fit_lag_panel().")
  detail <- object$detail
  n_groups <- nrow(detail$estimate)
  terms <- colnames(detail$estimate)
  data.frame(group = rep(object$panel$labels, each = length(terms)),
             term = rep(terms, times = n_groups),
             estimate = as.vector(t(detail$estimate)),
             identified = as.vector(t(detail$identified)),
             pooled = as.vector(t(detail$used)),
             weight = rep(object$panel$weight, each = length(terms)),
             stringsAsFactors = FALSE)
}

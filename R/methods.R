# Methods of the lag_panel class and the per-group coefficient table.

describe_model <- function(setup) {
  ranges <- vapply(setup$regressors, function(reg) {
    paste0("lags ", reg$first, "..", reg$last, " of ", reg$label)
  }, character(1))
  out <- switch(setup$model,
    lags = paste(ranges, collapse = ", "),
    full = paste0("every lag of ", setup$x_label, " over ", setup$n_periods,
                  " periods (lags 0..", setup$p, ")"),
    interactions = paste0(ranges, " with interactions of ", setup$interaction_label))
  if (setup$intercept) out <- paste0(out, ", with group intercepts")
  if (setup$trend) out <- paste0(out, ", with group trends")
  out <- paste0(out, switch(setup$cross_section, none = "",
                            cce = ", with cross-section averages (CCE)",
                            demean = ", demeaned by period"))
  k <- setup$cross_section_lags
  if (k > 0L) out <- paste0(out, " at lags 0..", k)
  correction <- setup$bias_correction
  if (correction != "none") {
    out <- paste0(out, switch(correction, jackknife = ", half-panel jackknife",
                              recursive = ", recursive mean adjustment"))
  }
  out
}

group_counts <- function(object) {
  detail <- group_table(object)
  needed <- if (object$setup$model == "full") object$setup$n_periods else object$setup$lead + 1L
  skip_reason <- paste("fewer than", needed, if (needed == 1L) "period" else "periods")
  # a group none of whose rows reads only present values fits nothing
  no_row <- detail$processed & detail$n_rows == 0L
  list(total = length(detail$processed), used = sum(detail$processed & !no_row),
       skipped = sum(!detail$processed), skip_reason = skip_reason, no_row = sum(no_row),
       valid = sum(detail$valid), exact_fits = sum(detail$exact_fit & !no_row),
       dropped = object$panel$dropped, split = object$panel$split,
       left_out = left_out_counts(object))
}

# Rows past their group's leading periods that the fit leaves out, by cause:
# a lag in a gap of the group's periods, or a value missing from the data
# (rows without their period or any value included). Fits saved before rows
# were left out report none.
left_out_counts <- function(object) {
  counts <- object$panel$left_out
  if (is.null(counts)) return(c(gap = 0L, missing = 0L))
  fitted <- sum(object$statistics$rows)
  gap <- counts[["gap"]]
  missing <- counts[["candidates"]] - fitted - gap
  dropped <- if ("dropped" %in% names(counts)) counts[["dropped"]] else 0L
  c(gap = as.integer(gap), missing = as.integer(missing + dropped))
}

describe_groups <- function(counts) {
  skipped <- if (counts$skipped > 0L) paste0(" (", counts$skip_reason, ")")
  no_row <- if (isTRUE(counts$no_row > 0L)) {
    paste0(", ", counts$no_row, " without a row free of missing values")
  }
  out <- paste0("Groups: ", counts$total, ", of which ", counts$used, " used, ",
                counts$skipped, " skipped", skipped, no_row, ", ", counts$valid,
                " identify all their group-specific coefficients.")
  if (counts$split) out <- c(out, "Groups with gaps were split into unbroken runs.")
  if (any(counts$left_out > 0L)) {
    why <- c(gap = "a lag in a gap of the group's periods", missing = "a missing value")
    shown <- counts$left_out > 0L
    out <- c(out, paste0("Rows left out: ", sum(counts$left_out), " (",
                         paste0(counts$left_out[shown], " with ", why[names(counts$left_out)][shown],
                                collapse = ", "), ")."))
  }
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
#' intercepts, `l(x, 0)`, `l(x, 1)`, ... for the lags of a regressor `x`
#' (with one `lags()` term as with several; written as fixest's `l()`),
#' `d(l(w, 0) * l(w, 1))`, `d(l(w, 0) * l(w, 2))`, ... for the interaction
#' pairs of a series `w` (the first difference of the product of its two
#' lags), and by the covariate names for the common coefficients; a
#' coefficient identified by no pooled group is `NA`. No name holds a `:`,
#' which tables of models print as the sign of an interaction.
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
#' Standard errors, intervals and tests are right at any magnitude of the
#' data from 1e-300 to 1e300: the covariance is held with a power of two per
#' coefficient. `vcov()` stops, naming the coefficient, where a variance or
#' covariance itself is beyond the range of double-precision numbers (data
#' of about 1e155 and above, or 1e-160 and below).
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
#'   per coefficient. `glance()`: one row of the fit's statistics, as model
#'   summary tables (modelsummary, texreg) print them: `r.squared`,
#'   `adj.r.squared`, `mg.r.squared`, `sigma`, `logLik`, `AIC`, `BIC`
#'   ([logLik()][logLik.lag_panel]; `NA` when every group is fitted
#'   exactly), `deviance`, `nobs` and `n_groups` (the
#'   groups used). Its attribute `"settings"` describes the fit: `model`,
#'   `n_lags`, the group counts (`n_groups_total`, `n_used`, `n_skipped`,
#'   `n_valid`, `n_exact_fits`, `n_dropped`), `se_type` and `n_boot`.
#'
#' The R-squared are those of the outcome as the fit sees it (demeaned under
#' `cross_section = "demean"`), over the fitted rows. `r.squared` is the
#' pooled one, `1 - RSS / TSS` with `TSS` the sum of squares around the
#' mean of all fitted rows; `adj.r.squared` adjusts it by the residual
#' degrees of freedom of [sigma()][lag_panel-model], `1 - (1 - R2) (n - 1)
#' / (n - c)`. `mg.r.squared` is the mean-group R-squared of Holly, Pesaran
#' and Yamagata (2010), `1 - mean(s2_i) / mean(v_i)`, `s2_i = RSS_i / (T_i -
#' k_i)` each group's residual variance and `v_i = sum_t (y_it - mean_i)^2
#' / (T_i - 1)` its outcome's variance, over the pooled groups with more
#' rows `T_i` than coefficients `k_i` (its design's rank plus the common
#' coefficients). Fits from a database or files keep no rows: their
#' R-squared, `sigma` and `deviance` are `NA`.
#'
#' @section Tables of models:
#' modelsummary and texreg build their tables from `tidy()` and `glance()`
#' (modelsummary's `vcov = ~ state` through [sandwich::vcovCL()], see
#' [estfun()][lag_panel-sandwich]); parameters from `model_parameters()`
#' ([lag_panel-model]). stargazer is not supported: it reads a fixed list of
#' model classes and offers no way to add one. Neither is marginaleffects:
#' a prediction uses each group's own lag coefficients, which the pooled
#' coefficients and their covariance do not determine, so there is no
#' covariance of predictions for its delta method to work from;
#' [predict()][lag_panel-predictions] gives the predictions.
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
vcov.lag_panel <- function(object, ...) {
  exponents <- covariance_exponents(object)
  if (all(exponents == 0)) return(object$vcov)
  out <- times_two_to(object$vcov, outer(exponents, exponents, `+`))
  lost <- is.finite(object$vcov) & object$vcov != 0 & (out == 0 | !is.finite(out))
  if (any(lost)) {
    abort("`object`: the covariance of `", rownames(out)[which(rowSums(lost) > 0)[1L]], "` is ",
          "beyond the range of double-precision numbers at this scale of the data; summary(), ",
          "confint() and tidy() give the standard errors.")
  }
  out
}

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
  sum(object$statistics$rows)
}

# "intercept", "lag" or "interaction", per group-specific coefficient.
coefficient_types <- function(setup) {
  type <- ifelse(setup$coef_names %in% setup$lag_names, "lag", "interaction")
  type[setup$coef_names == "(Intercept)" & setup$intercept] <- "intercept"
  type[setup$coef_names == "trend" & setup$trend] <- "trend"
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
  # no log-likelihood when every group is fitted exactly
  log_likelihood <- maximised_log_likelihood(x)
  if (is.null(log_likelihood)) {
    log_likelihood <- structure(NA_real_, df = NA_real_, nobs = 0L, class = "logLik")
  }
  with_rows <- panel_kind(x$panel) == "in_memory"
  fit_r2 <- if (with_rows) r_squared(x) else list(pooled = NA_real_, adjusted = NA_real_,
                                                 mean_group = NA_real_)
  out <- data.frame(r.squared = fit_r2$pooled, adj.r.squared = fit_r2$adjusted,
                    mg.r.squared = fit_r2$mean_group,
                    sigma = if (with_rows) stats::sigma(x) else NA_real_,
                    logLik = as.numeric(log_likelihood), AIC = stats::AIC(log_likelihood),
                    BIC = stats::BIC(log_likelihood),
                    deviance = if (with_rows) representable_deviance(x) else NA_real_,
                    nobs = stats::nobs(x), n_groups = counts$used)
  # how the fit was set up and what became of its groups: not statistics of
  # the fit, kept apart from the table that model summaries print
  attr(out, "settings") <- data.frame(
    model = x$setup$model, n_lags = length(x$setup$lag_names), n_groups_total = counts$total,
    n_used = counts$used, n_skipped = counts$skipped, n_valid = counts$valid,
    n_exact_fits = counts$exact_fits, n_dropped = length(counts$dropped), se_type = x$se_type,
    n_boot = if (is.null(x$boot)) NA_integer_ else nrow(x$boot), stringsAsFactors = FALSE)
  out
}

# The residual sum of squares, NA where it is beyond the range of doubles
# (deviance() says so by an error).
representable_deviance <- function(x) {
  squares <- sum_of_squares_scaled(stats::residuals(x))
  out <- times_two_to(squares$sum, 2 * squares$exponent)
  if (squares$sum > 0 && (out == 0 || !is.finite(out))) NA_real_ else out
}

# R-squared of a fit with rows, of the outcome as the fit sees it: pooled,
# 1 - RSS / TSS over the fitted rows (TSS around the mean of all of them),
# adjusted by the residual degrees of freedom; and mean group, 1 - mean of
# the groups' s2_i = RSS_i / (T_i - k_i) over the mean of their outcome
# variances sum (y_it - mean_i)^2 / (T_i - 1), over the pooled groups with
# more rows than coefficients (T_i rows, k_i their design's rank plus the
# common coefficients).
r_squared <- function(object) {
  panel <- fit_rows(object)
  # ratios of sums of squares: taken in the units of the outcome's largest
  # value, so that no square leaves the range of doubles
  residual <- stats::residuals(object)
  fitted_rows <- which(!is.na(residual))
  y <- residual[fitted_rows] + stats::fitted(object)[fitted_rows]
  unit <- values_exponent(y)
  y <- times_two_to(y, -unit)
  residual <- times_two_to(residual, -unit)
  group <- in_data_order(panel, row_groups(panel))[fitted_rows]
  rss <- sum(residual[fitted_rows]^2)
  pooled <- 1 - rss / sum((y - mean(y))^2)
  adjusted <- 1 - (1 - pooled) * (length(y) - 1) / residual_degrees_of_freedom(object)
  detail <- group_table(object)
  n_rows <- tabulate(group, length(panel$labels))
  coefficients <- detail$rank + sum(object$covariates$identified)
  entering <- detail$pooled & n_rows > coefficients
  by_group <- function(v) {
    out <- numeric(length(panel$labels))
    sums <- rowsum(v, group, reorder = TRUE)
    out[as.integer(rownames(sums))] <- sums[, 1L]
    out
  }
  group_rss <- by_group(residual[fitted_rows]^2)
  group_mean <- by_group(y) / pmax(n_rows, 1L)
  group_tss <- by_group((y - group_mean[group])^2)
  s2 <- group_rss[entering] / (n_rows - coefficients)[entering]
  variance <- group_tss[entering] / (n_rows[entering] - 1)
  list(pooled = pooled, adjusted = adjusted, mean_group = 1 - mean(s2) / mean(variance))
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
  detail <- group_table(object)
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

#' Likelihood-ratio tests of nested distributed-lag panel fits
#'
#' Compares fits, each with the next, by the likelihood ratio of their
#' [logLik()][logLik.lag_panel]: `Chisq = 2 |logLik_2 - logLik_1|` on
#' `|Df|` degrees of freedom, the difference of their numbers of
#' parameters, with its chi-squared p-value (as `lmtest::lrtest()` lays it
#' out). The test holds for nested fits (one fit's model a restriction of
#' the other's) of the same outcome on the same rows: fits whose likelihoods
#' count different rows are refused (a longer lag fits fewer periods; give
#' both fits the same `leading_periods`). Whether the models are nested is
#' not checked.
#'
#' @param object A `lag_panel` fit.
#' @param ... Further `lag_panel` fits.
#' @return An object of class `anova`: one row per fit with `#Df`, `LogLik`,
#'   and from the second on `Df`, `Chisq` and `Pr(>Chisq)`.
#' @examples
#' data("Produc", package = "plm")
#' small <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1), Produc, group = "state",
#'                        time = "year", leading_periods = 2)
#' large <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), Produc, group = "state",
#'                        time = "year", leading_periods = 2)
#' anova(small, large)
#' @importFrom stats anova
#' @export
anova.lag_panel <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L) {
    abort("anova(): give two or more nested fits to compare; summary() tests one fit's ",
          "coefficients.")
  }
  if (!all(vapply(fits, inherits, logical(1), "lag_panel"))) {
    abort("anova(): every argument must be a fit from fit_lag_panel().")
  }
  outcomes <- vapply(fits, function(fit) deparse1(stats::formula(fit)[[2L]]), character(1))
  if (length(unique(outcomes)) > 1L) {
    abort("anova(): the fits explain different outcomes (", format_list(unique(outcomes)), ").")
  }
  likelihoods <- lapply(fits, stats::logLik)
  rows <- vapply(likelihoods, attr, numeric(1), "nobs")
  if (length(unique(rows)) > 1L) {
    abort("anova(): the fits' likelihoods count different rows (", format_list(rows), "); ",
          "likelihood ratios need the same rows: give the fits the same `leading_periods`.")
  }
  log_likelihood <- vapply(likelihoods, as.numeric, numeric(1))
  df <- vapply(likelihoods, attr, numeric(1), "df")
  change <- c(NA_real_, diff(df))
  chisq <- c(NA_real_, 2 * abs(diff(log_likelihood)))
  p_value <- ifelse(is.na(change) | change == 0, NA_real_,
                    stats::pchisq(chisq, abs(change), lower.tail = FALSE))
  table <- data.frame(df, log_likelihood, change, chisq, p_value)
  names(table) <- c("#Df", "LogLik", "Df", "Chisq", "Pr(>Chisq)")
  models <- vapply(fits, function(fit) deparse1(stats::formula(fit)), character(1))
  structure(table, heading = c("Likelihood ratio test\n",
                               paste0("Model ", seq_along(models), ": ", models, collapse = "\n")),
            class = c("anova", "data.frame"))
}

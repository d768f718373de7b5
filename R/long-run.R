# Long-run effects of dynamic models: each group's sum of a regressor's lag
# coefficients over one minus the sum of the outcome's own lag coefficients,
# and their weighted mean over the groups (the mean-group long-run estimator
# of Pesaran and Smith), with its mean-group and bootstrap standard errors.

#' Long-run effects of the lagged regressors
#'
#' In a dynamic model, where the outcome's own lags are among the lagged
#' regressors (`y ~ lags(y, 1:q) + lags(x, p)`), a permanent unit change of
#' a regressor moves each group's outcome in the long run by
#' `theta_g = sum_k b[g, k] / (1 - sum_j phi[g, j])`, `b` the regressor's lag
#' coefficients and `phi` the outcome's. `long_run_effects()` computes every
#' group's `theta_g` and their mean with the group weights over the pooled
#' groups that identify all the regressor's and the outcome's lag
#' coefficients (the mean-group long-run estimator).
#'
#' A group whose `sum(phi)` is 1 or more has no long-run effect (its outcome
#' does not settle): it is reported, with a warning, and left out. When no
#' group is left for a regressor (none identifies all its and the outcome's
#' lag coefficients, or none is stable) the function stops and says which.
#'
#' The mean-group standard error is the weighted dispersion of the groups'
#' `theta_g` around their mean, as [vcov()][lag_panel-methods] treats the
#' pooled coefficients: clustered by group (the runs of a split group
#' together), with the estimation error of the common coefficients added by
#' the delta method, and the factor `n / (n - 1)`. The bootstrap standard
#' error resamples the groups `n_boot` times, re-estimates the common
#' coefficients on each resample (as [bootstrap_lag_panel()] does) and takes
#' the weighted mean of the drawn groups' `theta_g`; it follows
#' [set.seed()]. A group whose `sum(phi)` is near 1 has a `theta_g` that
#' moves far with small changes of the common coefficients, which gives the
#' draws heavy tails: the percentile interval of the draws is then the
#' steadier guide.
#'
#' In a static model (no lag of the outcome among the regressors) the
#' long-run effect of a regressor is the sum of its pooled lag coefficients,
#' the last of its [cumulative_effects()], with that standard error.
#'
#' @param object A `lag_panel` fit from [fit_lag_panel()].
#' @param level Confidence level of the normal intervals (mean-group standard
#'   errors).
#' @param n_boot Bootstrap draws for the bootstrap standard error; 0 for
#'   none.
#' @param threads Number of threads of the bootstrap; `NULL` chooses as
#'   [fit_lag_panel()] does.
#' @return An object of class `long_run_effects`, a list with
#'   * `effects`: one row per regressor: `term` (`"long_run(x)"`),
#'     `regressor`, `estimate`, `std.error` (mean group), `conf.low`,
#'     `conf.high` (normal), `boot.std.error`, `boot.conf.low`,
#'     `boot.conf.high` (percentiles of the draws) and `n_groups` (the
#'     groups averaged);
#'   * `by_group`: one row per group and regressor: `group`, `regressor`,
#'     `sum_phi`, `long_run` (`theta_g`, `NA` where not identified) and
#'     `included` (whether it enters the mean);
#'   * `unstable`: the groups left out for `sum(phi) >= 1`.
#' @examples
#' data("Produc", package = "plm")
#' fit <- fit_lag_panel(log(gsp) ~ lags(log(gsp), 1:1) + lags(log(pc), 1), Produc,
#'                      group = "state", time = "year")
#' set.seed(1)
#' long_run_effects(fit, n_boot = 99)
#' @export
long_run_effects <- function(object, level = 0.95, n_boot = 499, threads = NULL) {
  if (!inherits(object, "lag_panel")) abort("`object` must be a fit from fit_lag_panel().")
  refuse_jackknife(object, "long_run_effects()")
  level <- check_level(level)
  n_boot <- check_whole_number(n_boot, "n_boot", 0)
  threads <- check_threads(threads, NULL)
  setup <- object$setup
  is_outcome <- vapply(setup$regressors, function(reg) identical(reg$label, setup$outcome_label),
                       logical(1))
  if (!any(is_outcome)) return(static_long_run(object, level))
  regressors <- setup$regressors[!is_outcome]
  if (length(regressors) == 0L) {
    abort("`object`: the model's only lagged regressor is the outcome; a long-run effect needs ",
          "another, e.g. y ~ lags(y, 1:2) + lags(x, 1).")
  }
  phi <- setup$regressors[[which(is_outcome)]]$names
  long_runs <- lapply(regressors, groups_long_run, object = object, phi = phi)
  warn_unstable(object, long_runs)
  check_groups_enter(regressors, long_runs, phi)
  draws <- if (n_boot > 0L) {
    long_run_draws(object, long_runs, n_boot, bootstrap_threads(threads, object, n_boot))
  }
  z <- stats::qnorm(1 - (1 - level) / 2)
  effects <- do.call(rbind, lapply(seq_along(long_runs), function(r) {
    long_run <- long_runs[[r]]
    mean <- sum(long_run$weight * long_run$theta) / sum(long_run$weight)
    se <- long_run_standard_error(object, long_run, mean)
    data.frame(term = long_run_term(regressors[[r]]$label), regressor = regressors[[r]]$label,
               estimate = mean, std.error = se, conf.low = mean - z * se, conf.high = mean + z * se,
               boot.std.error = if (is.null(draws)) NA_real_ else standard_deviation(draws[r, ]),
               boot.conf.low = percentile(draws, r, (1 - level) / 2),
               boot.conf.high = percentile(draws, r, (1 + level) / 2),
               n_groups = sum(long_run$included), stringsAsFactors = FALSE)
  }))
  by_group <- do.call(rbind, lapply(seq_along(long_runs), function(r) {
    long_run <- long_runs[[r]]
    data.frame(group = object$panel$labels, regressor = regressors[[r]]$label,
               sum_phi = long_run$all_sum_phi, long_run = long_run$all_theta,
               included = long_run$all_included,
               stringsAsFactors = FALSE)
  }))
  structure(list(effects = effects, by_group = by_group, unstable = unstable_groups(object, long_runs),
                 level = level, n_boot = n_boot),
            class = "long_run_effects")
}

percentile <- function(draws, r, probability) {
  if (is.null(draws)) return(NA_real_)
  stats::quantile(draws[r, ], probability, na.rm = TRUE, names = FALSE)
}

# One regressor's long-run effect in every processed group: the pooled
# groups that identify all its and the outcome's lag coefficients enter,
# unless their sum(phi) is 1 or more. Per entering group: its theta, weight
# and position in the statistics; per group of the panel: its sum(phi),
# theta and whether it enters.
groups_long_run <- function(reg, object, phi) {
  setup <- object$setup
  detail <- group_table(object)
  at <- object$statistics$position
  b_rows <- match(reg$names, setup$coef_names)
  phi_rows <- match(phi, setup$coef_names)
  identified <- rowSums(!detail$used[at, c(b_rows, phi_rows), drop = FALSE]) == 0L
  sum_b <- rowSums(detail$estimate[at, b_rows, drop = FALSE])
  sum_phi <- rowSums(detail$estimate[at, phi_rows, drop = FALSE])
  stable <- identified & 1 - sum_phi > 0
  theta <- sum_b / (1 - sum_phi)
  n_groups <- length(object$panel$labels)
  all_sum_phi <- all_theta <- rep(NA_real_, n_groups)
  all_included <- logical(n_groups)
  all_sum_phi[at] <- ifelse(identified, sum_phi, NA_real_)
  all_theta[at] <- ifelse(stable, theta, NA_real_)
  all_included[at] <- stable
  list(b_rows = b_rows, phi_rows = phi_rows, index = which(stable), theta = theta[stable],
       denominator = 1 - sum_phi[stable], weight = object$panel$weight[at][stable],
       included = stable, unstable = identified & !stable,
       all_sum_phi = all_sum_phi, all_theta = all_theta, all_included = all_included)
}

# A long-run effect needs groups to average: say why none enters.
check_groups_enter <- function(regressors, long_runs, phi) {
  for (r in seq_along(long_runs)) {
    long_run <- long_runs[[r]]
    if (any(long_run$included)) next
    identifying <- sum(!is.na(long_run$all_sum_phi))
    abort("`object`: no group enters the long-run effect of `", regressors[[r]]$label, "`: ",
          if (identifying == 0L) {
            paste0("no pooled group identifies all of ", format_list(c(regressors[[r]]$names, phi)),
                   " (see group_coefs())")
          } else {
            paste0("the ", identifying, " group(s) that identify its and the outcome's lag ",
                   "coefficients all have outcome lags summing to 1 or more")
          }, ".")
  }
  invisible()
}

unstable_groups <- function(object, long_runs) {
  unstable <- Reduce(`|`, lapply(long_runs, `[[`, "unstable"))
  object$panel$labels[object$statistics$position][unstable]
}

warn_unstable <- function(object, long_runs) {
  unstable <- unstable_groups(object, long_runs)
  if (length(unstable) == 0L) return(invisible())
  warning("Left out of the long-run effects: ", length(unstable), " group(s) whose lag ",
          "coefficients of the outcome sum to 1 or more (no long-run effect): ",
          format_list(unstable), ".", call. = FALSE)
}

# Sums over a group's lag coefficients `rows` of its maps of every column
# (outcome, then the identified covariates), in the units of the data: a
# group's sum is column 1 minus the others times gamma.
summed_maps <- function(stats, rows, covariates) {
  vapply(c(0L, covariates), function(s) rowSums(map_columns(stats, rows, s)),
         numeric(length(stats$position)))
}

# Mean-group standard error of the weighted mean of theta over the entering
# groups, clustered by unit (a split unit's runs together), with the common
# coefficients' error by the delta method (as in the mean-group covariance
# of vcov.lag_panel()).
long_run_standard_error <- function(object, long_run, mean) {
  panel <- object$panel
  n_units <- max(panel$unit)
  at <- object$statistics$position[long_run$index]
  total <- sum(long_run$weight)
  # each unit's share of the weighted mean (its runs together)
  influence <- numeric(n_units)
  share <- rowsum(long_run$weight * (long_run$theta - mean) / total, panel$unit[at], reorder = TRUE)
  influence[as.integer(rownames(share))] <- share[, 1L]
  ok <- which(object$covariates$identified)
  if (length(ok) > 0L) {
    gamma_influence <- estimate_statistics(object$statistics, object$setup, panel,
                                           covariance = TRUE, gamma_influence = TRUE)$gamma_influence
    if (ncol(gamma_influence) == 0L) return(NA_real_)
    # d theta / d gamma = -(sum_b maps_Z + theta sum_phi maps_Z) / (1 - sum(phi))
    sums_b <- summed_maps(object$statistics, long_run$b_rows, ok)[long_run$index, -1L, drop = FALSE]
    sums_phi <- summed_maps(object$statistics, long_run$phi_rows, ok)[long_run$index, -1L, drop = FALSE]
    derivative <- -(sums_b + long_run$theta * sums_phi) / long_run$denominator
    slope <- colSums(long_run$weight * derivative) / total
    influence <- influence + gamma_influence %*% slope
  }
  n_clusters <- length(unique(panel$unit[at]))
  if (n_clusters < 2L) return(NA_real_)
  squares <- sum_of_squares_scaled(influence)
  times_two_to(sqrt(squares$sum * n_clusters / (n_clusters - 1)), squares$exponent)
}

# Bootstrap draws of every regressor's long-run effect (one row per
# regressor): the groups resampled as by bootstrap_lag_panel(), gamma
# re-estimated on each resample, each drawn group's theta at that gamma,
# weighted by its weight and how often it is drawn. A group enters where it
# enters the estimate and its sum(phi) stays below 1.
long_run_draws <- function(object, long_runs, n_boot, threads) {
  stats <- object$statistics
  setup <- object$setup
  unit_of <- object$panel$unit
  raw <- bootstrap_statistics(object, pooled_statistics(stats, setup), n_boot, threads, counts = TRUE)
  ok <- which(object$covariates$identified)
  gamma <- raw$draws[ok, , drop = FALSE]
  drawn <- raw$counts[unit_of[stats$position], , drop = FALSE]
  t(vapply(long_runs, function(long_run) {
    at_gamma <- function(rows) {
      sums <- summed_maps(stats, rows, ok)[long_run$index, , drop = FALSE]
      sums[, 1L] - sums[, -1L, drop = FALSE] %*% gamma
    }
    sum_b <- at_gamma(long_run$b_rows)
    denominator <- 1 - at_gamma(long_run$phi_rows)
    weight <- long_run$weight * drawn[long_run$index, , drop = FALSE] * (denominator > 0)
    colSums(weight * ifelse(denominator > 0, sum_b / denominator, 0)) / colSums(weight)
  }, numeric(n_boot)))
}

# Static models: a regressor's long-run effect is its total effect.
static_long_run <- function(object, level) {
  cumulative <- cumulative_effects(object, level)
  last <- !duplicated(cumulative$regressor, fromLast = TRUE)
  effects <- cumulative[last, , drop = FALSE]
  effects$term <- long_run_term(effects$regressor)
  effects$lag <- NULL
  effects[c("boot.std.error", "boot.conf.low", "boot.conf.high")] <- NA_real_
  detail <- group_table(object)
  used <- detail$used
  effects$n_groups <- vapply(object$setup$regressors, function(reg) {
    sum(rowSums(!used[, reg$names, drop = FALSE]) == 0L)
  }, numeric(1))
  rownames(effects) <- NULL
  by_group <- do.call(rbind, lapply(object$setup$regressors, function(reg) {
    identified <- rowSums(!detail$identified[, reg$names, drop = FALSE]) == 0L
    data.frame(group = object$panel$labels, regressor = reg$label, sum_phi = 0,
               long_run = ifelse(identified, rowSums(detail$estimate[, reg$names, drop = FALSE]),
                                 NA_real_),
               included = rowSums(!used[, reg$names, drop = FALSE]) == 0L, stringsAsFactors = FALSE)
  }))
  structure(list(effects = effects, by_group = by_group, unstable = object$panel$labels[0L],
                 level = level, n_boot = 0L),
            class = "long_run_effects")
}

#' @rdname long_run_effects
#' @param x A `long_run_effects` object.
#' @param ... Not used.
#' @export
print.long_run_effects <- function(x, ...) {
  pct <- paste0(format(100 * x$level), "%")
  cat("Long-run effects, mean over groups (standard errors: mean group, ", pct,
      " intervals", if (x$n_boot > 0L) paste0("; bootstrap, ", x$n_boot, " draws"), ")\n", sep = "")
  tab <- x$effects
  rownames(tab) <- tab$term
  print(tab[setdiff(names(tab), c("term", "regressor"))], digits = 4L)
  if (length(x$unstable) > 0L) {
    cat("Left out: ", length(x$unstable), " group(s) whose outcome lags sum to 1 or more: ",
        format_list(x$unstable), ".\n", sep = "")
  }
  invisible(x)
}

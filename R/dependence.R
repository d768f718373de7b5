# Pesaran's CD test of cross-section dependence in a fit's residuals.

#' Pesaran's CD test of cross-section dependence in the residuals
#'
#' `CD = sqrt(1 / P) sum_{i < j} sqrt(T_ij) rho_ij` over the `P` pairs of
#' groups that share at least two periods, `rho_ij` the correlation of the
#' two groups' residuals over their `T_ij` common periods (means taken over
#' those periods): normal under the null of no cross-section dependence, as
#' `plm::pcdtest()` computes it on the same residuals. Groups left out of the
#' pool as exact fits, whose residuals are zero, take no part; the runs of a
#' group split at gaps are one group. Pairs whose correlation is undefined (a
#' group's residuals constant over their common periods) are left out too.
#'
#' A balanced panel's statistic costs one pass over the residuals; an
#' unbalanced one's a correlation per pair of groups.
#'
#' @param object A `lag_panel` fit from [fit_lag_panel()] (on a data frame:
#'   the test reads the residuals).
#' @return An object of class `htest` with the statistic `z`, its two-sided
#'   p-value and, as `parameter`, the number of groups and of pairs.
#' @examples
#' data("Produc", package = "plm")
#' fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, Produc,
#'                      group = "state", time = "year")
#' cd_test(fit)
#' cd_test(update(fit, cross_section = "cce"))
#' @export
cd_test <- function(object) {
  data_name <- deparse1(substitute(object))
  panel <- fit_rows(object)
  residual <- stats::residuals(object)[panel$row]
  keep <- !is.na(residual) & !object$detail$exact_fit[panel$obs_group]
  unit <- panel$unit[panel$obs_group][keep]
  period <- panel$period_key[keep]
  units <- sort(unique(unit))
  periods <- sort(unique(period))
  if (length(units) < 2L) abort("`object`: the CD test needs the residuals of at least two groups.")
  wide <- matrix(NA_real_, length(periods), length(units))
  wide[cbind(match(period, periods), match(unit, units))] <- residual[keep]
  # correlations do not depend on a group's scale: each group's residuals
  # scaled to magnitude about 1, so that their squares stay in range
  wide <- times_two_to(wide, -rep(binary_exponent(apply(abs(wide), 2L, max, na.rm = TRUE)),
                                  each = nrow(wide)))
  pairs <- if (anyNA(wide)) pairwise_correlations(wide) else balanced_correlations(wide)
  if (pairs$short > 0) {
    warning(pairs$short, " pair(s) of groups share fewer than two periods and are left out of ",
            "the CD statistic.", call. = FALSE)
  }
  statistic <- pairs$sum / sqrt(pairs$n)
  structure(list(statistic = c(z = statistic),
                 parameter = c(groups = length(units), pairs = pairs$n),
                 p.value = 2 * stats::pnorm(-abs(statistic)),
                 method = "Pesaran CD test for cross-sectional dependence in the residuals",
                 alternative = "cross-sectional dependence", data.name = data_name),
            class = "htest")
}

# A balanced panel's sum over pairs of sqrt(T) rho_ij: with u_i the
# centred residuals of group i scaled to norm 1, rho_ij = u_i' u_j, and the
# sum over pairs is (|sum_i u_i|^2 - sum_i |u_i|^2) / 2.
balanced_correlations <- function(wide) {
  centred <- wide - rep(colMeans(wide), each = nrow(wide))
  norms <- sqrt(colSums(centred^2))
  defined <- norms > 0
  u <- centred[, defined, drop = FALSE] / rep(norms[defined], each = nrow(wide))
  n_defined <- sum(defined)
  list(sum = sqrt(nrow(wide)) * (sum(rowSums(u)^2) - sum(u^2)) / 2,
       n = n_defined * (n_defined - 1) / 2, short = 0)
}

# An unbalanced panel's sum over pairs of sqrt(T_ij) rho_ij, the pairwise
# correlations computed a block of groups at a time (so that no matrix of
# all pairs is held).
pairwise_correlations <- function(wide) {
  n_units <- ncol(wide)
  present <- !is.na(wide) * 1
  total <- 0
  n_pairs <- 0
  short <- 0
  for (first in seq(1L, n_units, by = 256L)) {
    block <- first:min(first + 255L, n_units)
    later <- seq(first, n_units)
    common <- crossprod(present[, block, drop = FALSE], present[, later, drop = FALSE])
    rho <- suppressWarnings(stats::cor(wide[, block, drop = FALSE], wide[, later, drop = FALSE],
                                       use = "pairwise.complete.obs"))
    above <- outer(block, later, `<`)
    enough <- above & common > 1
    short <- short + sum(above & common <= 1)
    defined <- enough & !is.na(rho)
    total <- total + sum(sqrt(common[defined]) * rho[defined])
    n_pairs <- n_pairs + sum(defined)
  }
  list(sum = total, n = n_pairs, short = short)
}

# Tests of cross-section dependence in a fit's residuals: Pesaran's CD and
# its weighted and bias-corrected forms, and the LM family.

#' Tests of cross-section dependence in the residuals
#'
#' With `rho_ij` the correlation of the residuals of groups `i` and `j` over
#' their `T_ij` common periods (means taken over those periods) and `P` the
#' pairs of groups that share at least two periods:
#'
#' * `"cd"`, Pesaran's CD: `sqrt(1 / P) sum_{i < j} sqrt(T_ij) rho_ij`,
#'   normal under the null of no cross-section dependence;
#' * `"lm"`, Breusch and Pagan's LM: `sum_{i < j} T_ij rho_ij^2`,
#'   chi-squared with `P` degrees of freedom;
#' * `"sclm"`, the scaled LM: `sqrt(1 / (2 P)) sum_{i < j} (T_ij rho_ij^2 -
#'   1)`, normal;
#' * `"bcsclm"`, Baltagi, Feng and Kao's bias-corrected scaled LM: the
#'   scaled LM less `N / (2 (T - 1))`, `N` the groups and `T` the longest
#'   group's periods, normal. Its correction is derived for the residuals
#'   of a fixed-effects regression of a balanced panel;
#'
#' as `plm::pcdtest()` computes them (tests `"cd"`, `"lm"`, `"sclm"`,
#' `"bcsclm"`) on the same residuals;
#' * `"cdw"`, Juodis and Reese's (2022) weighted CD: the CD of the residuals
#'   each multiplied by a random sign `w_i` (Rademacher), `sqrt(1 / P)
#'   sum_{i < j} sqrt(T_ij) w_i w_j rho_ij`, normal also when the residuals
#'   come from a model with estimated unit effects or factors, where CD is
#'   not; the signs are drawn from R's generator (`seed` fixes them);
#' * `"cdw+"`: CDw with Fan, Liao and Yao's (2015) power enhancement, as
#'   Juodis and Reese define it and Stata's `xtcd2` computes it: CDw plus
#'   `sum_{i < j} |rho_ij| 1(|rho_ij| > 2 sqrt(log(N) / T_ij))`, the
#'   correlations above that threshold added as they are, with no factor
#'   `sqrt(N)` (Fan, Liao and Yao's general enhancement scales its screened
#'   sum by the square root of the dimension tested; here that would add
#'   several units of the normal to the statistic whenever one pair passes
#'   the threshold by chance, as one does in about one panel in ten of 50
#'   groups and 20 periods). The enhancement vanishes under the null as N
#'   and T grow;
#' * `"cd*"`, Pesaran and Xie's bias-corrected CD: the residuals, each
#'   standardised, are taken net of their first `n_factors` principal
#'   components (latent factors left in them), and the CD of what remains,
#'   which removing the components biases, is corrected as `(CD + sqrt(T /
#'   2) theta) / (1 - theta)`, with `theta = 1 - N^-1 sum_i a_i^2`,
#'   `a_i = 1 - sigma_i g_i' phi`, `g_i` group i's loadings on the
#'   components (each component's loadings scaled to mean square 1),
#'   `sigma_i` the standard deviation of its residuals net of them and
#'   `phi = N^-1 sum_i g_i / sigma_i`, as the authors' code in Stata's
#'   `xtcd2` computes it. The
#'   principal components' loadings are orthogonal, so that `theta = 1 - |D
#'   (I - P) D^-1 1|^2 / N`, `P` the projection on the loadings and `D` the
#'   diagonal of the `sigma_i`, which is how it is computed here. The
#'   correction holds its size where
#'   `1 - theta` is not small (loadings that vary across groups); as `theta`
#'   nears 1 (loadings nearly equal) it is unreliable. A balanced panel of
#'   residuals only.
#'
#' Groups left out of the pool as exact fits, whose residuals are zero, take
#' no part; the runs of a group split at gaps are one group. Pairs whose
#' correlation is undefined (a group's residuals constant over their common
#' periods) are left out too. A balanced panel's CD and CDw cost one pass
#' over the residuals; the other statistics a correlation per pair of
#' groups, taken a block of groups at a time.
#'
#' @param object A `lag_panel` fit from [fit_lag_panel()] (on a data frame:
#'   the test reads the residuals) or an `error_correction` fit from
#'   [fit_error_correction()].
#' @param test The statistic (see above).
#' @param seed For `"cdw"` and `"cdw+"`: `NULL` to draw the signs from the
#'   current state of R's generator, or a number to draw them after
#'   `set.seed(seed)`, leaving the caller's random stream as it was.
#' @param n_factors For `"cd*"`: principal components taken out, at most
#'   one less than the smaller of the groups and periods.
#' @return An object of class `htest` with the statistic, its p-value
#'   (two-sided for the normal statistics) and, as `parameter`, the number
#'   of groups and of pairs (and the degrees of freedom of `"lm"`).
#' @references Juodis, A. and Reese, S. (2022). The incidental parameters
#'   problem in testing for remaining cross-section correlation. Journal of
#'   Business and Economic Statistics 40, 1191-1203. Pesaran, M. H. and Xie,
#'   Y. (2021). A bias-corrected CD test for error cross-sectional dependence
#'   in panel data models with latent factors. Cambridge Working Papers in
#'   Economics 2158. Baltagi, B. H., Feng, Q. and Kao, C. (2012). A Lagrange
#'   multiplier test for cross-sectional dependence in a fixed effects panel
#'   data model. Journal of Econometrics 170, 164-177.
#' @examples
#' data("Produc", package = "plm")
#' fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, Produc,
#'                      group = "state", time = "year")
#' cd_test(fit)
#' cd_test(fit, test = "cdw", seed = 1)
#' cd_test(update(fit, cross_section = "cce"), test = "cd*")
#' @export
cd_test <- function(object, test = c("cd", "cdw", "cdw+", "cd*", "lm", "sclm", "bcsclm"),
                    seed = NULL, n_factors = 4) {
  data_name <- deparse1(substitute(object))
  test <- match_option(test)
  cells <- residual_cells(object)
  units <- sort(unique(cells$unit))
  periods <- sort(unique(cells$period))
  if (length(units) < 2L) abort("`object`: the CD test needs the residuals of at least two groups.")
  wide <- matrix(NA_real_, length(periods), length(units))
  wide[cbind(match(cells$period, periods), match(cells$unit, units))] <- cells$residual
  # correlations do not depend on a group's scale: each group's residuals
  # scaled to magnitude about 1, so that their squares stay in range
  wide <- times_two_to(wide, -rep(binary_exponent(apply(abs(wide), 2L, max, na.rm = TRUE)),
                                  each = nrow(wide)))
  if (test == "cd*") return(bias_corrected_cd(wide, n_factors, data_name))
  # a sign on a group's residuals is the same sign on its correlations
  if (test %in% c("cdw", "cdw+")) wide <- wide * rep(rademacher_signs(ncol(wide), seed), each = nrow(wide))
  pairs <- if (test %in% c("cd", "cdw") && !anyNA(wide)) balanced_correlations(wide) else pairwise_correlations(wide)
  if (pairs$short > 0) {
    warning(pairs$short, " pair(s) of groups share fewer than two periods and are left out of ",
            "the statistic.", call. = FALSE)
  }
  n_units <- length(units)
  statistic <- switch(test,
    cd = pairs$sum / sqrt(pairs$n),
    cdw = pairs$sum / sqrt(pairs$n),
    `cdw+` = pairs$sum / sqrt(pairs$n) + pairs$large_sum,
    lm = pairs$squares_sum,
    sclm = (pairs$squares_sum - pairs$n) / sqrt(2 * pairs$n),
    bcsclm = (pairs$squares_sum - pairs$n) / sqrt(2 * pairs$n) -
      n_units / (2 * (max(colSums(!is.na(wide))) - 1)))
  normal <- test != "lm"
  structure(list(statistic = stats::setNames(statistic, if (normal) "z" else "chisq"),
                 parameter = c(groups = n_units, pairs = pairs$n, if (!normal) c(df = pairs$n)),
                 p.value = if (normal) 2 * stats::pnorm(-abs(statistic)) else
                   stats::pchisq(statistic, pairs$n, lower.tail = FALSE),
                 method = paste(cd_test_name(test), "for cross-sectional dependence in the residuals"),
                 alternative = "cross-sectional dependence", data.name = data_name),
            class = "htest")
}

cd_test_name <- function(test) {
  switch(test, cd = "Pesaran CD test", cdw = "Weighted CD test (Juodis and Reese)",
         `cdw+` = "Weighted CD test with power enhancement", `cd*` = "Bias-corrected CD test (Pesaran and Xie)",
         lm = "Breusch-Pagan LM test", sclm = "Scaled LM test", bcsclm = "Bias-corrected scaled LM test")
}

# The residuals a test reads, one per cell: the group (its code `unit` and
# its value), the period (a key that orders the periods) and the residual.
residual_cells <- function(object) {
  if (inherits(object, "error_correction")) {
    keep <- !is.na(object$residuals)
    group <- object$group_values[keep]
    key <- group_key(group)
    return(list(unit = key$key, group = group, period = check_time_index(object$time_values[keep]),
                time = object$time_values[keep], residual = object$residuals[keep]))
  }
  panel <- fit_rows(object)
  residual <- stats::residuals(object)[panel$row]
  group <- row_groups(panel)
  keep <- !is.na(residual) & !object$detail$exact_fit[group]
  list(unit = panel$unit[group][keep], group = panel$group_values[panel$row[keep]],
       period = panel$period_key[keep], time = panel$time_values[panel$row[keep]],
       residual = residual[keep])
}

# Random signs, +1 or -1 with equal chance; from `set.seed(seed)` when a
# seed is given, the caller's random stream then left as it was.
rademacher_signs <- function(n, seed) {
  if (!is.null(seed)) {
    seed <- check_whole_number(seed, "seed", -.Machine$integer.max)
    old <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv()) else
      assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
  }
  sample(c(-1, 1), n, replace = TRUE)
}

# Pesaran and Xie's CD*: the CD less the part the residuals' leading
# principal components explain.
bias_corrected_cd <- function(wide, n_factors, data_name) {
  if (anyNA(wide)) abort("`test`: \"cd*\" needs a balanced panel of residuals (every group in every period).")
  periods <- nrow(wide)
  n_units <- ncol(wide)
  n_factors <- check_whole_number(n_factors, "n_factors", 1)
  if (n_factors >= min(periods, n_units)) {
    abort("`n_factors` must be less than the smaller of the groups (", n_units, ") and periods (",
          periods, ").")
  }
  # standardised, so that no group's units weigh on the components
  centred <- wide - rep(colMeans(wide), each = periods)
  centred <- centred / rep(sqrt(colMeans(centred^2)), each = periods)
  decomposition <- svd(centred, nu = n_factors, nv = n_factors)
  factors <- sqrt(periods) * decomposition$u                          # mean square 1
  loadings <- crossprod(centred, factors) / periods                   # N x n_factors
  idiosyncratic <- centred - tcrossprod(factors, loadings)
  sigma <- sqrt(colMeans(idiosyncratic^2))
  # the components taken out pin sum_i gamma_i e_it to 0, which biases the
  # sum of the standardised residuals: its variance shrinks from N to
  # |D (I - P) D^-1 1|^2, P the projection on the loadings, D = diag(sigma)
  inverse_sigma <- 1 / sigma
  net <- inverse_sigma - loadings %*% solve(crossprod(loadings), crossprod(loadings, inverse_sigma))
  theta <- 1 - sum((sigma * net)^2) / n_units
  pairs <- balanced_correlations(idiosyncratic)
  cd <- pairs$sum / sqrt(pairs$n)
  statistic <- (cd + sqrt(periods / 2) * theta) / (1 - theta)
  structure(list(statistic = c(z = statistic),
                 parameter = c(groups = n_units, pairs = pairs$n, factors = n_factors),
                 p.value = 2 * stats::pnorm(-abs(statistic)),
                 method = paste(cd_test_name("cd*"), "for cross-sectional dependence in the residuals"),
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

# Sums over the pairs of groups of sqrt(T_ij) rho_ij, of T_ij rho_ij^2 and of the
# correlations above the power-enhancement threshold, the pairwise
# correlations computed a block of groups at a time (so that no matrix of
# all pairs is held).
pairwise_correlations <- function(wide) {
  n_units <- ncol(wide)
  present <- !is.na(wide) * 1
  out <- c(sum = 0, squares_sum = 0, large_sum = 0, n = 0, short = 0)
  for (first in seq(1L, n_units, by = 256L)) {
    block <- first:min(first + 255L, n_units)
    later <- seq(first, n_units)
    common <- crossprod(present[, block, drop = FALSE], present[, later, drop = FALSE])
    rho <- suppressWarnings(stats::cor(wide[, block, drop = FALSE], wide[, later, drop = FALSE],
                                       use = "pairwise.complete.obs"))
    above <- outer(block, later, `<`)
    enough <- above & common > 1
    defined <- enough & !is.na(rho)
    r <- rho[defined]
    t_ij <- common[defined]
    out <- out + c(sum(sqrt(t_ij) * r),
                   sum(t_ij * r^2),
                   sum(abs(r)[abs(r) > 2 * sqrt(log(n_units) / t_ij)]),
                   sum(defined), sum(above & common <= 1))
  }
  as.list(out)
}

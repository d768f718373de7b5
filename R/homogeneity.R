# Tests of slope homogeneity: whether the groups share their lag
# coefficients, the usual reason to fit them group by group.

#' Tests of slope homogeneity across groups
#'
#' Tests the null hypothesis that every group has the same lag (and
#' interaction) coefficients, against coefficients that differ across
#' groups. Each group's intercept, trend and cross-section averages stay
#' specific to it under the null, and the common coefficients are held at
#' their estimate: the tests see each group's outcome net of the covariates,
#' `y - Z gamma`, regressed on its lag columns with the other columns of its
#' design partialled out (`M`, the group's residual maker of those columns).
#' With `X_g` a group's lag columns and `b_g` its coefficients:
#'
#' * Swamy's statistic `S = sum_g (b_g - b_S)' X_g' M X_g (b_g - b_S) /
#'   s_g^2`, `s_g^2` the residual variance of the group's own regression and
#'   `b_S` the fixed-effects estimator weighted by `1 / s_g^2`; chi-squared
#'   with `k (N - 1)` degrees of freedom for `k` coefficients and `N` groups
#'   (large `T`).
#' * Pesaran and Yamagata's (2008) delta test: the same dispersion statistic
#'   `S~` with each group's variance `s~_g^2` from the residuals of the
#'   (unweighted) fixed-effects estimator, over `T_g - r_g` degrees of
#'   freedom (`r_g` the columns partialled out, 1 for an intercept), against
#'   the fixed-effects estimator weighted by `1 / s~_g^2`, and
#'   `delta = sqrt(N) (S~ / N - k) / sqrt(2 k)`, standard normal for large
#'   `N` and `T`. The adjusted delta divides by the exact variance under
#'   normal errors instead, `2 k (T - k - 1) / (T + 1)`, with `T` the group's
#'   rows less `r_g - 1` and averaged over the groups when they differ; it is
#'   the better guide in short panels.
#'
#' The groups tested are those that identify every tested coefficient, are
#' pooled, and have more rows than the columns of their design. p-values are
#' two-sided for the delta tests (as Stata's `xthst` reports them) and of the
#' upper tail for Swamy's.
#'
#' @param object A `lag_panel` fit from [fit_lag_panel()] on a data frame
#'   (the tests read each group's rows), of model `"lags"` or
#'   `"interactions"`.
#' @param threads Number of threads of the pass over the groups; `NULL`
#'   chooses as [fit_lag_panel()] does.
#' @return An object of class `slope_homogeneity`: a list of three `htest`
#'   objects, `delta`, `delta_adjusted` and `swamy`, printed together.
#' @references Pesaran, M. H. and Yamagata, T. (2008). Testing slope
#'   homogeneity in large panels. *Journal of Econometrics* 142, 50-93.
#'
#'   Swamy, P. A. V. B. (1970). Efficient inference in a random coefficient
#'   regression model. *Econometrica* 38, 311-323.
#' @examples
#' data("Produc", package = "plm")
#' fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + lags(unemp, 0:0), Produc,
#'                      group = "state", time = "year")
#' slope_homogeneity(fit)
#' @export
slope_homogeneity <- function(object, threads = NULL) {
  data_name <- deparse1(substitute(object))
  threads <- check_threads(threads, NULL)
  panel <- fit_rows(object)
  setup <- object$setup
  if (setup$model == "full") {
    abort("`object`: under model = \"full\" every group is fitted exactly; nothing measures its ",
          "coefficients' dispersion.")
  }
  tested <- setdiff(setup$coef_names, c(if (setup$intercept) "(Intercept)", if (setup$trend) "trend"))
  group <- tested_groups(object, tested, threads)
  n <- ncol(group$b)
  k <- length(tested)
  if (n < 2L) abort("`object`: the tests need at least two groups that identify every tested coefficient.")
  fixed_effects <- weighted_fixed_effects(group, rep(1, n))
  pooled_variance <- residual_squares(group, fixed_effects) / (group$rows - group$partialled)
  weighted <- weighted_fixed_effects(group, 1 / pooled_variance)
  dispersion <- sum(quadratic_forms(group, group$b - weighted) / pooled_variance)
  delta <- sqrt(n) * (dispersion / n - k) / sqrt(2 * k)
  rows <- group$rows - group$partialled + 1
  adjusted <- sqrt(n) * (dispersion / n - k) / sqrt(mean(2 * k * (rows - k - 1) / (rows + 1)))
  own_variance <- residual_squares(group, group$b) / (group$rows - group$partialled - k)
  swamy_weighted <- weighted_fixed_effects(group, 1 / own_variance)
  swamy <- sum(quadratic_forms(group, group$b - swamy_weighted) / own_variance)
  normal_test <- function(statistic, name, method) {
    structure(list(statistic = stats::setNames(statistic, name),
                   parameter = c(groups = n, coefficients = k),
                   p.value = 2 * stats::pnorm(-abs(statistic)), method = method,
                   alternative = "slopes differ across groups", data.name = data_name),
              class = "htest")
  }
  structure(list(
    delta = normal_test(delta, "delta", "Pesaran and Yamagata's delta test of slope homogeneity"),
    delta_adjusted = normal_test(adjusted, "adjusted delta",
                                 "Pesaran and Yamagata's adjusted delta test of slope homogeneity"),
    swamy = structure(list(statistic = c(S = swamy), parameter = c(df = k * (n - 1)),
                           p.value = stats::pchisq(swamy, k * (n - 1), lower.tail = FALSE),
                           method = "Swamy's test of slope homogeneity",
                           alternative = "slopes differ across groups", data.name = data_name),
                      class = "htest")),
    class = "slope_homogeneity")
}

#' @rdname slope_homogeneity
#' @param x A `slope_homogeneity` object.
#' @param ... Passed to the `htest` print method.
#' @export
print.slope_homogeneity <- function(x, ...) {
  for (test in x) print(test, ...)
  invisible(x)
}

# What the tests read of each tested group, in units common to the groups:
# its coefficients `b` (k x N), the Gram matrices of its lag columns and of
# the outcome net of the covariates, with its other design columns
# partialled out: `gram`
# ((k * k) x N, column-major), `cross` (X' M y, k x N), `square` (y' M y),
# and its `rows` and the rank of the columns partialled out (`partialled`).
# One compiled pass computes them: the statistics pass with the partialled
# columns as the design and the lag columns as covariates.
tested_groups <- function(object, tested, threads) {
  panel <- fit_rows(object)
  setup <- object$setup
  partialled <- setup$series
  pass <- panel
  pass$y <- panel$y - drop(column_matrix(panel$Z, length(panel$y)) %*% gamma_used(object))
  pass$x <- panel$x[length(setup$regressors) + seq_len(setup$trend)]  # the averages follow by period
  pass$interaction_series <- numeric(0)
  pass$Z <- group_columns(object)[panel$row, match(tested, design_names(setup)), drop = FALSE]
  pass$weight <- rep(1, length(panel$labels))
  stats <- panel_statistics(pass, setup, threads, series_design(partialled, setup))
  detail <- group_table(object)
  at <- stats$position
  k <- length(tested)
  enters <- rowSums(!detail$used[at, tested, drop = FALSE]) == 0L & detail$n_rows[at] > detail$rank[at]
  m <- k + 1L
  # in units common to the groups, 2^reference per column, where the
  # statistics are of ordinary size at any scale of the data (the tests'
  # statistics are ratios that do not depend on the units)
  exponents <- stats$exponents[, enters, drop = FALSE]
  reference <- reference_exponents(exponents)
  gram <- rescale_grams(stats$grams[gram_rows(seq_len(m)), enters, drop = FALSE], exponents - reference)
  lag_part <- 1L + seq_len(k)
  b <- t(detail$estimate[at[enters], tested, drop = FALSE])
  list(b = times_two_to(b, reference[lag_part] - reference[1L]),
       gram = gram[as.vector(outer(lag_part, (lag_part - 1L) * m, `+`)), , drop = FALSE],
       cross = gram[lag_part, , drop = FALSE], square = gram[1L, ],
       rows = stats$rows[enters], partialled = stats$rank[enters])
}

# b' A_g b for every group g, b one column per group (k x N) or one for all.
quadratic_forms <- function(group, b) {
  b <- matrix(b, nrow(group$cross), ncol(group$cross))
  k <- nrow(b)
  colSums(group$gram * b[rep(seq_len(k), times = k), , drop = FALSE] *
            b[rep(seq_len(k), each = k), , drop = FALSE])
}

# Residual sum of squares of every group at coefficients b:
# y' M y - 2 b' X' M y + b' X' M X b.
residual_squares <- function(group, b) {
  b <- matrix(b, nrow(group$cross), ncol(group$cross))
  group$square - 2 * colSums(group$cross * b) + quadratic_forms(group, b)
}

# The fixed-effects estimator with group weights w: (sum w_g A_g)^-1 sum w_g c_g.
weighted_fixed_effects <- function(group, w) {
  k <- nrow(group$cross)
  solve(matrix(group$gram %*% w, k, k), group$cross %*% w)[, 1L]
}

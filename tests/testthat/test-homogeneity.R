# Tests of slope homogeneity against a plain-R transcription of Pesaran and
# Yamagata's delta statistics and Swamy's statistic.

# Twelve groups of 8 to 14 periods; x's effect differs across groups.
homogeneity_panel <- function(seed = 12) {
  with_seed(seed, {
    sizes <- sample(8:14, 12, replace = TRUE)
    d <- data.frame(id = rep(seq_len(12), sizes), t = sequence(sizes))
    d$x <- stats::rnorm(nrow(d))
    d$z <- stats::rnorm(nrow(d))
    slope <- stats::rnorm(12, 1, 0.2)[d$id]
    x_lag <- ave(d$x, d$id, FUN = function(v) c(0, utils::head(v, -1)))
    d$y <- d$id / 4 + 0.02 * d$t * (d$id %% 3) + slope * d$x + 0.5 * x_lag + 0.7 * d$z +
      stats::rnorm(nrow(d), sd = 0.5)
    d
  })
}

# The statistics written out from their definitions, for groups given as
# lists of the outcome net of the covariates `y`, the lag columns `X` and the
# columns partialled out `N`.
reference_homogeneity <- function(groups) {
  pieces <- lapply(groups, function(g) {
    M <- diag(nrow(g$X))
    if (ncol(g$N) > 0L) M <- M - g$N %*% solve(crossprod(g$N), t(g$N))
    A <- t(g$X) %*% M %*% g$X
    c <- t(g$X) %*% M %*% g$y
    list(A = A, c = c, b = solve(A, c), M = M, y = g$y, X = g$X, rows = nrow(g$X), r = ncol(g$N))
  })
  n <- length(pieces)
  k <- nrow(pieces[[1L]]$A)
  rss <- function(p, beta) drop(t(p$y - p$X %*% beta) %*% p$M %*% (p$y - p$X %*% beta))
  weighted <- function(w) {
    solve(Reduce(`+`, Map(function(p, wi) wi * p$A, pieces, w)),
          Reduce(`+`, Map(function(p, wi) wi * p$c, pieces, w)))
  }
  dispersion <- function(beta, variance) {
    sum(mapply(function(p, s2) drop(t(p$b - beta) %*% p$A %*% (p$b - beta)) / s2, pieces, variance))
  }
  fe <- weighted(rep(1, n))
  pooled_variance <- vapply(pieces, function(p) rss(p, fe) / (p$rows - p$r), numeric(1))
  s_tilde <- dispersion(weighted(1 / pooled_variance), pooled_variance)
  t_eff <- vapply(pieces, function(p) p$rows - p$r + 1, numeric(1))
  own_variance <- vapply(pieces, function(p) rss(p, p$b) / (p$rows - p$r - k), numeric(1))
  c(delta = sqrt(n) * (s_tilde / n - k) / sqrt(2 * k),
    adjusted = sqrt(n) * (s_tilde / n - k) / sqrt(mean(2 * k * (t_eff - k - 1) / (t_eff + 1))),
    swamy = dispersion(weighted(1 / own_variance), own_variance))
}

test_that("the delta, adjusted delta and Swamy statistics follow their definitions", {
  d <- homogeneity_panel()
  cases <- list(
    intercept = list(formula = y ~ lags(x, 1) + z, trend = FALSE, intercept = TRUE),
    trend = list(formula = y ~ lags(x, 1) + z, trend = TRUE, intercept = TRUE),
    no_intercept = list(formula = y ~ lags(x, 1) + z - 1, trend = FALSE, intercept = FALSE),
    one_coefficient = list(formula = y ~ lags(x, 0:0), trend = FALSE, intercept = TRUE))
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- fit_lag_panel(case$formula, d, group = "id", time = "t", trend = case$trend)
    gamma <- if ("z" %in% names(coef(fit))) coef(fit)[["z"]] else 0
    lagged <- !identical(case$formula, y ~ lags(x, 0:0))
    groups <- lapply(split(d, d$id), function(g) {
      rows <- if (lagged) -1L else seq_len(nrow(g))
      X <- cbind(g$x, if (lagged) c(NA, utils::head(g$x, -1)))[rows, , drop = FALSE]
      fitted_rows <- nrow(X)
      N <- cbind(if (case$intercept) rep(1, fitted_rows), if (case$trend) seq_len(fitted_rows))
      if (is.null(N)) N <- matrix(0, fitted_rows, 0)
      list(y = (g$y - gamma * g$z)[rows], X = X, N = N)
    })
    expected <- reference_homogeneity(groups)
    tests <- slope_homogeneity(fit)
    expect_equal(unname(tests$delta$statistic), unname(expected["delta"]), tolerance = 1e-8, label = name)
    expect_equal(unname(tests$delta_adjusted$statistic), unname(expected["adjusted"]), tolerance = 1e-8,
                 label = name)
    expect_equal(unname(tests$swamy$statistic), unname(expected["swamy"]), tolerance = 1e-8, label = name)
    k <- if (lagged) 2 else 1
    expect_identical(unname(tests$swamy$parameter), k * 11)
    expect_equal(tests$delta$p.value, 2 * stats::pnorm(-abs(unname(expected["delta"]))), tolerance = 1e-8)
  }
  expect_output(print(tests), "Swamy's test of slope homogeneity")
})

test_that("groups that cannot measure their dispersion are left out; other fits are refused", {
  d <- homogeneity_panel()
  # group 3 keeps 4 periods: 3 rows for 3 coefficients, an exact fit
  short <- d[d$id != 3 | d$t <= 4, ]
  fit <- fit_lag_panel(y ~ lags(x, 1), short, group = "id", time = "t")
  expect_identical(unname(slope_homogeneity(fit)$delta$parameter), c(11L, 2L))
  two <- fit_lag_panel(y ~ lags(x, 1), short[short$id %in% c(1, 3), ], group = "id", time = "t")
  expect_error(slope_homogeneity(two), "at least two groups that identify every tested coefficient")
  full <- fit_lag_panel(y ~ lags(x) - 1, d[d$t <= 8, ], group = "id", time = "t", model = "full")
  expect_error(slope_homogeneity(full), "under model = \"full\"")
})

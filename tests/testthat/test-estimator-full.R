# The full-lag estimator: balanced panels of n_periods periods, every lag a
# group's history allows, groups selected by the caller's group_size. What it
# shares with the other estimators is tested in test-estimators.R.

# The worked example plus a second group (identifier 8, weight 3) with the
# given regressor, after observations of an identifier that is not listed.
with_second_group <- function(x8) {
  d <- estimators$full$example$data
  pad <- 14
  list(obs_group = c(rep(99L, pad), 7L, 7L, 7L, 8L, 8L, 8L),
       groups = c(7L, 8L),
       y = c(rnorm(pad), d$y, 1, 2, 3),
       x = c(rnorm(pad), d$x, x8),
       Z = matrix(0, pad + 6, 0), group_weight = c(1, 3),
       group_size = c(3L, 3L))
}

test_that("only a regressor that compares equal to zero everywhere is the zero case", {
  set.seed(11)
  cases <- list(
    # zero throughout: full weight and coefficient 0 for every lag
    list(x8 = c(0, 0, 0), Nobs = c(4, 4), B_hat = c(0.5, 0.5), n_valid = 2L),
    list(x8 = c(-0, 0, -0), Nobs = c(4, 4), B_hat = c(0.5, 0.5), n_valid = 2L),
    # NaN in period 0 only (never in the lag matrix): not the zero case, and
    # the lag matrix is zero, so nothing is identified
    list(x8 = c(NaN, 0, 0), Nobs = c(1, 1), B_hat = c(2, 2), n_valid = 1L),
    # non-zero in period 0 only: likewise nothing identified
    list(x8 = c(5, 0, 0), Nobs = c(1, 1), B_hat = c(2, 2), n_valid = 1L),
    list(x8 = c(-1e-300, 0, 0), Nobs = c(1, 1), B_hat = c(2, 2), n_valid = 1L)
  )
  for (cs in cases) {
    d <- with_second_group(cs$x8)
    info <- paste("x =", toString(cs$x8))
    res <- fit_full(d, 3L)
    expect_identical(res$Nobs, cs$Nobs, info = info)
    expect_equal(res$B_hat, cs$B_hat, tolerance = 1e-12, info = info)
    res_valid <- fit_full(d, 3L, valid_only = TRUE)
    expect_identical(res_valid$n_valid_groups, cs$n_valid, info = info)
    # when both groups are valid the two modes pool alike; otherwise the
    # valid mode keeps group 7 only
    want <- if (cs$n_valid == 2L) cs$B_hat else c(2, 2)
    expect_equal(res_valid$B_hat, want, tolerance = 1e-12, info = info)
    expect_equal(res, ref_full(d, 3L), tolerance = 1e-12, info = info)
  }
})

test_that("leading zeros in x identify only the first lags", {
  n_periods <- 6
  n_lags <- n_periods - 1
  set.seed(21)
  for (m in 0:3) {
    x <- c(4, rep(0, m), 2 + runif(n_lags - m))
    y <- rnorm(n_periods)
    d <- list(obs_group = rep(c(50L, 51L), c(12, n_periods)), groups = 51L,
              y = c(rnorm(12), y), x = c(rnorm(12), x),
              Z = matrix(0, 12 + n_periods, 0), group_weight = 1.5,
              group_size = as.integer(n_periods))
    info <- paste(m, "leading zeros")
    res <- fit_full(d, n_periods)
    n_id <- n_lags - m
    expect_identical(res$Nobs, c(rep(1.5, n_id), rep(0, m)), info = info)
    # rows m .. n_lags - 1 hold the identified lags in a triangular system
    M <- ref_lag_matrix_full(x, n_periods)
    sub <- M[(m + 1):n_lags, seq_len(n_id), drop = FALSE]
    beta <- solve(sub, y[(m + 2):n_periods])
    expect_equal(res$B_hat, c(beta, rep(0, m)), tolerance = 1e-10, info = info)
    expect_identical(fit_full(d, n_periods, TRUE)$n_valid_groups,
                     if (m == 0) 1L else 0L, info = info)
  }
})

test_that("gamma comes from the groups whose lag matrix leaves something over", {
  # Invertible groups are fully explained by their own lags; gamma is the
  # weighted least-squares fit of y on Z over the zero-regressor groups'
  # periods 1 .. n_periods - 1.
  n_periods <- 5
  q <- 2
  d <- full_panel(8, n_periods, q, seed = 31, zero = c(2, 4, 7))
  y_rows <- numeric(0)
  Z_rows <- matrix(0, 0, q)
  w_rows <- numeric(0)
  for (g in c(2, 4, 7)) {
    rows <- rows_of(d, d$groups[g])[-1]
    y_rows <- c(y_rows, d$y[rows])
    Z_rows <- rbind(Z_rows, d$Z[rows, , drop = FALSE])
    w_rows <- c(w_rows, rep(d$group_weight[g], n_periods - 1))
  }
  gamma <- unname(coef(lm(y_rows ~ 0 + Z_rows, weights = w_rows)))
  # each invertible group's lags solve its triangular system exactly
  beta_sum <- numeric(n_periods - 1)
  for (g in setdiff(seq_along(d$groups), c(2, 4, 7))) {
    idx <- rows_of(d, d$groups[g])
    M <- ref_lag_matrix_full(d$x[idx], n_periods)
    resid <- d$y[idx[-1]] - as.vector(d$Z[idx[-1], , drop = FALSE] %*% gamma)
    beta_sum <- beta_sum + d$group_weight[g] * solve(M, resid)
  }
  res <- fit_full(d, n_periods, TRUE)
  expect_equal(res$gamma, gamma, tolerance = 1e-8)
  expect_equal(res$Nobs, rep(sum(d$group_weight), n_periods - 1),
               tolerance = 1e-12)
  expect_equal(res$B_hat, beta_sum / sum(d$group_weight), tolerance = 1e-8)
  expect_identical(res$n_valid_groups, 8L)
})

test_that("group_size alone selects the groups", {
  n_periods <- 5
  d <- full_panel(6, n_periods, 2, seed = 51, zero = c(2, 6), lead0 = 4)
  base <- fit_full(d, n_periods, TRUE)

  # a group of exactly n_periods observations is skipped when its
  # group_size says otherwise
  skip <- d
  skip$group_size[3] <- as.integer(n_periods + 1)
  expect_equal(fit_full(skip, n_periods, TRUE),
               fit_full(drop_groups(d, 3), n_periods, TRUE), tolerance = 1e-12)

  # a selected group with more observations uses only its first n_periods
  longer <- d
  set.seed(52)
  extra <- 4
  id <- d$groups[5]
  longer$obs_group <- c(d$obs_group, rep(id, extra))
  longer$y <- c(d$y, rnorm(extra, sd = 50))
  longer$x <- c(d$x, rnorm(extra, sd = 50))
  longer$Z <- rbind(d$Z, matrix(rnorm(2 * extra, sd = 50), extra, 2))
  expect_equal(fit_full(longer, n_periods, TRUE), base, tolerance = 1e-12)
  expect_equal(fit_full(longer, n_periods, TRUE), ref_full(longer, n_periods, TRUE),
               tolerance = 1e-7)

  # observations of an unlisted identifier change nothing
  unlisted <- d
  unlisted$obs_group <- c(rep(-5L, 10), d$obs_group)
  unlisted$y <- c(rnorm(10), d$y)
  unlisted$x <- c(rnorm(10), d$x)
  unlisted$Z <- rbind(matrix(rnorm(20), 10, 2), d$Z)
  expect_equal(fit_full(unlisted, n_periods, TRUE), base, tolerance = 1e-12)
})

test_that("one selected zero-regressor group is enough for gamma", {
  n_periods <- 4
  d <- full_panel(5, n_periods, 3, seed = 61, zero = 2)
  one <- d
  one$group_size[-2] <- 0L
  res <- fit_full(one, n_periods)
  rows <- rows_of(d, d$groups[2])[-1]
  expect_equal(res$gamma,
               unname(qr.coef(qr(d$Z[rows, ]), d$y[rows])), tolerance = 1e-9)
})

test_that("a selected group with too few observations is an error naming it", {
  d <- list(obs_group = c(5L, 7L, 5L, 7L, 5L), groups = c(5L, 7L),
            y = c(1, 2, 3, 4, 5), x = c(1, 2, 3, 4, 5), Z = matrix(0, 5, 0),
            group_weight = c(1, 1), group_size = c(3L, 3L))
  expect_error(fit_full(d, 3L),
               "group 7 (position 2 in 'groups') has 2 observations, but 'group_size' gives 3",
               fixed = TRUE)
  # an identifier with no observations at all
  absent <- d
  absent$groups <- c(5L, 8L)
  expect_error(fit_full(absent, 3L),
               "group 8 (position 2 in 'groups') has 0 observations, but 'group_size' gives 3",
               fixed = TRUE)
  # the same short group is fine when group_size does not select it
  ok <- d
  ok$group_size <- c(3L, 2L)
  expect_equal(fit_full(ok, 3L), ref_full(ok, 3L), tolerance = 1e-12)
})

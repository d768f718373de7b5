# The interactions estimator: lags 0..p of x plus the differenced products
# of interaction_var at every pair of distinct lags, (p + 1)(p + 2) / 2
# coefficients per group. What it shares with the other estimators is tested
# in test-estimators.R.

test_that("there are (p + 1)(p + 2) / 2 coefficients", {
  n_coef_of <- estimators$interactions$n_coef
  for (p in 0:4) {
    d <- simulate_panel(4, 3 * n_coef_of(p) + p + 2, p = p, q = 1, seed = 10 + p)
    res <- fit_int(d, p, TRUE)
    expect_length(res$gamma, 1)
    expect_length(res$Nobs, n_coef_of(p))
    expect_length(res$B_hat, n_coef_of(p))
    expect_identical(res$n_valid_groups, 4L)
  }
})

test_that("with p = 0 it is the estimator with phase steps", {
  d <- simulate_panel(7, 12, p = 0, q = 2, seed = 21, interleave = TRUE,
                      sizes = c(12, 1, 15, 9, 12, 20, 3))
  d$x[rows_of(d, d$groups[4])] <- 0
  for (valid_only in c(FALSE, TRUE)) {
    res <- fit_int(d, 0L, valid_only)
    phase <- estim_RC_model_cpp_full(0L, d$obs_group, d$groups, d$y, d$x,
                                     d$interaction_var, d$Z, d$group_weight,
                                     valid_only)
    expect_equal(res, phase, tolerance = 1e-10)
    # the interaction series has no influence then
    d2 <- d
    d2$interaction_var <- rnorm(length(d$interaction_var), sd = 10)
    expect_equal(fit_int(d2, 0L, valid_only), res, tolerance = 1e-12)
  }
})

test_that("a constant interaction_var identifies the lags but no interaction", {
  p <- 2
  n <- 24
  set.seed(31)
  x <- rnorm(n)
  y <- rnorm(n)
  d <- list(obs_group = rep(3L, n), groups = 3L, y = y, x = x,
            interaction_var = rep(1.7, n), Z = matrix(0, n, 0),
            group_weight = 2)
  res <- fit_int(d, p)
  expect_identical(res$Nobs, c(2, 2, 2, 0, 0, 0))
  lags <- ref_lag_matrix(x, n - p - 1, p)
  expect_equal(res$B_hat,
               c(unname(qr.coef(qr(lags), y[(p + 2):n])), 0, 0, 0),
               tolerance = 1e-9)
  res_valid <- fit_int(d, p, TRUE)
  expect_identical(res_valid$n_valid_groups, 0L)
  expect_identical(res_valid$Nobs, numeric(6))
  expect_identical(res_valid$B_hat, numeric(6))

  # in a panel, such a group adds only to the lag coefficients
  dp <- simulate_panel(5, 20, p = p, q = 1, seed = 32, interleave = TRUE)
  dp$interaction_var[rows_of(dp, dp$groups[2])] <- -0.4
  res <- fit_int(dp, p)
  w <- dp$group_weight
  expect_equal(res$Nobs, c(rep(sum(w), 3), rep(sum(w[-2]), 3)), tolerance = 1e-12)
  expect_equal(res, ref_int(dp, p), tolerance = 1e-7)
  expect_identical(fit_int(dp, p, TRUE)$n_valid_groups, 4L)
})

test_that("repeated, zero-weight, NaN-weight and unlisted groups", {
  p <- 1
  d <- simulate_panel(5, 18, p = p, q = 2, seed = 51, interleave = TRUE)
  base <- fit_int(d, p, TRUE)

  # a repeated identifier is its data counted twice
  rep_d <- d
  rep_d$groups <- c(d$groups, d$groups[2])
  rep_d$group_weight <- c(d$group_weight, 0.6)
  k <- rows_of(d, d$groups[2])
  copy_d <- rep_d
  copy_d$obs_group <- c(d$obs_group, rep(9999L, length(k)))
  copy_d$y <- c(d$y, d$y[k])
  copy_d$x <- c(d$x, d$x[k])
  copy_d$interaction_var <- c(d$interaction_var, d$interaction_var[k])
  copy_d$Z <- rbind(d$Z, d$Z[k, , drop = FALSE])
  copy_d$groups[length(copy_d$groups)] <- 9999L
  res_rep <- fit_int(rep_d, p, TRUE)
  expect_identical(res_rep$n_valid_groups, 6L)
  expect_equal(res_rep, fit_int(copy_d, p, TRUE), tolerance = 1e-10)

  # zero weights: no influence at all
  zero_d <- d
  zero_d$group_weight[c(1, 4)] <- 0
  expect_equal(fit_int(zero_d, p, TRUE),
               fit_int(drop_groups(d, c(1, 4)), p, TRUE), tolerance = 1e-10)
  expect_equal(fit_int(zero_d, p, FALSE),
               fit_int(drop_groups(d, c(1, 4)), p, FALSE), tolerance = 1e-10)

  # unlisted identifiers: no influence
  extra <- d
  extra$obs_group <- c(d$obs_group, rep(-1L, 12))
  extra$y <- c(d$y, rnorm(12, sd = 100))
  extra$x <- c(d$x, rnorm(12, sd = 100))
  extra$interaction_var <- c(d$interaction_var, rnorm(12, sd = 100))
  extra$Z <- rbind(d$Z, matrix(rnorm(24, sd = 100), 12, 2))
  expect_equal(fit_int(extra, p, TRUE), base, tolerance = 1e-12)

  # NaN weight without covariates: every coefficient the group identifies
  # gets a NaN total and B_hat 0, and the group stays valid
  d0 <- simulate_panel(4, 18, p = p, q = 0, seed = 52)
  d0$interaction_var[rows_of(d0, d0$groups[2])] <- 1   # interaction unidentified
  d0$group_weight[2] <- NaN
  res <- fit_int(d0, p)
  expect_true(all(is.nan(res$Nobs[1:2])))
  expect_identical(res$B_hat[1:2], c(0, 0))
  others <- fit_int(drop_groups(d0, 2), p)
  expect_equal(res$Nobs[3], others$Nobs[3], tolerance = 1e-12)
  expect_equal(res$B_hat[3], others$B_hat[3], tolerance = 1e-12)
  d0$interaction_var <- simulate_panel(4, 18, p = p, q = 0, seed = 52)$interaction_var
  res_valid <- fit_int(d0, p, TRUE)
  expect_identical(res_valid$n_valid_groups, 4L)
  expect_true(all(is.nan(res_valid$Nobs)))
  expect_identical(res_valid$B_hat, c(0, 0, 0))
})

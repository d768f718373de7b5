# The estimator with phase steps (lags 0..p of x, per-group lag
# coefficients, common covariate coefficients gamma). What it shares with the
# other estimators is tested in test-estimators.R.

# Block-diagonal matrix of a list of matrices.
block_diag <- function(blocks) {
  out <- matrix(0, sum(sapply(blocks, nrow)), sum(sapply(blocks, ncol)))
  r <- 0
  c <- 0
  for (b in blocks) {
    out[r + seq_len(nrow(b)), c + seq_len(ncol(b))] <- b
    r <- r + nrow(b)
    c <- c + ncol(b)
  }
  out
}

test_that("gamma and B_hat match a weighted lm() with group-by-lag slopes", {
  # Partialling out each group's lags and stacking is least squares on the
  # covariates plus one slope per (group, lag) (Frisch-Waugh-Lovell).
  p <- 2
  q <- 2
  d <- simulate_panel(6, 15, p = p, q = q, seed = 21, interleave = TRUE,
                      sizes = c(15, 19, 12, 25, 15, 10))
  y_rows <- numeric(0)
  Z_rows <- matrix(0, 0, q)
  w_rows <- numeric(0)
  blocks <- list()
  for (g in seq_along(d$groups)) {
    idx <- rows_of(d, d$groups[g])
    n_eff <- length(idx) - p - 1
    rows <- idx[(p + 2):length(idx)]
    x_g <- d$x[idx]
    # lag l of the row at group position tau is x_g[tau - l]
    blocks[[g]] <- sapply(0:p, function(l) x_g[(p + 2 - l):(p + 1 - l + n_eff)])
    y_rows <- c(y_rows, d$y[rows])
    Z_rows <- rbind(Z_rows, d$Z[rows, , drop = FALSE])
    w_rows <- c(w_rows, rep(d$group_weight[g], n_eff))
  }
  slopes <- block_diag(blocks)
  fit <- lm(y_rows ~ 0 + Z_rows + slopes, weights = w_rows)
  cf <- unname(coef(fit))
  expect_false(anyNA(cf))
  beta_by_group <- matrix(cf[-seq_len(q)], ncol = p + 1, byrow = TRUE)

  res <- fit_phase(d, p, valid_only = TRUE)
  expect_equal(res$gamma, cf[seq_len(q)], tolerance = 1e-7)
  expect_equal(res$Nobs, rep(sum(d$group_weight), p + 1), tolerance = 1e-12)
  expect_equal(res$B_hat,
               colSums(beta_by_group * d$group_weight) / sum(d$group_weight),
               tolerance = 1e-7)
  expect_identical(res$n_valid_groups, length(d$groups))
})

test_that("groups too short, repeated or absent from 'groups' are handled by membership", {
  p <- 2
  d <- simulate_panel(5, 14, p = p, q = 2, seed = 31, interleave = TRUE,
                      sizes = c(14, 3, 18, 14, 2))
  base <- fit_phase(d, p, TRUE)

  # groups with fewer than p + 2 observations add nothing, not even to the
  # count of valid groups
  expect_equal(base, fit_phase(drop_groups(d, c(2, 5)), p, TRUE),
               tolerance = 1e-12)
  expect_identical(base$n_valid_groups, 3L)
  expect_equal(base, ref_phase(d, p, TRUE), tolerance = 1e-7)

  # a repeated identifier counts twice: the same as its data copied under a
  # new identifier
  rep_d <- d
  rep_d$groups <- c(d$groups, d$groups[1])
  rep_d$group_weight <- c(d$group_weight, 0.8)
  copy_d <- rep_d
  k <- rows_of(d, d$groups[1])
  new_id <- max(d$groups) + 1L
  copy_d$obs_group <- c(d$obs_group, rep(new_id, length(k)))
  copy_d$y <- c(d$y, d$y[k])
  copy_d$x <- c(d$x, d$x[k])
  copy_d$Z <- rbind(d$Z, d$Z[k, , drop = FALSE])
  copy_d$groups[length(copy_d$groups)] <- new_id
  res_rep <- fit_phase(rep_d, p, TRUE)
  expect_identical(res_rep$n_valid_groups, 4L)
  expect_equal(res_rep, fit_phase(copy_d, p, TRUE), tolerance = 1e-10)
  expect_equal(res_rep, ref_phase(rep_d, p, TRUE), tolerance = 1e-7)
  expect_equal(res_rep$Nobs, rep(sum(d$group_weight[c(1, 3, 4)]) + 0.8, p + 1),
               tolerance = 1e-12)

  # observations of an identifier missing from `groups` change nothing
  set.seed(32)
  n_extra <- 20
  at <- sort(sample(length(d$obs_group) + n_extra, n_extra))
  extra_d <- d
  keep <- setdiff(seq_len(length(d$obs_group) + n_extra), at)
  extra_d$obs_group <- integer(length(keep) + n_extra)
  extra_d$obs_group[keep] <- d$obs_group
  extra_d$obs_group[at] <- 999999L
  extra_d$y <- numeric(length(extra_d$obs_group))
  extra_d$y[keep] <- d$y
  extra_d$y[at] <- rnorm(n_extra, sd = 100)
  extra_d$x <- numeric(length(extra_d$obs_group))
  extra_d$x[keep] <- d$x
  extra_d$x[at] <- rnorm(n_extra, sd = 100)
  extra_d$Z <- matrix(0, length(extra_d$obs_group), 2)
  extra_d$Z[keep, ] <- d$Z
  extra_d$Z[at, ] <- rnorm(2 * n_extra, sd = 100)
  expect_equal(fit_phase(extra_d, p, TRUE), base, tolerance = 1e-12)
})

test_that("an integer NA identifier is a group like any other", {
  p <- 1
  d <- simulate_panel(4, 12, p = p, q = 1, seed = 41, interleave = TRUE)
  na_d <- d
  na_d$obs_group[d$obs_group == d$groups[2]] <- NA_integer_
  na_d$groups[2] <- NA_integer_
  for (valid_only in c(FALSE, TRUE)) {
    expect_equal(fit_phase(na_d, p, valid_only), fit_phase(d, p, valid_only),
                 tolerance = 1e-12)
  }
  # an NA identifier not listed in `groups` is ignored
  na_only_obs <- na_d
  na_only_obs$groups <- d$groups[-2]
  na_only_obs$group_weight <- d$group_weight[-2]
  expect_equal(fit_phase(na_only_obs, p, TRUE),
               fit_phase(drop_groups(d, 2), p, TRUE), tolerance = 1e-12)
})

test_that("zero and negative weights enter the pooling as the weight itself", {
  p <- 1
  d <- simulate_panel(4, 16, p = p, q = 0, seed = 51)
  # each group's own least-squares lags
  beta_g <- t(sapply(d$groups, function(id) {
    idx <- rows_of(d, id)
    n_eff <- length(idx) - p - 1
    M <- ref_lag_matrix(d$x[idx], n_eff, p)
    qr.coef(qr(M), d$y[idx[(p + 2):length(idx)]])
  }))
  cases <- list(c(2, 0, 1, 1), c(2, -0.5, 1, 1), c(1, -3, 0.5, 0.5),
                c(0, 0, 0, 0))
  for (w in cases) {
    d$group_weight <- w
    res <- fit_phase(d, p)
    S <- sum(w)
    expect_equal(res$Nobs, rep(S, p + 1), tolerance = 1e-12, info = toString(w))
    want <- if (S > 0) colSums(beta_g * w) / S else c(0, 0)
    expect_equal(res$B_hat, unname(want), tolerance = 1e-9, info = toString(w))
    expect_equal(res, ref_phase(d, p), tolerance = 1e-7, info = toString(w))
    res_valid <- fit_phase(d, p, TRUE)
    expect_identical(res_valid$n_valid_groups, sum(w != 0), info = toString(w))
  }

  # with covariates, a zero-weight group has no influence at all
  dq <- simulate_panel(6, 14, p = 2, q = 2, seed = 52, interleave = TRUE)
  dq$group_weight[c(2, 5)] <- 0
  for (valid_only in c(FALSE, TRUE)) {
    res <- fit_phase(dq, 2, valid_only)
    without <- fit_phase(drop_groups(dq, c(2, 5)), 2, valid_only)
    expect_equal(res, without, tolerance = 1e-10)
    expect_equal(res, ref_phase(dq, 2, valid_only), tolerance = 1e-7)
  }
})

test_that("a NaN weight makes Nobs NaN and B_hat 0 for the lags its group identifies", {
  p <- 1
  d <- simulate_panel(4, 12, p = p, q = 0, seed = 61)
  # group 2: x zero at its positions 1..n_eff, so lag 1 is not identified
  idx <- rows_of(d, d$groups[2])
  n_eff <- length(idx) - p - 1
  d$x[idx[2:(n_eff + 1)]] <- 0
  d$group_weight[2] <- NaN
  res <- fit_phase(d, p)
  expect_true(is.nan(res$Nobs[1]))
  expect_identical(res$B_hat[1], 0)
  others <- fit_phase(drop_groups(d, 2), p)
  expect_equal(res$Nobs[2], others$Nobs[2], tolerance = 1e-12)
  expect_equal(res$B_hat[2], others$B_hat[2], tolerance = 1e-12)
  expect_equal(res, ref_phase(d, p), tolerance = 1e-7)

  # a NaN entry is not zero: a group identifying every lag stays valid
  d2 <- simulate_panel(4, 12, p = p, q = 0, seed = 62)
  d2$group_weight[3] <- NaN
  res <- fit_phase(d2, p, TRUE)
  expect_identical(res$n_valid_groups, 4L)
  expect_true(all(is.nan(res$Nobs)))
  expect_identical(res$B_hat, c(0, 0))
  expect_equal(res, ref_phase(d2, p, TRUE), tolerance = 1e-7)

  # with covariates the lags the NaN group identifies are reported the same way
  d3 <- simulate_panel(5, 14, p = p, q = 2, seed = 63)
  idx <- rows_of(d3, d3$groups[4])
  d3$x[idx[2:(length(idx) - p)]] <- 0
  d3$group_weight[4] <- NaN
  res <- fit_phase(d3, p)
  expect_true(is.nan(res$Nobs[1]))
  expect_identical(res$B_hat[1], 0)
  expect_equal(res$Nobs[2], sum(d3$group_weight[-4]), tolerance = 1e-12)
})

test_that("rank-deficient groups identify only what their lag matrix pins down", {
  p <- 2
  d <- simulate_panel(7, 15, p = p, q = 2, seed = 71, interleave = TRUE)
  # group 2: constant x (all lag columns equal); group 5: x zero throughout
  d$x[rows_of(d, d$groups[2])] <- 1.5
  d$x[rows_of(d, d$groups[5])] <- 0
  for (valid_only in c(FALSE, TRUE)) {
    res <- fit_phase(d, p, valid_only)
    expect_equal(res, ref_phase(d, p, valid_only), tolerance = 1e-7)
    expect_equal(res$Nobs, rep(sum(d$group_weight[-c(2, 5)]), p + 1),
                 tolerance = 1e-12)
  }
  expect_identical(fit_phase(d, p, TRUE)$n_valid_groups, 5L)

  # with p = 0 a constant non-zero x identifies its single lag, zero x does not
  d0 <- simulate_panel(5, 12, p = 0, q = 1, seed = 72)
  d0$x[rows_of(d0, d0$groups[1])] <- 2
  d0$x[rows_of(d0, d0$groups[3])] <- 0
  res <- fit_phase(d0, 0, TRUE)
  expect_equal(res, ref_phase(d0, 0, TRUE), tolerance = 1e-7)
  expect_identical(res$n_valid_groups, 4L)
  expect_equal(res$Nobs, sum(d0$group_weight[-3]), tolerance = 1e-12)
})

test_that("a NaN in one group's x leaves its lags unidentified", {
  p <- 2
  d <- simulate_panel(5, 14, p = p, q = 0, seed = 81, interleave = TRUE)
  idx <- rows_of(d, d$groups[3])
  d$x[idx[6]] <- NaN
  for (valid_only in c(FALSE, TRUE)) {
    res <- fit_phase(d, p, valid_only)
    expect_equal(res, fit_phase(drop_groups(d, 3), p, valid_only),
                 tolerance = 1e-12)
  }

  # with covariates the NaN reaches the normal equations: gamma cannot be
  # a finite number, and the lag weights are still those of the other groups
  for (q in 1:2) {
    dq <- simulate_panel(5, 14, p = p, q = q, seed = 82, interleave = TRUE)
    dq$x[rows_of(dq, dq$groups[3])[6]] <- NaN
    res <- fit_phase(dq, p)
    expect_false(all(is.finite(res$gamma)), info = paste("q =", q))
    expect_equal(res$Nobs, rep(sum(dq$group_weight[-3]), p + 1),
                 tolerance = 1e-12, info = paste("q =", q))
  }
})

test_that("interaction_var is never read", {
  d <- simulate_panel(4, 12, p = 1, q = 1, seed = 95)
  base <- fit_phase(d, 1)
  for (iv in list(numeric(0), 1, rnorm(200), c(NaN, Inf))) {
    d$interaction_var <- iv
    expect_identical(fit_phase(d, 1), base)
  }
})

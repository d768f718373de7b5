# The two per-group steps: phase 1 partials the group's lags out of its
# outcome and covariates, phase 2 identifies and estimates each lag.

# Random group data of n_eff usable rows for lag order p and q covariates.
phase_data <- function(n_eff, p, q, seed) {
  set.seed(seed)
  list(x = rnorm(n_eff + p + 1),
       y = rnorm(n_eff),
       Z = matrix(rnorm(n_eff * q), nrow = n_eff, ncol = q))
}

# ---------------------------------------------------------------------------
# Phase 1
# ---------------------------------------------------------------------------

test_that("phase 1 returns M_g, newY_g and newX_g with the documented shapes", {
  cases <- data.frame(n_eff = c(20, 18, 24, 2), p = c(0, 2, 4, 3),
                      q = c(0, 1, 3, 0))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- phase_data(cs$n_eff, cs$p, cs$q, seed = 10 + i)
    res <- phase1_group_cpp(d$y, d$Z, d$x, cs$n_eff, cs$p, 1.5)
    info <- paste("case", i)
    expect_type(res, "list")
    expect_identical(names(res), c("M_g", "newY_g", "newX_g"), info = info)
    expect_type(res$M_g, "double")
    expect_identical(dim(res$M_g), as.integer(c(cs$n_eff, cs$p + 1)),
                     info = info)
    expect_null(dimnames(res$M_g))
    expect_type(res$newY_g, "double")
    expect_null(dim(res$newY_g))
    expect_length(res$newY_g, cs$n_eff)
    expect_type(res$newX_g, "double")
    # without covariates the transformed covariates are a 0 x 0 matrix
    want_dim <- if (cs$q == 0) c(0L, 0L) else as.integer(c(cs$n_eff, cs$q))
    expect_identical(dim(res$newX_g), want_dim, info = info)
  }
})

test_that("phase 1 agrees with the plain-R transcription and with qr.resid", {
  cases <- data.frame(
    n_eff = c(20, 20, 25, 18, 30, 22, 19),
    p     = c(0, 1, 2, 3, 4, 2, 0),
    q     = c(0, 1, 2, 3, 1, 0, 2),
    scale = c(1, 0.7, 1.3, 2.5, 0.2, -1.1, 1)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- phase_data(cs$n_eff, cs$p, cs$q, seed = 100 + i)
    res <- phase1_group_cpp(d$y, d$Z, d$x, cs$n_eff, cs$p, cs$scale)
    ref <- ref_phase1(d$y, d$Z, d$x, cs$n_eff, cs$p, cs$scale)
    info <- paste("case", i)
    expect_equal(res, ref, tolerance = 1e-9, info = info)

    # independent: the lag matrix by its definition, and the residuals of a
    # least-squares fit on it (base QR)
    M <- sapply(0:cs$p, function(l) d$x[(cs$p + 2 - l):(cs$p + 1 - l + cs$n_eff)])
    M <- matrix(M, nrow = cs$n_eff)
    expect_identical(res$M_g, M, info = info)
    expect_equal(res$newY_g, cs$scale * qr.resid(qr(M), d$y),
                 tolerance = 1e-9, info = info)
    if (cs$q >= 1) {
      expect_equal(res$newX_g, cs$scale * qr.resid(qr(M), d$Z),
                   tolerance = 1e-9, info = info)
    }
    # the transformed data are orthogonal to every lag column
    expect_lt(max(abs(crossprod(M, res$newY_g))), 1e-10)
    if (cs$q >= 1) expect_lt(max(abs(crossprod(M, res$newX_g))), 1e-10)
  }
})

test_that("phase 1 leaves nothing when M_g has full row rank (p + 1 >= n_eff_g)", {
  cases <- data.frame(n_eff = c(3, 4, 5, 2), p = c(2, 5, 4, 6), q = c(2, 1, 3, 0))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- phase_data(cs$n_eff, cs$p, cs$q, seed = 200 + i)
    # pad x so that the input is long enough to hide no short-vector fault
    x <- c(d$x, rnorm(20))
    res <- phase1_group_cpp(d$y, d$Z, x, cs$n_eff, cs$p, 1.7)
    expect_equal(dim(res$M_g), c(cs$n_eff, cs$p + 1))
    expect_lt(max(abs(res$newY_g)), 1e-12)
    if (cs$q >= 1) expect_lt(max(abs(res$newX_g)), 1e-12)
    expect_equal(res, ref_phase1(d$y, d$Z, x, cs$n_eff, cs$p, 1.7),
                 tolerance = 1e-9)
  }
})

test_that("phase 1 projects out a zero column or repeated columns only once", {
  n_eff <- 20
  set.seed(31)
  y <- rnorm(n_eff)
  Z <- matrix(rnorm(2 * n_eff), n_eff, 2)

  # constant regressor: every lag column is the same constant column, so the
  # residual maker is the centring matrix
  x_const <- rep(2.5, n_eff + 3)
  res <- phase1_group_cpp(y, Z, x_const, n_eff, 2L, 0.5)
  expect_equal(res$newY_g, 0.5 * (y - mean(y)), tolerance = 1e-10)
  expect_equal(res$newX_g, 0.5 * sweep(Z, 2, colMeans(Z)), tolerance = 1e-10)

  # p = 1 with x zero at positions 1..n_eff: the lag-1 column is zero and
  # only lag 0 (non-zero at its last row) is projected out
  x_zero_lag <- c(rnorm(1), rep(0, n_eff), 3)
  res <- phase1_group_cpp(y, Z, x_zero_lag, n_eff, 1L, 1)
  expect_true(all(res$M_g[, 2] == 0))
  expect_equal(res$newY_g, qr.resid(qr(res$M_g[, 1, drop = FALSE]), y),
               tolerance = 1e-10)
  expect_equal(res$newY_g[n_eff], 0, tolerance = 1e-12)
  expect_equal(res$newY_g[-n_eff], y[-n_eff], tolerance = 1e-12)
  expect_equal(res, ref_phase1(y, Z, x_zero_lag, n_eff, 1L, 1), tolerance = 1e-10)

  # a regressor that is zero at every position read gives M_g = 0 and P_g = I
  x_zero <- c(7, rep(0, n_eff + 2))
  res <- phase1_group_cpp(y, Z, x_zero, n_eff, 2L, 1.5)
  expect_true(all(res$M_g == 0))
  expect_equal(res$newY_g, 1.5 * y, tolerance = 1e-14)
  expect_equal(res$newX_g, 1.5 * Z, tolerance = 1e-14)
})

test_that("phase 1 applies the scale factor to newY_g and newX_g only", {
  d <- phase_data(21, 2, 2, seed = 41)
  base <- phase1_group_cpp(d$y, d$Z, d$x, 21L, 2L, 1)
  scales <- c(0, -1, -2.25, 4)
  for (s in scales) {
    res <- phase1_group_cpp(d$y, d$Z, d$x, 21L, 2L, s)
    expect_identical(res$M_g, base$M_g)
    expect_equal(res$newY_g, s * base$newY_g, tolerance = 1e-12, info = s)
    expect_equal(res$newX_g, s * base$newX_g, tolerance = 1e-12, info = s)
  }
  zero <- phase1_group_cpp(d$y, d$Z, d$x, 21L, 2L, 0)
  expect_true(all(zero$newY_g == 0))
  expect_true(all(zero$newX_g == 0))

  nan <- phase1_group_cpp(d$y, d$Z, d$x, 21L, 2L, NaN)
  expect_identical(nan$M_g, base$M_g)
  expect_true(all(is.nan(nan$newY_g)))
  expect_true(all(is.nan(nan$newX_g)))
})

test_that("phase 1 rejects inconsistent shapes with an error naming the argument", {
  d <- phase_data(20, 2, 1, seed = 51)
  cases <- list(
    list(args = list(d$y, d$Z, d$x, 20L, -1L, 1), pattern = "'p'"),
    list(args = list(d$y, d$Z, d$x, -1L, 2L, 1), pattern = "'n_eff_g'"),
    list(args = list(d$y[-1], d$Z, d$x, 20L, 2L, 1), pattern = "'y_g'"),
    list(args = list(c(d$y, 1), d$Z, d$x, 20L, 2L, 1), pattern = "'y_g'"),
    list(args = list(d$y, d$Z[-1, , drop = FALSE], d$x, 20L, 2L, 1),
         pattern = "'Z_g'"),
    list(args = list(d$y, rbind(d$Z, 0), d$x, 20L, 2L, 1), pattern = "'Z_g'"),
    list(args = list(d$y, d$Z, d$x[-1], 20L, 2L, 1), pattern = "'x_g'")
  )
  for (i in seq_along(cases)) {
    expect_error(do.call(phase1_group_cpp, cases[[i]]$args),
                 cases[[i]]$pattern, fixed = TRUE, info = paste("case", i))
  }
  # a longer x_g is fine: only its first n_eff_g + p + 1 values are read
  long <- phase1_group_cpp(d$y, d$Z, c(d$x, rnorm(5)), 20L, 2L, 1)
  expect_equal(long, phase1_group_cpp(d$y, d$Z, d$x, 20L, 2L, 1))
})

# ---------------------------------------------------------------------------
# Phase 2
# ---------------------------------------------------------------------------

test_that("phase 2 returns ind_avg and beta_hat of length p + 1", {
  for (p in 0:4) {
    d <- phase_data(20, p, 0, seed = 60 + p)
    M <- ref_lag_matrix(d$x, 20, p)
    res <- phase2_group_cpp(M, d$y, p, 2)
    expect_identical(names(res), c("ind_avg", "beta_hat"))
    for (key in names(res)) {
      expect_type(res[[key]], "double")
      expect_null(dim(res[[key]]))
      expect_length(res[[key]], p + 1)
    }
  }
})

test_that("phase 2 gives the least-squares lags of a full-column-rank M_g", {
  cases <- data.frame(n_eff = c(20, 25, 18, 30, 6),
                      p     = c(0, 1, 2, 4, 5),
                      w     = c(1, 2.5, 0.3, 7, 1))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    d <- phase_data(cs$n_eff, cs$p, 0, seed = 300 + i)
    M <- ref_lag_matrix(d$x, cs$n_eff, cs$p)
    res <- phase2_group_cpp(M, d$y, cs$p, cs$w)
    info <- paste("case", i)
    expect_identical(res$ind_avg, rep(cs$w, cs$p + 1), info = info)
    expect_equal(res$beta_hat, unname(qr.coef(qr(M), d$y)), tolerance = 1e-8,
                 info = info)
    expect_equal(res, ref_phase2(M, d$y, cs$p, cs$w), tolerance = 1e-8,
                 info = info)
  }
})

test_that("phase 2 agrees with the plain-R transcription on seeded random inputs", {
  # includes wide matrices (nothing identified) and rank-deficient ones
  cases <- data.frame(n_eff = c(20, 17, 3, 2, 24, 20),
                      p     = c(3, 2, 4, 5, 1, 2),
                      rank  = c(NA, 2, NA, NA, 1, NA),
                      w     = c(1.5, 1, 2, 1, 0.4, -2))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    set.seed(400 + i)
    M <- matrix(rnorm(cs$n_eff * (cs$p + 1)), cs$n_eff)
    if (!is.na(cs$rank)) {
      # columns beyond `rank` are combinations of the first ones
      M <- M[, seq_len(cs$rank), drop = FALSE] %*%
        matrix(rnorm(cs$rank * (cs$p + 1)), cs$rank)
    }
    resid <- rnorm(cs$n_eff)
    res <- phase2_group_cpp(M, resid, cs$p, cs$w)
    expect_equal(res, ref_phase2(M, resid, cs$p, cs$w), tolerance = 1e-8,
                 info = paste("case", i))
  }
})

test_that("phase 2 identifies only the lags the columns of M_g pin down", {
  n <- 20
  set.seed(71)
  a <- rnorm(n)
  b <- rnorm(n)
  c3 <- rnorm(n)
  resid <- 2 * a - b + 0.5 * c3 + rnorm(n, sd = 0.1)

  # a zero column: that lag only is unidentified
  M <- cbind(a, 0, b)
  res <- phase2_group_cpp(M, resid, 2L, 3)
  expect_identical(res$ind_avg, c(3, 0, 3))
  expect_identical(res$beta_hat[2], 0)
  expect_equal(res$beta_hat[c(1, 3)], unname(qr.coef(qr(cbind(a, b)), resid)),
               tolerance = 1e-10)

  # two identical columns: neither is identified, the independent one is
  M <- cbind(a, b, a)
  res <- phase2_group_cpp(M, resid, 2L, 1)
  expect_identical(res$ind_avg, c(0, 1, 0))
  expect_identical(res$beta_hat[c(1, 3)], c(0, 0))
  expect_equal(res$beta_hat[2], unname(qr.coef(qr(cbind(a, b)), resid)[2]),
               tolerance = 1e-10)

  # more lags than rows with generic data: nothing is identified
  M <- matrix(rnorm(3 * 5), 3, 5)
  res <- phase2_group_cpp(M, rnorm(3), 4L, 1)
  expect_identical(res, list(ind_avg = numeric(5), beta_hat = numeric(5)))

  # an all-zero lag matrix identifies nothing
  res <- phase2_group_cpp(matrix(0, n, 3), resid, 2L, 1)
  expect_identical(res, list(ind_avg = numeric(3), beta_hat = numeric(3)))

  # an identified lag with a zero estimate keeps its weight
  res <- phase2_group_cpp(cbind(a, b, c3), numeric(n), 2L, 2)
  expect_identical(res$ind_avg, c(2, 2, 2))
  expect_true(all(res$beta_hat == 0))
})

test_that("phase 2 identifies the lags that the rows of a wide M_g pin down, as defined", {
  # fewer rows than lags: lag c is identified when e_c lies in the row space
  set.seed(93)
  square <- matrix(rnorm(16), 4)
  pair <- matrix(rnorm(10), 2)
  cases <- list(
    list(M = cbind(matrix(rnorm(9), 3), 0, 0), identified = c(1, 1, 1, 0, 0)),
    list(M = cbind(square, 0), identified = c(1, 1, 1, 1, 0)),
    list(M = rbind(c(0, 0, 2.5, 0, 0), rnorm(5)), identified = c(0, 0, 1, 0, 0)),
    # rank 2 in 4 rows: repeated rows, nothing pinned down
    list(M = pair[c(1, 2, 1, 2), ], identified = numeric(5)),
    list(M = rbind(pair, pair[1, ] + 1e-3 * rnorm(5)), identified = numeric(5)),
    list(M = matrix(rnorm(4), 1), identified = numeric(4))
  )
  for (i in seq_along(cases)) {
    M <- cases[[i]]$M
    resid <- rnorm(nrow(M))
    res <- phase2_group_cpp(M, resid, ncol(M) - 1L, 1)
    expect_identical(res$ind_avg, cases[[i]]$identified, info = paste("case", i))
    expect_equal(res, ref_phase2(M, resid, ncol(M) - 1L, 1), tolerance = 1e-8,
                 info = paste("case", i))
  }
})

test_that("phase 2 reports the weight itself, whatever its value", {
  n <- 20
  set.seed(81)
  M <- cbind(rnorm(n), 0, rnorm(n))        # lag 1 unidentified
  resid <- rnorm(n)
  full <- unname(qr.coef(qr(M[, c(1, 3)]), resid))

  # zero weight: ind_avg is all zero while beta_hat keeps the coefficients
  res <- phase2_group_cpp(M, resid, 2L, 0)
  expect_identical(res$ind_avg, c(0, 0, 0))
  expect_equal(res$beta_hat[c(1, 3)], full, tolerance = 1e-10)
  expect_identical(res$beta_hat[2], 0)

  for (w in c(-1.5, NaN)) {
    res <- phase2_group_cpp(M, resid, 2L, w)
    expect_identical(res$ind_avg, c(w, 0, w), info = w)
    expect_equal(res$beta_hat[c(1, 3)], full, tolerance = 1e-10, info = w)
  }
})

test_that("phase 2 ignores the tail of a longer resid_g and rejects bad shapes", {
  d <- phase_data(20, 2, 0, seed = 91)
  M <- ref_lag_matrix(d$x, 20, 2)
  base <- phase2_group_cpp(M, d$y, 2L, 1)
  longer <- phase2_group_cpp(M, c(d$y, 1e6, -1e6, 5), 2L, 1)
  expect_identical(longer, base)

  cases <- list(
    list(args = list(M, d$y, -1L, 1), pattern = "'p'"),
    list(args = list(M, d$y, 1L, 1), pattern = "'M_g'"),
    list(args = list(M, d$y, 3L, 1), pattern = "'M_g'"),
    list(args = list(M, d$y[-20], 2L, 1), pattern = "'resid_g'")
  )
  for (i in seq_along(cases)) {
    expect_error(do.call(phase2_group_cpp, cases[[i]]$args),
                 cases[[i]]$pattern, fixed = TRUE, info = paste("case", i))
  }
})

test_that("phase 1 and phase 2 together recover the lags of an exact model", {
  # y = M beta + Z gamma exactly: after partialling out with the true gamma
  # known, phase 2 returns beta
  n_eff <- 25
  p <- 3
  d <- phase_data(n_eff, p, 2, seed = 95)
  beta <- c(1, -0.5, 0.25, 2)
  gamma <- c(0.7, -1.2)
  M <- ref_lag_matrix(d$x, n_eff, p)
  y <- as.vector(M %*% beta + d$Z %*% gamma)
  ph1 <- phase1_group_cpp(y, d$Z, d$x, n_eff, p, 1)
  # newY = newX gamma exactly, because the lag part is projected out
  expect_equal(ph1$newY_g, as.vector(ph1$newX_g %*% gamma), tolerance = 1e-9)
  ph2 <- phase2_group_cpp(ph1$M_g, y - as.vector(d$Z %*% gamma), p, 1)
  expect_equal(ph2$beta_hat, beta, tolerance = 1e-9)
  expect_identical(ph2$ind_avg, rep(1, p + 1))
})

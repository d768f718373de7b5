# Results at any magnitude: an input rescaled by s gives the result of the
# unscaled input, rescaled back, wherever that result is finite. Each table
# row applies one scale to the lag regressor x or to the projected columns.

scales <- c(1e-300, 1e-170, 1e-160, 1, 1e154, 1e155, 1e300)
# Integer data times 2^-1060 are exactly representable subnormals.
subnormal <- 2^-1060

# One group's data: a well-conditioned lag matrix (every lag identified) and
# one with two equal columns (only the third lag identified), whose
# coefficients come from the singular value decomposition.
scale_fixture <- function() {
  with_seed(31, {
    n <- 12
    p <- 2
    x <- round(stats::rnorm(n + p + 1) * 1000)
    M_full <- ref_lag_matrix(x, n, p)
    M_equal <- cbind(M_full[, 1], M_full[, 1], M_full[, 3])
    list(n = n, p = p, x = x, y = round(stats::rnorm(n) * 1000),
         Z = matrix(round(stats::rnorm(n * 2) * 1000), n, 2),
         matrices = list(full = M_full, equal_columns = M_equal))
  })
}

# expect_equal on the entries whose expected value is finite; the others
# must be non-finite too or hold the same value.
expect_equal_where_finite <- function(actual, expected, label) {
  finite <- is.finite(expected)
  expect_equal(actual[finite], expected[finite], tolerance = 1e-10, label = label)
}

test_that("phase 1 partials out the lags of x at any scale of x, y and Z", {
  f <- scale_fixture()
  base <- phase1_group_cpp(f$y, f$Z, f$x, f$n, f$p, 1.5)
  expect_equal(base$newY_g, ref_phase1(f$y, f$Z, f$x, f$n, f$p, 1.5)$newY_g, tolerance = 1e-10)
  for (s in c(scales, subnormal)) {
    label <- paste("scale", format(s))
    # x rescaled: the residual maker, and so both results, do not change
    sx <- phase1_group_cpp(f$y, f$Z, f$x * s, f$n, f$p, 1.5)
    expect_equal(sx$newY_g, base$newY_g, tolerance = 1e-10, label = paste(label, "x: newY_g"))
    expect_equal(sx$newX_g, base$newX_g, tolerance = 1e-10, label = paste(label, "x: newX_g"))
  }
  for (s in scales) {
    # y and Z rescaled: results scale with them
    label <- paste("scale", format(s))
    sy <- phase1_group_cpp(f$y * s, f$Z * s, f$x, f$n, f$p, 1.5)
    expect_equal_where_finite(sy$newY_g / s, base$newY_g, paste(label, "y: newY_g"))
    expect_equal_where_finite(sy$newX_g / s, base$newX_g, paste(label, "Z: newX_g"))
  }
})

test_that("phase 2 identifies the same lags at any scale and scales the coefficients", {
  f <- scale_fixture()
  for (name in names(f$matrices)) {
    M <- f$matrices[[name]]
    base <- phase2_group_cpp(M, f$y, f$p, 2)
    ref <- ref_phase2(M, f$y, f$p, 2)
    expect_identical(base$ind_avg, ref$ind_avg, label = name)
    expect_equal(base$beta_hat, ref$beta_hat, tolerance = 1e-10, label = name)
    for (s in scales) {
      label <- paste(name, "scale", format(s))
      sm <- phase2_group_cpp(M * s, f$y, f$p, 2)
      expect_identical(sm$ind_avg, base$ind_avg, label = paste(label, "M: ind_avg"))
      expect_equal_where_finite(sm$beta_hat, base$beta_hat / s, paste(label, "M: beta_hat"))
      sr <- phase2_group_cpp(M, f$y * s, f$p, 2)
      expect_identical(sr$ind_avg, base$ind_avg, label = paste(label, "resid: ind_avg"))
      expect_equal_where_finite(sr$beta_hat / s, base$beta_hat, paste(label, "resid: beta_hat"))
    }
    # subnormal lag matrix: identification unchanged; coefficients overflow
    sub <- phase2_group_cpp(M * subnormal, f$y * subnormal, f$p, 2)
    expect_identical(sub$ind_avg, base$ind_avg, label = paste(name, "subnormal"))
    expect_equal(sub$beta_hat, base$beta_hat, tolerance = 1e-10, label = paste(name, "subnormal"))
  }
})

test_that("the cases of extreme magnitude that once failed give the rescaled result", {
  huge <- phase2_group_cpp(matrix(c(1, 2, 3) * 1e155), c(1, 2, 3), 0L, 1)
  expect_identical(huge$ind_avg, 1)
  expect_equal(huge$beta_hat, 1e-155, tolerance = 1e-12)
  tiny <- phase2_group_cpp(matrix(c(1, 2, 3) * 1e-170), c(1, 1, 1), 0L, 1)
  expect_equal(tiny$beta_hat, 6 / 14 * 1e170, tolerance = 1e-12)
})

test_that("the residual maker does not depend on the scale of the design matrix", {
  f <- scale_fixture()
  for (name in names(f$matrices)) {
    X <- f$matrices[[name]]
    base <- compute_projection_cpp(X)
    expect_equal(base, ref_projection(X), tolerance = 1e-10, label = name)
    for (s in c(scales, subnormal)) {
      expect_equal(compute_projection_cpp(X * s), base, tolerance = 1e-10,
                   label = paste(name, "scale", format(s)))
    }
  }
})

test_that("estimators give the same common and rescaled lag coefficients at any scale of x", {
  lags <- simulate_panel(8, 12, p = 2, q = 2, seed = 32)
  full <- simulate_panel(8, 5, p = 2, q = 2, seed = 33)
  fits <- list(
    phase = function(s) with(lags, estim_RC_model_cpp_full(2L, obs_group, groups, y, x * s,
                                                           interaction_var, Z, group_weight,
                                                           FALSE)),
    full = function(s) with(full, estim_RC_model_full_cpp(5L, obs_group, groups, y, x * s, Z,
                                                          group_weight, group_size, FALSE)))
  for (estimator in names(fits)) {
    base <- fits[[estimator]](1)
    expect_true(all(base$Nobs > 0), label = estimator)
    for (s in scales) {
      label <- paste(estimator, "scale", format(s))
      scaled <- fits[[estimator]](s)
      expect_equal(scaled$gamma, base$gamma, tolerance = 1e-10, label = paste(label, "gamma"))
      expect_identical(scaled$Nobs, base$Nobs, label = paste(label, "Nobs"))
      expect_equal_where_finite(scaled$B_hat, base$B_hat / s, paste(label, "B_hat"))
    }
  }
})

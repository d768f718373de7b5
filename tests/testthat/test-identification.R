# Lag identification on nearly collinear lag matrices, against the test as
# defined computed in plain R: with Mt the transposed lag matrix and A the
# pseudo-inverse of Mt (base svd(), 1e-10 cut-off), lag c is identified when
# the norm of Mt %*% A[, c] - e_c, computed in floating point, is below 1e-8.
# ref_identify() of helper-reference.R, used by the reference estimators,
# computes it that way; defined_norms() below returns the norms themselves.
#
# The lag matrices come from a geometric series with relative noise 1 / cond,
# whose lags are nearly proportional: the lag matrix's condition number is
# about 2 cond. The computed norm is rounding of about eps times that
# condition number: far below the bound up to cond ~1e7, far above it once a
# singular value falls under the cut-off (cond ~1e10). In between it is of
# the size of the bound itself, and whether it lands below depends on the
# last bits of each product: two plain-R computations of the definition
# (from the SVD of Mt or from that of M) disagree on about 2% of the
# decisions whose norm is clear of the bound by a factor 5. There the
# decisions are compared in aggregate, elsewhere one by one.

defined_norms <- function(M) {
  Mt <- t(M)
  A <- ref_pinv(Mt)
  vapply(seq_len(ncol(M)), function(c) {
    e_c <- numeric(ncol(M))
    e_c[c] <- 1
    d_c <- as.vector(Mt %*% A[, c]) - e_c
    sqrt(sum(d_c^2))
  }, 0)
}

clear_of_bound <- function(norms) norms < REF_ID_BOUND / 5 | norms > REF_ID_BOUND * 5

near_collinear_series <- function(n, cond) 1.05^seq_len(n) * (1 + stats::rnorm(n) / cond)

test_that("phase 2 takes the identification decision as defined on near-collinear lag matrices", {
  skip_unless_full()
  n <- 30
  p <- 2
  cases <- data.frame(cond = c(1e4, 1e5, 1e6, 1e7, 3e8, 1e9, 3e9, 1e10, 1e11),
                      compare = c(rep("each", 4), rep("share", 3), rep("each", 2)))
  for (i in seq_len(nrow(cases))) {
    cond <- cases$cond[i]
    label <- paste("cond", format(cond))
    draws <- with_seed(400 + i, lapply(1:60, function(k) {
      list(M = ref_lag_matrix(near_collinear_series(n + p + 1, cond), n, p),
           resid = stats::rnorm(n))
    }))
    norms <- t(vapply(draws, function(d) defined_norms(d$M), numeric(p + 1)))
    results <- lapply(draws, function(d) phase2_group_cpp(d$M, d$resid, p, 1))
    identified <- t(vapply(results, function(r) r$ind_avg == 1, logical(p + 1)))
    expected <- norms < REF_ID_BOUND
    if (cases$compare[i] == "each") {
      # decisions not clear of the bound are left out, as if drawn again
      clear <- clear_of_bound(norms)
      expect_gt(mean(clear), 0.9, label = label)
      expect_identical(identified[clear], expected[clear], label = label)
      # identified coefficients: those of the definition, to the accuracy
      # that the condition number allows
      for (k in seq_along(draws)) {
        ref <- ref_phase2(draws[[k]]$M, draws[[k]]$resid, p, 1)
        agree <- clear[k, ] & expected[k, ]
        expect_equal(results[[k]]$beta_hat[agree], ref$beta_hat[agree], tolerance = 1e-6,
                     label = paste(label, "draw", k))
      }
    } else {
      expect_lt(abs(mean(identified) - mean(expected)), 0.2, label = label)
    }
  }
})

# A panel in which the first groups have near-collinear regressors of the
# given conditions, each drawn again until the reference norms of all its
# lags are clear of the bound by a factor 5. `lag_matrix` builds a group's
# lag matrix from its series as the estimator does.
panel_with_collinear_groups <- function(sim, conds, lag_matrix, seed) {
  with_seed(seed, {
    for (g in seq_along(conds)) {
      rows <- rows_of(sim, sim$groups[g])
      repeat {
        x_g <- near_collinear_series(length(rows), conds[g])
        if (all(clear_of_bound(defined_norms(lag_matrix(x_g, sim$interaction_var[rows]))))) break
      }
      sim$x[rows] <- x_g
    }
    sim
  })
}

periods <- 33
collinear_designs <- list(
  phase = list(p = 2, lag_matrix = function(x_g, z_g) ref_lag_matrix(x_g, periods - 3, 2),
               fit = estim_RC_model_cpp_full, reference = ref_estim_phase),
  interactions = list(p = 1,
                      lag_matrix = function(x_g, z_g) {
                        ref_lag_matrix_interactions(x_g, z_g, periods - 2, 1)
                      },
                      fit = estim_RC_model_interactions_cpp, reference = ref_estim_interactions))

fit_both <- function(design, sim) {
  args <- list(design$p, sim$obs_group, sim$groups, sim$y, sim$x, sim$interaction_var, sim$Z,
               sim$group_weight, FALSE)
  list(got = do.call(design$fit, args), ref = do.call(design$reference, args))
}

test_that("estimators pool the lags that near-collinear groups identify as defined", {
  # a group whose lags are identified with large coefficients, computed
  # through the SVD, and one with a singular value under the cut-off
  conds <- c(1e6, 1e11)
  for (name in names(collinear_designs)) {
    design <- collinear_designs[[name]]
    sim <- simulate_panel(6, periods, p = design$p, q = 1, seed = 41)
    sim <- panel_with_collinear_groups(sim, conds, design$lag_matrix, seed = 42)
    fits <- fit_both(design, sim)
    by_group <- attr(fits$ref, "by_group")
    expect_true(all(by_group$ind_avg[1, ] != 0), label = name)
    expect_true(any(by_group$ind_avg[2, ] == 0), label = name)
    expect_equal(fits$got$Nobs, fits$ref$Nobs, tolerance = 1e-12, label = paste(name, "Nobs"))
    expect_equal(fits$got$gamma, fits$ref$gamma, tolerance = 1e-6, label = paste(name, "gamma"))
    expect_equal(fits$got$B_hat, fits$ref$B_hat, tolerance = 1e-6, label = paste(name, "B_hat"))
  }
})

test_that("estimators leave out the lags of groups whose test fails by rounding", {
  # Twelve groups of condition ~2e9, where the norm is rounding of a few
  # times the bound: almost every lag fails the test, and which few pass
  # depends on the last bits. The count of groups pooled per lag is compared
  # in aggregate, and gamma, which identification does not enter, exactly.
  for (name in names(collinear_designs)) {
    design <- collinear_designs[[name]]
    sim <- simulate_panel(14, periods, p = design$p, q = 1, seed = 43, weights = rep(1, 14))
    sim <- with_seed(44, {
      for (g in 1:12) {
        rows <- rows_of(sim, sim$groups[g])
        sim$x[rows] <- near_collinear_series(length(rows), 1e9)
      }
      sim
    })
    fits <- fit_both(design, sim)
    expect_true(all(abs(fits$got$Nobs - fits$ref$Nobs) <= 3), label = paste(name, "Nobs"))
    expect_equal(fits$got$gamma, fits$ref$gamma, tolerance = 1e-6, label = paste(name, "gamma"))
  }
})

# The estimators at any scale: a covariate or the weights multiplied by a
# power of ten between 1e-300 and 1e300 give the unscaled results rescaled
# (gamma of that covariate divided by the factor; Nobs multiplied by it).

scales <- c(1e-300, 1e-170, 1e-160, 1, 1e154, 1e155, 1e300)

scale_panel <- function(model) {
  d <- simulate_panel(8, 12, p = 1, q = 2, seed = 61)
  d$p <- 1L
  d$group_size <- as.integer(table(d$obs_group)[as.character(d$groups)])
  # the full-lag model's invertible lag matrices absorb the covariates: two
  # groups with a zero regressor give gamma its rows
  if (model == "full") d$x[d$obs_group %in% d$groups[1:2]] <- 0
  d
}

run_estimator <- function(model, d) {
  switch(model,
    lags = estim_RC_model_cpp_full(d$p, d$obs_group, d$groups, d$y, d$x, d$interaction_var,
                                   d$Z, d$group_weight, FALSE),
    full = estim_RC_model_full_cpp(max(d$group_size), d$obs_group, d$groups, d$y, d$x, d$Z,
                                   d$group_weight, d$group_size, FALSE),
    interactions = estim_RC_model_interactions_cpp(d$p, d$obs_group, d$groups, d$y, d$x,
                                                   d$interaction_var, d$Z, d$group_weight, FALSE))
}

test_that("a covariate at any scale gives the rescaled gamma and the same lag coefficients", {
  for (model in c("lags", "interactions", "full")) {
    d <- scale_panel(model)
    base <- run_estimator(model, d)
    expect_true(all(base$gamma != 0), label = model)
    for (s in scales) {
      scaled <- d
      scaled$Z[, 2] <- d$Z[, 2] * s
      res <- run_estimator(model, scaled)
      label <- paste(model, format(s))
      expect_equal(res$gamma * c(1, s), base$gamma, tolerance = 1e-9, label = label)
      expect_equal(res$B_hat, base$B_hat, tolerance = 1e-9, label = label)
      expect_equal(res$Nobs, base$Nobs, label = label)
    }
  }
})

test_that("weights at any scale give the same estimates and Nobs rescaled", {
  skip_unless_full()
  for (model in c("lags", "interactions", "full")) {
    d <- scale_panel(model)
    base <- run_estimator(model, d)
    for (s in scales) {
      scaled <- d
      scaled$group_weight <- d$group_weight * s
      res <- run_estimator(model, scaled)
      label <- paste(model, format(s))
      expect_equal(res$gamma, base$gamma, tolerance = 1e-9, label = label)
      expect_equal(res$B_hat, base$B_hat, tolerance = 1e-9, label = label)
      expect_equal(res$Nobs / s, base$Nobs, tolerance = 1e-12, label = label)
    }
  }
  # a subnormal weight counts relative to the others, as any small weight
  d <- scale_panel("lags")
  d$group_weight <- c(1e-310, rep(2e-310, 7))
  res <- run_estimator("lags", d)
  d$group_weight <- c(1, rep(2, 7))
  expect_equal(res$B_hat, run_estimator("lags", d)$B_hat, tolerance = 1e-9)
})

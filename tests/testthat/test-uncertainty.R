# Standard errors: mean-group dispersion (against plm::pmg and per-group
# least squares), the clustered sandwich of the common coefficients (against
# lm with group-specific lag slopes), the group bootstrap and the cumulative
# effects.

# The fitted rows (each group's periods p + 1 onward, as plm counts them)
# with the lagged regressor in columns x1..xp, built by hand.
lagged_rows <- function(d, p) {
  d <- d[order(d$id, d$t), ]
  for (k in seq_len(p)) {
    d[[paste0("x", k)]] <- ave(d$x, d$id, FUN = function(v) c(rep(NA, k), utils::head(v, -k)))
  }
  d[ave(d$t, d$id, FUN = seq_along) >= p + 1, ]
}

test_that("mean-group coefficients and standard errors equal plm::pmg with equal weights", {
  skip_if_not_installed("plm")
  plm <- plm::plm  # pmg() evaluates a call of plm() in its caller's frame
  balanced <- panel_frame(simulate_panel(30, 10, p = 2, q = 0, seed = 41))
  # unbalanced, plus two groups that pmg cannot take: one whose x is constant
  # (no lag identified), one whose x is non-zero only in its last period
  # (lag 0 identified, lag 1 not); valid_groups_only leaves both out
  sim <- simulate_panel(26, 9, p = 1, q = 0, seed = 42, sizes = rep(c(9, 7, 12), length.out = 26))
  unbalanced <- panel_frame(sim)
  constant <- unbalanced$id == sim$groups[1]
  unbalanced$x[constant] <- 2
  last_only <- unbalanced$id == sim$groups[2]
  unbalanced$x[last_only] <- c(rep(0, sum(last_only) - 1), 1.5)
  cases <- list(
    list(data = balanced, p = 2, valid = FALSE, drop = integer(0)),
    list(data = unbalanced, p = 1, valid = TRUE, drop = sim$groups[1:2])
  )
  for (case in cases) {
    formula <- stats::as.formula(sprintf("y ~ lags(x, %d) - 1", case$p))
    fit <- fit_lag_panel(formula, case$data, group = "id", time = "t",
                         valid_groups_only = case$valid)
    rows <- lagged_rows(case$data[!case$data$id %in% case$drop, ], case$p)
    pmg_formula <- stats::as.formula(paste("y ~", paste(c("x", paste0("x", seq_len(case$p))),
                                                        collapse = " + "), "- 1"))
    mg <- plm::pmg(pmg_formula, data = plm::pdata.frame(rows, index = c("id", "t")), model = "mg")
    lag_names <- paste0("l(x, ", 0:case$p, ")")
    expect_equal(unname(coef(fit)[lag_names]), unname(coef(mg)), tolerance = 1e-10)
    expect_equal(unname(vcov(fit)[lag_names, lag_names]), unname(vcov(mg)), tolerance = 1e-10)

    # cumulative effects: the dispersion of each group's partial sums
    group_sums <- unname(apply(mg$indcoef, 2L, cumsum))
    n <- ncol(group_sums)
    cum <- cumulative_effects(fit)
    expect_equal(cum$estimate, rowMeans(group_sums), tolerance = 1e-10)
    expect_equal(cum$std.error, apply(group_sums, 1L, stats::sd) / sqrt(n), tolerance = 1e-10)
    expect_equal(cum$conf.low, cum$estimate - stats::qnorm(0.975) * cum$std.error)
  }
})

# The mean-group covariance by hand, one estimation group (run) at a time:
# the common coefficients and their clustered sandwich pieces from lm() with
# run-specific lag slopes; per run, lm() of the outcome net of the covariates
# and of each covariate on the lags (the covariate's lag map); each pooled
# coefficient's influence, the run's share of the weighted mean plus the
# pooled maps times gamma's influence, summed by original group.
ref_mean_group_vcov <- function(rows, lag_vars, covariates, valid_only) {
  lag_terms <- paste(lag_vars, collapse = " + ")
  ls_fit <- stats::lm(stats::as.formula(sprintf("y ~ %s + factor(run):(%s) - 1",
                                                paste(covariates, collapse = " + "), lag_terms)),
                      data = rows, weights = wt)
  kept <- !is.na(stats::coef(ls_fit))
  X <- stats::model.matrix(ls_fit)[, kept] * sqrt(rows$wt)
  e <- stats::residuals(ls_fit) * sqrt(rows$wt)
  gamma <- stats::coef(ls_fit)[covariates]
  gamma_influence <- (rowsum(X * e, rows$unit) %*% solve(crossprod(X)))[, covariates, drop = FALSE]

  runs <- unique(rows$run)
  k <- length(lag_vars)
  b <- matrix(NA_real_, length(runs), k)
  maps <- array(NA_real_, c(length(runs), k, length(covariates)))
  w <- unit <- numeric(length(runs))
  for (r in seq_along(runs)) {
    g <- rows[rows$run == runs[r], ]
    lags <- as.matrix(g[lag_vars])
    Z <- as.matrix(g[covariates])
    b[r, ] <- stats::coef(stats::lm(g$y - Z %*% gamma ~ lags - 1))
    for (s in seq_along(covariates)) maps[r, , s] <- stats::coef(stats::lm(Z[, s] ~ lags - 1))
    w[r] <- g$wt[1]
    unit[r] <- g$unit[1]
  }
  used <- !is.na(b) & w != 0
  if (valid_only) used[rowSums(used) < k, ] <- FALSE
  units <- sort(unique(unit))
  lag_influence <- matrix(0, length(units), k)
  slope <- matrix(0, k, length(covariates))
  for (j in seq_len(k)) {
    u <- used[, j]
    total <- sum(w[u])
    B <- sum(w[u] * b[u, j]) / total
    for (r in which(u)) {
      at <- match(unit[r], units)
      lag_influence[at, j] <- lag_influence[at, j] + w[r] * (b[r, j] - B) / total
    }
    for (s in seq_along(covariates)) slope[j, s] <- -sum(w[u] * maps[u, j, s]) / total
  }
  influence <- cbind(lag_influence + gamma_influence %*% t(slope), gamma_influence)
  n_pooled <- vapply(seq_len(k), function(j) length(unique(unit[used[, j]])), 0)
  n <- c(n_pooled, rep(length(units), length(covariates)))
  crossprod(influence) * sqrt(outer(n / (n - 1), n / (n - 1)))
}

test_that("the mean-group covariance adds the error of the common coefficients, clustered by group", {
  # the covariates move with x inside each group, so gamma's error reaches
  # the lag coefficients
  sim <- simulate_panel(20, 11, p = 2, q = 1, seed = 43)
  weighted <- panel_frame(sim)
  weighted$z1 <- weighted$z1 + 0.7 * weighted$x
  weighted$wt <- unname(stats::setNames(sim$group_weight, sim$groups)[as.character(weighted$id)])
  # two covariates, groups split at gaps, a group that identifies lag 0 only
  # (x non-zero in its last period) and is left out of the pooled lags but
  # not out of gamma
  sim <- simulate_panel(16, 14, p = 1, q = 2, seed = 49, ids = 1:16)
  split <- panel_frame(sim)
  split$z2 <- split$z2 - 0.5 * split$x
  split$x[split$id == 3] <- c(rep(0, 13), 1.5)
  split <- split[!(split$id %in% c(2, 7) & split$t %in% c(6, 10)), ]
  split$wt <- 1
  cases <- list(
    list(data = weighted, p = 2, covariates = "z1", valid = FALSE, gaps = "error"),
    list(data = split, p = 1, covariates = c("z1", "z2"), valid = TRUE, gaps = "split")
  )
  for (case in cases) {
    formula <- stats::as.formula(sprintf("y ~ lags(x, %d) + %s - 1", case$p,
                                         paste(case$covariates, collapse = " + ")))
    # every run pooled, as the reference pools them (exact fits included)
    fit <- fit_lag_panel(formula, case$data, group = "id", time = "t", weights = "wt",
                         valid_groups_only = case$valid, gaps = case$gaps, pool_exact_fits = TRUE)
    d <- case$data[order(case$data$id, case$data$t), ]
    d$unit <- d$id
    d$run <- cumsum(c(TRUE, diff(d$id) != 0 | diff(d$t) != 1))
    # the weight the fit gives each run
    d$wt <- fit$panel$weight[d$run]
    rows <- lagged_rows(transform(d, id = run), case$p)
    lag_vars <- c("x", paste0("x", seq_len(case$p)))
    V <- ref_mean_group_vcov(rows, lag_vars, case$covariates, case$valid)
    expect_equal(unname(vcov(fit)), unname(V), tolerance = 1e-8, label = case$gaps)
  }
})
test_that("aliased covariates leave the mean-group covariance as if they were absent", {
  sim <- simulate_panel(15, 10, p = 1, q = 1, seed = 50)
  d <- panel_frame(sim)
  d$z1 <- d$z1 + 0.6 * d$x
  d$z2 <- 2 * d$z1  # collinear with z1
  d$x1 <- ave(d$x, d$id, FUN = function(v) c(0, utils::head(v, -1)))  # absorbed by the lags
  expect_warning(fit <- fit_lag_panel(y ~ lags(x, 1) + z1 + z2 + x1, d, group = "id", time = "t"),
                 "`z2`, `x1`")
  without <- fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t")
  kept <- c("(Intercept)", "l(x, 0)", "l(x, 1)", "z1")
  expect_equal(vcov(fit)[kept, kept], vcov(without), tolerance = 1e-8)
  expect_true(all(is.na(vcov(fit)[c("z2", "x1"), ])))
  expect_true(all(is.na(vcov(fit)[, c("z2", "x1")])))
  expect_equal(cumulative_effects(fit), cumulative_effects(without), tolerance = 1e-8)
})

test_that("mean-group and bootstrap standard errors agree where gamma's error dominates", {
  skip_if_not_installed("plm")
  data("Produc", package = "plm", envir = environment())
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2) + log(emp) + unemp, data = Produc,
                       group = "state", time = "year", intercept = "common")
  # the states' own total effects hardly differ: nearly all of the total
  # effect's error comes from gamma
  group_totals <- rowSums(group_table(fit)$estimate)
  dispersion_only <- stats::sd(group_totals) / sqrt(length(group_totals))
  total <- cumulative_effects(fit)[3, ]
  expect_gt(total$std.error, 20 * dispersion_only)
  set.seed(6)
  boot <- bootstrap_lag_panel(fit, n_boot = 400, progress = FALSE)
  ratio <- c(sqrt(diag(vcov(fit))) / sqrt(diag(vcov(boot))),
             total = total$std.error / cumulative_effects(boot)$std.error[3])
  expect_true(all(ratio > 0.75 & ratio < 1.33), label = paste(round(ratio, 2), collapse = " "))
})

test_that("the group bootstrap is reproducible under set.seed and across cores", {
  sim <- simulate_panel(25, 10, p = 1, q = 1, seed = 44)
  fit <- fit_lag_panel(y ~ lags(x, 1) + z1 - 1, panel_frame(sim), group = "id", time = "t",
                       se = "none")
  set.seed(100)
  b1 <- bootstrap_lag_panel(fit, n_boot = 30, progress = FALSE)
  set.seed(100)
  b2 <- bootstrap_lag_panel(fit, n_boot = 30, progress = FALSE)
  set.seed(101)
  b3 <- bootstrap_lag_panel(fit, n_boot = 30, progress = FALSE)
  expect_identical(dim(b1$boot), c(30L, 3L))
  expect_identical(colnames(b1$boot), c("l(x, 0)", "l(x, 1)", "z1"))
  expect_identical(b1$boot, b2$boot)
  expect_false(isTRUE(all.equal(b1$boot, b3$boot)))
  # the fit's own estimates are untouched
  expect_identical(coef(b1), coef(fit))
  skip_on_os("windows")
  for (cores in 2:3) {
    set.seed(100)
    b4 <- bootstrap_lag_panel(fit, n_boot = 30, cores = cores, progress = FALSE)
    expect_identical(b4$boot, b1$boot, label = paste(cores, "cores"))
  }
  set.seed(100)
  via_fit <- fit_lag_panel(y ~ lags(x, 1) + z1 - 1, panel_frame(sim), group = "id", time = "t",
                           se = "bootstrap", n_boot = 30, progress = FALSE)
  expect_identical(via_fit$boot, b1$boot)
})

test_that("each draw's unit counts are those of its seed's generator, whatever draws run beside it", {
  sim <- simulate_panel(9, 8, p = 1, q = 1, seed = 45, ids = 1:9)
  fit <- fit_lag_panel(y ~ lags(x, 1) + z1 - 1, panel_frame(sim), group = "id", time = "t",
                       se = "none")
  resample <- function(n_units, n_boot, threads) {
    with_seed(11, .Call(Morvane:::`_Morvane_bootstrap_statistics_cpp`, fit$statistics,
                        fit$panel$unit, n_units, n_boot, Morvane:::pooling_rule(fit$setup),
                        threads, TRUE))
  }
  # 20 draws: eights drawn side by side where the processor can, the rest one by one
  expected <- reference_unit_counts(11, 9L, 20L)
  for (threads in 1:3) {
    expect_identical(resample(9L, 20L, threads)$counts, expected, label = paste(threads, "threads"))
  }
  expect_identical(resample(9L, 5L, 1L)$counts, expected[, 1:5])
  # Units beyond the fit's (drawn, holding no group) make the bound large
  # enough that every draw rejects some of its generator's numbers; drawn
  # one by one (7 draws) or side by side (16), the draws are the same.
  n_units <- 300000L
  one_by_one <- resample(n_units, 7L, 1L)
  side_by_side <- resample(n_units, 16L, 2L)
  expect_identical(side_by_side$counts[, 1:7], one_by_one$counts)
  expect_identical(side_by_side$draws[, 1:7], one_by_one$draws)
  expect_equal(colSums(side_by_side$counts), rep(n_units, 16))
})

test_that("a resample passed as repeated identifiers equals a fit on copied data", {
  sim <- simulate_panel(9, 8, p = 1, q = 1, seed = 45, ids = 1:9)
  d <- panel_frame(sim)
  cases <- list(
    list(model = "lags", formula = y ~ lags(x, 1) + z1 - 1),
    list(model = "full", formula = y ~ lags(x) - 1)
  )
  for (case in cases) {
    # (one group identifies the full-lag model's two longest lags not: a warning)
    fit <- suppressWarnings(fit_lag_panel(case$formula, d, group = "id", time = "t",
                                          model = case$model, se = "none"))
    resample <- with_seed(11, .Call(Morvane:::`_Morvane_bootstrap_statistics_cpp`, fit$statistics,
                                    fit$panel$unit, 9L, 1L, Morvane:::pooling_rule(fit$setup), 1L,
                                    TRUE))
    picks <- rep(seq_len(9), resample$counts[, 1])
    expect_length(picks, 9L)
    draw <- Morvane:::as_draws(fit, resample$draws)[1L, ]
    # the bootstrap itself makes the same draw under the same seed
    expect_identical(with_seed(11, Morvane:::draw_blocks(fit, 1L, threads = 2L, progress = FALSE))[1L, ],
                     draw)
    copied <- do.call(rbind, lapply(seq_along(picks), function(k) {
      transform(d[d$id == picks[k], ], id = 100L + k)
    }))
    on_copies <- fit_lag_panel(case$formula, copied, group = "id", time = "t",
                               model = case$model, se = "none")
    expect_equal(draw, coef(on_copies), tolerance = 1e-10, label = case$model)
    # and the compiled estimator called with the resampled groups
    led <- with_leading_row(sim)
    direct <- switch(case$model,
      lags = estim_RC_model_cpp_full(1L, led$obs_group, picks, led$y, led$x, numeric(0),
                                     led$Z, rep(1, 9), FALSE),
      full = estim_RC_model_full_cpp(8L, sim$obs_group, picks, sim$y, sim$x, matrix(0, 72, 0),
                                     rep(1, 9), rep(8L, 9), FALSE))
    expect_equal(unname(draw), c(direct$B_hat, direct$gamma), tolerance = 1e-10, label = case$model)
  }
})

test_that("resamples keep the runs of a split group together", {
  skip_unless_full()
  sim <- simulate_panel(10, 16, p = 1, q = 0, seed = 46, ids = 1:10)
  d <- panel_frame(sim)
  d <- d[!(d$id %in% c(2, 5) & d$t %in% c(6, 11)), ]
  fit <- fit_lag_panel(y ~ lags(x, 1) - 1, d, group = "id", time = "t", gaps = "split",
                       se = "none")
  runs_of_group <- tabulate(fit$panel$unit)
  expect_identical(runs_of_group, c(1L, 3L, 1L, 1L, 3L, 1L, 1L, 1L, 1L, 1L))
  # a draw counts every run of a drawn group as often as the group, and
  # equals the estimator on those runs
  resample <- with_seed(3, .Call(Morvane:::`_Morvane_bootstrap_statistics_cpp`, fit$statistics,
                                 fit$panel$unit, 10L, 25L, Morvane:::pooling_rule(fit$setup), 1L,
                                 TRUE))
  expect_identical(dim(resample$counts), c(10L, 25L))
  expect_equal(colSums(resample$counts), rep(10, 25))
  draws <- Morvane:::as_draws(fit, resample$draws)
  led <- with_leading_row(list(obs_group = Morvane:::row_groups(fit$panel), y = fit$panel$y,
                               x = fit$panel$x[[1L]], Z = matrix(0, length(fit$panel$y), 0L)))
  for (b in seq_len(25)) {
    runs <- rep(seq_along(fit$panel$unit), resample$counts[fit$panel$unit, b])
    expect_identical(tabulate(fit$panel$unit[runs], 10L), resample$counts[, b] * runs_of_group)
    direct <- estim_RC_model_cpp_full(1L, led$obs_group, runs, led$y, led$x,
                                      numeric(0), led$Z, fit$panel$weight[runs], FALSE)
    expect_equal(unname(draws[b, ]), direct$B_hat, tolerance = 1e-10)
  }
})

test_that("bootstrap standard errors, intervals and cumulative effects come from the draws", {
  sim <- simulate_panel(60, 10, p = 2, q = 1, seed = 47)
  fit <- fit_lag_panel(y ~ lags(x, 2) + z1 - 1, panel_frame(sim), group = "id", time = "t")
  set.seed(5)
  boot <- bootstrap_lag_panel(fit, n_boot = 200, progress = FALSE)
  draws <- boot$boot
  expect_equal(vcov(boot), stats::cov(draws), tolerance = 1e-12)
  expect_equal(unname(confint(boot, level = 0.9)["l(x, 1)", ]),
               unname(stats::quantile(draws[, "l(x, 1)"], c(0.05, 0.95))))
  cum <- cumulative_effects(boot)
  total <- rowSums(draws[, c("l(x, 0)", "l(x, 1)", "l(x, 2)")])
  expect_equal(cum$std.error[3], stats::sd(total))
  expect_equal(c(cum$conf.low[3], cum$conf.high[3]), unname(stats::quantile(total, c(0.025, 0.975))))
  expect_equal(cum$estimate, unname(cumsum(coef(fit)[1:3])))
  # resampling groups reproduces the between-group dispersion
  ratio <- sqrt(diag(vcov(boot))) / sqrt(diag(vcov(fit)))
  expect_true(all(ratio > 0.7 & ratio < 1.4))
  expect_output(print(summary(boot)), "group bootstrap, 200\\s+draws")
})

test_that("se = \"none\" gives NA uncertainty, and bootstrap arguments are checked", {
  sim <- simulate_panel(10, 8, p = 1, q = 1, seed = 48)
  fit <- fit_lag_panel(y ~ lags(x, 1) + z1 - 1, panel_frame(sim), group = "id", time = "t",
                       se = "none")
  expect_true(all(is.na(vcov(fit))))
  expect_true(all(is.na(confint(fit))))
  expect_true(all(is.na(cumulative_effects(fit)$std.error)))
  expect_false(anyNA(coef(fit)))
  expect_error(bootstrap_lag_panel(list()), "`object` must be a fit from fit_lag_panel\\(\\)")
  expect_error(bootstrap_lag_panel(fit, n_boot = 0), "`n_boot` must be a single whole number")
  expect_error(bootstrap_lag_panel(fit, cores = 1.5), "`cores` must be a single whole number")
  expect_error(cumulative_effects(fit, level = 0), "`level` must be a single number")
})

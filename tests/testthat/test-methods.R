# Methods of lag_panel fits: names and shapes, tables, unidentified
# coefficients, printing and plotting.

test_that("coef, vcov, confint and nobs carry the model's names and shapes", {
  sim <- simulate_panel(24, 12, p = 2, q = 1, seed = 31, sizes = c(rep(12, 22), 3, 2))
  d <- panel_frame(sim)
  cases <- list(
    list(formula = y ~ lags(x, 2) + z1, model = "lags",
         names = c("(Intercept)", "x:lag0", "x:lag1", "x:lag2", "z1"),
         rows_per_group = function(n) n - 2),
    list(formula = y ~ lags(x, 2, interaction = w) + z1 - 1, model = "interactions",
         names = c("x:lag0", "x:lag1", "x:lag2", "w:int0:1", "w:int0:2", "w:int1:2", "z1"),
         rows_per_group = function(n) n - 3),
    list(formula = y ~ lags(x) - 1, model = "full", names = paste0("x:lag", 0:10),
         rows_per_group = function(n) ifelse(n == 12, 11, 0))
  )
  sizes <- table(d$id)
  for (case in cases) {
    # the full-lag model's longest lags are identified by fewer groups (a warning says so)
    fit <- suppressWarnings(fit_lag_panel(case$formula, d, group = "id", time = "t",
                                          model = case$model))
    k <- length(case$names)
    expect_identical(names(coef(fit)), case$names, label = case$model)
    expect_identical(dimnames(vcov(fit)), list(case$names, case$names))
    ci <- confint(fit)
    expect_identical(dimnames(ci), list(case$names, c("2.5 %", "97.5 %")))
    half <- stats::qnorm(0.975) * sqrt(diag(vcov(fit)))
    expect_equal(unname(ci[, 2] - coef(fit)), unname(half), tolerance = 1e-12)
    expect_equal(unname(coef(fit) - ci[, 1]), unname(half), tolerance = 1e-12)
    ci90 <- confint(fit, "x:lag1", level = 0.9)
    expect_identical(dimnames(ci90), list("x:lag1", c("5 %", "95 %")))
    expect_identical(confint(fit, 2:3), ci[2:3, , drop = FALSE])
    expect_identical(nobs(fit), as.integer(sum(pmax(case$rows_per_group(as.vector(sizes)), 0))))
  }
})

test_that("summary, tidy and glance tables describe coefficients and groups", {
  skip_if_not_installed("generics")
  sim <- simulate_panel(20, 10, p = 1, q = 2, seed = 12, sizes = c(rep(10, 18), 1, 1))
  d <- panel_frame(sim)
  d$wt <- rep(c(1, 3), length.out = 20)[match(d$id, sort(unique(d$id)))]
  fit <- fit_lag_panel(y ~ lags(x, 1) + z1 + z2 - 1, d, group = "id", time = "t", weights = "wt")
  s <- summary(fit, level = 0.9)
  expect_s3_class(s, "summary.lag_panel")
  expect_identical(names(s$lag_coefficients),
                   c("term", "estimate", "std.error", "conf.low", "conf.high", "total_weight",
                     "n_groups"))
  expect_identical(s$lag_coefficients$term, c("x:lag0", "x:lag1"))
  # 18 groups with enough periods, weights 1 and 3 alternating by sorted id
  expect_identical(s$lag_coefficients$n_groups, c(18, 18))
  long_enough <- !sort(unique(d$id)) %in% sim$groups[19:20]
  expect_equal(s$lag_coefficients$total_weight, rep(sum(rep(c(1, 3), length.out = 20)[long_enough]), 2))
  expect_identical(rownames(s$common), c("z1", "z2"))
  expect_identical(colnames(s$common), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(s$lag_coefficients$conf.high - s$lag_coefficients$estimate,
               stats::qnorm(0.95) * s$lag_coefficients$std.error)
  expect_identical(s$cumulative$term, c("x:cum0", "x:cum1"))
  expect_identical(unlist(s$groups[c("total", "used", "skipped")]),
                   c(total = 20L, used = 18L, skipped = 2L))

  td <- generics::tidy(fit)
  expect_identical(names(td), c("term", "type", "estimate", "std.error", "statistic", "p.value",
                                "total_weight", "n_groups"))
  expect_identical(td$type, c("lag", "lag", "covariate", "covariate"))
  expect_equal(td$estimate, unname(coef(fit)))
  expect_equal(td$p.value, 2 * stats::pnorm(-abs(td$estimate / td$std.error)))
  tdc <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.8)
  expect_equal(as.matrix(tdc[c("conf.low", "conf.high")]), unname(confint(fit, level = 0.8)),
               ignore_attr = TRUE)
  gl <- generics::glance(fit)
  expect_identical(nrow(gl), 1L)
  expect_identical(unlist(gl[c("n_groups", "n_used", "n_skipped", "n_valid")]),
                   c(n_groups = 20L, n_used = 18L, n_skipped = 2L, n_valid = 18L))
  expect_identical(gl$nobs, nobs(fit))
  expect_identical(gl$se_type, "mean_group")

  expect_output(print(fit), "lags 0..1 of x")
  expect_output(print(fit), "Groups: 20, of which 18 used, 2 skipped \\(fewer than 2 periods\\)")
  expect_output(print(s), "Cumulative effects")
  expect_output(print(s), "90%\\s+intervals")
  expect_error(summary(fit, level = 2), "`level` must be a single number between 0 and 1")
  expect_error(generics::tidy(fit, conf.int = "yes"), "`conf.int` must be TRUE or FALSE")
})

test_that("group_coefs has one row per group and coefficient, in group order", {
  sim <- simulate_panel(6, 8, p = 1, q = 0, seed = 3, ids = c(40, 10, 30, 20, 60, 50))
  d <- panel_frame(sim)
  d$id <- paste0("unit", d$id)
  fit <- fit_lag_panel(y ~ lags(x, 1) - 1, d, group = "id", time = "t")
  gc <- group_coefs(fit)
  expect_identical(names(gc), c("group", "term", "estimate", "identified", "pooled", "weight"))
  expect_identical(gc$group, rep(paste0("unit", c(10, 20, 30, 40, 50, 60)), each = 2))
  expect_identical(gc$term, rep(c("x:lag0", "x:lag1"), 6))
  # each group's coefficients are its least-squares lag coefficients
  one <- d[d$id == "unit30", ]
  ls_fit <- stats::lm(y[2:8] ~ x[2:8] + x[1:7] - 1, data = one)
  expect_equal(gc$estimate[gc$group == "unit30"], unname(coef(ls_fit)), tolerance = 1e-10)
  expect_error(group_coefs(list()), "`object` must be a fit from fit_lag_panel\\(\\)")
})

test_that("a coefficient no group identifies is NA with zero weight", {
  # x constant within every group: its lag columns coincide, no lag is identified
  d <- data.frame(id = rep(1:8, each = 6), t = rep(1:6, 8))
  d$x <- rep(1:8, each = 6) / 2
  set.seed(1)
  d$z <- rnorm(48)
  d$y <- d$z + rnorm(48)
  expect_warning(fit <- fit_lag_panel(y ~ lags(x, 1) + z - 1, d, group = "id", time = "t"),
                 "Pooled over fewer groups than were fitted \\(8\\).*`x:lag0` 0, `x:lag1` 0")
  expect_identical(unname(coef(fit)[c("x:lag0", "x:lag1")]), c(NA_real_, NA_real_))
  expect_false(is.na(coef(fit)[["z"]]))
  s <- summary(fit)
  expect_identical(s$lag_coefficients$total_weight, c(0, 0))
  expect_identical(s$lag_coefficients$n_groups, c(0, 0))
  expect_false(any(group_coefs(fit)$identified))
  expect_identical(s$groups$valid, 0L)
  expect_output(print(s), "0 identify all\\s+their group-specific coefficients")
})

test_that("under the full-lag model, covariates absorbed by the lags are NA with a warning", {
  sim <- simulate_panel(12, 5, p = 0, q = 1, seed = 6)
  d <- panel_frame(sim)
  expect_warning(fit <- fit_lag_panel(y ~ lags(x) + z1 - 1, d, group = "id", time = "t",
                                      model = "full"),
                 "No variation of `z1` is left.*model = \"full\"")
  expect_true(is.na(coef(fit)[["z1"]]))
  expect_true(is.na(vcov(fit)["z1", "z1"]))
  expect_false(anyNA(coef(fit)[paste0("x:lag", 0:3)]))
})

test_that("plot draws the profile, the cumulative effect and the group fan", {
  sim <- simulate_panel(15, 8, p = 2, q = 0, seed = 9)
  d <- panel_frame(sim)
  fits <- list(mean_group = fit_lag_panel(y ~ lags(x, 2) - 1, d, group = "id", time = "t"),
               single_lag = fit_lag_panel(y ~ lags(x, 0) - 1, d, group = "id", time = "t"),
               no_se = fit_lag_panel(y ~ lags(x, 2) - 1, d, group = "id", time = "t", se = "none"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (name in names(fits)) {
    expect_silent(out <- plot(fits[[name]], groups = TRUE))
    expect_identical(out, fits[[name]])
    expect_silent(plot(fits[[name]], which = "cumulative", level = 0.5))
  }
  # the profile panel spans the group fan
  plot(fits$mean_group, which = "profile", groups = TRUE)
  fan <- group_coefs(fits$mean_group)$estimate
  expect_true(graphics::par("usr")[3] <= min(fan) && graphics::par("usr")[4] >= max(fan))
  expect_error(plot(fits$mean_group, which = "bad"), "`which` must be among \"profile\", \"cumulative\"")
  expect_error(plot(fits$mean_group, groups = NA), "`groups` must be TRUE or FALSE")
})

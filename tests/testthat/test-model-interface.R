# The functions R modellers apply to any fit, against independent
# computations: lm() per group, sandwich::vcovCL(), lmtest::coeftest(), on
# simulated panels and on AER's Fatalities, plm's Produc and Grunfeld.

interface_panel <- function() {
  d <- panel_frame(simulate_panel(18, 11, p = 1, q = 2, seed = 61))
  d$z1 <- d$z1 + 0.5 * d$x  # the covariates move with the regressor
  d$wt <- (as.integer(factor(d$id)) %% 3) + 1
  d
}

test_that("sandwich's vcovCL() and lmtest's coeftest() agree with the fit's own inference", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  d <- interface_panel()
  for (weights in list(NULL, "wt")) {
    fit <- fit_lag_panel(y ~ lags(x, 1) + z1 + z2, d, group = "id", time = "t", weights = weights)
    common <- c("z1", "z2")
    expect_equal(sandwich::vcovCL(fit, cluster = ~ id), vcov(fit),
                 tolerance = 1e-10, label = paste("weights", deparse(weights)))
    tested <- lmtest::coeftest(fit)
    expect_equal(unclass(tested)[, 1:4], coef(summary(fit)), tolerance = 1e-12, ignore_attr = TRUE)
  }
  expect_identical(colnames(coef(summary(fit))), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_identical(rownames(coef(summary(fit))), names(coef(fit)))
  expect_identical(df.residual(fit), Inf)
  ci <- confint(fit)
  expect_equal(unname(ci[, 2]), unname(coef(fit) + stats::qnorm(0.975) * sqrt(diag(vcov(fit)))))
})

test_that("the fitted rows' clusters and the rows left out, which sandwich reads from the fit, are the data's", {
  skip_if_not_installed("sandwich")
  d <- interface_panel()
  d <- d[order(d$id, d$t), ]
  d <- d[d$id != d$id[1] | d$t == 1, ]  # a group too short to fit
  fit <- fit_lag_panel(y ~ lags(x, 1) + z1 + z2, d, group = "id", time = "t")
  expect_true(fit$panel$same_order)  # the rows as they come: both made from the group sizes
  fitted_rows <- !is.na(fitted(fit))
  expect_identical(attr(fit, "cluster"), match(d$id, fit$panel$labels)[fitted_rows])
  expect_identical(fit$na.action, structure(which(!fitted_rows), class = "omit"))
  path <- tempfile(fileext = ".rds")
  saveRDS(fit, path)
  read <- readRDS(path)
  expect_identical(sandwich::vcovCL(read), sandwich::vcovCL(fit))
  expect_identical(sandwich::vcovCL(read, cluster = ~ id), sandwich::vcovCL(fit, cluster = ~ id))
  expect_equal(sandwich::vcovCL(fit), vcov(fit), tolerance = 1e-10)
})

# Real panels, each with a lagged regressor and covariates, and one without.
sandwich_panels <- function() {
  data("Fatalities", package = "AER", envir = environment())
  Fatalities$frate <- Fatalities$fatal / Fatalities$pop * 1e4
  data("Produc", package = "plm", envir = environment())
  data("Grunfeld", package = "plm", envir = environment())
  list(
    fatalities = list(formula = frate ~ lags(beertax, 1) + unemp + log(income), data = Fatalities,
                      group = "state", time = "year"),
    produc = list(formula = log(gsp) ~ lags(log(pc), 1) + unemp + log(emp), data = Produc,
                  group = "state", time = "year"),
    grunfeld = list(formula = inv ~ lags(value, 1) + capital, data = Grunfeld, group = "firm",
                    time = "year"),
    no_covariates = list(formula = inv ~ lags(value, 1), data = Grunfeld, group = "firm",
                         time = "year"))
}

test_that("vcovCL() by group covers every coefficient and is the mean-group covariance", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("lmtest")
  skip_if_not_installed("AER")
  skip_if_not_installed("plm")
  for (case in names(sandwich_panels())) {
    panel_case <- sandwich_panels()[[case]]
    # sandwich looks up the call's data in the formula's environment
    data <- panel_case$data
    formula <- panel_case$formula
    environment(formula) <- environment()
    fit <- fit_lag_panel(formula, data, group = panel_case$group, time = panel_case$time)
    expect_identical(nrow(sandwich::estfun(fit)), nobs(fit), label = case)
    by_group <- sandwich::vcovCL(fit, cluster = stats::as.formula(paste("~", panel_case$group)))
    expect_equal(by_group, vcov(fit), tolerance = 1e-9, label = case)
    expect_equal(sandwich::vcovCL(fit), by_group, label = paste(case, "without cluster"))
    tested <- lmtest::coeftest(fit, vcov. = sandwich::vcovCL,
                               cluster = stats::as.formula(paste("~", panel_case$group)))
    expect_identical(rownames(tested), names(coef(fit)), label = case)
    expect_equal(unclass(tested)[, 1:4], coef(summary(fit)), tolerance = 1e-8, ignore_attr = TRUE,
                 label = case)
  }
  # without covariates and with equal weights, the variance of the per-firm
  # lm() coefficients over the number of firms
  data("Grunfeld", package = "plm", envir = environment())
  per_firm <- t(vapply(split(Grunfeld, Grunfeld$firm), function(g) {
    g <- g[order(g$year), ]
    coef(lm(inv ~ value + c(NA, head(value, -1)), g))
  }, numeric(3)))
  fit <- fit_lag_panel(inv ~ lags(value, 1), Grunfeld, group = "firm", time = "year")
  expect_equal(unname(sandwich::vcovCL(fit, cluster = ~ firm)), unname(cov(per_firm)) / 10,
               tolerance = 1e-8)
})

test_that("vcovCL() by a coarser cluster sums the groups' scores; vcovHC() and vcovBS() say what applies", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("plm")
  data("Produc", package = "plm", envir = environment())
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, Produc, group = "state", time = "year")
  # the regions' covariance from the states' influences (bread times the group scores)
  ef <- sandwich::estfun(fit)
  state_scores <- rowsum(ef, Produc$state[as.integer(rownames(ef))])
  influence <- state_scores %*% sandwich::bread(fit) / nobs(fit)
  expect_equal(crossprod(influence) * 48 / 47, vcov(fit), tolerance = 1e-9, ignore_attr = TRUE)
  region <- Produc$region[match(rownames(state_scores), Produc$state)]
  by_region <- rowsum(influence, region)
  expect_equal(sandwich::vcovCL(fit, cluster = ~ region),
               crossprod(by_region) * 9 / 8, tolerance = 1e-9, ignore_attr = TRUE)
  expect_error(sandwich::vcovHC(fit), "vcovHC\\(\\) treats every row as independent.*vcov\\(fit\\).*cluster = ~ state.*bootstrap")
  set.seed(5)
  resampled <- sandwich::vcovBS(fit, cluster = ~ state, R = 30)
  set.seed(5)
  expect_identical(resampled, vcov(bootstrap_lag_panel(fit, n_boot = 30, progress = FALSE)))
  expect_error(sandwich::vcovBS(fit, cluster = ~ year, R = 30),
               "`cluster`: `year` splits the rows of group\\(s\\) ALABAMA.*cluster = ~ state")
  expect_error(sandwich::vcovBS(fit, cluster = ~ region, R = 30), "resamples whole groups")
})

test_that("vcovCL() counts all groups with fitted rows in its factor, vcov() those pooled for a coefficient", {
  skip_if_not_installed("sandwich")
  d <- interface_panel()
  # one group's x is constant: it identifies neither its lags nor its intercept
  d$x[d$id == d$id[1]] <- 1
  fit <- suppressWarnings(fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t"))
  lags <- c("(Intercept)", "l(x, 0)", "l(x, 1)")
  expect_identical(unname(fit$n_groups_coef), c(17, 17, 17))
  by_group <- sandwich::vcovCL(fit, cluster = ~ id)
  expect_equal(by_group[lags, lags] * (17 / 18) * (17 / 16), vcov(fit)[lags, lags], tolerance = 1e-10)
  expect_equal(by_group["z1", "z1"], vcov(fit)["z1", "z1"], tolerance = 1e-10)
})

test_that("sandwich covariances after dropped groups, a subset with NA and split gaps", {
  skip_if_not_installed("sandwich")
  skip_if_not_installed("generics")
  d <- interface_panel()
  d$y[c(5, 40)] <- NA
  dropped <- fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t",
                           na_action = "drop_groups")
  aug <- generics::augment(dropped)
  kept <- !(d$id %in% d$id[c(5, 40)])
  expect_identical(nrow(aug), sum(kept))
  expect_equal(aug$.fitted, unname(fitted(dropped)[kept]))
  expect_equal(sandwich::vcovCL(dropped, cluster = ~ id), vcov(dropped), tolerance = 1e-10)

  d <- interface_panel()
  d <- d[-c(15, 70), ]  # gaps in two groups
  d$keep <- TRUE
  d$keep[c(3, 50)] <- NA
  split <- fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t", gaps = "split",
                         subset = keep)
  expect_identical(nrow(sandwich::estfun(split)), nobs(split))
  expect_equal(sandwich::vcovCL(split, cluster = ~ id), vcov(split), tolerance = 1e-10)
})

test_that("sigma, deviance, model.matrix, formula, terms, update and augment", {
  skip_if_not_installed("generics")
  d <- interface_panel()
  fit <- fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t")
  # the model matrix: the group intercept, the lags and the covariate, at the fitted rows
  mm <- model.matrix(fit)
  expect_identical(colnames(mm), c("(Intercept)", "l(x, 0)", "l(x, 1)", "z1"))
  expect_identical(nrow(mm), nobs(fit))
  sorted <- d[order(d$id, d$t), ]
  lag1 <- ave(sorted$x, sorted$id, FUN = function(v) c(NA, utils::head(v, -1)))
  at <- as.integer(rownames(mm))
  expect_equal(unname(mm[, "l(x, 1)"]), lag1[match(at, as.integer(rownames(sorted)))])
  expect_equal(unname(mm[, "z1"]), d$z1[at])
  # deviance and sigma from the residuals and the coefficients estimated
  expect_equal(deviance(fit), sum(residuals(fit)^2, na.rm = TRUE))
  n_coef <- sum(fit$statistics$rank) + 1
  expect_equal(sigma(fit), sqrt(deviance(fit) / (nobs(fit) - n_coef)))
  expect_identical(formula(fit), y ~ lags(x, 1) + z1)
  expect_true("lags(x, 1)" %in% attr(terms(fit), "term.labels"))
  # update() refits with another formula and other arguments
  bigger <- update(fit, . ~ . + z2)
  direct <- fit_lag_panel(y ~ lags(x, 1) + z1 + z2, d, group = "id", time = "t")
  expect_identical(coef(bigger), coef(direct))
  expect_identical(coef(update(fit, intercept = "common")),
                   coef(fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t",
                                      intercept = "common")))
  # augment: the model frame with fitted values and residuals; newdata with predictions
  aug <- generics::augment(fit)
  expect_identical(nrow(aug), nrow(d))
  expect_equal(aug$.fitted + aug$.resid, ifelse(is.na(aug$.fitted), NA, d$y))
  later <- generics::augment(fit, newdata = d[d$t > 5, ])
  expect_equal(later$.fitted, unname(fitted(fit)[d$t > 5]))
})

test_that("a fit from files keeps no rows: what needs them says so", {
  skip_if_not_installed("data.table")
  d <- interface_panel()
  path <- tempfile(fileext = ".csv")
  on.exit(unlink(path))
  utils::write.csv(d, path, row.names = FALSE)
  fit <- fit_lag_panel(y ~ lags(x, 1) + z1, path, group = "id", time = "t", progress = FALSE)
  expect_identical(formula(fit), y ~ lags(x, 1) + z1)
  for (call in list(quote(deviance(fit)), quote(model.matrix(fit)), quote(residuals(fit)))) {
    expect_error(eval(call), "keeps no rows", label = deparse(call))
  }
  # predictions need their lags in newdata: refused when no row has them,
  # NA with a warning for the rows that serve as lags only
  expect_error(predict(fit, newdata = d[d$t == 6, ]),
               "this fit keeps no rows .* Include in `newdata` each group's 1 period\\(s\\) before")
  expect_warning(whole <- predict(fit, newdata = d[d$t >= 5, ]),
                 "18 row\\(s\\) of group\\(s\\) .* Include in `newdata`")
  in_memory <- fit_lag_panel(y ~ lags(x, 1) + z1, utils::read.csv(path), group = "id", time = "t")
  expect_equal(whole[d$t[d$t >= 5] > 5], unname(fitted(in_memory)[d$t > 5]), tolerance = 1e-10)
})

test_that("a fit saved before panels had a kind is read by whether it kept its rows", {
  d <- interface_panel()
  fit <- fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t")
  chunked <- fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t", chunk_rows = 40)
  expect_identical(c(fit$panel$kind, chunked$panel$kind), c("in_memory", "chunked"))
  saved <- fit
  saved$panel$kind <- NULL
  expect_identical(fitted(saved), fitted(fit))
  expect_identical(generics::glance(saved), generics::glance(fit))
  expect_identical(predict(saved, newdata = d[d$t > 3, ]), predict(fit, newdata = d[d$t > 3, ]))
  saved_chunked <- chunked
  saved_chunked$panel$kind <- NULL
  expect_error(fitted(saved_chunked), "This fit keeps no rows")
  expect_identical(generics::glance(saved_chunked), generics::glance(chunked))
})

test_that("a fit saved when it kept whole Gram matrices, its whole group table and its rows' groups still works", {
  d <- interface_panel()
  d <- d[!(d$id == d$id[1] & d$t > 1), ]  # a group too short to fit
  d$x[c(30, 61)] <- NA                  # rows left out
  fits <- list(plain = fit_lag_panel(y ~ lags(x, 1) + z1 + z2, d, group = "id", time = "t", weights = "wt"),
               cce = fit_lag_panel(y ~ lags(x, 1) + z1, d, group = "id", time = "t",
                                   cross_section = "cce"))
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_false(all(group_table(fit)$processed), label = name)
    # the shapes earlier builds saved: each group's m x m Gram matrix (column-major),
    # logical flags, the group table in full and each sorted row's group
    saved <- fit
    m <- fit$statistics$m
    whole <- outer(seq_len(m), seq_len(m), function(a, b) pmax(a, b) * (pmax(a, b) - 1L) / 2L + pmin(a, b))
    saved$statistics$grams <- fit$statistics$grams[as.vector(whole), , drop = FALSE]
    saved$statistics$identified <- matrix(as.logical(fit$statistics$identified),
                                          nrow(fit$statistics$identified))
    saved$detail <- group_table(fit)
    saved$panel$obs_group <- rep(seq_along(fit$panel$size), fit$panel$size)
    expect_identical(group_table(saved), group_table(fit), label = name)
    expect_identical(group_coefs(saved), group_coefs(fit), label = name)
    expect_identical(fitted(saved), fitted(fit), label = name)
    # (the averages leave this panel's groups too few rows for a likelihood: the same error)
    likelihood <- function(x) tryCatch(suppressWarnings(logLik(x)), error = conditionMessage)
    expect_identical(likelihood(saved), likelihood(fit), label = name)
    expect_identical(nobs(saved), nobs(fit), label = name)
    expect_identical(sandwich::estfun(saved), sandwich::estfun(fit), label = name)
    expect_identical(sandwich::vcovCL(saved, cluster = ~ id), sandwich::vcovCL(fit, cluster = ~ id),
                     label = name)
    expect_identical(with_seed(5, bootstrap_lag_panel(saved, n_boot = 9, progress = FALSE)$boot),
                     with_seed(5, bootstrap_lag_panel(fit, n_boot = 9, progress = FALSE)$boot), label = name)
    expect_identical(capture.output(summary(saved)), capture.output(summary(fit)), label = name)
    statistics <- function(tests) lapply(tests, `[[`, "statistic")
    expect_identical(statistics(slope_homogeneity(saved)), statistics(slope_homogeneity(fit)), label = name)
  }
})

test_that("a fit saved with its series and covariates as matrices, as earlier versions kept them, still works", {
  d <- interface_panel()
  d$f <- factor(rep(c("a", "b", "b"), length.out = nrow(d)))
  fit <- fit_lag_panel(y ~ lags(x, 1) + z1 + z2 + f, d, group = "id", time = "t")
  saved <- fit
  saved$panel$x <- do.call(cbind, unname(fit$panel$x))
  saved$panel$Z <- matrix(unlist(fit$panel$Z, use.names = FALSE), ncol = length(fit$panel$Z),
                          dimnames = list(NULL, names(fit$panel$Z)))
  expect_identical(fitted(saved), fitted(fit))
  expect_identical(model.matrix(saved), model.matrix(fit))
  expect_identical(sandwich::estfun(saved), sandwich::estfun(fit))
  statistics <- function(tests) lapply(tests, `[[`, "statistic")
  expect_identical(statistics(slope_homogeneity(saved)), statistics(slope_homogeneity(fit)))
})

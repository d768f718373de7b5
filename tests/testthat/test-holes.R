# Panels with holes, fitted as they are: a gap in a unit's periods or a
# missing value leaves out only the rows that read it (their own values or a
# lag, taken by period), and the unit stays one regression, as pmg() and
# per-unit lm() on plm::lag() columns have it.

pmg_of <- function(formula, data, index, ...) {
  plm <- plm::plm  # pmg() evaluates a call of plm() in its caller's frame
  plm::pmg(formula, data = plm::pdata.frame(data, index = index), model = "mg", ...)
}

holed_panels <- function() {
  data("Guns", package = "AER", envir = environment())
  data("Produc", package = "plm", envir = environment())
  data("pwt9.1", package = "pwt9", envir = environment())
  produc <- Produc
  set.seed(11)
  produc$pc[sample(nrow(produc), 40)] <- NA
  list(
    guns = list(data = subset(Guns, year != 1990), index = c("state", "year"),
                fit = log(violent) ~ lags(log(prisoners), 1),
                pmg = log(violent) ~ log(prisoners) + lag(log(prisoners), 1)),
    produc = list(data = produc, index = c("state", "year"),
                  fit = log(gsp) ~ lags(log(pc), 2) + lags(log(emp), 0:0),
                  pmg = log(gsp) ~ log(pc) + lag(log(pc), 1:2) + log(emp)),
    # every country as shipped, most with leading years missing
    pwt9 = list(data = pwt9.1, index = c("isocode", "year"),
                fit = log(rgdpna) ~ lags(log(rkna), 1) + lags(log(emp), 0:1),
                pmg = log(rgdpna) ~ log(rkna) + lag(log(rkna), 1) + log(emp) + lag(log(emp), 1))
  )
}

test_that("real panels with gaps and missing values give pmg()'s fit, in memory and in chunks", {
  skip_unless_full()
  skip_if_not_installed("plm")
  skip_if_not_installed("AER")
  skip_if_not_installed("pwt9")
  for (name in names(cases <- holed_panels())) {
    case <- cases[[name]]
    fit <- fit_lag_panel(case$fit, case$data, group = case$index[1], time = case$index[2])
    mg <- suppressWarnings(pmg_of(case$pmg, case$data, case$index))
    expect_equal(unname(coef(fit)), unname(coef(mg)), tolerance = 1e-8, label = name)
    expect_equal(unname(vcov(fit)), unname(vcov(mg)), tolerance = 1e-8, label = name)
    # the residuals of each unit's own regression
    expect_equal(sum(residuals(fit)^2, na.rm = TRUE), sum(residuals(mg)^2), tolerance = 1e-8,
                 label = name)
    chunked <- fit_lag_panel(case$fit, case$data, group = case$index[1], time = case$index[2],
                             chunk_rows = 300)
    expect_identical(coef(chunked), coef(fit), label = name)
    expect_identical(vcov(chunked), vcov(fit), label = name)
    expect_equal(chunked$panel$left_out, fit$panel$left_out[names(chunked$panel$left_out)],
                 label = name)
  }
})

# Per-unit lm() on lags taken by period, the common coefficient from the
# stacked units' residuals (Frisch-Waugh), as plain R computes them.
by_hand <- function(d, lagged, covariate = NULL, trend = FALSE) {
  d <- d[order(d$id, d$t), ]
  lag_by_period <- function(v, k) v[match(paste(d$id, d$t - k), paste(d$id, d$t))]
  X <- do.call(cbind, lapply(lagged, function(k) lag_by_period(d$x, k)))
  colnames(X) <- paste0("lag", lagged)
  # the trend counts periods, from 1 at a unit's first period past its leading ones
  if (trend) X <- cbind(X, trend = d$t - ave(d$t, d$id, FUN = min) - max(lagged) + 1)
  keep <- stats::complete.cases(cbind(d$y, X, if (!is.null(covariate)) d[[covariate]]))
  units <- split(which(keep), d$id[keep])
  units <- units[lengths(units) > ncol(X) + 1L]
  resid_of <- function(v) unlist(lapply(units, function(i) residuals(lm(v[i] ~ X[i, , drop = FALSE]))))
  gamma <- if (is.null(covariate)) 0 else unname(coef(lm(resid_of(d$y) ~ resid_of(d[[covariate]]) - 1)))
  z <- if (is.null(covariate)) 0 else d[[covariate]]
  per_unit <- t(vapply(units, function(i) unname(coef(lm((d$y - gamma * z)[i] ~ X[i, , drop = FALSE]))),
                       numeric(ncol(X) + 1L)))
  list(b = colMeans(per_unit), gamma = gamma, rows = sum(lengths(units)))
}

holed_simulation <- function(seed) {
  set.seed(seed)
  d <- data.frame(id = rep(1:12, each = 15), t = rep(1:15, 12))
  d$x <- rnorm(nrow(d)); d$z <- rnorm(nrow(d)); d$y <- d$x + 0.3 * d$z + rnorm(nrow(d))
  d <- d[-sample(nrow(d), 20), ]           # gaps
  d$x[sample(nrow(d), 8)] <- NA            # missing regressor values
  d$y[sample(nrow(d), 5)] <- NA            # missing outcomes
  d[sample(nrow(d)), ]                     # any row order
}

test_that("a unit with holes is one regression: lags, a covariate and trends by period", {
  d <- holed_simulation(3)
  cases <- list(list(formula = y ~ lags(x, 2) + z, lagged = 0:2, covariate = "z", trend = FALSE),
                list(formula = y ~ lags(x, 1:2), lagged = 1:2, covariate = NULL, trend = FALSE),
                list(formula = y ~ lags(x, 1) + z, lagged = 0:1, covariate = "z", trend = TRUE))
  for (case in cases) {
    fit <- suppressWarnings(fit_lag_panel(case$formula, d, "id", "t", trend = case$trend))
    ref <- by_hand(d, case$lagged, case$covariate, case$trend)
    label <- deparse(case$formula)
    expect_equal(unname(coef(fit)[seq_along(ref$b)]), unname(ref$b), tolerance = 1e-10, label = label)
    if (!is.null(case$covariate)) expect_equal(unname(coef(fit)[["z"]]), ref$gamma, tolerance = 1e-10)
    expect_equal(nobs(fit), ref$rows, label = label)
    # bit for bit the same on one thread or two, in any row order
    again <- suppressWarnings(fit_lag_panel(case$formula, d[order(d$t, -d$id), ], "id", "t",
                                            trend = case$trend, threads = 2))
    expect_identical(coef(again), coef(fit), label = label)
    expect_identical(vcov(again), vcov(fit), label = label)
  }
})

test_that("fitted values and residuals are NA exactly at the rows left out", {
  d <- holed_simulation(5)
  fit <- suppressWarnings(fit_lag_panel(y ~ lags(x, 1) + z, d, "id", "t"))
  lag1 <- d$x[match(paste(d$id, d$t - 1), paste(d$id, d$t))]
  read <- stats::complete.cases(d$y, d$x, lag1, d$z)
  expect_identical(!is.na(fitted(fit)), read)
  expect_equal((fitted(fit) + residuals(fit))[read], d$y[read])
  expect_identical(rownames(model.matrix(fit)), as.character(which(read)))
  # past each unit's first period: a lag in a gap, else a missing value
  candidate <- d$t > ave(d$t, d$id, FUN = min)
  in_gap <- candidate & is.na(match(paste(d$id, d$t - 1), paste(d$id, d$t)))
  missing <- candidate & !in_gap & !read
  expected <- sprintf("Rows left out: %d (%d with a lag in a gap of the group's periods, %d with a missing value).",
                      sum(in_gap) + sum(missing), sum(in_gap), sum(missing))
  # as printed, lines wrapped to the console's width
  printed <- gsub("\\s+", " ", paste(capture.output(summary(fit)), collapse = " "))
  expect_match(printed, expected, fixed = TRUE)
})

test_that("the rows with a lag in a gap are counted as the gaps lie, in units of more than 64 periods", {
  d <- with_seed(23, {
    d <- data.frame(id = rep(1:4, each = 200), t = rep(1:200, 4))
    d$x <- rnorm(nrow(d))
    d$z <- rnorm(nrow(d))
    d$y <- d$x + rnorm(nrow(d))
    d[-sample(nrow(d), 12), ]
  })
  # lags of two regressors, and a lag window of 70 periods (past a word of 64)
  cases <- list(list(formula = y ~ lags(x, 3) + lags(z, 2:5), lags = 1:5, leading_periods = NULL),
                list(formula = y ~ lags(x, 1) + z, lags = 1:70, leading_periods = 70))
  present <- paste(d$id, d$t)
  past_lead <- function(lead) d$t - ave(d$t, d$id, FUN = min) >= lead
  for (case in cases) {
    fit <- fit_lag_panel(case$formula, d, "id", "t", leading_periods = case$leading_periods)
    lag_in_gap <- Reduce(`|`, lapply(case$lags, function(l) is.na(match(paste(d$id, d$t - l), present))))
    expected <- sum(past_lead(max(case$lags)) & lag_in_gap)
    expect_identical(left_out_counts(fit), c(gap = expected, missing = 0L), label = deparse(case$formula))
  }
})

test_that("a missing outcome read only as its own lag leaves out the rows that lag it", {
  # a missing outcome in a unit's first period enters only as the lag of later rows
  set.seed(1)
  d <- data.frame(id = rep(1:6, each = 10), t = rep(1:10, 6))
  d$x <- rnorm(60); d$z <- rnorm(60); d$y <- rnorm(60)
  d$y[2] <- NA
  fit <- fit_lag_panel(y ~ lags(y, 1:2) + lags(x, 1) + z, d, "id", "t")
  expect_true(all(is.finite(coef(fit))))
  lag_of <- function(v, k) v[match(paste(d$id, d$t - k), paste(d$id, d$t))]
  X <- cbind(lag_of(d$y, 1), lag_of(d$y, 2), d$x, lag_of(d$x, 1))
  read <- stats::complete.cases(d$y, X, d$z)
  expect_equal(nobs(fit), sum(read))
  expect_error(fit_lag_panel(y ~ lags(y, 1:2) + lags(x, 1) + z, d, "id", "t", na_action = "error"),
               "Missing values in 1 variable\\(s\\): `y` \\(1\\)")
  # with common factors too, on units long enough for the averages' columns
  long <- data.frame(id = rep(1:6, each = 30), t = rep(1:30, 6))
  long$x <- rnorm(180); long$z <- rnorm(180); long$y <- rnorm(180)
  long$y[c(2, 31)] <- NA
  cce <- fit_lag_panel(y ~ lags(y, 1:2) + lags(x, 1) + z, long, "id", "t", cross_section = "cce")
  expect_true(all(is.finite(coef(cce))))
  expect_equal(nobs(cce), 6 * 28 - 2 - 1)  # rows lagging t = 2 of unit 1 and t = 1 of unit 2
})

test_that("the earlier ways with holes stay available", {
  d <- holed_simulation(7)
  expect_error(fit_lag_panel(y ~ lags(x, 1), d, "id", "t", gaps = "error"), "Gaps in the time index")
  expect_error(fit_lag_panel(y ~ lags(x, 1), d, "id", "t", na_action = "error"), "Missing values")
  dropped <- suppressWarnings(fit_lag_panel(y ~ lags(x, 1), d, "id", "t", na_action = "drop_groups"))
  expect_setequal(dropped$panel$dropped, unique(d$id[is.na(d$x) | is.na(d$y)]))
  split <- suppressWarnings(fit_lag_panel(y ~ lags(x, 1), d, "id", "t", gaps = "split"))
  expect_true(split$panel$split)
})

test_that("cross-section averages of a panel with holes are over the units observed in each period", {
  d <- holed_simulation(9)
  d <- d[order(d$id, d$t), ]
  fit <- suppressWarnings(fit_lag_panel(y ~ lags(x, 0:0) + z, d, "id", "t", cross_section = "cce"))
  mean_by_t <- function(v) ave(v, d$t, FUN = function(u) mean(u, na.rm = TRUE))
  d$y_bar <- mean_by_t(d$y); d$x_bar <- mean_by_t(d$x); d$z_bar <- mean_by_t(d$z)
  keep <- stats::complete.cases(d[c("y", "x", "z")])
  units <- split(which(keep), d$id[keep])
  design <- function(i) cbind(1, d$x[i], d$y_bar[i], d$x_bar[i], d$z_bar[i])
  resid_of <- function(v) unlist(lapply(units, function(i) lm.fit(design(i), v[i])$residuals))
  gamma <- unname(coef(lm(resid_of(d$y) ~ resid_of(d$z) - 1)))
  b <- rowMeans(vapply(units, function(i) lm.fit(design(i), (d$y - gamma * d$z)[i])$coefficients[1:2],
                       numeric(2)))
  expect_equal(unname(coef(fit)), c(unname(b), gamma), tolerance = 1e-10)
})

test_that("every option and method reads a panel with holes the same way, whatever the source", {
  d <- holed_simulation(13)
  d$w <- (1 + d$id %% 3)
  fit_of <- function(data, ...) {
    suppressWarnings(fit_lag_panel(y ~ lags(x, 1) + z, data, "id", "t", weights = "w", trend = TRUE,
                                   cross_section = "cce", se = "bootstrap", n_boot = 49,
                                   progress = FALSE, ...))
  }
  set.seed(1)
  fit <- fit_of(d)
  set.seed(1)
  again <- fit_of(d[order(d$t, d$id), ], threads = 2)
  set.seed(1)
  chunked <- fit_of(d, chunk_rows = 40)
  for (other in list(again, chunked)) {
    expect_identical(coef(other), coef(fit))
    expect_identical(vcov(other), vcov(fit))
  }
  expect_identical(slope_homogeneity(again)$statistic, slope_homogeneity(fit)$statistic)
  expect_identical(cd_test(again)$statistic, cd_test(fit)$statistic)
  expect_true(all(is.finite(coef(fit))))
})

test_that("the rows a fit reports as left out are those without a fitted value", {
  d <- holed_simulation(9)
  in_order <- d[order(d$id, d$t), ]
  cases <- list(
    list(data = d),
    list(data = in_order),
    list(data = in_order, formula = y ~ lags(y, 1:1) + lags(x, 1) + z, cross_section = "cce"),
    list(data = d, leading_periods = 3),
    list(data = d, gaps = "split"),
    list(data = d, subset = quote(t > 2)),
    list(data = d, na_action = "drop_groups"))
  for (case in cases) {
    formula <- if (is.null(case$formula)) y ~ lags(x, 1) + z else case$formula
    fit <- suppressWarnings(do.call(fit_lag_panel, c(list(formula, group = "id", time = "t"),
                                                     case[names(case) != "formula"])))
    label <- paste(deparse1(case[-1L]), nrow(case$data))
    fitted <- !is.na(fitted(fit))
    clusters <- fitted_row_clusters(fit)
    expect_identical(clusters$left_out, which(!fitted), label = label)
    expect_identical(sum(fitted), nobs(fit), label = label)
    # each fitted row's cluster is its unit
    unit_of_row <- match(as.character(case$data$id), as.character(fit$panel$unit_labels))
    if (!is.null(case$subset)) unit_of_row <- unit_of_row[case$data$t > 2]
    expect_identical(as.integer(attr(fit, "cluster")), unit_of_row[fitted], label = label)
    expect_identical(clusters$cluster, unit_of_row[fitted], label = label)
  }
})

test_that("sandwich's clustered covariance of a fit with holes is vcov(), row for row", {
  skip_if_not_installed("sandwich")
  d <- holed_simulation(17)
  for (data in list(d, d[order(d$id, d$t), ])) {  # rows shuffled, and rows in order
    fit <- suppressWarnings(fit_lag_panel(y ~ lags(x, 1) + z, data, "id", "t"))
    expect_identical(nrow(sandwich::estfun(fit)), nobs(fit))
    expect_equal(sandwich::vcovCL(fit, cluster = ~ id), vcov(fit), tolerance = 1e-10)
  }
  # gaps only, no missing value: the fitted rows found without fitted values
  gaps_only <- d[!is.na(d$x) & !is.na(d$y), ]
  fit <- fit_lag_panel(y ~ lags(x, 1) + z, gaps_only[order(gaps_only$id, gaps_only$t), ], "id", "t")
  expect_equal(sandwich::vcovCL(fit, cluster = ~ id), vcov(fit), tolerance = 1e-10)
  expect_identical(nrow(sandwich::estfun(fit)), nobs(fit))
})

test_that("a row missing from the panel and a row of missing values are the same hole", {
  set.seed(19)
  d <- data.frame(id = rep(1:10, each = 14), t = rep(1:14, 10))
  d$x <- rnorm(nrow(d)); d$w <- rnorm(nrow(d)); d$z <- rnorm(nrow(d)); d$y <- rnorm(nrow(d))
  anywhere <- sample(nrow(d), 12)
  # a trend counts from a group's first period in the data: holes after it
  past_start <- sample(which(d$t > 2), 12)
  cases <- list(
    list(formula = y ~ lags(x, 2) + z),
    list(formula = y ~ lags(x, 1, interaction = w) + z, model = "interactions"),
    list(formula = y ~ lags(x, 1) + z, trend = TRUE),
    list(formula = y ~ lags(x, 1) + z, cross_section = "cce"),
    list(formula = y ~ lags(y, 1:1) + lags(x, 1), cross_section = "demean"))
  for (case in cases) {
    holes <- if (isTRUE(case$trend)) past_start else anywhere
    blanked <- d
    blanked[holes, c("x", "w", "z", "y")] <- NA
    fit_of <- function(data) {
      args <- c(list(case$formula, data, "id", "t"), case[-1L])
      suppressWarnings(do.call(fit_lag_panel, args))
    }
    gone <- fit_of(d[-holes, ])
    missing <- fit_of(blanked)
    label <- paste(deparse(case$formula), names(case)[-1L])
    expect_equal(coef(missing), coef(gone), tolerance = 1e-12, label = label)
    expect_equal(vcov(missing), vcov(gone), tolerance = 1e-12, label = label)
    expect_identical(nobs(missing), nobs(gone), label = label)
  }
  expect_error(fit_lag_panel(y ~ lags(x), d[-anywhere, ], "id", "t", model = "full"),
               "full-lag model needs every period: use gaps = \"split\"")
})

test_that("rows without any value are left out as the missing periods they amount to", {
  set.seed(29)
  d <- data.frame(id = rep(1:10, each = 16), t = rep(1:16, 10))
  d$x <- rnorm(nrow(d)); d$z <- rnorm(nrow(d)); d$y <- d$x + d$z + rnorm(nrow(d))
  # units 1-4 start late: their first years are rows of missing values
  empty <- d$id <= 4 & d$t <= 3 | d$id == 7 & d$t == 9
  blank <- d
  blank[empty, c("x", "z", "y")] <- NA
  for (args in list(list(), list(cross_section = "cce", cross_section_lags = 2), list(trend = TRUE))) {
    kept <- suppressWarnings(do.call(fit_lag_panel, c(list(y ~ lags(x, 1) + z, blank, "id", "t"), args)))
    gone <- suppressWarnings(do.call(fit_lag_panel, c(list(y ~ lags(x, 1) + z, d[!empty, ], "id", "t"), args)))
    expect_identical(coef(kept), coef(gone), label = paste(names(args), collapse = " "))
    expect_identical(nobs(kept), nobs(gone))
  }
})

# Real panels as they ship, in the units they ship in (people, dollars)
# beside an intercept: the same answers as plm::pmg(), whatever the units.

pmg_of <- function(formula, data, index) {
  plm <- plm::plm  # pmg() evaluates a call of plm() in its caller's frame
  plm::pmg(formula, data = plm::pdata.frame(data, index = index), model = "mg")
}

shipped_panel <- function(name) {
  switch(name,
    fatalities = {
      data("Fatalities", package = "AER", envir = environment())
      Fatalities$year <- as.integer(as.character(Fatalities$year))
      Fatalities
    },
    produc = {
      data("Produc", package = "plm", envir = environment())
      Produc
    },
    grunfeld = {
      data("Grunfeld", package = "plm", envir = environment())
      Grunfeld
    })
}

test_that("shipped panels in their own units give pmg()'s coefficients and covariance", {
  skip_if_not_installed("plm")
  skip_if_not_installed("AER")
  dollars <- shipped_panel("grunfeld")
  dollars[c("inv", "value", "capital")] <- dollars[c("inv", "value", "capital")] * 1e6
  produc <- shipped_panel("produc")
  produc$pc <- produc$pc * 1e4
  cases <- list(
    # a regressor in people beside the intercept (a condition number of 1e9 as built)
    fatalities = list(data = shipped_panel("fatalities"), index = c("state", "year"),
                      fit = fatal ~ lags(pop, 1), pmg = fatal ~ lag(pop, 0:1)),
    # two regressors in dollars
    grunfeld = list(data = dollars, index = c("firm", "year"),
                    fit = inv ~ lags(value, 1) + lags(capital, 0:0),
                    pmg = inv ~ lag(value, 0:1) + capital),
    # a regressor in cents per 1e4 beside another in percent
    produc = list(data = produc, index = c("state", "year"),
                  fit = log(gsp) ~ lags(pc, 2) + lags(unemp, 0:0),
                  pmg = log(gsp) ~ lag(pc, 0:2) + unemp)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- fit_lag_panel(case$fit, case$data, group = case$index[1], time = case$index[2])
    mg <- pmg_of(case$pmg, case$data, case$index)
    expect_equal(unname(coef(fit)), unname(coef(mg)), tolerance = 1e-8, label = name)
    expect_equal(unname(vcov(fit)), unname(vcov(mg)), tolerance = 1e-8, label = name)
    # every group identifies every coefficient, as pmg's per-unit lm() finds
    n_units <- length(unique(case$data[[case$index[1]]]))
    expect_equal(unname(fit$n_groups_coef), rep(n_units, length(coef(fit))), label = name)
  }
})

test_that("unit intercepts are the default, as in pmg(); a common one is asked for", {
  skip_if_not_installed("plm")
  produc <- shipped_panel("produc")
  by_default <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), produc, group = "state", time = "year")
  mg <- pmg_of(log(gsp) ~ lag(log(pc), 0:2), produc, c("state", "year"))
  expect_equal(unname(coef(by_default)), unname(coef(mg)), tolerance = 1e-8)
  expect_identical(names(coef(by_default)), c("(Intercept)", paste0("l(log(pc), ", 0:2, ")")))
  legacy <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2) - 1, produc, group = "state", time = "year",
                          group_intercepts = TRUE)
  expect_identical(coef(legacy), coef(by_default))
  common <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), produc, group = "state", time = "year",
                          intercept = "common")
  expect_identical(names(coef(common)), c(paste0("l(log(pc), ", 0:2, ")"), "(Intercept)"))
  none <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2) - 1, produc, group = "state", time = "year")
  expect_identical(names(coef(none)), paste0("l(log(pc), ", 0:2, ")"))
  # a factor covariate keeps its reference level beside the unit intercepts
  produc$decade <- factor(ifelse(produc$year < 1980, "70s", "80s"))
  with_factor <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + decade, produc, group = "state",
                               time = "year")
  expect_identical(names(coef(with_factor)), c("(Intercept)", "l(log(pc), 0)", "l(log(pc), 1)",
                                               "decade80s"))
})

test_that("coefficients follow the units of the data exactly and identification does not", {
  skip_unless_full()
  skip_if_not_installed("plm")
  produc <- shipped_panel("produc")
  produc$w <- as.numeric(factor(produc$state)) %% 3 + 1
  formula <- log(gsp) ~ lags(pc, 1) + lags(emp, 0:0) + unemp
  base <- fit_lag_panel(formula, produc, group = "state", time = "year", weights = "w")
  scales <- 10^c(-6, -3, 3, 6)
  for (scale in scales) {
    cases <- list(
      regressor = list(column = "pc", coefficients = c("l(pc, 0)", "l(pc, 1)"), factor = 1 / scale),
      covariate = list(column = "unemp", coefficients = "unemp", factor = 1 / scale),
      weights = list(column = "w", coefficients = character(0), factor = 1))
    for (name in names(cases)) {
      case <- cases[[name]]
      changed <- produc
      changed[[case$column]] <- changed[[case$column]] * scale
      fit <- fit_lag_panel(formula, changed, group = "state", time = "year", weights = "w")
      expected <- coef(base)
      expected[case$coefficients] <- expected[case$coefficients] * case$factor
      label <- paste(name, "times", scale)
      expect_equal(coef(fit), expected, tolerance = 1e-8, label = label)
      expect_identical(fit$n_groups_coef, base$n_groups_coef, label = label)
      expect_identical(fit$statistics$rank, base$statistics$rank, label = label)
    }
  }
})

test_that("a coefficient that rests on fewer groups than were pooled is named in one warning", {
  d <- panel_frame(simulate_panel(12, 12, p = 1, q = 0, seed = 7))
  # one group's regressor is constant: beside its intercept no lag is identified
  d$x[d$id == unique(d$id)[1]] <- 2
  expect_warning(fit <- fit_lag_panel(y ~ lags(x, 1), d, group = "id", time = "t"),
                 "Pooled over fewer groups than were fitted \\(12\\).*`\\(Intercept\\)` 11, `l\\(x, 0\\)` 11, `l\\(x, 1\\)` 11")
  expect_identical(unname(summary(fit)$lag_coefficients$n_groups), c(11, 11, 11))
  # many such coefficients: the message stays one line of bounded length
  d$x[d$id == unique(d$id)[1]] <- 0
  d$x[d$id == unique(d$id)[2]] <- 0
  warned <- tryCatch(fit_lag_panel(y ~ lags(x, 5) - 1, d, group = "id", time = "t"),
                     warning = conditionMessage)
  expect_match(warned, "`l\\(x, 0\\)` 10, .* and 1 more\\. See group_coefs\\(\\)\\.$")
  expect_lt(nchar(warned), 300)
})

test_that("lag ranges take exactly the lags written, the outcome's from lag 1", {
  d <- panel_frame(simulate_panel(15, 14, p = 2, q = 0, seed = 8))
  d <- d[order(d$id, d$t), ]
  lag_of <- function(v, k) ave(v, d$id, FUN = function(s) c(rep(NA, k), utils::head(s, -k)))
  d$x2 <- lag_of(d$x, 2)
  d$y1 <- lag_of(d$y, 1)
  d$y2 <- lag_of(d$y, 2)
  cases <- list(
    list(formula = y ~ lags(x, 2:2), lm = y ~ x2, names = c("(Intercept)", "l(x, 2)")),
    list(formula = y ~ lags(y, 1:2) + lags(x, 2:2), lm = y ~ y1 + y2 + x2,
         names = c("(Intercept)", "l(y, 1)", "l(y, 2)", "l(x, 2)"))
  )
  for (case in cases) {
    fit <- fit_lag_panel(case$formula, d, group = "id", time = "t")
    expect_identical(names(coef(fit)), case$names)
    rows <- d[stats::complete.cases(d[all.vars(case$lm)]), ]
    per_group <- t(sapply(split(rows, rows$id), function(g) coef(stats::lm(case$lm, data = g))))
    expect_equal(unname(coef(fit)), unname(colMeans(per_group)), tolerance = 1e-10,
                 label = deparse(case$formula))
  }
})

test_that("groups with no more rows than coefficients are left out of the pool and reported", {
  skip_if_not_installed("plm")
  produc <- shipped_panel("produc")
  # a gap leaves a run of 4 rows (1983-1986) for 3 lags and an intercept
  gapped <- produc[!(produc$state == "ALABAMA" & produc$year == 1980), ]
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), gapped, group = "state", time = "year",
                       gaps = "split")
  expect_true(fit$detail$exact_fit[fit$panel$labels == "ALABAMA[1981:1986]"])
  expect_output(print(summary(fit)), "Left out of the pool: 1 group\\(s\\) with no more rows than coefficients")
  expect_identical(summary(fit)$groups$exact_fits, 1L)
  # the pool equals pmg() on the other units and runs, the run before the gap
  # counting for its whole state
  long_runs <- gapped[!(gapped$state == "ALABAMA" & gapped$year > 1980), ]
  mg <- pmg_of(log(gsp) ~ lag(log(pc), 0:2), long_runs, c("state", "year"))
  expect_equal(unname(coef(fit)), unname(coef(mg)), tolerance = 1e-8)
  kept <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), gapped, group = "state", time = "year",
                        gaps = "split", pool_exact_fits = TRUE)
  expect_false(any(kept$detail$exact_fit))
  expect_identical(kept$n_groups_coef[[1]], fit$n_groups_coef[[1]] + 1)
})

test_that("periods as digit strings and as dates give the fit of period numbers", {
  skip_if_not_installed("plm")
  produc <- shipped_panel("produc")
  base <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), produc, group = "state", time = "year")
  as_text <- transform(produc, year = as.character(year))
  yearly <- transform(produc, year = as.Date(paste0(year, "-07-01")))
  # the same series read as monthly, quarterly and daily data
  month_ends <- seq(as.Date("1990-02-01"), by = "month", length.out = 17) - 1
  monthly <- transform(produc, year = month_ends[year - 1969])
  quarterly <- transform(produc, year = seq(as.Date("1990-01-01"), by = "quarter", length.out = 17)[year - 1969])
  daily <- transform(produc, year = as.Date("2020-02-20") + (year - 1970))
  for (data in list(as_text, yearly, monthly, quarterly, daily)) {
    fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), data, group = "state", time = "year")
    expect_identical(coef(fit), coef(base))
  }
  # a missing quarter, month or day is a gap, and lags are taken by period across it
  expect_error(fit_lag_panel(log(gsp) ~ lags(log(pc), 2), quarterly[-5, ], group = "state",
                             time = "year", gaps = "error"), "Gaps in the time index of 1 group")
  gapped <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), produc[-5, ], group = "state", time = "year")
  for (data in list(quarterly, monthly, daily)) {
    fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), data[-5, ], group = "state", time = "year")
    expect_identical(coef(fit), coef(gapped))
  }
  # with averages too, whose lags are taken by period as well
  cce <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1), produc[-5, ], group = "state", time = "year",
                       cross_section = "cce")
  for (data in list(quarterly, monthly)) {
    fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1), data[-5, ], group = "state", time = "year",
                         cross_section = "cce")
    expect_identical(coef(fit), coef(cce))
  }
})

test_that("subset = takes the rows an lm()-style expression selects", {
  skip_if_not_installed("plm")
  produc <- shipped_panel("produc")
  cutoff <- 1980
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1), produc, group = "state", time = "year",
                       subset = year >= cutoff & region != "9")
  direct <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1),
                          produc[produc$year >= cutoff & produc$region != "9", ],
                          group = "state", time = "year")
  expect_identical(coef(fit), coef(direct))
  expect_identical(vcov(fit), vcov(direct))
})

test_that("predictions for later periods take their lags from the fitted panel", {
  skip_if_not_installed("plm")
  produc <- shipped_panel("produc")
  early <- produc[produc$year <= 1984, ]
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2) + lags(unemp, 1) + log(emp), early,
                       group = "state", time = "year")
  later <- produc[produc$year >= 1985, ]
  pred <- predict(fit, newdata = later)
  expect_false(anyNA(pred))
  # by hand: each state's own coefficients on the whole panel's lags
  full <- produc[order(produc$state, produc$year), ]
  lag_of <- function(v, k) ave(v, full$state, FUN = function(s) c(rep(NA, k), utils::head(s, -k)))
  design <- cbind(1, log(full$pc), lag_of(log(full$pc), 1), lag_of(log(full$pc), 2), full$unemp,
                  lag_of(full$unemp, 1))
  own <- group_coefs(fit)
  b <- matrix(own$estimate, ncol = 6, byrow = TRUE, dimnames = list(unique(own$group), NULL))
  by_hand <- rowSums(design * b[as.character(full$state), ]) + coef(fit)[["log(emp)"]] * log(full$emp)
  at <- match(paste(later$state, later$year), paste(full$state, full$year))
  expect_equal(unname(pred), unname(by_hand[at]), tolerance = 1e-10)
})

# Log-likelihoods and information criteria against per-group lm(), and the
# choice of lag orders on a common sample.

# The Gaussian log-likelihood with a variance per group, maximised by hand:
# given the common coefficients gamma, each group's lm() of its outcome net
# of the covariates on its own design (with an intercept) at its maximum;
# over gamma by optimize() (one) or optim() (several), started at `start`.
hand_maximum <- function(groups, design, outcome, covariates, start) {
  profile <- function(gamma) {
    sum(vapply(groups, function(g) {
      net <- outcome(g) - as.matrix(g[covariates]) %*% gamma
      as.numeric(stats::logLik(stats::lm(net ~ design(g))))
    }, numeric(1)))
  }
  switch(as.character(min(length(start), 2L)),
         "0" = profile(numeric(0)),
         "1" = stats::optimize(profile, unname(start) + c(-1, 1), maximum = TRUE,
                               tol = 1e-12)$objective,
         stats::optim(unname(start), profile, method = "BFGS",
                      control = list(fnscale = -1, reltol = 1e-15))$value)
}

produc <- function() {
  data("Produc", package = "plm", envir = environment())
  Produc
}

test_that("the log-likelihood sums the groups' Gaussian log-likelihoods of lm() at its maximum", {
  skip_if_not_installed("plm")
  data <- produc()
  # Delaware keeps 5 years: 3 rows for its 3 coefficients, an exact fit
  data <- data[data$state != "DELAWARE" | data$year <= 1974, ]
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2), data, group = "state", time = "year")
  fits <- lapply(split(data, as.character(data$state)), function(g) {
    lagged <- function(v, k) c(rep(NA, k), utils::head(v, -k))
    stats::lm(log(gsp) ~ log(pc) + lagged(log(pc), 1) + lagged(log(pc), 2), data = g)
  })
  fits <- fits[names(fits) != "DELAWARE"]
  expected <- Reduce(`+`, lapply(fits, function(f) as.numeric(stats::logLik(f))))
  log_likelihood <- logLik(fit)
  expect_equal(as.numeric(log_likelihood), expected, tolerance = 1e-10)
  expect_equal(attr(log_likelihood, "df"),
               sum(vapply(fits, function(f) attr(stats::logLik(f), "df"), numeric(1))))
  expect_identical(attr(log_likelihood, "nobs"), nobs(fit) - 3L)
  expect_equal(BIC(fit), -2 * expected + log(nobs(fit) - 3) * attr(log_likelihood, "df"))
  expect_equal(unlist(generics::glance(fit)[c("logLik", "AIC", "BIC")]),
               c(logLik = expected, AIC = AIC(fit), BIC = BIC(fit)))

  # with a common coefficient: the likelihood maximised over it, the groups'
  # variances free, as by hand; the common coefficient counts once
  with_covariate <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2) + unemp, data, group = "state",
                                  time = "year")
  counted <- data[data$state != "DELAWARE", ]
  states <- split(counted, as.character(counted$state))
  lagged <- function(v, k) c(rep(NA, k), utils::head(v, -k))
  expect_equal(as.numeric(logLik(with_covariate)),
               hand_maximum(states, function(g) cbind(log(g$pc), lagged(log(g$pc), 1),
                                                      lagged(log(g$pc), 2)),
                            function(g) log(g$gsp), "unemp", coef(with_covariate)["unemp"]),
               tolerance = 1e-9)
  expect_gt(as.numeric(logLik(with_covariate)), as.numeric(log_likelihood))
  expect_equal(attr(logLik(with_covariate), "df"), attr(log_likelihood, "df") + 1)
  chunked <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2) + unemp, data, group = "state",
                           time = "year", chunk_rows = 100, threads = 2)
  expect_identical(logLik(chunked), logLik(with_covariate))
})

test_that("nested fits compare by the maximised likelihood, as lrtest() and a fit by hand do", {
  skip_unless_full()
  skip_if_not_installed("AER")
  skip_if_not_installed("lmtest")
  data("Fatalities", package = "AER", envir = environment())
  Fatalities$frate <- with(Fatalities, fatal / pop * 10000)
  Fatalities$log_income <- log(Fatalities$income)
  fit <- function(formula, ...) {
    fit_lag_panel(formula, Fatalities, group = "state", time = "year", ...)
  }
  models <- list(
    none = fit(frate ~ lags(beertax, 1)),
    unemp = fit(frate ~ lags(beertax, 1) + unemp),
    both = fit(frate ~ lags(beertax, 1) + unemp + log_income))
  states <- split(Fatalities, as.character(Fatalities$state))
  design <- function(g) cbind(g$beertax, c(NA, utils::head(g$beertax, -1L)))
  by_hand <- c(
    none = hand_maximum(states, design, function(g) g$frate, character(0), numeric(0)),
    unemp = hand_maximum(states, design, function(g) g$frate, "unemp", coef(models$unemp)["unemp"]),
    both = hand_maximum(states, design, function(g) g$frate, c("unemp", "log_income"),
                        coef(models$both)[c("unemp", "log_income")]))
  log_likelihoods <- vapply(models, function(m) as.numeric(logLik(m)), numeric(1))
  expect_equal(log_likelihoods, by_hand, tolerance = 1e-9)
  # adding a covariate never lowers it (at the least-squares coefficients it did: 345.12 < 348.38)
  expect_true(log_likelihoods[["unemp"]] >= log_likelihoods[["none"]])
  expect_true(log_likelihoods[["both"]] >= log_likelihoods[["unemp"]])
  # 48 states of 6 rows fitted: 3 coefficients and a variance each, and the common coefficients
  expect_identical(vapply(models, function(m) attr(logLik(m), "df"), numeric(1)),
                   c(none = 192, unemp = 193, both = 194))
  test <- lmtest::lrtest(models$none, models$unemp, models$both)
  expect_equal(test$Chisq[2:3], 2 * diff(unname(by_hand)), tolerance = 1e-7)
  expect_equal(test$`Pr(>Chisq)`[2:3],
               stats::pchisq(2 * diff(unname(by_hand)), 1, lower.tail = FALSE), tolerance = 1e-7)
  # the same statistics on several threads and in chunks give the same maximum
  expect_identical(logLik(fit(frate ~ lags(beertax, 1) + unemp + log_income, threads = 2,
                              chunk_rows = 50)),
                   logLik(models$both))
})

test_that("lag orders are compared on the same rows, terms without an order taking it", {
  skip_if_not_installed("plm")
  data <- produc()
  choice <- select_lag_order(log(gsp) ~ lags(log(gsp)) + lags(log(pc)) + lags(unemp, 0:0), data,
                             group = "state", time = "year", max_lag = 3)
  expect_identical(choice$table$order, 0:3)
  expect_identical(names(coef(choice$fits[["0"]])), c("(Intercept)", "l(log(pc), 0)", "l(unemp, 0)"))
  expect_identical(names(coef(choice$fits[["2"]])),
                   c("(Intercept)", "l(log(gsp), 1)", "l(log(gsp), 2)", paste0("l(log(pc), ", 0:2, ")"),
                     "l(unemp, 0)"))
  for (order in 0:3) {
    fit <- choice$fits[[as.character(order)]]
    expect_identical(nobs(fit), 17L * 48L - 3L * 48L)
    separate <- fit_lag_panel(formula(fit), data, group = "state", time = "year", se = "none",
                              leading_periods = 3)
    expect_equal(choice$table$logLik[order + 1L], as.numeric(logLik(separate)), tolerance = 1e-12)
    expect_equal(choice$table$df[order + 1L], attr(logLik(separate), "df"))
  }
  expect_identical(choice$aic, choice$table$order[which.min(AIC(choice$fits[[1]], choice$fits[[2]],
                                                                 choice$fits[[3]], choice$fits[[4]])$AIC)])
  expect_identical(choice$bic, choice$table$order[which.min(choice$table$BIC)])
  expect_output(print(choice), "Chosen order: [0-3] by AIC, [0-3] by BIC")

  # the outcome's own lags alone: orders from 1; a fixed order stays
  autoregressive <- select_lag_order(log(gsp) ~ lags(log(gsp)) + lags(log(pc), 1), data,
                                     group = "state", time = "year", max_lag = 2)
  expect_identical(autoregressive$table$order, 0:2)
  only_outcome <- select_lag_order(log(gsp) ~ lags(log(gsp)) - 1, data, group = "state",
                                   time = "year", max_lag = 2)
  expect_identical(only_outcome$table$order, 1:2)

  cases <- list(
    list(quote(select_lag_order(log(gsp) ~ lags(log(pc), 1), data, group = "state", time = "year",
                                max_lag = 2)), "every lags\\(\\) term has a lag order"),
    list(quote(select_lag_order(log(gsp) ~ lags(log(pc)), data, group = "state", time = "year")),
         "`max_lag` must be given"),
    list(quote(select_lag_order(log(gsp) ~ lags(log(pc)), data, group = "state", time = "year",
                                max_lag = 2, leading_periods = 4)), "`leading_periods` is set by"),
    list(quote(select_lag_order(log(gsp) ~ lags(log(pc)), data, group = "state", time = "year",
                                max_lag = -1)), "`max_lag` must be a single whole number"),
    list(quote(suppressWarnings(select_lag_order(log(gsp) ~ lags(log(pc)), data[data$year < 1976, ],
                                                 group = "state", time = "year", max_lag = 2))),
         "no group has more rows than the columns of its design and the common coefficients at every order up to 2"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], label = deparse1(case[[1L]]))
})

test_that("groups that the common coefficients could fit exactly leave the likelihood bounded", {
  skip_if_not_installed("plm")
  # Delaware and Nevada keep 5 years: 4 rows for 3 coefficients of their own
  # and one common, which a value of unemp fits exactly, with an unbounded
  # likelihood (the iteration reached NaN); the other states count, as by hand
  data <- produc()
  data <- data[!data$state %in% c("DELAWARE", "NEVADA") | data$year <= 1974, ]
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, data, group = "state", time = "year")
  expect_warning(log_likelihood <- logLik(fit), "2 group\\(s\\) \\(DELAWARE, NEVADA\\)")
  counted <- data[!data$state %in% c("DELAWARE", "NEVADA"), ]
  lagged <- function(v, k) c(rep(NA, k), utils::head(v, -k))
  expect_equal(as.numeric(log_likelihood),
               hand_maximum(split(counted, as.character(counted$state)),
                            function(g) cbind(log(g$pc), lagged(log(g$pc), 1)),
                            function(g) log(g$gsp), "unemp", coef(fit)["unemp"]),
               tolerance = 1e-9)
  expect_identical(attr(log_likelihood, "nobs"), nobs(fit) - 8L)
  # without the covariate both states count: the likelihoods count different
  # rows, which anova() refuses to compare
  without <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1), data, group = "state", time = "year")
  expect_identical(attr(expect_silent(logLik(without)), "nobs"), nobs(without))
  expect_error(suppressWarnings(anova(without, fit)), "count different rows")
})

test_that("a fit whose every group is fitted exactly has no log-likelihood", {
  d <- with_seed(5, data.frame(id = rep(1:6, each = 5), t = rep(1:5, 6), x = stats::rnorm(30),
                               y = stats::rnorm(30)))
  fit <- fit_lag_panel(y ~ lags(x) - 1, d, group = "id", time = "t", model = "full")
  expect_error(logLik(fit), "no group has more rows than the columns of its design")
  expect_error(AIC(fit), "no group has more rows than the columns of its design")
  expect_true(all(is.na(unlist(generics::glance(fit)[c("logLik", "AIC", "BIC")]))))
})

test_that("on a panel with holes every lag order is fitted on the rows of the longest", {
  skip_if_not_installed("plm")
  data <- produc()
  set.seed(31)
  data$pc[sample(nrow(data), 30)] <- NA
  data <- data[-sample(nrow(data), 20), ]                   # gaps in the states' years
  choice <- select_lag_order(log(gsp) ~ lags(log(pc)), data, group = "state", time = "year",
                             max_lag = 3)
  expect_identical(length(unique(choice$table$nobs)), 1L)
  # the rows by hand: each of log(pc)'s values from 3 years back present, by year, and the
  # state's first 3 years serving as lags
  lagged <- function(g, k) g$lpc[match(g$year - k, g$year)]
  by_state <- lapply(split(data, as.character(data$state)), function(g) {
    g$lpc <- log(g$pc)
    window <- vapply(0:3, function(k) !is.na(lagged(g, k)), logical(nrow(g)))
    g$compared <- rowSums(window) == 4L & g$year >= min(g$year) + 3L
    g
  })
  for (order in 0:3) {
    fit <- choice$fits[[as.character(order)]]
    per_state <- vapply(by_state, function(g) {
      lags <- vapply(0:order, function(k) lagged(g, k), numeric(nrow(g)))
      stats::coef(stats::lm(log(g$gsp)[g$compared] ~ lags[g$compared, , drop = FALSE]))
    }, numeric(order + 2L))
    # a state with no more rows than coefficients is fitted exactly and not pooled
    pooled <- vapply(by_state, function(g) sum(g$compared), 0L) > order + 2L
    expect_equal(unname(coef(fit)), unname(rowMeans(per_state[, pooled, drop = FALSE])),
                 tolerance = 1e-10, label = paste("order", order))
    expect_identical(nobs(fit), sum(vapply(by_state, function(g) sum(g$compared), 0L)))
  }
  # the rows left out are counted by cause: a lag in a gap, or on a missing value
  counts <- left_out_counts(choice$fits[["0"]])
  expect_true(all(counts > 0L))
  expect_output(print(summary(choice$fits[["0"]])),
                paste0("Rows left out: ", sum(counts), " \\(", counts[["gap"]], " with a lag in a gap"))
})

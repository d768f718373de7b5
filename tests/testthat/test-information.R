# Log-likelihoods and information criteria against per-group lm(), and the
# choice of lag orders on a common sample.

produc <- function() {
  data("Produc", package = "plm", envir = environment())
  Produc
}

test_that("the log-likelihood sums the groups' Gaussian log-likelihoods of lm()", {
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

  # with common coefficients: each group's residual sum of squares is that of
  # its residuals, and the common coefficients count once
  with_covariate <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2) + unemp, data, group = "state",
                                  time = "year")
  residual <- residuals(with_covariate)
  counted <- !is.na(residual) & data$state != "DELAWARE"
  rss <- tapply(residual[counted]^2, as.character(data$state[counted]), sum)
  rows <- tapply(residual[counted], as.character(data$state[counted]), length)
  expect_equal(as.numeric(logLik(with_covariate)),
               sum(-rows / 2 * (log(2 * pi) + log(rss / rows) + 1)), tolerance = 1e-10)
  expect_equal(attr(logLik(with_covariate), "df"), attr(log_likelihood, "df") + 1)
  chunked <- fit_lag_panel(log(gsp) ~ lags(log(pc), 2) + unemp, data, group = "state",
                           time = "year", chunk_rows = 100)
  expect_identical(logLik(chunked), logLik(with_covariate))
})

test_that("lag orders are compared on the same rows, terms without an order taking it", {
  skip_if_not_installed("plm")
  data <- produc()
  choice <- select_lag_order(log(gsp) ~ lags(log(gsp)) + lags(log(pc)) + lags(unemp, 0:0), data,
                             group = "state", time = "year", max_lag = 3)
  expect_identical(choice$table$order, 0:3)
  expect_identical(names(coef(choice$fits[["0"]])), c("(Intercept)", "log(pc):lag0", "unemp:lag0"))
  expect_identical(names(coef(choice$fits[["2"]])),
                   c("(Intercept)", "log(gsp):lag1", "log(gsp):lag2", paste0("log(pc):lag", 0:2),
                     "unemp:lag0"))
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
         "no group has more rows than the columns of its design at every order up to 2"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], label = deparse1(case[[1L]]))
})

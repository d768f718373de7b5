# Cross-section averages (CCE), demeaning by period and group trends against
# plm's pmg(); chunked fits against the fit in memory, to the last bit; the
# exact period sums behind the averages.

pmg_model <- function(formula, data, model, trend) {
  plm <- plm::plm  # pmg() evaluates a call of plm() in its caller's frame
  plm::pmg(formula, data = plm::pdata.frame(data, index = c("state", "year")), model = model,
           trend = trend)
}

# Produc, and Produc with each state's first 0-3 and last 0-4 years removed
# (unbalanced, no gaps).
produc_panels <- function() {
  data("Produc", package = "plm", envir = environment())
  rows <- with_seed(3, unlist(lapply(split(seq_len(nrow(Produc)), Produc$state), function(r) {
    r[(1L + sample(0:3, 1L)):(length(r) - sample(0:4, 1L))]
  })))
  list(balanced = Produc, unbalanced = Produc[rows, ])
}

# pmg()'s residuals at the rows of `data` (NA where pmg() fits none).
pmg_residuals <- function(mg, data) {
  index <- attr(mg$model, "index")
  keys <- paste(index[[1L]], index[[2L]])
  unname(as.numeric(mg$residuals))[match(paste(data$state, data$year), keys)]
}

test_that("cross-section averages, demeaning and trends give pmg()'s cmg, dmg and trend fits", {
  skip_if_not_installed("plm")
  panels <- produc_panels()
  cases <- expand.grid(panel = names(panels), cross_section = c("none", "cce", "demean"),
                       trend = c(FALSE, TRUE), stringsAsFactors = FALSE)
  cases <- cases[cases$cross_section != "none" | cases$trend, ]
  # with lags beyond 0, pmg()'s averages of its lag columns are those of the
  # lagged averages only when every state is observed in every year
  lagged <- data.frame(panel = "balanced", cross_section = c("cce", "demean", "none"),
                       trend = c(FALSE, TRUE, TRUE), lags = 2L)
  cases$lags <- 0L
  cases <- rbind(cases, lagged)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    data <- panels[[case$panel]]
    label <- paste(case, collapse = " ")
    fit <- fit_lag_panel(stats::as.formula(sprintf("log(gsp) ~ lags(log(pc), 0:%d) + lags(unemp, 0:0)",
                                                   case$lags)),
                         data, group = "state", time = "year", cross_section = case$cross_section,
                         trend = case$trend)
    pmg_formula <- if (case$lags == 0L) {
      log(gsp) ~ log(pc) + unemp
    } else {
      log(gsp) ~ lag(log(pc), 0:2) + unemp
    }
    mg <- pmg_model(pmg_formula, data, c(none = "mg", cce = "cmg", demean = "dmg")[[case$cross_section]],
                    case$trend)
    reported <- c(seq_len(2L + case$lags + 1L), if (case$trend) which(names(coef(mg)) == "trend"))
    expect_equal(unname(coef(fit)), unname(coef(mg)[reported]), tolerance = 1e-8, label = label)
    expect_equal(unname(vcov(fit)), unname(vcov(mg)[reported, reported]), tolerance = 1e-8,
                 label = label)
    expect_equal(unname(residuals(fit)), pmg_residuals(mg, data), tolerance = 1e-8, label = label)
    expect_identical(names(coef(fit))[length(coef(fit))],
                     if (case$trend) "trend" else "l(unemp, 0)", label = label)
  }
})

test_that("chunked fits with averages, demeaning or trends equal the fit in memory to the last bit", {
  skip_unless_full()
  skip_if_not_installed("plm")
  data <- produc_panels()$unbalanced
  data$date <- as.Date(paste0(data$year, "-12-31"))
  data <- data[with_seed(5, sample(nrow(data))), ]
  formula <- log(gsp) ~ lags(log(gsp), 1:1) + lags(log(pc), 2) + unemp
  options <- list(cce = list(cross_section = "cce"), demean = list(cross_section = "demean"),
                  trend = list(trend = TRUE), cce_trend = list(cross_section = "cce", trend = TRUE))
  for (name in names(options)) {
    fit <- function(...) {
      with_seed(9, do.call(fit_lag_panel, c(list(formula, data, group = "state", time = "date",
                                                 se = "bootstrap", n_boot = 30, progress = FALSE),
                                            options[[name]], list(...))))
    }
    in_memory <- fit(threads = 1)
    for (rows in c(17, 150, 400)) {
      chunked <- fit(chunk_rows = rows, threads = 2)
      label <- paste(name, rows)
      expect_identical(chunked$setup$means, in_memory$setup$means, label = label)
      expect_identical(coef(chunked), coef(in_memory), label = label)
      expect_identical(chunked$boot, in_memory$boot, label = label)
      expect_identical(group_coefs(chunked), group_coefs(in_memory), label = label)
      expect_identical(chunked$detail$least_squares, in_memory$detail$least_squares, label = label)
    }
  }
})

test_that("the averages' columns count towards a group's coefficients, are partialled out and never pooled", {
  skip_if_not_installed("plm")
  data <- produc_panels()$balanced
  # Delaware keeps 7 years: 5 fitted rows, beyond its 3 pooled coefficients but
  # not beyond the 3 + 3 columns of its design with the averages
  data <- data[data$state != "DELAWARE" | data$year <= 1976, ]
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1), data, group = "state", time = "year",
                       cross_section = "cce")
  delaware <- which(fit$panel$labels == "DELAWARE")
  expect_true(fit$detail$exact_fit[delaware])
  expect_false(fit$detail$pooled[delaware])
  expect_identical(names(coef(fit)), c("(Intercept)", "l(log(pc), 0)", "l(log(pc), 1)"))
  expect_identical(colnames(model.matrix(fit)),
                   c("(Intercept)", "l(log(pc), 0)", "l(log(pc), 1)", "log(gsp).bar",
                     "l(log(pc).bar, 0)", "l(log(pc).bar, 1)"))
  # a group's fit uses every column of its design: fitted + residuals is the outcome
  expect_equal(fitted(fit) + residuals(fit), ifelse(is.na(fitted(fit)), NA, log(data$gsp)))
  # each state's coefficients are those of lm() on its design with the averages
  design <- model.matrix(fit)
  by_state <- split(seq_len(nrow(design)), as.character(data$state[as.integer(rownames(design))]))
  own <- t(vapply(by_state[c("ALABAMA", "WYOMING")], function(r) {
    unname(coef(lm.fit(design[r, ], log(data$gsp)[as.integer(rownames(design))[r]]))[1:3])
  }, numeric(3)))
  states <- match(c("ALABAMA", "WYOMING"), fit$panel$labels)
  expect_equal(unname(group_table(fit)$estimate[states, ]), unname(own), tolerance = 1e-8)

  with_covariates <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp + log(emp),
                                   produc_panels()$balanced,
                                   group = "state", time = "year", cross_section = "cce")
  common <- c("unemp", "log(emp)")
  # every coefficient of a state's design, the averages' too, is that of
  # lm() of its outcome net of the common covariates on the design
  balanced <- produc_panels()$balanced
  design <- model.matrix(with_covariates)
  rows <- as.integer(rownames(design))
  net <- log(balanced$gsp)[rows] - drop(design[, common] %*% coef(with_covariates)[common])
  own <- t(vapply(c("ALABAMA", "WYOMING"), function(state) {
    r <- which(as.character(balanced$state[rows]) == state)
    unname(coef(lm.fit(design[r, setdiff(colnames(design), common)], net[r])))
  }, numeric(ncol(design) - 2L)))
  states <- match(c("ALABAMA", "WYOMING"), with_covariates$panel$labels)
  expect_equal(unname(with_covariates$detail$least_squares[states, ]), unname(own), tolerance = 1e-8)

  # the common coefficients' scores are net of the averages too: the
  # group-clustered sandwich from the rows is the covariance from the statistics
  # (every state entering the fit, so that both count the same clusters)
  skip_if_not_installed("sandwich")
  expect_equal(unname(sandwich::vcovCL(with_covariates, cluster = ~ state)),
               unname(vcov(with_covariates)), tolerance = 1e-8)
})

test_that("a fit saved when its panel held the averages at every row reads its rows as before", {
  skip_if_not_installed("plm")
  data <- produc_panels()$unbalanced
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, data, group = "state", time = "year",
                       cross_section = "cce", cross_section_lags = 1, trend = TRUE)
  # earlier versions kept each row's averages as series after the trend
  saved <- fit
  means <- fit$setup$means$values[match(fit$panel$period_key, fit$setup$means$keys), ]
  saved$panel$x <- c(fit$panel$x, lapply(seq_len(ncol(means)), function(j) means[, j]))
  saved$panel$average_period <- NULL
  expect_identical(fitted(saved), fitted(fit))
  expect_identical(model.matrix(saved), model.matrix(fit))
  later <- data[data$year >= 1980, ]
  expect_identical(predict(saved, newdata = later), predict(fit, newdata = later))
  statistics <- function(tests) lapply(tests, `[[`, "statistic")
  expect_identical(statistics(slope_homogeneity(saved)), statistics(slope_homogeneity(fit)))
})

test_that("leading periods fit every model on the same rows", {
  skip_if_not_installed("plm")
  data <- produc_panels()$balanced
  later <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, data, group = "state",
                         time = "year", leading_periods = 3)
  # periods 3 and on, the third serving as a lag only: fitted from the fourth
  subset <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, data[data$year >= 1972, ],
                          group = "state", time = "year")
  expect_equal(coef(later), coef(subset), tolerance = 1e-12)
  expect_identical(nobs(later), nobs(subset))
  trend <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1), data, group = "state", time = "year",
                         trend = TRUE, leading_periods = 3)
  trend_subset <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1), data[data$year >= 1972, ],
                                group = "state", time = "year", trend = TRUE)
  expect_equal(coef(trend), coef(trend_subset), tolerance = 1e-10)
})

test_that("averages and trends refuse what they cannot do, naming the argument", {
  skip_if_not_installed("plm")
  data <- produc_panels()$balanced
  data$trend <- data$year - 1970
  fit <- function(...) {
    fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, data, group = "state", time = "year", ...)
  }
  cases <- list(
    list(quote(fit_lag_panel(log(gsp) ~ lags(log(pc), 1, interaction = unemp), data,
                             group = "state", time = "year", model = "interactions",
                             cross_section = "cce")),
         "`cross_section`: \"cce\" is available under model = \"lags\" only"),
    list(quote(fit_lag_panel(log(gsp) ~ lags(log(pc)) - 1, data, group = "state", time = "year",
                             model = "full", trend = TRUE)), "`trend`: unit trends"),
    list(quote(fit(cross_section = "mean")), "`cross_section` must be one of"),
    list(quote(fit(trend = NA)), "`trend` must be TRUE or FALSE"),
    list(quote(fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + trend, data, group = "state",
                             time = "year", trend = TRUE)), "covariate named `trend`"),
    list(quote(fit(leading_periods = 0)), "`leading_periods` is 0, fewer than the longest lag"),
    list(quote(fit(leading_periods = 20)), "No group has the 21 periods"),
    list(quote(predict(fit(cross_section = "demean"), newdata = transform(data, year = year + 1))),
         "`newdata`: the fit has no cross-section averages for period\\(s\\) 1987 .*cross_section = \"demean\""),
    list(quote(predict(fit(trend = TRUE), newdata = transform(data, state = paste0(state, "2")))),
         "`newdata`: group\\(s\\) ALABAMA2, .* are not in the fit; a fit with trend = TRUE predicts"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], label = deparse1(case[[1L]]))
})

test_that("period averages come from exact sums, the same however the rows are split", {
  sums_of <- function(values, period = rep(1L, length(values))) {
    keys <- sort(unique(period))
    c(list(keys = keys), .Call(Morvane:::`_Morvane_period_sums_cpp`, match(period, keys),
                               matrix(values), length(keys)))
  }
  mean_of <- function(...) Morvane:::period_means(list(...))$values[, 1L]
  # nearest double to the exact sum, ties to even, divided by the count
  cases <- list(
    list(c(1e300, 1, -1e300), 1 / 3),
    list(c(2^53, 1), 2^53 / 2),
    list(c(2^53, 1, 2^-1074), (2^53 + 2) / 3),
    list(c(2^53, 3), (2^53 + 4) / 2),
    list(c(-2^53, -3), -(2^53 + 4) / 2),
    list(c(0.1, 0.2, 0.3), 0.6 / 3),  # the exact sum is nearer 0.6 than (0.1 + 0.2) + 0.3
    list(c(2^-1074, 2^-1074, 3 * 2^-1074), 5 * 2^-1074 / 3),
    list(rep(.Machine$double.xmax, 2), Inf),
    list(c(.Machine$double.xmax, .Machine$double.xmax, -.Machine$double.xmax), .Machine$double.xmax / 3),
    list(c(NA, 2, Inf, 4), 3),
    list(c(2^-1022, -2^-1023, 3 * 2^-1074, -1.5 * 2^-1040), (2^-1023 + 3 * 2^-1074 - 1.5 * 2^-1040) / 4),
    # small enough that the sums' grids of powers of two leave their last parts to the exact sum
    list(c(2^-960, 3 * 2^-1074, -2^-1000, 2^-1070), (2^-960 - 2^-1000) / 4))
  for (case in cases) {
    expect_identical(mean_of(sums_of(case[[1L]])), case[[2L]], label = deparse1(case[[1L]]))
  }
  values <- with_seed(8, stats::rnorm(3000) * 10^stats::runif(3000, -30, 30))
  period <- with_seed(9, sample(1:4, 3000, replace = TRUE))
  whole <- mean_of(sums_of(values, period))
  cuts <- with_seed(10, sort(sample(2:2999, 5)))
  pieces <- split(seq_along(values), findInterval(seq_along(values), cuts))
  split_sums <- lapply(rev(pieces), function(r) sums_of(values[rev(r)], period[rev(r)]))
  expect_identical(do.call(mean_of, split_sums), whole)
  expect_equal(whole, as.vector(tapply(values, period, mean)), tolerance = 1e-12)
})

test_that("the rows' periods are numbered as match(key, sort(unique(key))) numbers them", {
  keys <- list(whole = rep(c(1990L, 1985L, 2000L), 40), dates = as.numeric(as.Date("2020-01-31") + c(60, 0, 29, 0)),
               zeros = c(3.5, -0, 0, -1e300, 2^-1074, 3.5),
               many = with_seed(4, sample(stats::runif(3000), 20000, replace = TRUE)), none = numeric(0),
               spread = c(2e9L, -5L, 7L, -2e9L, 7L), negative = c(-3, 0, -0, 2, -3, 1e6),
               infinite = c(Inf, 3, Inf, -Inf))
  for (name in names(keys)) {
    key <- keys[[name]]
    index <- .Call(Morvane:::`_Morvane_period_index_cpp`, key)
    expect_identical(key[index$first], sort(unique(key)), label = name)
    expect_identical(index$period, match(key, sort(unique(key))), label = name)
  }
  expect_error(.Call(Morvane:::`_Morvane_period_index_cpp`, c(1, NA)), "'key' must hold no missing value")
})

test_that("a group that its averages leave an exact fit is no cluster of the covariance", {
  skip_if_not_installed("plm")
  data("Produc", package = "plm", envir = environment())
  # Delaware cut to 8 years: 7 rows for its 3 coefficients and 4 averages' columns
  short <- Produc[Produc$state != "DELAWARE" | Produc$year <= 1977, ]
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, short, group = "state",
                       time = "year", cross_section = "cce")
  expect_true(fit$detail$exact_fit[fit$panel$labels == "DELAWARE"])
  weights <- stats::setNames(as.numeric(levels(factor(short$state)) != "DELAWARE"),
                             levels(factor(short$state)))
  weighted <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, short, group = "state",
                            time = "year", cross_section = "cce", weights = weights)
  expect_equal(coef(fit), coef(weighted), tolerance = 1e-12)
  expect_equal(vcov(fit), vcov(weighted), tolerance = 1e-12)
})

# Pesaran's CD test of the residuals against plm::pcdtest() on the same
# residuals.

pcd_of <- function(fit, data, group, time) {
  residual <- residuals(fit)
  # exact fits, left out of the test, have no residual to test
  exact <- fit$panel$labels[fit$detail$exact_fit]
  residual[data[[group]] %in% exact] <- NA
  frame <- plm::pdata.frame(data.frame(g = data[[group]], t = data[[time]], r = residual),
                            index = c("g", "t"))
  suppressWarnings(plm::pcdtest(frame$r))
}

test_that("the CD statistic is pcdtest()'s on the fit's residuals", {
  skip_if_not_installed("plm")
  data("Produc", package = "plm", envir = environment())
  trimmed <- with_seed(3, unlist(lapply(split(seq_len(nrow(Produc)), Produc$state), function(r) {
    r[(1L + sample(0:3, 1L)):(length(r) - sample(0:4, 1L))]
  })))
  unbalanced <- Produc[trimmed, ]
  short_delaware <- Produc[Produc$state != "DELAWARE" | Produc$year <= 1973, ]
  # 300 groups of 3 to 8 periods: more groups than one block of pairs
  many <- with_seed(4, {
    sizes <- sample(3:8, 300, replace = TRUE)
    d <- data.frame(id = rep(seq_len(300), sizes), t = sequence(sizes) + rep(sample(0:1, 300, TRUE), sizes))
    common <- stats::rnorm(20)[d$t]
    d$x <- stats::rnorm(nrow(d))
    d$y <- d$x + common + stats::rnorm(nrow(d))
    d
  })
  blanked <- Produc
  blanked$pc[with_seed(7, sample(nrow(Produc), 40))] <- NA
  without_1975 <- Produc[Produc$year != 1975, ]
  cases <- list(
    balanced = list(data = Produc, formula = log(gsp) ~ lags(log(pc), 1) + unemp),
    # holes: rows that read a missing value, or lag a missing year, have no residual
    blanked = list(data = blanked, formula = log(gsp) ~ lags(log(pc), 1) + unemp),
    gap = list(data = without_1975, formula = log(gsp) ~ lags(log(pc), 1) + unemp),
    cce = list(data = Produc, formula = log(gsp) ~ lags(log(pc), 1) + unemp, cross_section = "cce"),
    unbalanced = list(data = unbalanced, formula = log(gsp) ~ lags(log(pc), 1) + unemp),
    exact_fit = list(data = short_delaware, formula = log(gsp) ~ lags(log(pc), 1)),
    many_groups = list(data = many, formula = y ~ lags(x, 0:0), group = "id", time = "t"))
  for (name in names(cases)) {
    case <- cases[[name]]
    group <- if (is.null(case$group)) "state" else case$group
    time <- if (is.null(case$time)) "year" else case$time
    fit <- fit_lag_panel(case$formula, case$data, group = group, time = time,
                         cross_section = if (is.null(case$cross_section)) "none" else case$cross_section)
    test <- cd_test(fit)
    reference <- pcd_of(fit, case$data, group, time)
    expect_s3_class(test, "htest")
    expect_equal(unname(test$statistic), unname(reference$statistic), tolerance = 1e-8, label = name)
    expect_equal(test$p.value, reference$p.value, tolerance = 1e-8, label = name)
  }
  expect_identical(unname(cd_test(fit_lag_panel(log(gsp) ~ lags(log(pc), 1), short_delaware,
                                                group = "state", time = "year"))$parameter),
                   c(47, 47 * 46 / 2))

  # the balanced shortcut is the pairwise sum
  wide <- matrix(with_seed(6, stats::rnorm(60)), 12, 5)
  expect_equal(Morvane:::balanced_correlations(wide)$sum,
               Morvane:::pairwise_correlations(wide)$sum, tolerance = 1e-12)
  # pairs without two common periods are left out, with a warning
  apart <- Produc[Produc$state != "OHIO" | Produc$year >= 1984, ]
  apart <- apart[apart$state != "UTAH" | apart$year <= 1973, ]
  fit <- fit_lag_panel(log(gsp) ~ lags(log(pc), 0:0), apart, group = "state", time = "year")
  expect_warning(test <- cd_test(fit), "^1 pair\\(s\\) of groups share fewer than two periods")
  expect_equal(unname(test$statistic), unname(pcd_of(fit, apart, "state", "year")$statistic),
               tolerance = 1e-8)
  expect_error(cd_test(fit_lag_panel(log(gsp) ~ lags(log(pc), 1), Produc[Produc$state == "OHIO", ],
                                     group = "state", time = "year")),
               "at least two groups")
})

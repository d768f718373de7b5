# Lag terms written as other packages write them: fixest's l(x, k) is read as lags(), plm's
# lag(x, k) is refused with the lags() term that means the same. plm's pmg() on its lag()
# formula is the independent reference for what each term means (every regressor a lag term:
# pmg() gives each unit its own coefficient on each of them).

pmg_produc <- function(formula) {
  data("Produc", package = "plm", envir = environment())
  plm <- plm::plm  # pmg() evaluates a call of plm() in its caller's frame
  stats::coef(plm::pmg(formula, data = plm::pdata.frame(Produc, index = c("state", "year")),
                       model = "mg"))
}

fit_produc <- function(formula) {
  data("Produc", package = "plm", envir = environment())
  fit_lag_panel(formula, Produc, group = "state", time = "year")
}

test_that("fixest's l() terms are lags() terms and give pmg()'s coefficients for plm's lag()", {
  skip_if_not_installed("plm")
  cases <- list(
    list(fixest = log(gsp) ~ l(log(pc), 0:2), plm = log(gsp) ~ lag(log(pc), 0:2),
         lags = "lags(log(pc), 0:2)"),
    list(fixest = log(gsp) ~ l(log(pc), 1) + l(unemp, 0), plm = log(gsp) ~ lag(log(pc), 1) + unemp,
         lags = c("lags(log(pc), 1:1)", "lags(unemp, 0:0)")),
    list(fixest = log(gsp) ~ l(log(pc)) + l(unemp, lag = 0:1),
         plm = log(gsp) ~ lag(log(pc), 1) + lag(unemp, 0:1),
         lags = c("lags(log(pc), 1:1)", "lags(unemp, 0:1)")))
  for (case in cases) {
    fit <- fit_produc(case$fixest)
    expect_equal(unname(coef(fit)), unname(pmg_produc(case$plm)), tolerance = 1e-10,
                 label = deparse1(case$fixest))
    expect_identical(attr(terms(formula(fit)), "term.labels")[seq_along(case$lags)], case$lags)
  }
  k <- 0:2
  expect_identical(coef(fit_produc(log(gsp) ~ l(log(pc), k))),
                   coef(fit_produc(log(gsp) ~ lags(log(pc), 0:2))))
  expect_error(fit_produc(log(gsp) ~ l(log(pc), c(0, 2))), "range of consecutive lags")
  expect_error(fit_produc(log(gsp) ~ l(log(pc), 1, fill = 0)),
               "`formula`: l\\(log\\(pc\\), 1, fill = 0\\) does not match l\\(x, lag\\)")
})

test_that("plm's lag() is refused with the lags() term that gives pmg()'s numbers", {
  skip_if_not_installed("plm")
  cases <- list(
    list(formula = log(gsp) ~ lag(log(pc), 0:2), shown = "lags(log(pc), 0:2)"),
    list(formula = log(gsp) ~ lag(log(pc), 2) + lag(unemp, 0),
         shown = c("lags(log(pc), 2:2)", "lags(unemp, 0:0)")),
    list(formula = log(gsp) ~ lag(log(pc)) + lag(unemp, k = 0:1),
         shown = c("lags(log(pc), 1:1)", "lags(unemp, 0:1)")))
  for (case in cases) {
    message <- tryCatch(fit_produc(case$formula), error = conditionMessage)
    expect_match(message, "^`formula`: lag\\(\\) does not lag within groups")
    written <- vapply(attr(terms(case$formula), "variables")[-(1:2)], deparse1, character(1))
    written <- grep("^lag\\(", written, value = TRUE)
    expect_true(grepl(paste0(written, " as ", case$shown, collapse = ", "), message, fixed = TRUE),
                label = message)
    # the term the message shows, put in place of each lag(), fits pmg()'s coefficients
    fixed <- deparse1(case$formula)
    for (i in seq_along(written)) fixed <- sub(written[i], case$shown[i], fixed, fixed = TRUE)
    expect_equal(unname(coef(fit_produc(stats::as.formula(fixed)))),
                 unname(pmg_produc(case$formula)), tolerance = 1e-10, label = fixed)
  }
})

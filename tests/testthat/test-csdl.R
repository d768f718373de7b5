# CS-DL: the long-run effect of csdl(x, p) against per-group lm() of the
# outcome on x, the lagged changes of x and the averages of the outcome, of x
# and of the changes at lags 0..k, computed by hand.

# Per group: the coefficient of x in lm() of y on x[t], dx[t - j] (j < p) and
# the averages of y and x at lags 0..k and of dx at lags 0..p - 1 + k (the
# change of the period averages of x), rows from the group's position p + k
# on; groups with no residual degrees of freedom are left out.
csdl_reference <- function(d, outcome, regressor, p, k) {
  periods <- sort(unique(d$t))
  y_bar <- tapply(d[[outcome]], d$t, mean)[as.character(periods)]
  x_bar <- tapply(d[[regressor]], d$t, mean)[as.character(periods)]
  dx_bar <- c(NA, diff(x_bar))
  by_group <- vapply(split(d, d$id), function(g) {
    span <- seq(min(g$t), max(g$t))
    y <- on_span(g, outcome)
    x <- on_span(g, regressor)
    dx <- c(NA, diff(x))
    at <- match(span, periods)
    n <- length(span)
    columns <- cbind(x,
                     vapply(seq_len(p) - 1L, function(l) lag_of(dx, l), numeric(n)),
                     vapply(0:k, function(l) lag_of(y_bar[at], l), numeric(n)),
                     vapply(0:k, function(l) lag_of(x_bar[at], l), numeric(n)),
                     if (p > 0) vapply(0:(p - 1 + k), function(l) lag_of(dx_bar[at], l), numeric(n)))
    rows <- seq_len(n) > p + k
    own <- lm(y[rows] ~ columns[rows, , drop = FALSE])
    if (own$df.residual == 0) return(NA_real_)
    unname(coef(own)[2L])
  }, numeric(1))
  list(by_group = by_group, mean = mean(by_group, na.rm = TRUE))
}

test_that("csdl() gives the CS-DL long-run effect of per-group lm(), simulated and on Produc", {
  cases <- expand.grid(holes = c(FALSE, TRUE), p = c(0, 2, 3))
  for (i in seq_len(nrow(cases))) {
    d <- dynamic_panel(n = 30, periods = 30, holes = cases$holes[i])
    p <- cases$p[i]
    fit <- fit_lag_panel(y ~ csdl(x, p), d, group = "id", time = "t", cross_section_lags = 2)
    reference <- csdl_reference(d, "y", "x", p, 2)
    effects <- long_run_effects(fit)
    label <- paste("holes", cases$holes[i], "p", p)
    expect_equal(effects$effects$estimate, reference$mean, tolerance = 1e-9, label = label)
    expect_equal(effects$by_group$long_run[effects$by_group$included],
                 unname(reference$by_group[!is.na(reference$by_group)]), tolerance = 1e-9,
                 label = label)
  }

  skip_if_not_installed("plm")
  Produc <- produc_logs()
  # 17 years: the averages at lags 0 to floor(17^(1/3)) = 2 by default
  fit <- fit_lag_panel(ly ~ csdl(lx, 1), Produc, group = "id", time = "t")
  expect_identical(fit$setup$cross_section_lags, 2L)
  expect_equal(long_run_effects(fit)$effects$estimate,
               csdl_reference(Produc, "ly", "lx", 1, 2)$mean, tolerance = 1e-9)
})

test_that("csdl() chooses the averages' lags as floor(T^(1/3)) and refuses what is not CS-DL", {
  skip_unless_full()
  default_lags <- function(periods) {
    d <- dynamic_panel(n = 6, periods = periods)
    fit <- suppressWarnings(fit_lag_panel(y ~ csdl(x, 0), d, group = "id", time = "t", se = "none"))
    fit$setup$cross_section_lags
  }
  # the cube roots of 27 and 64 are whole: 3 and 4, not the 2 and 3 a
  # rounded-down floating-point root would give
  expect_identical(vapply(c(26, 27, 63, 64), default_lags, integer(1)), c(2L, 3L, 3L, 4L))

  d <- dynamic_panel(n = 10, periods = 20)
  expect_error(fit_lag_panel(y ~ csdl(x, 1) + lags(y, 1:1), d, group = "id", time = "t"),
               "a CS-DL regression \\(csdl\\(\\)\\) takes no lag of the outcome")
  expect_error(fit_lag_panel(y ~ csdl(x, 1), d, group = "id", time = "t", cross_section = "demean"),
               "\"demean\" is not a CS-DL regression")
  expect_error(fit_lag_panel(y ~ csdl(x, 1:2), d, group = "id", time = "t"),
               "csdl\\(x, 1:2\\): the number of lagged changes must be one whole number")
  expect_error(fit_lag_panel(y ~ csdl(x), d, group = "id", time = "t"),
               "the number of lagged changes must be one whole number")
  expect_error(fit_lag_panel(y ~ csdl(x, 1), d, group = "id", time = "t", chunk_rows = 50),
               "`cross_section_lags`: a csdl\\(\\) model read in chunks needs")
  # given, the chunked fit is the fit in memory
  in_memory <- fit_lag_panel(y ~ csdl(x, 1), d, group = "id", time = "t", cross_section_lags = 2)
  chunked <- fit_lag_panel(y ~ csdl(x, 1), d, group = "id", time = "t", cross_section_lags = 2,
                           chunk_rows = 50)
  expect_identical(long_run_effects(chunked)$effects, long_run_effects(in_memory)$effects)
})

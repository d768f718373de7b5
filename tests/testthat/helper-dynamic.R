# Simulated dynamic panels for the tests of dynamic CCE, CS-DL and the bias
# corrections.

# A panel with a common factor, an autoregressive outcome and, when `holes`,
# groups starting at different periods with a missing period inside.
dynamic_panel <- function(n = 30, periods = 24, holes = FALSE) with_seed(41, {
  d <- data.frame(id = rep(seq_len(n), each = periods), t = rep(seq_len(periods), n))
  factor_path <- cumsum(rnorm(periods))
  loading <- rep(runif(n, 0.5, 1.5), each = periods)
  d$x <- rnorm(nrow(d)) + loading * factor_path[d$t]
  d$y <- 0
  for (r in seq_len(nrow(d))[d$t > 1]) {
    d$y[r] <- 0.6 * d$y[r - 1] + d$x[r] + 0.5 * loading[r] * factor_path[d$t[r]] + rnorm(1)
  }
  d$z <- rnorm(nrow(d))
  d$y <- d$y + 0.5 * d$z
  if (holes) {
    late_start <- d$id %% 3 == 0 & d$t <= 3
    hole <- d$id %% 4 == 1 & d$t == 12
    d <- d[!late_start & !hole, ]
  }
  d
})

# A series lagged by l positions (NA before its start).
lag_of <- function(v, l) c(rep(NA, l), v)[seq_along(v)]

# Each group's values of `column` over its whole span of periods, NA where
# a period is missing.
on_span <- function(g, column) g[[column]][match(seq(min(g$t), max(g$t)), g$t)]

# plm's Produc with log output (ly) and log public capital (lx), and the
# group and time columns as the dynamic tests name them.
produc_logs <- function() {
  data("Produc", package = "plm", envir = environment())
  Produc$ly <- log(Produc$gsp)
  Produc$lx <- log(Produc$pc)
  Produc$t <- Produc$year
  Produc$id <- Produc$state
  Produc
}

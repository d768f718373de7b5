# Size and power of slope_homogeneity() by simulation: the share of panels in
# which each test rejects equal lag coefficients at the 5% level.
#
# Panels of 50 groups x 20 periods (and, for reference, 50 x 50):
#   one coefficient:  y[i, t] = a_i + b_i x[i, t] + e[i, t],  fitted as y ~ lags(x, 0:0)
#   two coefficients: y[i, t] = a_i + b_i x[i, t] + 0.5 x[i, t - 1] + e[i, t],
#                     fitted as y ~ lags(x, 1)
#   x[i, t] = a_i / 2 + 0.5 x[i, t - 1] + v[i, t]
# with group intercepts a_i ~ N(1, 1), errors whose variance differs across
# groups (sigma_i^2 ~ chi-squared(2) / 2) and v ~ N(0, 1). Under the null
# b_i = 1 for every group; under the alternatives b_i ~ N(1, 0.1^2) or
# N(1, 0.3^2).
#
# Usage: Rscript bench/slope-homogeneity.R [replications, default 1000]
library(Morvane)

args <- commandArgs(trailingOnly = TRUE)
replications <- if (length(args) > 0L) as.integer(args[[1L]]) else 1000L

simulate <- function(n, periods, slope_sd, lag_effect, burn_in = 20L) {
  total <- periods + burn_in
  a <- stats::rnorm(n, 1, 1)
  sigma <- sqrt(stats::rchisq(n, 2) / 2)
  b <- stats::rnorm(n, 1, slope_sd)
  x <- matrix(0, total, n)
  for (t in 2:total) x[t, ] <- a / 2 + 0.5 * x[t - 1L, ] + stats::rnorm(n)
  x_lag <- rbind(0, x[-total, , drop = FALSE])
  e <- matrix(stats::rnorm(total * n), total, n) * rep(sigma, each = total)
  y <- rep(a, each = total) + rep(b, each = total) * x + lag_effect * x_lag + e
  keep <- (burn_in + 1L):total
  data.frame(id = rep(seq_len(n), each = periods), t = rep(seq_len(periods), n),
             x = as.vector(x[keep, ]), y = as.vector(y[keep, ]))
}

designs <- expand.grid(periods = c(20L, 50L), formula = c("y ~ lags(x, 0:0)", "y ~ lags(x, 1)"),
                       slope_sd = c(0, 0.1, 0.3), stringsAsFactors = FALSE)
set.seed(2008)
started <- Sys.time()
rates <- t(vapply(seq_len(nrow(designs)), function(i) {
  design <- designs[i, ]
  formula <- stats::as.formula(design$formula)
  rejected <- vapply(seq_len(replications), function(r) {
    panel <- simulate(50L, design$periods, design$slope_sd,
                      lag_effect = if (design$formula == "y ~ lags(x, 1)") 0.5 else 0)
    fit <- fit_lag_panel(formula, panel, group = "id", time = "t", se = "none", threads = 1L)
    tests <- slope_homogeneity(fit, threads = 1L)
    c(delta = tests$delta$p.value, adjusted = tests$delta_adjusted$p.value,
      swamy = tests$swamy$p.value) < 0.05
  }, logical(3))
  rowMeans(rejected)
}, numeric(3)))

results <- cbind(designs, rates)
results$hypothesis <- ifelse(results$slope_sd == 0, "equal slopes (size)",
                             paste0("slope sd ", results$slope_sd, " (power)"))
cat("Rejection rates at the 5% level,", replications, "panels of 50 groups per line\n")
print(results[c("hypothesis", "formula", "periods", "delta", "adjusted", "swamy")], row.names = FALSE,
      digits = 3)
cat("Time:", format(round(difftime(Sys.time(), started, units = "mins"), 1)), "\n")

# End-to-end estimation on a simulated panel with Morvane's lags-0-to-p estimator.
#
# Run from a checkout:  Rscript inst/examples/estimate.R
# or, once installed:   Rscript "$(Rscript -e 'cat(system.file("examples/estimate.R", package = "Morvane"))')"
#
# The panel: 300 firms observed over 24 periods. Each firm's outcome responds to
# the current value and two lags of a regressor x with firm-specific coefficients,
# and to two covariates with coefficients common to all firms:
#
#   y[i, t] = b[i, 0] x[i, t] + b[i, 1] x[i, t-1] + b[i, 2] x[i, t-2] + Z[i, t, ] gamma + e[i, t]
#
# The estimator recovers gamma and the weighted average over firms of each lag coefficient.
suppressPackageStartupMessages(library(Morvane))

set.seed(2024)
n_firms   <- 300L
n_periods <- 24L
p         <- 2L                       # lags 0, 1, 2
gamma     <- c(0.8, -0.5)             # common covariate coefficients

firm_id <- 1000L + seq_len(n_firms)
b <- cbind(1.0 + rnorm(n_firms, sd = 0.4),   # firm-specific lag coefficients
           0.5 + rnorm(n_firms, sd = 0.3),
           0.2 + rnorm(n_firms, sd = 0.2))
weight <- runif(n_firms, 0.5, 2)      # e.g. firm size

# Observations stacked firm by firm, in time order within each firm.
obs_group <- rep(firm_id, each = n_periods)
n_obs <- length(obs_group)
x <- rnorm(n_obs)
Z <- matrix(rnorm(2 * n_obs), n_obs, 2)
y <- numeric(n_obs)
for (i in seq_len(n_firms)) {
  rows <- (i - 1L) * n_periods + seq_len(n_periods)
  xi <- x[rows]
  lagged <- sapply(0:p, function(k) c(rep(0, k), xi)[seq_len(n_periods)])
  y[rows] <- lagged %*% b[i, ] + Z[rows, ] %*% gamma + rnorm(n_periods, sd = 0.2)
}

t0 <- proc.time()[["elapsed"]]
fit <- estim_RC_model_cpp_full(
  p, obs_group, groups = firm_id, y = y, x = x, interaction_var = numeric(0),
  Z = Z, group_weight = weight, valid_groups_only = TRUE
)
elapsed <- proc.time()[["elapsed"]] - t0

cat(sprintf("Simulated panel: %d firms x %d periods, lags 0..%d, %d covariates\n",
            n_firms, n_periods, p, ncol(Z)))
cat(sprintf("Estimated in %.3f s; %d firms identify every lag\n\n",
            elapsed, fit$n_valid_groups))

cat("Common covariate coefficients (gamma)\n")
print(data.frame(covariate = paste0("Z", seq_along(gamma)), true = gamma,
                 estimate = round(fit$gamma, 4)), row.names = FALSE)

cat("\nLag coefficients pooled over firms with the firm weights (B_hat)\n")
print(data.frame(lag = 0:p,
                 true_weighted_mean = round(colSums(b * weight) / sum(weight), 4),
                 estimate = round(fit$B_hat, 4),
                 total_weight = round(fit$Nobs, 2)), row.names = FALSE)

cat("\nstr(fit):\n")
str(fit)

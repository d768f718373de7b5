# Size of the tests of cross-section dependence: rejection rates at 5% under
# independent errors, on the residuals of mean-group fits (each group its own
# intercept and slope) and of pooled mean group error-correction fits; and
# with one latent factor in the errors (CD* takes one component out).
# Not part of the tests: run by hand, e.g.
#   Rscript bench/cd-size.R            (200 draws per design)
#   MORVANE_CD_DRAWS=50 Rscript bench/cd-size.R
library(Morvane)

draws <- as.integer(Sys.getenv("MORVANE_CD_DRAWS", "200"))
designs <- expand.grid(n = c(20, 50, 100), periods = c(20, 50))
tests <- c("cd", "cdw", "cdw+", "cd*", "lm", "sclm", "bcsclm")

# With `factor`, the errors hold one latent factor (loadings varying across
# groups) besides their independent parts: CD then rejects, CDw and CD*
# (one component taken out) should not.
simulated_panel <- function(n, periods, factor = FALSE) {
  d <- data.frame(id = rep(seq_len(n), each = periods), t = rep(seq_len(periods), n))
  d$x <- stats::rnorm(nrow(d))
  d$y <- rep(stats::rnorm(n), each = periods) + rep(stats::runif(n, 0.5, 1.5), each = periods) * d$x +
    stats::rnorm(nrow(d))
  if (factor) d$y <- d$y + rep(stats::runif(n, -0.5, 1.5), each = periods) * rep(stats::rnorm(periods), n)
  d
}

set.seed(20261217)
for (model in c("mean group", "pooled mean group", "mean group, latent factor")) {
  cat("\nResiduals of", model, "fits, rejection rate at 5% (", draws, "draws)\n")
  for (r in seq_len(nrow(designs))) {
    n <- designs$n[r]
    periods <- designs$periods[r]
    rejected <- vapply(seq_len(draws), function(i) {
      d <- simulated_panel(n, periods, factor = model == "mean group, latent factor")
      fit <- if (model != "pooled mean group") {
        fit_lag_panel(y ~ lags(x, 0:0), d, group = "id", time = "t")
      } else {
        fit_error_correction(y ~ x, d, group = "id", time = "t")
      }
      vapply(tests, function(test) {
        suppressWarnings(cd_test(fit, test = test, n_factors = 1)$p.value) < 0.05
      }, logical(1))
    }, logical(length(tests)))
    rates <- rowMeans(rejected)
    cat(sprintf("N = %3d, T = %2d: %s\n", n, periods,
                paste(sprintf("%s %.3f", tests, rates), collapse = "  ")))
  }
}

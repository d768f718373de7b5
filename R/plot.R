# Base-graphics plot of a distributed-lag panel fit.

#' Plot the lag profile and the cumulative effect
#'
#' Draws the pooled lag coefficients against the lag with their confidence
#' band (the lag profile) and the cumulative effect with its band, side by
#' side, one row of panels per lagged regressor. On request, the profiles of the individual groups are drawn behind
#' the pooled profile as a fan of grey lines.
#'
#' @param x A `lag_panel` fit from [fit_lag_panel()].
#' @param which Panels to draw: `"profile"`, `"cumulative"` or both.
#' @param groups Draw the per-group lag profiles behind the pooled one.
#' @param level Confidence level of the bands.
#' @param ... Not used.
#' @return `x`, invisibly.
#' @examples
#' set.seed(5)
#' panel <- data.frame(id = rep(1:30, each = 10), t = rep(1:10, 30))
#' panel$x <- rnorm(300)
#' panel$y <- 0.6 * panel$x + rnorm(300, sd = 0.3)
#' fit <- fit_lag_panel(y ~ lags(x, 3) - 1, panel, group = "id", time = "t")
#' plot(fit, groups = TRUE)
#' @export
plot.lag_panel <- function(x, which = c("profile", "cumulative"), groups = FALSE,
                           level = 0.95, ...) {
  which <- match_option(which, several_ok = TRUE)
  groups <- check_flag(groups, "groups")
  level <- check_level(level)
  regressors <- x$setup$regressors
  if (length(which) > 1L || length(regressors) > 1L) {
    old <- graphics::par(mfrow = c(length(regressors), length(which)))
    on.exit(graphics::par(old))
  }
  coefs <- coef_table(x, level)
  cumulative <- if ("cumulative" %in% which) cumulative_effects(x, level)
  for (r in seq_along(regressors)) {
    reg <- regressors[[r]]
    if ("profile" %in% which) {
      fan <- if (groups) group_profiles(x, reg$names)
      draw_band(coefs[match(reg$names, coefs$term), ], reg$lags, fan,
                main = "Lag profile", ylab = paste("Effect of", reg$label))
    }
    if ("cumulative" %in% which) {
      draw_band(cumulative[cumulative$regressor == reg$label, ], reg$lags, NULL, main = "Cumulative effect",
                ylab = paste("Cumulative effect of", reg$label))
    }
  }
  invisible(x)
}

# Lag coefficients of the groups that enter the pooled profile.
group_profiles <- function(x, lag_names) {
  detail <- group_table(x)
  pooled <- detail$used[, lag_names, drop = FALSE]
  profiles <- detail$estimate[, lag_names, drop = FALSE]
  profiles[!pooled] <- NA
  profiles[rowSums(pooled) > 0, , drop = FALSE]
}

# Estimates against the lag, with interval bars, a shaded band and an
# optional fan of group profiles (one row per group).
draw_band <- function(tab, lag, fan, main, ylab) {
  limits <- range(c(tab$estimate, tab$conf.low, tab$conf.high, fan, 0), na.rm = TRUE)
  graphics::plot(lag, tab$estimate, type = "n", ylim = limits, xaxt = "n",
                 xlab = "Lag", ylab = ylab, main = main)
  graphics::axis(1L, at = lag)
  if (!is.null(fan) && nrow(fan) > 0L) {
    graphics::matlines(lag, t(fan), lty = 1, col = grDevices::adjustcolor("grey40", 0.35))
  }
  ok <- is.finite(tab$conf.low) & is.finite(tab$conf.high)
  if (sum(ok) > 1L) {
    graphics::polygon(c(lag[ok], rev(lag[ok])), c(tab$conf.low[ok], rev(tab$conf.high[ok])),
                      col = grDevices::adjustcolor("steelblue", 0.25), border = NA)
  }
  graphics::segments(lag[ok], tab$conf.low[ok], lag[ok], tab$conf.high[ok], col = "steelblue4")
  graphics::abline(h = 0, lty = 2, col = "grey30")
  graphics::lines(lag, tab$estimate, type = "b", pch = 19, lwd = 2, col = "steelblue4")
}

# Printed fits and summaries stay within the console's width (getOption("width")) and say
# everything they said on one long line.

produc_fits <- function() {
  data("Produc", package = "plm", envir = environment())
  Produc$emp[Produc$state %in% c("ALABAMA", "NEW_HAMPSHIRE", "RHODE_ISLAND") &
                 Produc$year == 1975] <- NA
  set.seed(3)
  list(
    fit_lag_panel(log(gsp) ~ lags(log(pc), 2) + lags(unemp, 1) + log(emp), data = Produc,
                  group = "state", time = "year", na_action = "drop_groups"),
    fit_lag_panel(log(gsp) ~ lags(log(pc), 2) + lags(log(hwy), 0:3) + log(emp) + log(water),
                  data = Produc, group = "state", time = "year", na_action = "drop_groups",
                  se = "bootstrap", n_boot = 49))
}

with_width <- function(width, expr) {
  old <- options(width = width)
  on.exit(options(old))
  expr
}

test_that("print() and summary() lines fit the console width", {
  skip_if_not_installed("plm")
  fits <- produc_fits()
  for (width in c(80L, 60L)) {
    for (fit in fits) {
      for (shown in list(print = function() print(fit), summary = function() print(summary(fit)))) {
        lines <- with_width(width, capture.output(shown()))
        expect_true(all(nchar(lines, type = "width") <= width),
                    label = paste(lines[nchar(lines, type = "width") > width], collapse = "\n"))
        text <- paste(trimws(lines), collapse = " ")
        expect_match(text, "identify all their group-specific coefficients.", fixed = TRUE)
        expect_match(text, "Dropped for missing values: 3 group(s): ALABAMA, NEW_HAMPSHIRE, RHODE_ISLAND.",
                     fixed = TRUE)
      }
    }
  }
  wide <- with_width(200L, capture.output(print(summary(fits[[2]]))))
  expect_true(any(grepl("Lag coefficients, pooled over groups (standard errors: group bootstrap, 49 draws; 95% intervals; total_weight",
                        wide, fixed = TRUE)))
})

# Fits of real and simulated panels with the installed Morvane, saved for a
# comparison with another build of it:
#   R_LIBS=LIB_A Rscript bench/compare-builds.R fit a.rds
#   R_LIBS=LIB_B Rscript bench/compare-builds.R fit b.rds
#   Rscript bench/compare-builds.R compare a.rds b.rds
# prints, per case, whether every result is the same to the bit, else the
# largest relative difference of the coefficients, covariances, group
# coefficients, fitted values and bootstrap draws, and any change of a group's
# identification, of the pooling or of the rank.
args <- commandArgs(trailingOnly = TRUE)

simulated <- function(n_groups, n_periods, seed, scale = 1, holes = FALSE) {
  set.seed(seed)
  n <- n_groups * n_periods
  d <- data.frame(id = rep(seq_len(n_groups), each = n_periods), t = rep(seq_len(n_periods), n_groups),
                  y = rnorm(n), x = rnorm(n) * scale, z1 = rnorm(n), z2 = rnorm(n),
                  w = rep(runif(n_groups, 0.5, 2), each = n_periods))
  if (holes) {
    d$x[sample(n, n %/% 50)] <- NA
    d <- d[-sample(n, n %/% 40), ]
  }
  d[sample(nrow(d)), ]
}

# Groups whose lag columns are nearly collinear: x and a copy of it with a
# small disturbance that shrinks from group to group.
near_collinear <- function(n_groups, n_periods, seed) {
  set.seed(seed)
  n <- n_groups * n_periods
  d <- data.frame(id = rep(seq_len(n_groups), each = n_periods), t = rep(seq_len(n_periods), n_groups),
                  x = rnorm(n), z1 = rnorm(n))
  d$v <- d$x + rnorm(n) * 10^-rep(seq(1, 12, length.out = n_groups), each = n_periods)
  d$y <- d$x + d$v + d$z1 + rnorm(n)
  d
}

cases <- function() {
  data("Produc", "Grunfeld", "EmplUK", package = "plm", envir = environment())
  data("Fatalities", "Guns", package = "AER", envir = environment())
  data("pwt9.1", package = "pwt9", envir = environment())
  Fatalities$rate <- Fatalities$fatal / Fatalities$pop
  pwt <- pwt9.1[, c("isocode", "year", "rgdpna", "hc", "pop", "csh_i")]
  f <- function(formula, data, group, time, ...) list(formula = formula, data = data, group = group,
                                                      time = time, args = list(...))
  sim <- simulated(2000, 10, 1)
  list(
    produc = f(log(gsp) ~ lags(log(pcap), 2) + log(pc) + log(emp) + unemp, Produc, "state", "year"),
    produc_boot = f(log(gsp) ~ lags(log(pcap), 2) + log(pc) + unemp, Produc, "state", "year",
                    se = "bootstrap", n_boot = 99, threads = 2),
    produc_cce = f(log(gsp) ~ lags(log(pcap), 1) + log(pc), Produc, "state", "year", cross_section = "cce"),
    produc_dollars = f(I(gsp * 1e6) ~ lags(I(pcap * 1e6), 2) + I(pc * 1e-6), Produc, "state", "year"),
    grunfeld = f(inv ~ lags(value, 2) + capital, Grunfeld, "firm", "year"),
    grunfeld_trend = f(inv ~ lags(value, 1) + capital, Grunfeld, "firm", "year", trend = TRUE),
    empluk = f(emp ~ lags(wage, 1) + capital + output, EmplUK, "firm", "year"),
    empluk_dynamic = f(emp ~ lags(emp, 1:1) + lags(wage, 1) + capital, EmplUK, "firm", "year"),
    fatalities = f(rate ~ lags(beertax, 2) + income + unemp, Fatalities, "state", "year"),
    guns = f(log(violent) ~ lags(prisoners, 2) + income + density, Guns, "state", "year", threads = 2),
    pwt = f(log(rgdpna) ~ lags(hc, 2) + log(pop) + csh_i, pwt, "isocode", "year"),
    pwt_split = f(log(rgdpna) ~ lags(hc, 1) + csh_i, pwt, "isocode", "year", gaps = "split"),
    sim_10 = f(y ~ lags(x, 4) + z1 + z2 - 1, sim, "id", "t"),
    sim_10_two = f(y ~ lags(x, 4) + z1 + z2 - 1, sim, "id", "t", threads = 2, weights = "w"),
    sim_12_boot = f(y ~ lags(x, 4) + z1 + z2 - 1, simulated(1000, 12, 2), "id", "t", se = "bootstrap",
                    n_boot = 49),
    sim_6 = f(y ~ lags(x, 4) + z1 + z2 - 1, simulated(1000, 6, 3), "id", "t", pool_exact_fits = TRUE),
    sim_intercept = f(y ~ lags(x, 3) + z1, simulated(1000, 9, 4), "id", "t"),
    sim_seven_lags = f(y ~ lags(x, 6) - 1, simulated(500, 14, 5), "id", "t"),
    sim_eight_lags = f(y ~ lags(x, 7) - 1, simulated(500, 20, 5), "id", "t"),
    sim_eight_and_intercept = f(y ~ lags(x, 7) + z1, simulated(500, 20, 5), "id", "t"),
    sim_nine_lags = f(y ~ lags(x, 8) + z1, simulated(500, 20, 5), "id", "t"),
    sim_long = f(y ~ lags(x, 2) + z1, simulated(50, 60, 6), "id", "t"),
    sim_holes = f(y ~ lags(x, 2) + z1 + z2, simulated(1000, 12, 7, holes = TRUE), "id", "t", weights = "w"),
    sim_cce = f(y ~ lags(x, 2) + z1, simulated(500, 15, 8), "id", "t", cross_section = "cce"),
    sim_huge = f(y ~ lags(x, 3) + z1, simulated(500, 10, 9, scale = 1e250), "id", "t"),
    sim_tiny = f(y ~ lags(x, 3) + z1, simulated(500, 10, 9, scale = 1e-250), "id", "t"),
    sim_interactions = f(y ~ lags(x, 1, interaction = z2) + z1 - 1, simulated(500, 12, 10), "id", "t",
                         model = "interactions"),
    sim_full = f(y ~ lags(x) - 1, simulated(300, 8, 11), "id", "t", model = "full"),
    near_collinear = f(y ~ lags(x, 0:0) + lags(v, 0:1) + z1, near_collinear(200, 12, 12), "id", "t"),
    near_collinear_short = f(y ~ lags(x, 0:0) + lags(v, 0:0) + z1, near_collinear(200, 5, 13), "id", "t"),
    # designs with the averages' columns: 9 to 17 columns of 5 to 30 rows
    produc_cce_wide = f(log(gsp) ~ lags(log(pcap), 2) + log(pc) + log(emp) + unemp, Produc, "state",
                        "year", cross_section = "cce"),
    produc_cce_trend = f(log(gsp) ~ lags(log(pcap), 1) + log(pc) + unemp, Produc, "state", "year",
                         cross_section = "cce", trend = TRUE, threads = 2),
    empluk_cce = f(emp ~ lags(wage, 1) + capital, EmplUK, "firm", "year", cross_section = "cce"),
    empluk_cce_dynamic = f(emp ~ lags(emp, 1:1) + lags(wage, 0:0), EmplUK, "firm", "year",
                           cross_section = "cce", cross_section_lags = 1),
    guns_cce = f(log(violent) ~ lags(prisoners, 2) + income + density, Guns, "state", "year",
                 cross_section = "cce", threads = 2),
    pwt_cce = f(log(rgdpna) ~ lags(hc, 2) + log(pop) + csh_i, pwt[pwt$year >= 1990, ], "isocode", "year",
                cross_section = "cce"),
    sim_cce_13 = f(y ~ lags(x, 4) + z1 + z2 - 1, simulated(2000, 20, 14), "id", "t", cross_section = "cce"),
    sim_cce_14_trend = f(y ~ lags(x, 4) + z1 + z2 - 1, simulated(2000, 20, 14), "id", "t",
                         cross_section = "cce", trend = TRUE, weights = "w", threads = 2),
    sim_cce_dynamic = f(y ~ lags(y, 1:1) + lags(x, 0:0), simulated(2000, 20, 15), "id", "t",
                        cross_section = "cce", cross_section_lags = 2),
    sim_cce_holes = f(y ~ lags(x, 3) + z1 + z2, simulated(1000, 18, 16, holes = TRUE), "id", "t",
                      cross_section = "cce", weights = "w"),
    sim_cce_unbalanced = f(y ~ lags(x, 2) + z1, simulated(1000, 16, 17)[-seq(1, 16000, by = 7), ], "id",
                           "t", cross_section = "cce", threads = 2),
    sim_cce_16 = f(y ~ lags(x, 6) + z1 - 1, simulated(500, 30, 18), "id", "t", cross_section = "cce"),
    sim_cce_17 = f(y ~ lags(x, 6) + z1, simulated(500, 30, 18), "id", "t", cross_section = "cce"),
    sim_cce_huge = f(y ~ lags(x, 3) + z1, simulated(500, 14, 19, scale = 1e250), "id", "t",
                     cross_section = "cce"),
    sim_cce_tiny = f(y ~ lags(x, 3) + z1, simulated(500, 14, 19, scale = 1e-250), "id", "t",
                     cross_section = "cce", trend = TRUE)
  )
}

# The covariance, or where it is beyond double range (extreme scales) the
# standard errors of summary()
covariance <- function(fit) tryCatch(vcov(fit), error = function(e) stats::coef(summary(fit)))

results <- function(fit) {
  gc <- group_coefs(fit)
  list(coef = coef(fit), vcov = covariance(fit), group = gc$estimate, identified = gc$identified,
       pooled = gc$pooled, fitted = fitted(fit), boot = fit$boot,
       rank = fit$statistics$rank)
}

run_fits <- function(path) {
  suppressPackageStartupMessages(library(Morvane))
  out <- lapply(cases(), function(case) {
    fit <- suppressWarnings(do.call(fit_lag_panel, c(list(case$formula, case$data, group = case$group,
                                                          time = case$time, progress = FALSE),
                                                     case$args)))
    set.seed(1)
    r <- results(fit)
    # the same fit from an SQLite table in chunks of few rows, where it can be read
    if (is.null(case$args$cross_section) && requireNamespace("RSQLite", quietly = TRUE) &&
        all(vapply(case$data, is.atomic, TRUE))) {
      con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
      DBI::dbWriteTable(con, "panel", as.data.frame(case$data))
      chunked <- tryCatch(suppressWarnings(do.call(fit_lag_panel, c(
        list(case$formula, con, group = case$group, time = case$time, table = "panel",
             chunk_rows = 200, progress = FALSE), case$args[setdiff(names(case$args), "se")]))),
        error = function(e) NULL)
      DBI::dbDisconnect(con)
      if (!is.null(chunked)) r$chunked <- list(coef = coef(chunked), vcov = covariance(chunked),
                                               group = group_coefs(chunked)$estimate)
    }
    r
  })
  saveRDS(out, path)
}

relative_difference <- function(a, b) {
  a <- unlist(a); b <- unlist(b)
  if (length(a) != length(b)) return(Inf)
  if (!identical(is.na(a), is.na(b))) return(Inf)
  ok <- !is.na(a)
  if (!any(ok)) return(0)
  max(abs(a[ok] - b[ok]) / pmax(abs(a[ok]), 1e-3))
}

compare <- function(path_a, path_b) {
  a <- readRDS(path_a); b <- readRDS(path_b)
  for (name in names(a)) {
    x <- a[[name]]; y <- b[[name]]
    if (identical(x, y)) {
      cat(sprintf("%-22s identical to the bit%s\n", name, if (is.null(x$chunked)) "" else " (chunks too)"))
      next
    }
    decisions <- identical(x$identified, y$identified) && identical(x$pooled, y$pooled) &&
      identical(x$rank, y$rank)
    moved <- vapply(c("coef", "vcov", "group", "fitted", "boot", "chunked"),
                    function(field) relative_difference(x[[field]], y[[field]]), 0)
    cat(sprintf("%-22s decisions %s; largest relative moves: %s\n", name,
                if (decisions) "the same" else "CHANGED",
                paste(sprintf("%s %.1e", names(moved), moved), collapse = ", ")))
  }
}

switch(args[1], fit = run_fits(args[2]), compare = compare(args[2], args[3]))

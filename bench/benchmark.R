# Speed and memory of the estimators and of fit_lag_panel() on simulated panels.
#
# Run by hand from the repository root, with the package installed:
#   Rscript bench/benchmark.R          # every case, then the table of targets
#   Rscript bench/benchmark.R quick    # the smallest sizes only
#   Rscript bench/benchmark.R sqlite   # only the fits from SQLite, CSV and Parquet (a few
#                                      # minutes; `sqlite 2000` for a trial with 2,000 groups)
# Each case runs in a fresh R process, which prints the median time of several
# calls, the peak resident memory the first call adds to the process, and, for
# the estimator with lags 0..p, the time of a minimal one-pass cross-product
# kernel (bench/floor.cpp) as a floor and the estimator's time over it.
#
# Then: fit_lag_panel() against the compiled estimator and the bootstrap
# against the fit; the memory a fit adds and its page faults (up to 10^8
# rows, about 13 GB of memory in all); the per-group pass on one and two
# threads, against the floor, and the whole fit on two threads over one; the
# default thread count against one thread while another process keeps the
# other core busy; fixest's feols() with group-specific lag slopes plus
# fixef() against fit_lag_panel(), one thread each, given the lag columns
# built beforehand and with fixest's own l() on its panel (where fixest is
# installed: bash bench/deps installs the version of the README's figures);
# dcce's mean group, CCE, dynamic CCE and pooled mean group against Morvane's
# at 10^4 x 20 (where dcce is installed; bash bench/deps), and Morvane's
# dynamic CCE and pooled mean group at 10^6 rows; nanoseconds per row as rows
# grow; a fit with cross-section averages (CCE) against the plain fit.
# `Rscript bench/benchmark.R dcce 10000 20`, `... dynamic 50000 20` and
# `... cce 10000 20` run those cases alone.
#
# The SQLite case writes a panel of 2x10^7 rows (200,000 groups x 100
# periods, p = 3, q = 2; RSQLite needed) to a temporary database file, sorted
# by group and time with an index on them, and fits it with fit_lag_panel()
# chunk by chunk in a fresh process (sequentially, then with two workers),
# printing the peak resident memory and the rows fitted per second; then the
# same panel from ten CSV and ten Parquet files (data.table and nanoparquet
# needed), on one and two workers, next to fit_lag_panel() on a data frame
# of 2x10^6 rows of the same shape. A full run ends with the table of the
# performance targets and this run's figures.

args <- commandArgs(trailingOnly = TRUE)

simulate <- function(n_groups, n_periods, q, seed = 1) {
  set.seed(seed)
  n <- n_groups * n_periods
  list(obs_group = rep(seq_len(n_groups), each = n_periods), groups = seq_len(n_groups),
       y = rnorm(n), x = rnorm(n), interaction_var = rnorm(n),
       Z = matrix(rnorm(n * q), n, q), group_weight = runif(n_groups, 0.5, 2),
       group_size = rep(as.integer(n_periods), n_groups))
}

proc_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}

median_seconds <- function(f, runs) {
  stats::median(vapply(seq_len(runs), function(i) system.time(f())[["elapsed"]], 0))
}

# One case, in this (fresh) process: print one line of figures.
run_case <- function(estimator, n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  q <- 2L
  d <- simulate(n_groups, n_periods, q)
  fit <- switch(estimator,
    lags = function() estim_RC_model_cpp_full(4L, d$obs_group, d$groups, d$y, d$x,
                                              d$interaction_var, d$Z, d$group_weight, FALSE),
    full = function() estim_RC_model_full_cpp(as.integer(n_periods), d$obs_group, d$groups, d$y,
                                              d$x, d$Z, d$group_weight, d$group_size, FALSE),
    interactions = function() estim_RC_model_interactions_cpp(2L, d$obs_group, d$groups, d$y, d$x,
                                                              d$interaction_var, d$Z,
                                                              d$group_weight, FALSE))
  gc()
  before <- proc_kib("VmRSS")
  fit()
  peak <- (proc_kib("VmHWM") - before) / 1024
  runs <- if (n_groups * n_periods >= 1e6) 3 else 7
  ratio <- ""
  if (estimator == "lags") {
    Sys.setenv(PKG_CXXFLAGS = "-w")  # Eigen's header warnings are noise here
    Rcpp::sourceCpp(file.path("bench", "floor.cpp"))
    floor_fit <- function() cross_products_floor(d$obs_group, d$groups, d$y, d$x, d$Z, 4L)
    floor_fit()
    times <- alternating_medians(list(fit, floor_fit), runs)
    seconds <- times[1]
    ratio <- sprintf("%.2f", times[1] / times[2])
  } else {
    seconds <- alternating_medians(list(fit), runs)
  }
  cat(sprintf("%-13s %8d %8d %10.0f %9.4f %9.1f %8s\n", estimator, as.integer(n_groups),
              as.integer(n_periods), n_groups * n_periods, seconds, peak, ratio))
}

# The same panel as a data frame for fit_lag_panel().
panel_frame <- function(d, n_groups, n_periods) {
  data.frame(id = d$obs_group, t = rep(seq_len(n_periods), n_groups), y = d$y, x = d$x,
             z1 = d$Z[, 1], z2 = d$Z[, 2])
}

median_elapsed <- function(f, runs) {
  stats::median(vapply(seq_len(runs), function(i) system.time(f(), gcFirst = FALSE)[["elapsed"]], 0))
}

# Medians of the seconds per call of several functions taken in turn, so that
# a drift of the machine's speed during the case touches all of them alike.
# Calls shorter than 50 ms are timed in batches of about that length (the
# clock counts milliseconds).
alternating_medians <- function(functions, runs) {
  batch <- vapply(functions, function(f) {
    first <- system.time(f(), gcFirst = FALSE)[["elapsed"]]
    max(1, ceiling(0.05 / max(first, 0.001)))
  }, numeric(1))
  times <- vapply(seq_len(runs), function(i) {
    vapply(seq_along(functions), function(j) {
      system.time(for (b in seq_len(batch[j])) functions[[j]](), gcFirst = FALSE)[["elapsed"]] / batch[j]
    }, 0)
  }, numeric(length(functions)))
  apply(matrix(times, nrow = length(functions)), 1L, stats::median)
}

# fit_lag_panel() against the compiled estimator alone on the same data
# (lags 0..4, two covariates; the fit uses each group's first 4 periods as
# lags, the estimator its first 5), and the bootstrap against the fit.
run_fit_case <- function(n_groups, n_periods, threads) {
  suppressPackageStartupMessages(library(Morvane))
  d <- simulate(n_groups, n_periods, 2L)
  frame <- panel_frame(d, n_groups, n_periods)
  estimator <- function() estim_RC_model_cpp_full(4L, d$obs_group, d$groups, d$y, d$x,
                                                  d$interaction_var, d$Z, d$group_weight, FALSE)
  fit <- function() fit_lag_panel(y ~ lags(x, 4) + z1 + z2 - 1, frame, group = "id", time = "t",
                                  threads = threads)
  boot <- function() fit_lag_panel(y ~ lags(x, 4) + z1 + z2 - 1, frame, group = "id", time = "t",
                                   se = "bootstrap", n_boot = 999, progress = FALSE,
                                   threads = threads)
  estimator(); fit()
  times <- alternating_medians(list(estimator, fit), if (n_groups * n_periods >= 1e6) 3 else 7)
  t_est <- times[1]
  t_fit <- times[2]
  t_boot <- if (n_groups * n_periods <= 2e5) median_elapsed(boot, 3) else NA
  cat(sprintf("%-22s %8d %8d %7d %10.4f %10.4f %8.2f %10.4f %8.2f\n", "fit_lag_panel", as.integer(n_groups),
              as.integer(n_periods), as.integer(threads), t_est, t_fit, t_fit / t_est, t_boot,
              t_boot / t_fit))
  if (threads == 1) {
    report_target(paste0("fit_over_estimator_", size_key(n_groups, n_periods)), t_fit / t_est)
    if (!is.na(t_boot)) report_target(paste0("boot_over_fit_", size_key(n_groups, n_periods)), t_boot / t_fit)
  }
}

# A complete panel against the same panel with 5% of its rows missing
# (periods dropped at random: gaps whose rows are left out by period) and
# with 5% of its regressor values missing (NA), fitted by default.
run_holes_case <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  d <- simulate(n_groups, n_periods, 2L)
  complete <- panel_frame(d, n_groups, n_periods)
  set.seed(2)
  gapped <- complete[-sample(nrow(complete), round(0.05 * nrow(complete))), ]
  missing <- complete
  missing$x[sample(nrow(missing), round(0.05 * nrow(missing)))] <- NA
  fit <- function(frame) function() {
    fit_lag_panel(y ~ lags(x, 4) + z1 + z2 - 1, frame, group = "id", time = "t", threads = 1)
  }
  fits <- list(fit(complete), fit(gapped), fit(missing))
  for (f in fits) f()
  times <- alternating_medians(fits, if (n_groups * n_periods >= 1e6) 3 else 7)
  cat(sprintf("%-16s %8d %8d   complete %8.4f s   5%% rows gone %8.4f s (x%4.2f)   5%% x missing %8.4f s (x%4.2f)\n",
              "holes", as.integer(n_groups), as.integer(n_periods), times[1], times[2],
              times[2] / times[1], times[3], times[3] / times[1]))
  report_target(paste0("holes_gaps_", size_key(n_groups, n_periods)), times[2] / times[1])
  report_target(paste0("holes_missing_", size_key(n_groups, n_periods)), times[3] / times[1])
}

# Peak memory a fit adds to the process, against the input data, and the
# page faults of the call (each a fresh page of memory the system hands out).
run_memory_case <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  minor_faults <- function() as.numeric(strsplit(readLines("/proc/self/stat"), " ")[[1]][10])
  small <- panel_frame(simulate(20, 10, 2L), 20, 10)
  fit_lag_panel(y ~ lags(x, 4) + z1 + z2 - 1, small, group = "id", time = "t", threads = 1)
  d <- simulate(n_groups, n_periods, 2L)
  frame <- panel_frame(d, n_groups, n_periods)
  rm(d)
  input <- as.numeric(utils::object.size(frame)) / 2^20
  gc()
  before <- proc_kib("VmRSS")
  faults <- minor_faults()
  fit_lag_panel(y ~ lags(x, 4) + z1 + z2 - 1, frame, group = "id", time = "t", threads = 1)
  faults <- minor_faults() - faults
  peak <- (proc_kib("VmHWM") - before) / 1024
  cat(sprintf("%-16s %8d %8d   input %8.1f MiB   peak added %8.1f MiB   ratio %5.2f   page faults %9.0f (%.2f per row)\n",
              "memory", as.integer(n_groups), as.integer(n_periods), input, peak,
              peak / input, faults, faults / (n_groups * n_periods)))
  report_target(paste0("memory_", size_key(n_groups, n_periods)), peak / input)
}

# The per-group pass on 1 and 2 threads (statistics of fit_lag_panel's
# compiled pass; the same statistics for any thread count), the pass on one
# thread against the floor (bench/floor.cpp) on the same panel, and the whole
# fit on 2 threads against 1.
run_threads_case <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  d <- simulate(n_groups, n_periods, 2L)
  frame <- panel_frame(d, n_groups, n_periods)
  model_def <- Morvane:::model_spec(y ~ lags(x, 4) + z1 + z2 - 1, "lags", FALSE, "group", NULL, NULL,
                                    "id", "t", NULL, "error", "error")
  panel <- Morvane:::prepare_panel(model_def, frame)
  setup <- Morvane:::complete_setup(model_def$setup, panel$size)
  pass <- function(threads) function() Morvane:::panel_statistics(panel, setup, threads)
  fit <- function(threads) function() {
    fit_lag_panel(y ~ lags(x, 4) + z1 + z2 - 1, frame, group = "id", time = "t", threads = threads)
  }
  Sys.setenv(PKG_CXXFLAGS = "-w")
  Rcpp::sourceCpp(file.path("bench", "floor.cpp"))
  # the same columns (lags 0..4, z1, z2, y) over one row fewer per group
  floor_fit <- function() cross_products_floor(d$obs_group, d$groups, d$y, d$x, d$Z, 4L)
  pass(1)(); pass(2)(); floor_fit(); fit(1)(); fit(2)()
  times <- alternating_medians(list(pass(1), pass(2), floor_fit, fit(1), fit(2)),
                               if (n_groups * n_periods >= 5e6) 3 else 9)
  one <- times[1]; two <- times[2]; floor_s <- times[3]; fit_one <- times[4]; fit_two <- times[5]
  cat(sprintf("%-16s %8d %8d   pass: 1 thread %7.4f s, 2 threads %7.4f s, x%4.2f; floor %7.4f s, pass x%4.2f of it; fit: 1 thread %7.4f s, 2 threads %7.4f s, x%4.2f\n",
              "threads", as.integer(n_groups), as.integer(n_periods), one, two, one / two, floor_s,
              one / floor_s, fit_one, fit_two, fit_one / fit_two))
  report_target(paste0("pass_over_floor_", size_key(n_groups, n_periods)), one / floor_s)
  report_target(paste0("fit_two_over_one_", size_key(n_groups, n_periods)), fit_one / fit_two)
}

# The default thread count (none named) against one thread while another
# process keeps the other core busy: medians of alternating fits.
run_busy_case <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  d <- simulate(n_groups, n_periods, 2L)
  frame <- panel_frame(d, n_groups, n_periods)
  fit <- function(threads) function() {
    fit_lag_panel(y ~ lags(x, 4) + z1 + z2 - 1, frame, group = "id", time = "t", threads = threads)
  }
  fit(NULL)(); fit(1)()
  busy <- parallel::mcparallel({
    repeat sum(sqrt(seq_len(1e6)))
  })
  on.exit(tools::pskill(busy$pid))
  Sys.sleep(0.5)
  times <- alternating_medians(list(fit(NULL), fit(1)), if (n_groups * n_periods >= 1e6) 7 else 21)
  default_s <- times[1]
  one_s <- times[2]
  cat(sprintf("%-16s %8d %8d   default (%d thread%s) %7.4f s   1 thread %7.4f s   1 over default x%4.2f\n",
              "busy core", as.integer(n_groups), as.integer(n_periods),
              Morvane:::threads_for(NULL, nrow(frame)), if (Morvane:::threads_for(NULL, nrow(frame)) > 1) "s" else "",
              default_s, one_s, one_s / default_s))
  report_target(paste0("busy_one_over_default_", size_key(n_groups, n_periods)), one_s / default_s)
}

# Whether the package a case compares with is installed; a line says the
# case is skipped when it is not.
comparison_installed <- function(package, n_groups, n_periods) {
  if (requireNamespace(package, quietly = TRUE)) return(TRUE)
  cat(sprintf("%-18s %8d %8d   %s is not installed (bash bench/deps installs it): skipped\n",
              package, as.integer(n_groups), as.integer(n_periods), package))
  FALSE
}

# fixest's feols() with each group's own lag slopes (lag columns built
# beforehand; the rows without every lag left out, as fit_lag_panel() leaves
# them) plus fixef() for the slopes, against fit_lag_panel(se =
# "mean_group"), one thread each: medians of alternating calls.
run_fixest_case <- function(n_groups, n_periods, n_lags = 4) {
  if (!comparison_installed("fixest", n_groups, n_periods)) return(invisible())
  suppressPackageStartupMessages(library(Morvane))
  d <- simulate(n_groups, n_periods, 2L)
  frame <- panel_frame(d, n_groups, n_periods)
  lag_names <- paste0("l", seq_len(n_lags))
  with_lags <- frame
  lagged <- frame$x
  for (l in seq_len(n_lags)) {
    lagged <- c(NA, lagged[-length(lagged)])
    lagged[frame$t <= l] <- NA
    with_lags[[lag_names[l]]] <- lagged
  }
  with_lags <- with_lags[stats::complete.cases(with_lags), ]
  slopes <- function(lag_terms) {
    stats::as.formula(sprintf("y ~ z1 + z2 - 1 | id[[%s]]", paste(c("x", lag_terms), collapse = ", ")))
  }
  given_lags <- slopes(lag_names)
  own_lags <- slopes(sprintf("l(x, %d)", seq_len(n_lags)))
  fixest_fit <- function(formula, data, ...) function() {
    est <- fixest::feols(formula, data, nthreads = 1, notes = FALSE, warn = FALSE, ...)
    fixest::fixef(est)
    est
  }
  # lag columns built beforehand, and fixest's own l() on its panel, as its users write it
  fixest_given <- fixest_fit(given_lags, with_lags)
  fixest_own <- fixest_fit(own_lags, frame, panel.id = ~ id + t)
  formula <- stats::as.formula(sprintf("y ~ lags(x, %d) + z1 + z2 - 1", as.integer(n_lags)))
  morvane_fit <- function() {
    fit_lag_panel(formula, frame, group = "id", time = "t", threads = 1)
  }
  Sys.setenv(PKG_CXXFLAGS = "-w")
  Rcpp::sourceCpp(file.path("bench", "floor.cpp"))
  # the same columns (lags 0..n_lags, z1, z2, y) over one row fewer per group
  floor_fit <- function() cross_products_floor(d$obs_group, d$groups, d$y, d$x, d$Z, as.integer(n_lags))
  gamma <- stats::coef(morvane_fit())[c("z1", "z2")]
  gamma_difference <- max(abs(stats::coef(fixest_given()) - gamma), abs(stats::coef(fixest_own()) - gamma))
  floor_fit()
  times <- alternating_medians(list(fixest_given, fixest_own, morvane_fit, floor_fit),
                               if (n_groups * n_periods >= 1e6) 5 else 11)
  morvane_s <- times[3]
  ns_per_row <- 1e9 / (n_groups * n_periods)
  cat(sprintf("%-16s %8d %8d   lags 0..%d   fixest %7.4f s (its own l(): %7.4f s)   fit_lag_panel %7.4f s   fixest over fit x%4.2f (x%4.2f)   ns a row: fit %4.0f, floor %4.0f   gamma difference %.1e\n",
              "fixest", as.integer(n_groups), as.integer(n_periods), as.integer(n_lags), times[1],
              times[2], morvane_s, times[1] / morvane_s, times[2] / morvane_s,
              morvane_s * ns_per_row, times[4] * ns_per_row, gamma_difference))
  key <- paste0(if (n_lags == 4) "" else sprintf("lags%d_", as.integer(n_lags)), size_key(n_groups, n_periods))
  report_target(paste0("fixest_", key), times[1] / morvane_s)
  report_target(paste0("fixest_own_lags_", key), times[2] / morvane_s)
  report_target(paste0("ns_per_row_", key), morvane_s * ns_per_row)
  report_target(paste0("floor_ns_per_row_", key), times[4] * ns_per_row)
}

# A fit with cross-section averages (CCE) against the plain fit of the same
# formula, one thread: static CCE of y ~ lags(x, 4) + z1 + z2 - 1 (the
# averages of y, x at lags 0..4, z1 and z2: 8 columns more per group), the
# same with unit trends, and dynamic CCE of y ~ lags(y, 1:1) + lags(x, 0:0)
# with the averages at lags 0..2 (7 columns more); medians of alternating
# calls.
run_cce_case <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  frame <- panel_frame(simulate(n_groups, n_periods, 2L), n_groups, n_periods)
  fit <- function(formula, ...) function() {
    fit_lag_panel(formula, frame, group = "id", time = "t", threads = 1, ...)
  }
  static <- y ~ lags(x, 4) + z1 + z2 - 1
  dynamic <- y ~ lags(y, 1:1) + lags(x, 0:0)
  fits <- list(fit(static), fit(static, cross_section = "cce"),
               fit(static, cross_section = "cce", trend = TRUE), fit(dynamic),
               fit(dynamic, cross_section = "cce", cross_section_lags = 2))
  for (f in fits) f()
  times <- alternating_medians(fits, if (n_groups * n_periods >= 1e6) 5 else 9)
  cat(sprintf("%-16s %8d %8d   plain %7.4f s   CCE %7.4f s (x%4.2f)   CCE, trend %7.4f s (x%4.2f)   dynamic: plain %7.4f s, CCE %7.4f s (x%4.2f)\n",
              "cce", as.integer(n_groups), as.integer(n_periods), times[1], times[2],
              times[2] / times[1], times[3], times[3] / times[1], times[4], times[5],
              times[5] / times[4]))
  key <- size_key(n_groups, n_periods)
  report_target(paste0("cce_over_plain_", key), times[2] / times[1])
  report_target(paste0("cce_trend_over_plain_", key), times[3] / times[1])
  report_target(paste0("dynamic_cce_over_plain_", key), times[5] / times[4])
}

# A dynamic panel with a common factor: y[t] = a_i + rho_i y[t-1] + b_i x[t] +
# g_i f[t] + e, x loading on the factor too; columns id, t, y, x.
dynamic_frame <- function(n_groups, n_periods, seed = 1) {
  set.seed(seed)
  factor <- stats::rnorm(n_periods)
  a <- stats::rnorm(n_groups)
  rho <- stats::runif(n_groups, 0.2, 0.7)
  b <- stats::rnorm(n_groups, 1, 0.3)
  g <- stats::runif(n_groups, 0.5, 1.5)
  x <- matrix(0, n_periods, n_groups)
  y <- matrix(0, n_periods, n_groups)
  previous <- a / (1 - rho)
  for (t in seq_len(n_periods)) {
    x[t, ] <- 0.5 * g * factor[t] + stats::rnorm(n_groups)
    y[t, ] <- a + rho * previous + b * x[t, ] + g * factor[t] + stats::rnorm(n_groups, sd = 0.5)
    previous <- y[t, ]
  }
  data.frame(id = rep(seq_len(n_groups), each = n_periods), t = rep(seq_len(n_periods), n_groups),
             y = as.vector(y), x = as.vector(x))
}

# The models fit_lag_panel() / fit_error_correction() and dcce both fit, as
# pairs of calls on the same panel: mean group, CCE mean group, dynamic CCE
# (the averages at lags 0..2, floor(20^(1/3))) and pooled mean group, ARDL(1,
# 1). dcce's "pmg" pools the units' long-run coefficients by their inverse
# variances (its documentation: a simplification of the concentrated
# likelihood), so only its time is comparable. Under dynamic CCE dcce takes
# the averages of y and x at lags 0..2 from period 3, Morvane the outcome's at
# lags 0..3 (its lag 1 and the lags of the averages of that) from period 4:
# the slopes differ a little by definition.
shared_models <- function(d) {
  fit_dcce <- function(formula, model, ...) {
    function() dcce::dcce(d, unit_index = "id", time_index = "t", formula = formula, model = model, ...)
  }
  list(
    "mean group" = list(
      morvane = function() fit_lag_panel(y ~ lags(x, 0:0), d, group = "id", time = "t", threads = 1),
      dcce = fit_dcce(y ~ x, "mg", cross_section_vars = NULL), shared = TRUE),
    "CCE mean group" = list(
      morvane = function() fit_lag_panel(y ~ lags(x, 0:0), d, group = "id", time = "t",
                                         cross_section = "cce", threads = 1),
      dcce = fit_dcce(y ~ x, "cce", cross_section_vars = ~ y + x), shared = TRUE),
    "dynamic CCE" = list(
      morvane = function() fit_lag_panel(y ~ lags(y, 1:1) + lags(x, 0:0), d, group = "id", time = "t",
                                         cross_section = "cce", cross_section_lags = 2, threads = 1),
      dcce = fit_dcce(y ~ L(y, 1) + x, "dcce", cross_section_vars = ~ y + x, cross_section_lags = 2L),
      shared = TRUE),
    "pooled mean group" = list(
      morvane = function() fit_error_correction(y ~ x, d, group = "id", time = "t"),
      dcce = fit_dcce(y ~ L(y, 1) + x + L(x, 1), "pmg", cross_section_vars = NULL), shared = FALSE))
}

# Morvane against dcce on the models both fit: the median of 5 calls of
# Morvane, one call of dcce (some 20 s each at 10^4 x 20), their ratio, and
# the largest difference of the shared coefficients.
run_dcce_case <- function(n_groups, n_periods) {
  if (!comparison_installed("dcce", n_groups, n_periods)) return(invisible())
  suppressPackageStartupMessages(library(Morvane))
  d <- dynamic_frame(n_groups, n_periods)
  models <- shared_models(d)
  for (name in names(models)) {
    model <- models[[name]]
    ours <- model$morvane()
    morvane_s <- median_elapsed(model$morvane, 5)
    theirs <- NULL
    dcce_s <- system.time(theirs <- suppressWarnings(model$dcce()), gcFirst = FALSE)[["elapsed"]]
    # the slopes, in the same order in both (the outcome's lag, then x)
    slopes <- function(b) unname(b[names(b) != "(Intercept)"])
    difference <- if (model$shared) max(abs(slopes(stats::coef(ours)) - slopes(stats::coef(theirs)))) else NA_real_
    cat(sprintf("%-18s %8d %8d   Morvane %8.4f s   dcce %8.2f s   dcce over Morvane x%6.0f   coefficient difference %s\n",
                name, as.integer(n_groups), as.integer(n_periods), morvane_s, dcce_s, dcce_s / morvane_s,
                if (is.na(difference)) "(different estimators)" else sprintf("%.1e", difference)))
    report_target(paste0("dcce_", gsub(" ", "_", name), "_", size_key(n_groups, n_periods)),
                  dcce_s / morvane_s)
  }
}

# Dynamic CCE and pooled mean group on a large panel, Morvane alone: medians
# of 3 calls.
run_dynamic_case <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  d <- dynamic_frame(n_groups, n_periods)
  models <- shared_models(d)[c("dynamic CCE", "pooled mean group")]
  for (name in names(models)) {
    fit <- models[[name]]$morvane
    fit()
    cat(sprintf("%-18s %8d %8d %10.0f rows   Morvane %8.3f s\n", name, as.integer(n_groups),
                as.integer(n_periods), n_groups * n_periods, median_elapsed(fit, 3)))
  }
}

# Nanoseconds per row of the compiled estimator (p = 3, q = 2) as rows grow.
run_scale_case <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  d <- simulate(n_groups, n_periods, 2L)
  estimator <- function() estim_RC_model_cpp_full(3L, d$obs_group, d$groups, d$y, d$x,
                                                  d$interaction_var, d$Z, d$group_weight, FALSE)
  estimator()
  seconds <- median_elapsed(estimator, 3)
  cat(sprintf("%-22s %8d %8d %10.0f rows %8.3f s %8.1f ns/row\n", "rows per second",
              as.integer(n_groups), as.integer(n_periods), n_groups * n_periods, seconds,
              1e9 * seconds / (n_groups * n_periods)))
}

rscript <- file.path(R.home("bin"), "Rscript")

# Figures a case hands to the summary of targets at the end of a run, as
# lines "target: key value" of its output (kept out of the printed output).
targets <- new.env()
report_target <- function(key, value) cat(sprintf("target: %s %.6g\n", key, value))

# Runs bench/benchmark.R with `arguments` in a fresh R process, prints its
# output and keeps the figures it reports for the targets.
run_script <- function(arguments) {
  out <- system2(rscript, c("bench/benchmark.R", arguments), stdout = TRUE)
  is_target <- startsWith(out, "target: ")
  for (line in out[is_target]) {
    fields <- strsplit(sub("^target: ", "", line), " ", fixed = TRUE)[[1]]
    assign(fields[1], as.numeric(fields[2]), envir = targets)
  }
  cat(out[!is_target], sep = "\n")
}
in_fresh_process <- function(...) {
  run_script(vapply(list(...), function(a) {
    if (is.numeric(a)) format(a, scientific = FALSE) else a
  }, character(1)))
}
size_key <- function(n_groups, n_periods) sprintf("%.0fx%.0f", n_groups, n_periods)

# The issue's table of targets, with this run's figures: each row a target
# (at most or at least a bound) over the keys the cases reported.
print_targets <- function() {
  got <- function(keys) {
    values <- vapply(keys, function(k) get0(k, envir = targets, ifnotfound = NA_real_), numeric(1))
    if (all(is.na(values))) "not measured" else paste(sprintf("%.2f", values), collapse = " / ")
  }
  ratio_of <- function(numerator, denominator) {
    a <- get0(numerator, envir = targets, ifnotfound = NA_real_)
    b <- get0(denominator, envir = targets, ifnotfound = NA_real_)
    assign(paste0(numerator, "_over_", denominator), a / b, envir = targets)
    paste0(numerator, "_over_", denominator)
  }
  files_ratio <- ratio_of("files_csv_seconds_1", "files_csv_seconds_2")
  rows <- list(
    c("fixest / fit_lag_panel(), one thread: 1e3x20, 1e4x20, 1e5x12, 1e4x100, 10x1e5", ">= 4",
      got(paste0("fixest_", c("1000x20", "10000x20", "100000x12", "10000x100", "10x100000")))),
    c("fixest with its own l() / fit_lag_panel(), lags 0..2, one thread: 1e4x20, 1e5x8, 1e6x6", ">= 5",
      got(paste0("fixest_own_lags_lags2_", c("10000x20", "100000x8", "1000000x6")))),
    c("the same, fixest given the lag columns built beforehand", "(no target)",
      got(paste0("fixest_lags2_", c("10000x20", "100000x8", "1000000x6")))),
    c("ns a row of fit_lag_panel(), lags 0..2, 1e6x6 (the floor's beside it)", "<= 150",
      paste(got("ns_per_row_lags2_1000000x6"), "(floor", got("floor_ns_per_row_lags2_1000000x6"), ")")),
    c("fit_lag_panel() / compiled estimator: 1e5x12, 1e6x10", "<= 1.3",
      got(paste0("fit_over_estimator_", c("100000x12", "1000000x10")))),
    c("compiled pass / bench/floor.cpp: 1e5x12, 1e6x10", "<= 2.5",
      got(paste0("pass_over_floor_", c("100000x12", "1000000x10")))),
    c("whole fit, 2 threads over 1: 1e5x12, 1e6x10", ">= 1.6",
      got(paste0("fit_two_over_one_", c("100000x12", "1000000x10")))),
    c("one thread over the default, other core busy: 1e4x20, 1e5x12, 1e4x100", ">= 0.97 (default no slower)",
      got(paste0("busy_one_over_default_", c("10000x20", "100000x12", "10000x100")))),
    c("999 bootstrap draws / mean-group fit, one thread, 1e4x20", "<= 2.5",
      got("boot_over_fit_10000x20")),
    c("peak memory added by a fit / input: 1e6x10, 1e7x10 (10 periods per group)", "<= 1.2",
      got(paste0("memory_", c("1000000x10", "10000000x10")))),
    c("10 CSV files, 2 workers over 1", ">= 1.6", got(files_ratio)),
    c("5% of rows gone (gaps) / complete panel: 1e4x20, 1e5x12, 1e6x10", "<= 1.2",
      got(paste0("holes_gaps_", c("10000x20", "100000x12", "1000000x10")))),
    c("5% of regressor values missing / complete panel: 1e4x20, 1e5x12, 1e6x10", "<= 1.2",
      got(paste0("holes_missing_", c("10000x20", "100000x12", "1000000x10")))),
    c("CCE fit / plain fit (static, with trend, dynamic): 1e4x20, 1e5x20", "<= 1.3",
      got(paste0(c("cce_over_plain_", "cce_trend_over_plain_", "dynamic_cce_over_plain_"),
                 rep(c("10000x20", "100000x20"), each = 3)))),
    c("dcce / Morvane, 1e4x20: mean group, CCE, dynamic CCE, pooled mean group", ">= 50",
      got(paste0("dcce_", c("mean_group", "CCE_mean_group", "dynamic_CCE", "pooled_mean_group"),
                 "_10000x20"))))
  cat("\nTargets (figures of this run)\n")
  cat(sprintf("| %s | %s | %s |\n", "figure", "target", "this run"))
  cat("| --- | --- | --- |\n")
  for (row in rows) cat(sprintf("| %s | %s | %s |\n", row[1], row[2], row[3]))
}

# A panel of n_groups x n_periods rows, p = 3 and q = 2, sorted by group and
# time, for groups first_group, first_group + 1, ...: lag coefficients vary by
# group around 1, 0.5, 0.25, 0.125; common coefficients 2 and -1.
lag_panel_block <- function(first_group, n_groups, n_periods) {
  set.seed(first_group)
  n <- n_groups * n_periods
  id <- rep(first_group - 1L + seq_len(n_groups), each = n_periods)
  period <- rep(seq_len(n_periods), n_groups)
  x <- rnorm(n)
  z1 <- rnorm(n)
  z2 <- rnorm(n)
  y <- 2 * z1 - z2 + rnorm(n, sd = 0.1)
  for (k in 0:3) {
    b <- 2^-k + rnorm(n_groups, sd = 0.2)
    lagged <- c(rep(0, k), x[seq_len(n - k)])
    lagged[period <= k] <- 0
    y <- y + rep(b, each = n_periods) * lagged
  }
  data.frame(id = id, t = period, y = y, x = x, z1 = z1, z2 = z2)
}

lag_formula_p3q2 <- y ~ lags(x, 3) + z1 + z2 - 1

peak_mib <- function() proc_kib("VmHWM") / 1024

# Writes the panel to a new SQLite file, block by block, with its index.
build_sqlite_panel <- function(path, n_groups, n_periods, block_groups = 20000) {
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  on.exit(DBI::dbDisconnect(con))
  for (first in seq(1, n_groups, by = block_groups)) {
    block <- lag_panel_block(as.integer(first), min(block_groups, n_groups - first + 1), n_periods)
    DBI::dbWriteTable(con, "panel", block, append = first > 1)
  }
  DBI::dbExecute(con, "CREATE INDEX panel_group_time ON panel (id, t)")
}

# With `workers` > 1, under plan(multisession): the peak is then the larger of
# the calling process's and the workers'.
run_sqlite_fit <- function(path, rows, workers = 1) {
  suppressPackageStartupMessages(library(Morvane))
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  on.exit(DBI::dbDisconnect(con))
  if (workers > 1) start_workers(workers, c("Morvane", "RSQLite"))
  seconds <- system.time(
    fit <- fit_lag_panel(lag_formula_p3q2, con, table = "panel", group = "id", time = "t")
  )[["elapsed"]]
  peak <- peak_mib()
  if (workers > 1) {
    worker_peaks <- future.apply::future_sapply(seq_len(workers), function(i) {
      line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
      as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1]) / 1024
    })
    peak <- max(peak, worker_peaks)
  }
  label <- if (workers > 1) sprintf("SQLite, %d workers", workers) else "SQLite, in chunks"
  cat(sprintf("%-22s %10.0f %9.1f %12.0f %9.0f\n", label, rows, seconds, rows / seconds, peak))
}

# Writes the panel to ten CSV and ten Parquet files of whole groups.
build_panel_files <- function(dir, n_groups, n_periods, block_groups = ceiling(n_groups / 10)) {
  for (first in seq(1, n_groups, by = block_groups)) {
    block <- lag_panel_block(as.integer(first), min(block_groups, n_groups - first + 1), n_periods)
    data.table::fwrite(block, file.path(dir, sprintf("part-%07d.csv", first)))
    nanoparquet::write_parquet(block, file.path(dir, sprintf("part-%07d.parquet", first)))
  }
}

# With `workers` > 1, under plan(multisession), each worker reading its own
# files; the peak is the calling process's.
run_files_fit <- function(dir, ext, rows, workers = 1) {
  suppressPackageStartupMessages(library(Morvane))
  paths <- list.files(dir, paste0("[.]", ext, "$"), full.names = TRUE)
  if (workers > 1) start_workers(workers, c("Morvane", "data.table", "nanoparquet"))
  seconds <- system.time(
    fit_lag_panel(lag_formula_p3q2, paths, group = "id", time = "t")
  )[["elapsed"]]
  label <- sprintf("%s files, %d worker%s", if (ext == "csv") "CSV" else "Parquet", workers,
                   if (workers > 1) "s" else "")
  cat(sprintf("%-22s %10.0f %9.1f %12.0f %9.0f\n", label, rows, seconds, rows / seconds,
              peak_mib()))
  report_target(sprintf("files_%s_seconds_%d", ext, as.integer(workers)), seconds)
}

# Workers started and the packages loaded before the clock starts.
start_workers <- function(workers, packages) {
  future::plan(future::multisession, workers = workers)
  future.apply::future_lapply(seq_len(workers), function(i) {
    for (package in packages) loadNamespace(package)
    NULL
  }, future.packages = character(0))
}

run_memory_fit <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  d <- lag_panel_block(1L, n_groups, n_periods)
  fit <- function() fit_lag_panel(lag_formula_p3q2, d, group = "id", time = "t")
  fit()
  seconds <- median_seconds(fit, 3)
  cat(sprintf("%-22s %10.0f %9.2f %12.0f %9.0f\n", "data frame, in memory", nrow(d), seconds,
              nrow(d) / seconds, peak_mib()))
}

# The SQLite case: build the database, then fit it and a smaller data frame,
# each in a fresh process.
run_sqlite_cases <- function(rscript, n_groups = 2e5, n_periods = 100, memory_groups = 2e4) {
  path <- tempfile("morvane-bench-", fileext = ".sqlite")
  on.exit(unlink(path))
  cat(sprintf("\nfit_lag_panel(y ~ lags(x, 3) + z1 + z2 - 1), %s periods per group\n",
              format(n_periods)))
  build <- system.time(system2(rscript, c("bench/benchmark.R", "case", "sqlite-build", path,
                                          format(n_groups, scientific = FALSE),
                                          format(n_periods, scientific = FALSE))))
  cat(sprintf("(SQLite database of %.0f rows built in %.0f s, %.0f MiB)\n", n_groups * n_periods,
              build[["elapsed"]], file.size(path) / 2^20))
  cat(sprintf("%-22s %10s %9s %12s %9s\n", "source", "rows", "seconds", "rows_per_s",
              "peak_MiB"))
  for (workers in 1:2) {
    system2(rscript, c("bench/benchmark.R", "case", "sqlite-fit", path,
                       format(n_groups * n_periods, scientific = FALSE), workers))
  }
  dir <- tempfile("morvane-bench-files-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  system2(rscript, c("bench/benchmark.R", "case", "files-build", dir,
                     format(n_groups, scientific = FALSE), format(n_periods, scientific = FALSE)))
  for (ext in c("csv", "parquet")) {
    for (workers in 1:2) {
      run_script(c("case", "files-fit", dir, ext, format(n_groups * n_periods, scientific = FALSE),
                   workers))
    }
  }
  system2(rscript, c("bench/benchmark.R", "case", "memory-fit",
                     format(memory_groups, scientific = FALSE),
                     format(n_periods, scientific = FALSE)))
}

# The SQLite cases run first: they leave the process when done.
sqlite_runners <- list(
  "sqlite-build" = function(a) build_sqlite_panel(a[1], as.numeric(a[2]), as.numeric(a[3])),
  "sqlite-fit" = function(a) run_sqlite_fit(a[1], as.numeric(a[2]), as.numeric(a[3])),
  "files-build" = function(a) build_panel_files(a[1], as.numeric(a[2]), as.numeric(a[3])),
  "files-fit" = function(a) run_files_fit(a[1], a[2], as.numeric(a[3]), as.numeric(a[4])),
  "memory-fit" = function(a) run_memory_fit(as.numeric(a[1]), as.numeric(a[2])))
if (length(args) >= 2 && args[1] == "case" && args[2] %in% names(sqlite_runners)) {
  sqlite_runners[[args[2]]](args[-(1:2)])
  quit(save = "no")
}
if (length(args) >= 1 && args[1] == "sqlite") {
  # an optional number of groups, for a smaller trial run
  n_groups <- if (length(args) >= 2) as.numeric(args[2]) else 2e5
  run_sqlite_cases(file.path(R.home("bin"), "Rscript"), n_groups = n_groups)
  quit(save = "no")
}

if (length(args) >= 1 && args[1] == "case") {
  run_case(args[2], as.numeric(args[3]), as.numeric(args[4]))
} else if (length(args) >= 1 && args[1] == "fit") {
  run_fit_case(as.numeric(args[2]), as.numeric(args[3]), as.numeric(args[4]))
} else if (length(args) >= 1 && args[1] == "holes") {
  run_holes_case(as.numeric(args[2]), as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "memory") {
  run_memory_case(as.numeric(args[2]), as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "threads") {
  run_threads_case(as.numeric(args[2]), as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "busy") {
  run_busy_case(as.numeric(args[2]), as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "fixest") {
  run_fixest_case(as.numeric(args[2]), as.numeric(args[3]), if (length(args) >= 4) as.numeric(args[4]) else 4)
} else if (length(args) >= 1 && args[1] == "cce") {
  run_cce_case(as.numeric(args[2]), as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "scale") {
  run_scale_case(as.numeric(args[2]), as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "dcce") {
  run_dcce_case(as.numeric(args[2]), as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "dynamic") {
  run_dynamic_case(as.numeric(args[2]), as.numeric(args[3]))
} else {
  cases <- list(list("lags", 1e3, 20), list("lags", 1e4, 20), list("lags", 1e4, 100),
                list("lags", 1e5, 12), list("lags", 10, 1e5),
                list("full", 1e4, 20), list("interactions", 1e4, 100))
  if ("quick" %in% args) cases <- cases[c(1, 2, 6)]
  cat("lags: p = 4, q = 2; full: n_periods = periods, q = 2; interactions: p = 2, q = 2\n")
  cat(sprintf("%-13s %8s %8s %10s %9s %9s %8s\n", "estimator", "groups", "periods", "rows",
              "median_s", "peak_MiB", "x_floor"))
  for (case in cases) in_fresh_process("case", case[[1]], case[[2]], case[[3]])

  cat("\nfit_lag_panel(se = \"mean_group\") and se = \"bootstrap\" (999 draws) against the",
      "compiled estimator alone\n")
  cat(sprintf("%-22s %8s %8s %7s %10s %10s %8s %10s %8s\n", "", "groups", "periods", "threads",
              "estim_s", "fit_s", "x_estim", "boot_s", "x_fit"))
  fit_cases <- list(c(1e4, 20, 1), c(1e4, 20, 2), c(1e5, 12, 1), c(1e5, 12, 2))
  if ("quick" %in% args) fit_cases <- fit_cases[1]
  for (case in fit_cases) in_fresh_process("fit", case[1], case[2], case[3])
  cat("\nPanels with holes: 5% of the rows gone (gaps), 5% of the regressor values missing\n")
  holes_cases <- if ("quick" %in% args) list(c(1e4, 20)) else list(c(1e4, 20), c(1e5, 12), c(1e6, 10))
  for (case in holes_cases) in_fresh_process("holes", case[1], case[2])
  cat("\nCross-section averages (CCE) against the plain fit of the same formula, one thread\n")
  cce_cases <- if ("quick" %in% args) list(c(1e4, 20)) else list(c(1e4, 20), c(1e5, 20))
  for (case in cce_cases) in_fresh_process("cce", case[1], case[2])
  if (!"quick" %in% args) {
    in_fresh_process("fit", 1e6, 10, 1)
    cat("\nMemory a fit adds, and its page faults\n")
    for (case in list(c(10, 1e5), c(1e6, 10), c(1e7, 10))) in_fresh_process("memory", case[1], case[2])
    cat("\nThreads: the pass on 1 and 2 threads, the pass against the floor, the whole fit\n")
    for (case in list(c(1e4, 20), c(1e5, 12), c(1e4, 100), c(1e6, 10))) {
      in_fresh_process("threads", case[1], case[2])
    }
    cat("\nThe default thread count against one thread with the other core busy\n")
    for (case in list(c(1e3, 20), c(1e4, 20), c(1e5, 12), c(1e4, 100), c(1e6, 10))) {
      in_fresh_process("busy", case[1], case[2])
    }
    cat("\nfixest::feols() with group-specific lag slopes plus fixef(), against fit_lag_panel()\n")
    for (case in list(c(1e3, 20), c(1e4, 20), c(1e5, 12), c(1e4, 100), c(10, 1e5))) {
      in_fresh_process("fixest", case[1], case[2])
    }
    cat("\nThe same with lags 0..2, where most panels are: many units, few periods\n")
    for (case in list(c(1e4, 20), c(1e5, 8), c(1e6, 6))) in_fresh_process("fixest", case[1], case[2], 2)
    cat("\ndcce on the models both fit, then dynamic CCE and pooled mean group at 10^6 rows\n")
    in_fresh_process("dcce", 1e4, 20)
    in_fresh_process("dynamic", 5e4, 20)
    cat("\n")
    for (case in list(c(1e4, 10), c(1e5, 10), c(1e6, 10))) in_fresh_process("scale", case[1], case[2])
    run_sqlite_cases(rscript)
    print_targets()
  }
}

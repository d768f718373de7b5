# Speed and memory of the estimators and of fit_lag_panel() on simulated panels.
#
# Run by hand from the repository root, with the package installed:
#   Rscript bench/benchmark.R          # every size
#   Rscript bench/benchmark.R quick    # the smallest sizes only
# Each case runs in a fresh R process, which prints the median time of several
# calls, the peak resident memory the first call adds to the process, and, for
# the estimator with lags 0..p, the time of a minimal one-pass cross-product
# kernel (bench/floor.cpp) as a floor and the estimator's time over it.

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
  seconds <- median_seconds(fit, runs)
  ratio <- ""
  if (estimator == "lags") {
    Sys.setenv(PKG_CXXFLAGS = "-w")  # Eigen's header warnings are noise here
    Rcpp::sourceCpp(file.path("bench", "floor.cpp"))
    floor_fit <- function() cross_products_floor(d$obs_group, d$groups, d$y, d$x, d$Z, 4L)
    floor_fit()
    ratio <- sprintf("%.2f", seconds / median_seconds(floor_fit, runs))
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
  runs <- if (n_groups * n_periods >= 1e6) 3 else 7
  t_est <- median_elapsed(estimator, runs)
  t_fit <- median_elapsed(fit, runs)
  t_boot <- if (n_groups * n_periods <= 2e5) median_elapsed(boot, 3) else NA
  cat(sprintf("%-22s %8d %8d %7d %10.4f %10.4f %8.2f %10.4f %8.2f\n", "fit_lag_panel", as.integer(n_groups),
              as.integer(n_periods), as.integer(threads), t_est, t_fit, t_fit / t_est, t_boot,
              t_boot / t_fit))
}

# Peak memory of fit_lag_panel() on few long groups, against the input data.
run_memory_case <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  d <- simulate(n_groups, n_periods, 2L)
  frame <- panel_frame(d, n_groups, n_periods)
  rm(d)
  input <- as.numeric(utils::object.size(frame)) / 2^20
  gc()
  before <- proc_kib("VmRSS")
  fit_lag_panel(y ~ lags(x, 4) + z1 + z2 - 1, frame, group = "id", time = "t", threads = 1)
  peak <- (proc_kib("VmHWM") - before) / 1024
  cat(sprintf("%-22s %8d %8d   input %7.1f MiB   peak added %7.1f MiB   ratio %5.2f\n",
              "fit_lag_panel memory", as.integer(n_groups), as.integer(n_periods), input, peak,
              peak / input))
}

# The per-group pass on 1 and 2 threads (statistics of fit_lag_panel's
# compiled pass; the same statistics for any thread count).
run_threads_case <- function(n_groups, n_periods) {
  suppressPackageStartupMessages(library(Morvane))
  d <- simulate(n_groups, n_periods, 2L)
  frame <- panel_frame(d, n_groups, n_periods)
  spec <- Morvane:::model_spec(y ~ lags(x, 4) + z1 + z2 - 1, "lags", FALSE, FALSE, "id", "t",
                               NULL, "error", "error")
  panel <- Morvane:::prepare_panel(spec, frame)
  setup <- Morvane:::complete_setup(spec$setup, panel$size)
  pass <- function(threads) function() Morvane:::panel_statistics(panel, setup, threads)
  pass(1)(); pass(2)()
  one <- median_elapsed(pass(1), 7)
  two <- median_elapsed(pass(2), 7)
  cat(sprintf("%-22s %8d %8d   1 thread %8.4f s   2 threads %8.4f s   speed-up %5.2f\n",
              "statistics pass", as.integer(n_groups), as.integer(n_periods), one, two, one / two))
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
in_fresh_process <- function(...) {
  out <- system2(rscript, c("bench/benchmark.R", vapply(list(...), function(a) {
    if (is.numeric(a)) format(a, scientific = FALSE) else a
  }, character(1))), stdout = TRUE)
  cat(out, sep = "\n")
}

if (length(args) >= 1 && args[1] == "case") {
  run_case(args[2], as.numeric(args[3]), as.numeric(args[4]))
} else if (length(args) >= 1 && args[1] == "fit") {
  run_fit_case(as.numeric(args[2]), as.numeric(args[3]), as.numeric(args[4]))
} else if (length(args) >= 1 && args[1] == "memory") {
  run_memory_case(as.numeric(args[2]), as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "threads") {
  run_threads_case(as.numeric(args[2]), as.numeric(args[3]))
} else if (length(args) >= 1 && args[1] == "scale") {
  run_scale_case(as.numeric(args[2]), as.numeric(args[3]))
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
  if (!"quick" %in% args) {
    cat("\n")
    in_fresh_process("memory", 10, 1e5)
    cat("\n")
    in_fresh_process("threads", 1e5, 12)
    in_fresh_process("threads", 1e4, 100)
    cat("\n")
    for (case in list(c(1e4, 10), c(1e5, 10), c(1e6, 10))) in_fresh_process("scale", case[1], case[2])
  }
}

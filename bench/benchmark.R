# Speed and memory of the estimators on simulated panels.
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

if (length(args) >= 1 && args[1] == "case") {
  run_case(args[2], as.numeric(args[3]), as.numeric(args[4]))
} else {
  cases <- list(list("lags", 1e3, 20), list("lags", 1e4, 20), list("lags", 1e4, 100),
                list("lags", 1e5, 12), list("lags", 10, 1e5),
                list("full", 1e4, 20), list("interactions", 1e4, 100))
  if ("quick" %in% args) cases <- cases[c(1, 2, 6)]
  cat("lags: p = 4, q = 2; full: n_periods = periods, q = 2; interactions: p = 2, q = 2\n")
  cat(sprintf("%-13s %8s %8s %10s %9s %9s %8s\n", "estimator", "groups", "periods", "rows",
              "median_s", "peak_MiB", "x_floor"))
  rscript <- file.path(R.home("bin"), "Rscript")
  for (case in cases) {
    out <- system2(rscript, c("bench/benchmark.R", "case", case[[1]],
                              format(case[[2]], scientific = FALSE),
                              format(case[[3]], scientific = FALSE)), stdout = TRUE)
    cat(out, sep = "\n")
  }
}

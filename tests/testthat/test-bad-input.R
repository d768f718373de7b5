# Bad input at the R boundary: every registered routine, every parameter,
# every variant of helper-bad-input.R's table that applies to the parameter's
# kind, plus the estimators' identifier and group-size variants. The calls
# run in a child R process, so that a crash is recorded as one, not suffered.
#
# Each case must end in one of:
#   error    the wrapper's conversion error for that value (exact class and
#            message), an R error whose message names the argument, or, for
#            a size far beyond the machine, the refused allocation;
#   warning  a value, with the checked-access warning (or a warning naming
#            the argument) and NA wherever the input had no value to give;
#   result   the documented value (shape, and with finite input the plain-R
#            transcription's numbers);
# anything else (a crash, another error, a value read from outside an
# object, a wrong shape) fails the test with the case named.

test_that("every bad argument ends in an error, a checked warning or a documented result", {
  skip_unless_full()
  cases <- bad_input_cases()
  outcomes <- bad_input_run_in_child(cases)
  verdicts <- Map(bad_input_classify, cases, outcomes)
  categories <- vapply(verdicts, `[[`, character(1), "category")
  describe <- function(which) {
    paste(vapply(which, function(i) sprintf("%s: %s", cases[[i]]$id, verdicts[[i]]$why),
                 character(1)), collapse = "\n")
  }

  cat("\n", bad_input_summary(verdicts), "\n", sep = "")

  crashed <- which(categories == "crash")
  expect(length(crashed) == 0L,
         sprintf("%d case(s) killed the R process:\n%s", length(crashed), describe(crashed)))
  unclassified <- which(categories == "unclassified")
  expect(length(unclassified) == 0L,
         sprintf("%d case(s) ended in no accepted outcome:\n%s", length(unclassified),
                 describe(unclassified)))
  # every case ran and was sorted into exactly one category
  expect_identical(length(outcomes), length(cases))
  expect_true(all(categories %in% c("error", "warning", "result", "crash", "unclassified")))

  # The variants reach what they are meant to reach: each outcome kind occurs,
  # and the series that run out are met by the checked access.
  expect_true(all(c("error", "warning", "result") %in% categories))
  short_series <- vapply(cases, function(case) {
    case$variant == "short" && case$routine %in%
      c("build_M_matrix_cpp", "build_M_matrix_full_cpp", "build_M_matrix_interactions_cpp")
  }, logical(1))
  expect_true(all(categories[short_series] == "warning"))
})

# Sizes that no data could use, or that no machine could hold, are refused
# before anything of that size is allocated, with an error naming the
# argument; an allocation that fails all the same says what it was for. The calls run in a child process whose memory is capped at 2 GiB
# and whose run is cut off after a minute: a call that allocated first (the
# full-lag estimator once claimed 8 GB for n_periods = 999999999 on two
# observations) ends in another error or a killed child, and fails.
test_that("sizes that cannot be allocated or that no group can use are refused up front", {
  skip_unless_full()
  two <- list(obs_group = c(1L, 1L), groups = 1L, y = c(0.5, 1.5), x = c(1, 2),
              interaction_var = c(3, 4), Z = matrix(c(0.25, -1), 2, 1), group_weight = 1)
  phase <- function(p) list("_Morvane_estim_RC_model_cpp_full", c(list(p), two[1:5], two[6:7], list(FALSE)))
  inter <- function(p, d = two) {
    list("_Morvane_estim_RC_model_interactions_cpp", c(list(p), d, list(FALSE)))
  }
  full <- function(n_periods, group_size) {
    list("_Morvane_estim_RC_model_full_cpp",
         c(list(n_periods), two[c("obs_group", "groups", "y", "x", "Z", "group_weight")],
           list(group_size, FALSE)))
  }
  one_long_group <- list(obs_group = rep(1L, 50500), groups = 1L, y = rep(1, 50500),
                         x = rep(1, 50500), interaction_var = rep(1, 50500),
                         Z = matrix(0, 50500, 0), group_weight = 1)
  statistics <- function(design, q = 1L) {
    list("_Morvane_group_statistics_cpp",
         list(c(design, column_scaling = "as_built"), two$obs_group, two$groups, two$y, matrix(two$x), two$interaction_var,
              matrix(0.5, 2, q), two$group_weight, 2L, 1L, NULL, NULL))
  }
  no_group <- function(argument) {
    sprintf("^%s leaves no group with a row to estimate from \\(the largest group has 2 observations\\)",
            argument)
  }
  beyond_r <- "more than the longest vector R allows \\(2\\^52 - 1\\)$"
  beyond_memory <- "GiB, more than this machine's memory \\([0-9.]+ GiB\\)$"
  cases <- list(
    list(call = full(999999999L, 2L), error = no_group("'n_periods' = 999999999")),
    list(call = phase(100000000L), error = no_group("'p' = 100000000")),
    # the first lag order whose zero result is refused: p + 1 = 2^24 + 1
    list(call = phase(16777216L), error = no_group("'p' = 16777216")),
    list(call = phase(.Machine$integer.max - 1L), error = no_group("'p' = 2147483646")),
    # (p + 1)(p + 2) / 2 = 18009001 coefficients
    list(call = inter(6000L), error = no_group("'p' = 6000")),
    # a group that can use the lags, but whose 4499 x 1058069001 lag matrix no machine holds
    list(call = inter(46000L, one_long_group), error = paste0("^'p' = 46000 asks for .*", beyond_memory)),
    list(call = statistics(list(model = "interactions", p = 6000L, intercept = FALSE)),
         error = no_group("'design' with 18009001 coefficients per group")),
    list(call = statistics(list(model = "full", n_periods = 999999999L)),
         error = no_group("'design' with 999999998 coefficients per group")),
    list(call = statistics(list(model = "lags", first = 0L, last = 1500000000L, lead = 1500000000L,
                                intercept = FALSE)),
         error = "^'design' with 1500000001 coefficients per group gives, with the 1 column of 'Z', more than 2\\^31 - 1 statistics per group$"),
    list(call = list("_Morvane_build_M_matrix_cpp", list(1, .Machine$integer.max, 5000000L)),
         error = paste0("^'n_rows' = 2147483647 and 'p' = 5000000 ask for a 2147483647 x 5000001 lag matrix: 10737420382483648 numbers, ", beyond_r)),
    list(call = list("_Morvane_build_M_matrix_full_cpp", list(1, 100000000L)),
         error = paste0("^'n_periods' = 100000000 asks for a 99999999 x 99999999 lag matrix: 9999999800000000 numbers, ", beyond_r)),
    list(call = list("_Morvane_build_M_matrix_full_cpp", list(1, 33554432L)),
         error = paste0("^'n_periods' = 33554432 asks for a 33554431 x 33554431 lag matrix: [0-9.]+ ", beyond_memory)),
    list(call = list("_Morvane_build_M_matrix_interactions_cpp", list(1, 1, 1000000L, 40000L)),
         error = paste0("^'n_rows' = 1000000 and 'p' = 40000 ask for a 1000000 x 800060001 lag matrix: [0-9.]+ ", beyond_memory)),
    list(call = list("_Morvane_build_M_matrix_interactions_cpp", list(1, 1, .Machine$integer.max, 46000L)),
         error = paste0("^'n_rows' = 2147483647 and 'p' = 46000 ask for a 2147483647 x 1058069001 lag matrix: [0-9]+ numbers, ", beyond_r)),
    list(call = list("_Morvane_compute_projection_cpp", list(matrix(0.5, 1e6, 1))),
         error = paste0("^'X' with 1000000 rows asks for a 1000000 x 1000000 residual-maker matrix, ",
                        "held twice while it is built: [0-9.]+ ", beyond_memory)),
    list(call = list("_Morvane_phase1_group_cpp",
                     list(numeric(1e6), matrix(0, 1e6, 0), numeric(2e6 + 1), 1000000L, 1000000L, 1)),
         error = paste0("^'n_eff_g' = 1000000 and 'p' = 1000000 ask for a 1000000 x 1000001 lag ",
                        "matrix: [0-9.]+ ", beyond_memory))
  )
  # Sizes this machine holds but the child's 2 GiB do not: the failed
  # allocation (std::bad_alloc) reaches R naming what was being built.
  if (physical_memory_gib() >= 6) {
    cases <- c(cases, list(
      list(call = list("_Morvane_compute_projection_cpp", list(matrix(0.5, 17000, 2))),
           error = "^cannot allocate 2\\.2 GiB for the 17000 x 17000 residual-maker matrix of 'X'$"),
      list(call = list("_Morvane_estim_RC_model_cpp_full",
                       c(list(8000L), one_long_group[1:5], one_long_group[6:7], list(FALSE))),
           error = paste0("^cannot allocate [0-9.]+ GiB for the statistics of 1 group\\(s\\) with ",
                          "8001 coefficients each$")),
      # the exact sums by period of the cross-section averages
      list(call = list("_Morvane_period_sums_cpp", list(1L, matrix(1, 1, 1), 4000000L)),
           error = paste0("^cannot allocate 2\\.[0-9] GiB for the exact sums by period of column 1 ",
                          "of 1 \\(4000000 periods, 1 rows")),
      list(call = list("_Morvane_period_means_cpp", list(1, 1, 1, matrix(1, 4000000, 1))),
           error = "^cannot allocate 2\\.[0-9] GiB for the exact sums of 4000000 periods x 1 columns$")))
  }
  outcomes <- bad_input_run_in_child(
    lapply(cases, function(case) list(call = list(symbol = case$call[[1]], args = case$call[[2]]))),
    timeout = 60, memory_mb = 2048)
  for (i in seq_along(cases)) {
    got <- outcomes[[i]]
    info <- sprintf("case %d (%s): %s", i, cases[[i]]$call[[1]],
                    if (identical(got$status, "error")) got$message else paste(got$status, got$detail))
    expect_identical(got$status, "error", info = info)
    if (!identical(got$status, "error")) next
    expect_true(grepl(cases[[i]]$error, got$message), info = info)
    expect_identical(got$class, c("Rcpp::exception", "C++Error", "error", "condition"), info = info)
  }
})

test_that("large sizes that no group can use still give the all-zero estimate", {
  # below the refusal threshold of 2^24 coefficients the result is the one
  # defined for no usable group, however far the size is from the data
  d <- list(obs_group = c(1L, 1L), groups = 1L, y = c(0.5, 1.5), x = c(1, 2),
            interaction_var = c(3, 4), Z = matrix(c(0.25, -1), 2, 1), group_weight = 1)
  zeros <- function(k) list(gamma = 0, Nobs = numeric(k), B_hat = numeric(k), n_valid_groups = 0L)
  cases <- list(
    list(got = quote(estim_RC_model_cpp_full(100000L, d$obs_group, d$groups, d$y, d$x,
                                             d$interaction_var, d$Z, d$group_weight, TRUE)),
         expected = zeros(100001)),
    list(got = quote(estim_RC_model_full_cpp(999999L, d$obs_group, d$groups, d$y, d$x, d$Z,
                                             d$group_weight, 2L, TRUE)),
         expected = zeros(999998)),
    list(got = quote(estim_RC_model_interactions_cpp(300L, d$obs_group, d$groups, d$y, d$x,
                                                     d$interaction_var, d$Z, d$group_weight, TRUE)),
         expected = zeros(301 * 302 / 2))
  )
  for (case in cases) {
    expect_identical(eval(case$got), case$expected, info = deparse(case$got[[1]]))
  }
})

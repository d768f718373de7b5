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

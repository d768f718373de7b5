# Run by .ci/valgrind next to the testthat suite: the bad-input cases of
# tests/testthat/helper-bad-input.R, called in this very process so that
# memcheck watches every routine on them (the testthat suite runs them in a
# child R process, which memcheck does not follow). Sizes far beyond the
# machine are left out: they only meet an allocation failure, and the
# allocation itself would be too much for memcheck's shadow memory.

test_that("the bad-input cases end in accepted outcomes when run in this process", {
  cases <- Filter(function(case) !case$heavy, bad_input_cases())
  verdicts <- lapply(cases, function(case) bad_input_classify(case, bad_input_run_case(case$call)))
  categories <- vapply(verdicts, `[[`, character(1), "category")
  cat("\n", bad_input_summary(verdicts), " (in process)\n", sep = "")
  rejected <- which(!categories %in% c("error", "warning", "result"))
  expect(length(rejected) == 0L,
         paste(vapply(rejected, function(i) sprintf("%s: %s", cases[[i]]$id, verdicts[[i]]$why),
                      character(1)), collapse = "\n"))
  expect_true(all(c("error", "warning", "result") %in% categories))
})

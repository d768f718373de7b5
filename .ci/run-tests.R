# Runs the testthat suite of the installed Morvane and counts the results.
# Usage: Rscript .ci/run-tests.R TESTS_DIR COUNTS_FILE
# Prints testthat's progress report, then writes one line
#   "<passed> <failed> <errors> <skipped> <warnings> <tests>"
# to COUNTS_FILE (expectations, as testthat counts them). .ci/test turns it into
# the closing "testthat: N passed, M failed" line.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("usage: Rscript .ci/run-tests.R TESTS_DIR COUNTS_FILE")
tests_dir <- normalizePath(args[[1L]], mustWork = TRUE)
counts_file <- args[[2L]]

suppressPackageStartupMessages(library(testthat))
cat("Morvane", format(utils::packageVersion("Morvane")), "from",
    dirname(find.package("Morvane")), "\n")

res <- test_dir(
  tests_dir,
  package = "Morvane",
  load_package = "installed",
  reporter = ProgressReporter$new(show_praise = FALSE, max_failures = Inf,
                                 update_interval = Inf),
  stop_on_failure = FALSE,
  stop_on_warning = FALSE
)

n <- c(passed = 0L, failed = 0L, errors = 0L, skipped = 0L, warnings = 0L)
for (test in res) {
  for (e in test$results) {
    kind <- if (inherits(e, "expectation_error")) "errors"
      else if (inherits(e, "expectation_failure")) "failed"
      else if (inherits(e, "expectation_skip")) "skipped"
      else if (inherits(e, "expectation_warning")) "warnings"
      else if (inherits(e, "expectation_success")) "passed"
      else "errors"
    n[[kind]] <- n[[kind]] + 1L
  }
}
writeLines(paste(c(n, tests = length(res)), collapse = " "), counts_file)

# A long estimation can be interrupted: the estimators look for a pending
# user interrupt between groups, so SIGINT ends the call and R's interrupt
# condition reaches the caller's handler, with every object of the call
# released on the way out.
#
# The estimation runs in a child R process that loads the very shared
# library this session uses, so the signal goes to that process alone.

test_that("SIGINT ends a long estimation and reaches the caller's interrupt handler", {
  skip_on_cran()
  skip_if_not(.Platform$OS.type == "unix", "sending SIGINT needs a Unix system")

  dll <- getLoadedDLLs()[["Morvane"]][["path"]]
  dir <- tempfile("morvane-interrupt-")
  dir.create(dir)
  path <- function(name) file.path(dir, name)
  # Whether `pid` is still the child that runs this test's script (Linux;
  # elsewhere a child is never killed, only left to finish).
  child_running <- function(pid) {
    cmdline <- sprintf("/proc/%d/cmdline", pid)
    if (!file.exists(cmdline)) return(FALSE)
    bytes <- readBin(cmdline, "raw", 65536L)
    bytes[bytes == 0] <- as.raw(32L)
    grepl(dir, rawToChar(bytes), fixed = TRUE)
  }
  pid <- NA_integer_
  on.exit({
    # never leave the child running, whatever happened
    if (!is.na(pid) && child_running(pid)) tools::pskill(pid, tools::SIGKILL)
    unlink(dir, recursive = TRUE)
  }, add = TRUE)

  # 30000 groups of 200 periods with lags 0..60: several million rows whose
  # first pass takes many times longer than the second the signal waits,
  # one interrupt check every 65536 rows. `result` exists only if the call
  # returned before the interrupt was handled.
  writeLines(c(
    "a <- commandArgs(trailingOnly = TRUE)",
    "invisible(loadNamespace('Rcpp'))",
    "invisible(dyn.load(a[2]))",
    "set.seed(20)",
    "n_groups <- 30000L",
    "obs_group <- rep(seq_len(n_groups), each = 200L)",
    "n <- length(obs_group)",
    "x <- rnorm(n); y <- rnorm(n); Z <- matrix(rnorm(2 * n), n, 2)",
    "w <- runif(n_groups, 0.5, 2)",
    "writeLines(as.character(Sys.getpid()), file.path(a[1], 'pid'))",
    "outcome <- tryCatch({",
    "  result <- .Call('_Morvane_estim_RC_model_cpp_full', 60L, obs_group, seq_len(n_groups),",
    "                  y, x, numeric(0), Z, w, TRUE, PACKAGE = 'Morvane')",
    "  'COMPLETED'",
    "}, interrupt = function(e) {",
    "  if (exists('result', envir = globalenv(), inherits = FALSE)) 'INTERRUPTED AFTER THE CALL'",
    "  else 'INTERRUPTED'",
    "})",
    "cat(outcome, '\\n')",
    "writeLines(outcome, file.path(a[1], 'outcome'))"
  ), path("child.R"))

  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(path("child.R")), shQuote(dir), shQuote(dll)),
          stdout = path("child.log"), stderr = path("child.log"), wait = FALSE)

  # Waits (in steps of 0.1 s, at most `limit` seconds) until `name` exists.
  await <- function(name, limit) {
    for (step in seq_len(limit * 10)) {
      if (file.exists(path(name))) return(TRUE)
      Sys.sleep(0.1)
    }
    file.exists(path(name))
  }
  child_output <- function() {
    paste(c("child output:", readLines(path("child.log"), warn = FALSE)), collapse = "\n")
  }
  started <- await("pid", 120)
  expect(started, paste("the child never reached the estimation;", child_output()))
  if (started) {
    pid <- as.integer(readLines(path("pid")))

    Sys.sleep(1)
    expect_true(tools::pskill(pid, tools::SIGINT))
    finished <- await("outcome", 120)
    expect(finished, paste("the child went on after SIGINT;", child_output()))
    if (finished) {
      # the handler ran while the call was still working, and the child
      # carried on to print its marker and end normally
      expect_identical(readLines(path("outcome")), "INTERRUPTED")
      expect_true(any(grepl("INTERRUPTED", readLines(path("child.log"), warn = FALSE),
                            fixed = TRUE)))
    }
  }
})

# A long estimation can be interrupted: the compiled pass asks R for a
# pending user interrupt every so much work, also inside one long group, so
# SIGINT ends the call promptly and R's interrupt condition reaches the
# caller's handler, with every object of the call released on the way out.
#
# Each estimation runs in a child R process that loads the very shared
# library this session uses, so the signal goes to that process alone.

# Runs `call` (R code calling the library) after `setup` in a child, sends
# SIGINT `wait` seconds after the call starts and returns what the child's
# handler saw ("INTERRUPTED", "INTERRUPTED AFTER THE CALL", "COMPLETED") and
# the seconds from the signal to the child's answer.
interrupt_child <- function(setup, call, wait = 1) {
  dll <- getLoadedDLLs()[["Morvane"]][["path"]]
  dir <- tempfile("morvane-interrupt-")
  dir.create(dir)
  path <- function(name) file.path(dir, name)
  # Whether `pid` is still the child that runs this script (Linux; elsewhere
  # a child is never killed, only left to finish).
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
  # `result` exists only if the call returned before the interrupt was handled.
  writeLines(c(
    "a <- commandArgs(trailingOnly = TRUE)",
    "invisible(loadNamespace('Rcpp'))",
    "invisible(dyn.load(a[2]))",
    setup,
    "writeLines(as.character(Sys.getpid()), file.path(a[1], 'pid'))",
    "outcome <- tryCatch({",
    paste("  result <-", call),
    "  'COMPLETED'",
    "}, interrupt = function(e) {",
    "  if (exists('result', envir = globalenv(), inherits = FALSE)) 'INTERRUPTED AFTER THE CALL'",
    "  else 'INTERRUPTED'",
    "})",
    "writeLines(outcome, file.path(a[1], 'outcome'))"
  ), path("child.R"))
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(path("child.R")), shQuote(dir), shQuote(dll)),
          stdout = path("child.log"), stderr = path("child.log"), wait = FALSE)
  # Waits (in steps of 0.05 s, at most `limit` seconds) until `name` exists.
  await <- function(name, limit) {
    for (step in seq_len(limit * 20)) {
      if (file.exists(path(name))) return(TRUE)
      Sys.sleep(0.05)
    }
    file.exists(path(name))
  }
  log <- function() paste(c("child output:", readLines(path("child.log"), warn = FALSE)), collapse = "\n")
  if (!await("pid", 120)) return(list(outcome = paste("never started;", log()), delay = NA))
  pid <- as.integer(readLines(path("pid")))
  Sys.sleep(wait)
  tools::pskill(pid, tools::SIGINT)
  sent <- Sys.time()
  if (!await("outcome", 120)) return(list(outcome = paste("went on after SIGINT;", log()), delay = NA))
  list(outcome = readLines(path("outcome")), delay = as.numeric(difftime(Sys.time(), sent, units = "secs")))
}

# Calls that each run many times longer than the signal waits (uninterrupted:
# tens of seconds).
interrupt_cases <- list(
  many_groups = list(
    setup = c("set.seed(20)", "n_groups <- 30000L",
              "obs_group <- rep(seq_len(n_groups), each = 200L)", "n <- length(obs_group)",
              "x <- rnorm(n); y <- rnorm(n); Z <- matrix(rnorm(2 * n), n, 2)",
              "w <- runif(n_groups, 0.5, 2)"),
    call = paste("Call('_Morvane_estim_RC_model_cpp_full', 60L, obs_group, seq_len(n_groups),",
                 "y, x, numeric(0), Z, w, TRUE, PACKAGE = 'Morvane')")),
  one_huge_group = list(
    setup = c("set.seed(21)", "n <- 50000L", "x <- rnorm(n); y <- rnorm(n)"),
    call = paste("Call('_Morvane_estim_RC_model_cpp_full', 300L, rep(1L, n), 1L, y, x,",
                 "numeric(0), matrix(0, n, 0), 1, FALSE, PACKAGE = 'Morvane')")),
  # the residual maker of one tall matrix: the time goes into projecting
  # the 5000 columns of the identity
  residual_maker = list(
    setup = c("set.seed(23)", "X <- matrix(rnorm(5000 * 300), 5000)"),
    call = "Call('_Morvane_compute_projection_cpp', X, PACKAGE = 'Morvane')"),
  # one group whose every lag is a regressor: the time goes into the
  # decomposition of its 800 x 799 lag matrix
  full_lag_model = list(
    setup = c("set.seed(22)", "G <- 1L; n_periods <- 800L",
              "obs_group <- rep(seq_len(G), each = n_periods)",
              "x <- rnorm(G * n_periods); y <- rnorm(G * n_periods)"),
    call = paste("Call('_Morvane_estim_RC_model_full_cpp', n_periods, obs_group, seq_len(G),",
                 "y, x, matrix(0, G * n_periods, 0), rep(1, G), rep(n_periods, G), FALSE,",
                 "PACKAGE = 'Morvane')"))
)

# The answer must come within a few seconds of the signal, which leaves room
# for a loaded machine.
expect_interrupted_promptly <- function(cases) {
  skip_on_cran()
  skip_if_not(.Platform$OS.type == "unix", "sending SIGINT needs a Unix system")
  for (name in names(cases)) {
    case <- cases[[name]]
    got <- interrupt_child(case$setup, paste0(".", case$call), wait = 1)
    # the handler ran while the call was still working
    expect_identical(got$outcome, "INTERRUPTED", label = name)
    expect_lt(got$delay, 5, label = name)
  }
}

test_that("SIGINT ends a long computation over many groups promptly", {
  expect_interrupted_promptly(interrupt_cases["many_groups"])
})

test_that("SIGINT ends a long computation promptly: one huge group, a residual maker, the full-lag model", {
  skip_unless_full()
  expect_interrupted_promptly(interrupt_cases[c("one_huge_group", "residual_maker", "full_lag_model")])
})

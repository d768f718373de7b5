# Running registered routines, or any R code (see `setup`), in a child R
# process, so that a call that ends the process is recorded as a crash, not
# suffered.
#
#   bad_input_run_case()      one call, with its error or value and warnings
#   bad_input_run_in_child()  every case in one child R process; a child that
#                             dies is replaced, starting after the case it died on

# One call of a registered routine: its value or error, and every warning.
# Self-contained: its source is also what the child process runs.
bad_input_run_case <- function(call) {
  warnings <- character(0)
  n_warnings <- 0L
  outcome <- tryCatch(
    withCallingHandlers(
      list(status = "value",
           value = do.call(.Call, c(list(call$symbol), call$args, list(PACKAGE = "Morvane")))),
      warning = function(w) {
        n_warnings <<- n_warnings + 1L
        if (n_warnings <= 200L) warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
    error = function(e) list(status = "error", class = class(e), message = conditionMessage(e)))
  outcome$warnings <- warnings
  outcome$n_warnings <- n_warnings
  outcome
}

# Runs every case in a child R process that loads the very shared library
# this session uses and saves each outcome as soon as it has it. When the
# child dies (or hangs past `timeout` seconds), the case it was on is a
# crash and a new child goes on from the next case. The child's address
# space is capped (`ulimit -v`) so that a size that asks for more memory
# than the machine has meets an allocation failure, not the OOM killer;
# under AddressSanitizer, whose shadow memory needs an uncapped address
# space, the sanitizer's allocator is capped instead. `run_case` turns one
# call into what is kept of it; it must be self-contained, as its source is
# what the child runs. `setup` are the child's first lines, run once `a`
# holds its arguments (a[3]: the path of this session's shared library); by
# default they load that library alone, for calls of its routines.
bad_input_run_in_child <- function(cases, timeout = 120, memory_mb = 4096,
                                   run_case = bad_input_run_case,
                                   setup = c("invisible(loadNamespace('Rcpp'))",
                                             "invisible(dyn.load(a[3]))")) {
  dll <- getLoadedDLLs()[["Morvane"]][["path"]]
  dir <- tempfile("morvane-bad-input-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  saveRDS(lapply(cases, `[[`, "call"), file.path(dir, "calls.rds"))
  script <- file.path(dir, "child.R")
  writeLines(c(
    "a <- commandArgs(trailingOnly = TRUE)",
    setup,
    paste("run_case <-", paste(deparse(run_case), collapse = "\n")),
    "calls <- readRDS(file.path(a[1], 'calls.rds'))",
    "for (i in seq(as.integer(a[2]), length(calls))) {",
    "  outcome <- run_case(calls[[i]])",
    "  saveRDS(outcome, file.path(a[1], paste0(i, '.rds')))",
    "}"
  ), script)

  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  asan <- grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)
  prefix <- if (asan) {
    sprintf("ASAN_OPTIONS=%s; export ASAN_OPTIONS;", shQuote(paste0(Sys.getenv("ASAN_OPTIONS"),
      ":allocator_may_return_null=1:max_allocation_size_mb=", memory_mb)))
  } else {
    sprintf("ulimit -v %d 2>/dev/null;", memory_mb * 1024L)
  }
  outcomes <- vector("list", length(cases))
  i <- 1L
  while (i <= length(cases)) {
    log <- file.path(dir, paste0("child-", i, ".log"))
    command <- paste(prefix, "exec", rscript, "--vanilla", shQuote(script), shQuote(dir), i,
                     shQuote(dll), ">", shQuote(log), "2>&1")
    status <- suppressWarnings(system(command, timeout = timeout))
    while (i <= length(cases) && file.exists(file.path(dir, paste0(i, ".rds")))) {
      outcomes[[i]] <- readRDS(file.path(dir, paste0(i, ".rds")))
      i <- i + 1L
    }
    if (i <= length(cases)) {
      tail_of_log <- if (file.exists(log)) utils::tail(readLines(log, warn = FALSE), 5) else ""
      outcomes[[i]] <- list(status = "crash",
                            detail = sprintf("child exit status %s%s; last output: %s", status,
                                             if (identical(status, 124L)) " (timed out)" else "",
                                             paste(tail_of_log, collapse = " | ")))
      i <- i + 1L
    }
  }
  outcomes
}

# The machine's memory in GiB (Linux; Inf where /proc/meminfo does not say).
physical_memory_gib <- function() {
  if (!file.exists("/proc/meminfo")) return(Inf)
  total <- grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE)
  if (length(total) == 0L) return(Inf)
  as.numeric(gsub("[^0-9]", "", total)) / 2^20
}

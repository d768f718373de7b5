# Progress of long work: every chunk of a chunked fit reported through
# progressr (in this process and from worker processes), and cli's progress
# bars of a fit in memory and of the bootstrap, shown only when asked for.

# A progressr handler that keeps every update it receives (`handler`), and
# the function giving the updates with a message kept so far (`updates`).
progress_recorder <- function() {
  updates <- list()
  keep <- function(config, state, progression, ...) {
    updates[[length(updates) + 1L]] <<- list(step = state$step, max = config$max_steps,
                                              message = paste(state$message, collapse = ""))
  }
  list(handler = progressr::make_progression_handler(
         "recorder", reporter = list(update = keep, finish = function(...) NULL),
         enable = TRUE, intrusiveness = 0),
       updates = function() Filter(function(u) nzchar(u$message), updates))
}

# The updates a recorder received while `code` ran inside with_progress().
record_progress <- function(code) {
  recorder <- progress_recorder()
  progressr::with_progress(code, handlers = recorder$handler, enable = TRUE)
  recorder$updates()
}

test_that("a chunked fit reports every chunk, its rows and their rate, through progressr", {
  skip_unless_full()
  skip_if_not_installed("progressr")
  skip_if_not_installed("future.apply")
  panel <- simulate_panel(12, 8, p = 1, q = 1, seed = 31)
  frame <- panel_frame(panel)
  dir <- tempfile("progress-files")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  ids <- sort(unique(frame$id))
  file_groups <- list(ids[1:2], ids[3:9], ids[10:12])
  paths <- file.path(dir, c("a.rds", "b.rds", "c.rds"))
  rows <- vapply(seq_along(paths), function(i) {
    part <- frame[frame$id %in% file_groups[[i]], ]
    saveRDS(part, paths[i])
    nrow(part)
  }, integer(1))
  # the default `progress` reports to the handlers of with_progress()
  # (without covariates, whose types a first pass over RDS files would read)
  fit <- function() fit_lag_panel(y ~ lags(x, 1), paths, group = "id", time = "t")
  expected <- fit_lag_panel(y ~ lags(x, 1), frame, group = "id", time = "t")

  run <- function() {
    updates <- record_progress(fitted <- fit())
    list(updates = updates, fitted = fitted)
  }
  outcomes <- list(sequential = with_plan(future::sequential, code = run()),
                   multisession = with_plan(future::multisession, workers = 2, code = run()))
  for (name in names(outcomes)) {
    updates <- outcomes[[name]]$updates
    expect_identical(coef(outcomes[[name]]$fitted), coef(expected), label = name)
    # one update per file, in any order under workers, ending at 3 of 3
    expect_length(updates, 3L)
    expect_identical(vapply(updates, `[[`, numeric(1), "max"), rep(3, 3), label = name)
    expect_identical(sort(vapply(updates, `[[`, numeric(1), "step")), c(1, 2, 3), label = name)
    messages <- vapply(updates, `[[`, character(1), "message")
    for (i in seq_along(paths)) {
      pattern <- paste0("^([0-9,]+|-) rows/s \\(", rows[i], " rows in [0-9.]+ s\\) file \"", paths[i],
                        "\"$")
      expect_identical(sum(grepl(pattern, messages)), 1L, label = paste(name, basename(paths[i])))
    }
  }
})

test_that("a chunked fit draws a progress bar of its own when asked, and none when not", {
  skip_if_not_installed("progressr")
  frame <- panel_frame(simulate_panel(12, 8, p = 1, q = 1, seed = 33))
  fit <- function(progress) fit_lag_panel(y ~ lags(x, 1) + z1, frame, group = "id", time = "t",
                                          chunk_rows = 30, progress = progress)
  n_chunks <- panel_source(frame, group = "id", time = "t", chunk_rows = 30)$n_chunks
  # the handlers the user chose, with no with_progress() around the fit
  recorder <- progress_recorder()
  old <- options(progressr.handlers = list(recorder$handler))
  on.exit(options(old))
  shown <- fit(TRUE)
  steps <- vapply(recorder$updates(), `[[`, numeric(1), "step")
  expect_identical(steps, as.numeric(seq_len(n_chunks)))
  expect_true(all(grepl("^([0-9,]+|-) rows/s \\([0-9,]+ rows in [0-9.]+ s\\) chunk [0-9]+ of `data`$",
                        vapply(recorder$updates(), `[[`, character(1), "message"))))
  # `progress = FALSE` reports nothing, even inside with_progress(); the
  # default reports nothing outside an interactive session
  expect_length(record_progress(quiet <- fit(FALSE)), 0L)
  before <- length(recorder$updates())
  default <- fit(NULL)
  expect_identical(length(recorder$updates()), before)
  expect_identical(coef(quiet), coef(shown))
  expect_identical(coef(default), coef(shown))
})

# The messages cli gives while `code` runs (its progress bars, in a session
# without a dynamic terminal, come as one message per update drawn).
cli_messages <- function(code) {
  shown <- character(0)
  withCallingHandlers(code, message = function(m) {
    shown <<- c(shown, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  shown
}

test_that("a fit in memory and its bootstrap show cli progress bars only when asked", {
  skip_if_not_installed("cli")
  frame <- panel_frame(simulate_panel(20, 8, p = 1, q = 1, seed = 32))
  fit <- function(progress) with_seed(3, fit_lag_panel(y ~ lags(x, 1) + z1, frame, group = "id",
                                                       time = "t", se = "bootstrap", n_boot = 40,
                                                       progress = progress))
  quiet <- NULL
  expect_identical(cli_messages(quiet <- fit(FALSE)), character(0))
  # cli draws a bar once the work has run for cli.progress_show_after seconds
  # (2 by default, which this short fit never reaches)
  expect_identical(cli_messages(fit(TRUE)), character(0))
  # cli's own switch (its tests use it) to draw every update at once
  shown <- cli_messages(cli:::cli_with_ticks(loud <- fit(TRUE)))
  expect_identical(loud$boot, quiet$boot)
  expect_identical(coef(loud), coef(quiet))
  expect_true(any(grepl("^Fit .* 1/3 per-group statistics", shown)))
  expect_true(any(grepl("^Fit .* 2/3 estimate and standard errors", shown)))
  expect_true(any(grepl("^Bootstrap .* 2/40 draws", shown)))
  expect_true(any(grepl("^Bootstrap .* 40/40 draws", shown)))
})

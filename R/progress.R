# Signs of life on long work, shown when `progress` is TRUE (by default in
# interactive sessions, but not while knitr renders a document). A fit from
# chunks reports every chunk done through progressr, the progress framework
# of future, whose updates travel from the workers of any plan: to the
# handlers the user set up (progressr::with_progress(),
# progressr::handlers(global = TRUE)), else to a bar of its own. A fit in
# memory and the bootstrap show a cli progress bar, which cli draws only once
# the work has run for its `cli.progress_show_after` seconds (2 by default),
# so short fits stay quiet.

# Whether progress is shown when the caller does not say.
progress_by_default <- function() interactive() && !isTRUE(getOption("knitr.in.progress"))

# `progress` as given (TRUE or FALSE); for NULL, the default, or TRUE where
# progressr's handlers listen already (the caller asked for progress so).
check_progress <- function(progress) {
  if (!is.null(progress)) return(check_flag(progress, "progress"))
  progress_by_default() || (requireNamespace("progressr", quietly = TRUE) && progress_handled())
}

# Evaluates `expr` (a fit's passes over its chunks) so that the chunks it
# reports are shown: through the handlers that already listen, or a
# progressr bar drawn for it (the handlers of progressr::handlers() when the
# user chose some, else cli's bar with each chunk's rows per second).
with_chunk_progress <- function(progress, expr) {
  if (!progress || !requireNamespace("progressr", quietly = TRUE) || progress_handled()) {
    return(expr)
  }
  handlers <- if (is.null(getOption("progressr.handlers")) &&
                    requireNamespace("cli", quietly = TRUE)) {
    # enabled here: progressr enables a handler made outside with_progress()
    # in interactive sessions only, and `progress = TRUE` asks for it anywhere
    progressr::handler_cli(format = paste("Chunks {cli::pb_bar} {cli::pb_current}/{cli::pb_total}",
                                          "{cli::pb_status}"), enable = TRUE)
  } else {
    progressr::handlers()
  }
  progressr::with_progress(expr, handlers = handlers, enable = TRUE)
}

# Whether progressr's updates reach handlers already: its global handler, or
# a progressr::with_progress() among the callers.
progress_handled <- function() {
  if (isTRUE(progressr::handlers(global = NA))) return(TRUE)
  frames <- seq_len(sys.nframe())
  any(vapply(frames, function(i) identical(sys.function(i), progressr::with_progress), logical(1)))
}

# A progressr progressor over the chunks of a pass, finished when the
# function that asked for it (`envir`) returns; NULL without progressr.
chunk_progressor <- function(n_chunks, envir = parent.frame()) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(NULL)
  progressr::progressor(steps = n_chunks, envir = envir)
}

# Runs `work` (a function giving a chunk_outcome(): reading the chunk and
# summarising it, both timed) and reports the chunk as done, with its rows
# and the rows read and summarised per second.
reported_chunk <- function(progress, label, work) {
  started <- proc.time()[["elapsed"]]
  outcome <- work()
  if (!is.null(progress)) {
    seconds <- proc.time()[["elapsed"]] - started
    progress(message = chunk_message(label, outcome$rows, seconds))
  }
  outcome
}

chunk_message <- function(label, rows, seconds) {
  rate <- if (seconds > 0) format_count(rows / seconds) else "-"
  # the rate first, where a bar cut to the terminal's width keeps it
  sprintf("%s rows/s (%s rows in %.1f s) %s", rate, format_count(rows), seconds, label)
}

format_count <- function(n) formatC(round(n), format = "d", big.mark = ",")

# A cli progress bar of `total` steps in the frame of the caller (`envir`),
# which closes it when it returns; the function returned moves the bar by
# `by` steps and shows `status` (what runs now) beside it. Nothing is shown
# when `show` is FALSE or cli is not installed.
progress_bar <- function(show, name, total, status = "", envir = parent.frame()) {
  if (!show || !requireNamespace("cli", quietly = TRUE)) {
    return(function(by = 1, status = NULL) invisible())
  }
  bar <- cli::cli_progress_bar(name, total = total, .envir = envir, status = status,
                               format = paste("{cli::pb_name} {cli::pb_bar} {cli::pb_current}/",
                                              "{cli::pb_total} {cli::pb_status}", sep = ""))
  function(by = 1, status = NULL) {
    cli::cli_progress_update(id = bar, inc = by, status = status, .envir = envir)
  }
}

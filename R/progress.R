# Signs of life on long work. A fit from chunks reports every chunk done
# through progressr, the progress framework of future: the updates travel
# from the workers of any plan, and progressr shows them only where the
# user asked for them (progressr::with_progress(), progressr::handlers(global
# = TRUE)). A fit in memory and the bootstrap show a cli progress bar when
# `progress` is TRUE (by default in interactive sessions), which cli draws
# only once the work has run for its `cli.progress_show_after` seconds (2 by
# default), so short fits stay quiet.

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
  sprintf("%s: %s rows in %.1f s, %s rows/s", label, format_count(rows), seconds, rate)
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

# Panel sources: where the whole groups of a panel come from, read chunk by
# chunk so that a fit never needs the whole panel in memory.
#
# A source is planned once in the calling process (panel_source()); a chunk
# is a set of whole groups, read by read_chunk() in the calling process or by
# a worker of the future framework (map_chunks()). Every chunk comes back as a
# plain data frame sorted by group and time, and every group lies in exactly
# one chunk, so that per-chunk statistics can be merged by the caller.
#
# Every chunk is checked as it is read: 64-bit integer columns become doubles
# (or stop, beyond 2^53), and the columns the caller names in `numbers` must
# hold numbers. Database sources (source-database.R) add the checks that make
# a fit read one state of the data; file sources (source-files.R) those of
# the files themselves.

#' @name fit_lag_panel
#' @rdname fit_lag_panel
#' @section One state of the data, checked values and files:
#' A fit reads one state of the data. Under a sequential plan a database is
#' read inside one read transaction on `data`, from the count of the rows to
#' the last chunk: in SQLite another connection's write then waits for the
#' fit (or fails at once with "database is locked", SQLite's default) or, in
#' WAL mode, goes ahead unseen by the fit. Workers read on connections of
#' their own: a change committed by another connection between the count and
#' the last chunk (seen in SQLite's `data_version`) stops the fit, as does a
#' chunk whose rows, groups or sum of periods differ from the count (on any
#' database); no fit returns a mixture of two states. A database that is
#' locked by another connection's write, or in WAL mode where this process
#' may not write the files beside it, stops the fit naming the chunk (or the
#' plan) and the cause.
#'
#' Values are read as they are stored. A column that is itself the outcome,
#' a lagged regressor, the interaction series or the weights must hold
#' numbers: text (a stray word in a CSV column, text in an SQLite column of
#' numbers) stops the fit, naming the column and the first group and period
#' that hold it. A covariate column must hold numbers in every chunk or text
#' in every chunk; an SQLite column of numbers and text is refused whatever
#' its role, as RSQLite would read the text as 0. Whole numbers read as
#' 64-bit integers (`bit64::integer64`, from RSQLite or `fread()`, keys
#' included, and in a data frame in memory) are used as R's numbers, exactly
#' below 2^53; larger ones stop the fit (read them as text). A CSV file must
#' be text that ends with a line break (a file cut short loses or cuts its
#' last line), not binary nor compressed under a `.csv` name (a `.csv.gz`
#' file is decompressed, and checked likewise), and is read without a warning of
#' `fread()`; a file name must be valid in the session's encoding, or be
#' marked with the encoding it is written in.
#'
#' Under a parallel plan the workers receive the formula's environment, with
#' what it holds, and load the packages; they do not see the global
#' environment of the calling session. A function or object the formula uses
#' must therefore come from a package or from the environment of a function
#' (a formula written inside a function carries it), not from the global
#' environment, where a sequential fit finds it but a worker does not.
NULL

#' Describe where the groups of a panel come from
#'
#' Plans the chunks of a panel without reading its data (beyond a count of
#' rows per group for a database and the header of a CSV file).
#'
#' Memory: peak memory while a chunk is processed is bounded by the largest
#' chunk, not by the panel: about rows x columns x 8 bytes of the chunk, plus
#' the reader's overhead (the fetched result set of a database query; the
#' parsing buffers of `data.table::fread()`; a whole `.rds` file, all of its
#' columns, before the unused ones are dropped). A chunk of a data frame or a
#' database holds fewer than `chunk_rows` plus the size of the largest group
#' rows; a file is a chunk of its own. Planning a database source keeps one key
#' and one count per group in the calling process (about 16 bytes per group);
#' planning a data frame keeps one integer per row (the sort order). Under a
#' plan with several workers each worker holds one chunk at a time, so the
#' bound applies per worker; the calling process then holds only the plan,
#' except for a data frame, whose chunks are all sliced (one more copy of the
#' columns read) before they are sent.
#'
#' @param data A data frame; a DBI connection; or a character vector of file
#'   paths (`.csv`/`.tsv` read with `data.table::fread()`, `.rds` holding a
#'   data frame, `.parquet` read with nanoparquet, or arrow where only it is
#'   installed), each file holding
#'   whole groups and forming one chunk.
#' @param table For a DBI connection: the name of a table (a string or a
#'   `DBI::Id()`), or a query given as `DBI::SQL()`, read as a subquery.
#' @param group,time Names of the group and time columns.
#' @param columns Names of the further columns to read (the model's
#'   variables); `NULL` reads every column.
#' @param chunk_rows Rows per chunk that a data frame or a database is planned
#'   for; chunks hold whole groups, so a chunk may exceed it by less than the
#'   size of one group.
#' @param connect For a database read by worker processes: a function of no
#'   arguments that opens a new connection to the same database (a connection
#'   cannot be sent to another process). For an SQLite database in a file it
#'   defaults to reopening that file read-only; under a sequential plan the
#'   connection `data` itself is used.
#' @param numbers Names of columns that must hold numbers: a chunk in which
#'   one holds anything else (text, a factor) stops, naming the column, the
#'   value and its group and period.
#' @return A `morvane_panel_source`: a list with `kind` ("data_frame",
#'   "database" or "files"), `group`, `time`, `columns` (the columns read, or
#'   `NULL` for all), `n_chunks`, `chunk_labels` (one description per chunk,
#'   used in messages), `planned_rows` (rows per chunk, `NA` for files),
#'   `largest_group` (the rows of the largest group, `NA` for files), `numbers`
#'   and the fields its kind needs to read a chunk.
#' @keywords internal
#' @noRd
panel_source <- function(data, table = NULL, group, time, columns = NULL,
                         chunk_rows = 1e6, connect = NULL, numbers = NULL) {
  check_source_name(group, "group")
  check_source_name(time, "time")
  if (!is.null(columns) && (!is.character(columns) || anyNA(columns))) {
    abort("`columns` must be a character vector of column names, or NULL for every column.")
  }
  if (!is.null(numbers) && (!is.character(numbers) || anyNA(numbers))) {
    abort("`numbers` must be a character vector of column names, or NULL.")
  }
  # a double beyond the integer range stays a count: one chunk
  chunk_rows <- check_count(chunk_rows, "chunk_rows", 1)
  needed <- if (is.null(columns)) NULL else unique(c(group, time, columns))
  if (!is.null(connect) && !is.function(connect)) {
    abort("`connect` must be a function of no arguments that opens a new connection.")
  }
  source <- if (is.data.frame(data)) {
    if (!is.null(table)) abort("`table` applies only to a database connection in `data`.")
    data_frame_source(data, group, time, needed, chunk_rows)
  } else if (inherits(data, "DBIConnection")) {
    database_source(data, table, group, time, needed, chunk_rows, connect)
  } else if (is.character(data)) {
    if (!is.null(table)) abort("`table` applies only to a database connection in `data`.")
    file_source(data, group, time, needed)
  } else {
    abort("`data` must be a data frame, a DBI connection or a character vector of file paths.")
  }
  source$numbers <- numbers
  source
}

#' Read one chunk of a panel source
#'
#' @param source A `morvane_panel_source` from `panel_source()`.
#' @param i Position of the chunk, 1 to `source$n_chunks`.
#' @return A plain data frame (no row names) of the chunk's rows sorted by
#'   group and time, with the source's columns.
#' @keywords internal
#' @noRd
read_chunk <- function(source, i) {
  check_panel_source(source)
  ok <- is.numeric(i) && length(i) == 1L && !is.na(i) && i == round(i) &&
    i >= 1 && i <= source$n_chunks
  if (!ok) abort("`i` must be a chunk number between 1 and ", source$n_chunks, ".")
  load_task(chunk_task(i, source, in_worker = FALSE), source$conn)
}

#' Apply a function to every chunk of a panel source
#'
#' Runs `fun(chunk, ...)` on every chunk through
#' `future.apply::future_lapply()`, so that the current `future::plan()`
#' (sequential, multisession, cluster, batchtools, ...) decides where chunks
#' are processed. Each worker reads its own chunks: a database worker opens its
#' own connection with the source's `connect` function and closes it after the
#' chunk; a file worker reads its files; a data frame's chunks are sliced in
#' the calling process and sent to the workers. Under a sequential plan (or
#' without the future.apply package) everything runs in the calling process
#' with the caller's connection.
#'
#' Checks, after all chunks are done, that no group key appears in two chunks
#' (files that do not hold whole groups), that the source is not empty and,
#' for a database that tells its version (SQLite), that no other connection
#' changed it since it was planned. Errors raised by `fun` reach the caller
#' unchanged.
#'
#' `fun` and `...` are sent to every worker: keep them small (a function of a
#' package namespace, or a closure whose environment holds only what it
#' needs), and return only statistics, not the chunk.
#'
#' @param source A `morvane_panel_source`.
#' @param fun A function of a chunk (a data frame as from `read_chunk()`).
#' @param ... Further arguments of `fun`.
#' @return The list of the results of `fun`, in chunk order.
#' @keywords internal
#' @noRd
map_chunks <- function(source, fun, ...) {
  check_panel_source(source)
  if (!is.function(fun)) abort("`fun` must be a function of a chunk.")
  # fun's arguments travel as one list, so that their names never meet those
  # of future_lapply() or of the worker functions
  fun_args <- list(...)
  chunks <- seq_len(source$n_chunks)
  progress <- if (isTRUE(source$progress)) chunk_progressor(source$n_chunks)
  if (runs_in_this_process()) {
    outcomes <- apply_over(chunks, run_source_chunk, source = source, fun = fun, fun_args = fun_args,
                           progress = progress)
  } else {
    tasks <- lapply(chunks, chunk_task, source = source, in_worker = TRUE)
    outcomes <- apply_over(tasks, run_task_chunk, fun = fun, fun_args = fun_args,
                           progress = progress)
  }
  check_chunk_outcomes(outcomes, source)
  if (source$kind == "database") check_database_unchanged(source)
  lapply(outcomes, `[[`, "value")
}

# ---------------------------------------------------------------------------
# Planning
# ---------------------------------------------------------------------------

check_source_name <- function(name, arg) {
  if (!is.character(name) || length(name) != 1L || is.na(name)) {
    abort("`", arg, "` must be the name of a column (a single string).")
  }
}

check_panel_source <- function(source) {
  if (!inherits(source, "morvane_panel_source")) {
    abort("`source` must be a panel source made by panel_source().")
  }
}

check_columns_present <- function(available, needed, where) {
  absent <- setdiff(needed, available)
  if (length(absent) > 0L) {
    abort(where, " has no column(s) ", format_list(paste0("\"", absent, "\"")), ".")
  }
}

check_no_missing_keys <- function(keys, where) {
  n_na <- sum(is.na(keys))
  if (n_na > 0L) abort("`group`: ", where, " has ", n_na, " missing group values.")
}

# Chunk number of each group, from the groups' row counts in chunk order:
# a group goes to the chunk in which its first row falls when the rows are
# cut every `chunk_rows` rows, so a chunk holds fewer than chunk_rows plus
# one group's rows. Chunks are numbered 1, 2, ... without gaps.
plan_chunks <- function(group_rows, chunk_rows) {
  first_row <- cumsum(group_rows) - group_rows
  slot <- first_row %/% chunk_rows
  cumsum(c(TRUE, diff(slot) != 0))
}

new_panel_source <- function(kind, group, time, columns, labels, planned_rows, ...) {
  structure(list(kind = kind, group = group, time = time, columns = columns,
                 n_chunks = length(labels), chunk_labels = labels,
                 planned_rows = planned_rows, ...),
            class = "morvane_panel_source")
}

data_frame_source <- function(data, group, time, needed, chunk_rows) {
  data <- check_data(data)
  check_columns_present(names(data), c(group, time, needed), "`data`")
  keys <- data[[group]]
  check_no_missing_keys(keys, "`data`")
  order_rows <- order(keys, data[[time]])
  sorted_keys <- keys[order_rows]
  starts_group <- c(TRUE, sorted_keys[-1L] != sorted_keys[-length(sorted_keys)])
  group_rows <- diff(c(which(starts_group), length(order_rows) + 1L))
  chunk_of_group <- plan_chunks(group_rows, chunk_rows)
  planned_rows <- as.vector(rowsum(group_rows, chunk_of_group, reorder = FALSE))
  new_panel_source("data_frame", group, time, needed,
                   labels = paste("chunk", seq_along(planned_rows), "of `data`"),
                   planned_rows = planned_rows,
                   largest_group = max(group_rows), data = data, order_rows = order_rows,
                   numeric_columns = names(data)[vapply(data, is.numeric, logical(1))],
                   chunk_end = cumsum(planned_rows))
}

# The distinct rows of `columns` over the whole source, as its chunks read
# them: a data frame's own, a database's from one SELECT DISTINCT; NULL for
# files, and for a database that warns (a column of numbers and text, which
# reading its chunks reports).
distinct_rows <- function(source, columns) {
  switch(source$kind,
    data_frame = {
      rows <- unique(source$data[columns])
      as_plain_frame(as.list(rows), nrow(rows))
    },
    database = distinct_database_rows(source, columns),
    files = NULL)
}

# ---------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------

# Everything needed to read chunk i, without the source's data or
# connection when it is to be read by a worker process.
chunk_task <- function(i, source, in_worker) {
  task <- list(group = source$group, time = source$time, columns = source$columns,
               numbers = source$numbers, label = source$chunk_labels[[i]],
               planned_rows = source$planned_rows[[i]])
  switch(source$kind,
    data_frame = c(task, list(kind = "rows", rows = slice_rows(source, i))),
    database = {
      if (in_worker && is.null(source$connect)) {
        abort("`connect`: worker processes cannot use the caller's database connection; ",
              "give `connect` a function of no arguments that opens a new connection to the ",
              "same database (an in-memory SQLite database cannot be opened by another ",
              "process: write it to a file), or use a sequential future plan.")
      }
      c(task, list(kind = "query", query = chunk_query(source, i), connect = source$connect,
                   from = source$from, range = source$ranges[[i]],
                   planned_groups = source$planned_groups[[i]],
                   planned_periods = source$planned_periods[[i]]))
    },
    files = c(task, list(kind = "file", path = source$paths[[i]], format = source$formats[[i]])))
}

# Chunk i of a data frame source as a plain data frame, sorted by group and time.
slice_rows <- function(source, i) {
  end <- source$chunk_end[[i]]
  rows <- source$order_rows[(end - source$planned_rows[[i]] + 1):end]
  columns <- if (is.null(source$columns)) names(source$data) else source$columns
  as_plain_frame(lapply(unclass(source$data)[columns], function(column) {
    if (is.null(dim(column))) column[rows] else column[rows, , drop = FALSE]
  }), length(rows))
}

as_plain_frame <- function(columns, n_rows) {
  structure(columns, class = "data.frame", row.names = .set_row_names(n_rows))
}

# The data frame of a chunk task; `conn` is the caller's connection, used
# when the task is read in the calling process.
load_task <- function(task, conn = NULL) {
  chunk <- switch(task$kind,
    rows = task$rows,
    query = {
      chunk <- read_query_chunk(task, conn)
      chunk <- as_plain_frame(lapply(stats::setNames(nm = names(chunk)), function(name) {
        plain_numbers(chunk[[name]], name, "`table`")
      }), nrow(chunk))
      check_chunk_plan(chunk, task)
      chunk
    },
    file = read_panel_file(task))
  where <- switch(task$kind, rows = "`data`", query = "`table`", file = file_where(task$path))
  check_number_columns(chunk, task$numbers, task$group, task$time, where)
  chunk
}

# ---------------------------------------------------------------------------
# Mapping
# ---------------------------------------------------------------------------

# A sequential (or transparent) future plan evaluates in this process, where
# the caller's connection and data can be used as they are.
runs_in_this_process <- function() {
  !requireNamespace("future", quietly = TRUE) ||
    inherits(future::plan(), c("sequential", "transparent", "uniprocess"))
}

# Reading and summarising a chunk needs no random numbers, and the caller's
# random stream is left as it is whatever the plan (future.seed = NULL);
# opening an SQLite connection in a worker draws from the worker's stream,
# which is harmless but would otherwise raise future's RNG warning. Some
# backends draw from the caller's stream themselves (batchtools seeds each
# registry from it): the stream is put back, so that what follows the
# chunks (the bootstrap) draws the same under every plan.
apply_over <- function(items, worker, ...) {
  if (!requireNamespace("future.apply", quietly = TRUE)) return(lapply(items, worker, ...))
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (is.null(seed)) {
    suppressWarnings(rm(".Random.seed", envir = globalenv()))
  } else {
    assign(".Random.seed", seed, envir = globalenv())
  })
  future.apply::future_lapply(items, worker, ..., future.seed = NULL)
}

# The worker functions live in the namespace, so that a worker receives them
# by reference and not with the environment of the caller. Every chunk done
# is reported through progressr (see R/progress.R).
run_source_chunk <- function(i, source, fun, fun_args, progress) {
  reported_chunk(progress, source$chunk_labels[[i]], function() {
    chunk_outcome(read_chunk(source, i), source$group, fun, fun_args)
  })
}

# A worker has the packages and what the functions it is sent enclose, but
# not the global environment of the calling session: a function or object
# found there in the caller is missing here, which the error then says.
run_task_chunk <- function(task, fun, fun_args, progress) {
  reported_chunk(progress, task$label, function() {
    withCallingHandlers(chunk_outcome(load_task(task), task$group, fun, fun_args), error = function(e) {
      if (grepl("could not find function|object '.*' not found", conditionMessage(e))) {
        abort(conditionMessage(e), " (in a worker process of the future plan, which does not see ",
              "the global environment of this session: define what the formula uses in a ",
              "function, or take it from a package; see ?fit_lag_panel)")
      }
    })
  })
}

chunk_outcome <- function(chunk, group, fun, fun_args) {
  keys <- unique(chunk[[group]])
  list(value = do.call(fun, c(list(chunk), fun_args)),
       keys = if (is.factor(keys)) as.character(keys) else keys, rows = nrow(chunk))
}

check_chunk_outcomes <- function(outcomes, source) {
  if (sum(vapply(outcomes, `[[`, numeric(1), "rows")) == 0) abort("`data`: the source holds no rows.")
  keys <- lapply(outcomes, `[[`, "keys")
  all_keys <- unlist(keys, use.names = FALSE)
  repeated <- unique(all_keys[duplicated(all_keys)])
  if (length(repeated) == 0L) return(invisible())
  chunk_of_key <- rep(seq_along(keys), lengths(keys))
  places <- source$chunk_labels[sort(unique(chunk_of_key[all_keys %in% repeated]))]
  abort("`data`: group(s) ", format_list(repeated), " appear in more than one chunk (",
        format_list(places), "); each chunk must hold whole groups.")
}

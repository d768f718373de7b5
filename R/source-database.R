# Database sources: a table or a query planned in chunks of whole groups by
# one GROUP BY query, each chunk one query over a range of groups, and what
# makes a fit read one state of the data.
#
# One state of the data. A fit that reads a database in this process holds
# one read transaction on the caller's connection from the plan to the last
# chunk (read_in_one_state()). Workers read on connections of their own: the
# plan records the database's version where the database tells it (SQLite's
# data_version, which moves with every commit of another connection) and
# map_chunks() compares it once the last chunk is read. On any database every
# chunk is also checked against the plan: its rows, its groups and the sum of
# its periods.
#
# Types. SQLite stores any value in any column; RSQLite then reads a column
# that holds numbers and text with a warning, turning the text into 0 (or the
# numbers into text). A chunk whose reading warns stops, naming the column and
# the first group and period that hold text.

database_source <- function(conn, table, group, time, needed, chunk_rows, connect) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    abort("`data`: reading a database needs the DBI package, which is not installed.")
  }
  from <- source_relation(conn, table)
  # no rows, but the columns with the types the database declares
  columns <- tryCatch(
    DBI::dbGetQuery(conn, paste("SELECT * FROM", from, "WHERE 1 = 0")),
    error = function(e) abort("`table`: the query failed: ", conditionMessage(e)))
  available <- names(columns)
  check_columns_present(available, c(group, time, needed), "`table`")

  version <- database_version(conn)
  group_sql <- DBI::dbQuoteIdentifier(conn, group)
  time_sql <- DBI::dbQuoteIdentifier(conn, time)
  # the aliases of the counts differ from every column, so that the ORDER BY
  # and GROUP BY clauses can only mean the group column
  alias <- fresh_names(c("key", "rows", "periods"), available)
  counts <- plan_query(conn, paste0(
    "SELECT ", group_sql, " AS ", DBI::dbQuoteIdentifier(conn, alias[[1L]]),
    ", COUNT(*) AS ", DBI::dbQuoteIdentifier(conn, alias[[2L]]),
    ", SUM(", time_sql, ") AS ", DBI::dbQuoteIdentifier(conn, alias[[3L]]),
    " FROM ", from, " GROUP BY ", group_sql, " ORDER BY ", group_sql), group, alias[[1L]])
  if (nrow(counts) == 0L) abort("`table` holds no rows.")
  keys <- plain_numbers(counts[[1L]], group, "`table`")
  check_no_missing_keys(keys, "`table`")
  group_rows <- as.double(plain_numbers(counts[[2L]], alias[[2L]], "`table`"))
  periods <- as.double(plain_numbers(counts[[3L]], alias[[3L]], "`table`"))
  chunk_of_group <- plan_chunks(group_rows, chunk_rows)
  last <- c(which(diff(chunk_of_group) != 0), length(chunk_of_group))
  first <- c(1L, last[-length(last)] + 1L)
  lo <- keys[first]
  hi <- keys[last]

  ranges <- paste0(group_sql, " >= ", sql_literal(conn, lo), " AND ", group_sql, " <= ",
                   sql_literal(conn, hi))
  new_panel_source("database", group, time, needed,
                   labels = paste0("groups ", lo, " to ", hi, " of `table`"),
                   planned_rows = as.vector(rowsum(group_rows, chunk_of_group, reorder = FALSE)),
                   largest_group = max(group_rows), conn = conn,
                   from = from, ranges = ranges, planned_groups = tabulate(chunk_of_group),
                   planned_periods = as.vector(rowsum(periods, chunk_of_group, reorder = FALSE,
                                                      na.rm = TRUE)),
                   version = version,
                   numeric_columns = available[vapply(columns, is.numeric, logical(1))],
                   connect = if (is.null(connect)) default_connector(conn) else connect)
}

# The query of chunk i, for the source's columns (which a pass may narrow).
chunk_query <- function(source, i) {
  conn <- source$conn
  select_sql <- if (is.null(source$columns)) "*" else
    paste(DBI::dbQuoteIdentifier(conn, source$columns), collapse = ", ")
  paste0("SELECT ", select_sql, " FROM ", source$from, " WHERE ", source$ranges[[i]], " ORDER BY ",
         paste(DBI::dbQuoteIdentifier(conn, c(source$group, source$time)), collapse = ", "))
}

# The distinct rows of `columns` of the source's relation (see distinct_rows()).
distinct_database_rows <- function(source, columns) {
  conn <- source$conn
  warned <- FALSE
  rows <- withCallingHandlers(
    DBI::dbGetQuery(conn, paste0("SELECT DISTINCT ",
                                 paste(DBI::dbQuoteIdentifier(conn, columns), collapse = ", "),
                                 " FROM ", source$from)),
    warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
  if (warned) return(NULL)
  as_plain_frame(lapply(stats::setNames(nm = names(rows)), function(name) {
    plain_numbers(rows[[name]], name, "`table`")
  }), nrow(rows))
}

# `wanted` names made unlike every name `taken` (by appending underscores).
fresh_names <- function(wanted, taken) {
  vapply(paste0("morvane_", wanted), function(name) {
    while (name %in% taken) name <- paste0(name, "_")
    name
  }, character(1), USE.NAMES = FALSE)
}

# The counts of the plan. A group column that holds numbers and text (SQLite
# lets it) cannot be cut into ranges: RSQLite's warning about the key column
# stops the plan.
plan_query <- function(conn, sql, group, key_alias) {
  warnings <- character(0)
  counts <- withCallingHandlers(
    tryCatch(DBI::dbGetQuery(conn, sql), error = function(e) {
      abort("`table`: counting the rows of each group failed: ", conditionMessage(e))
    }),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  mixed <- warnings[grepl(paste0("`", key_alias, "`"), warnings, fixed = TRUE)]
  if (length(mixed) > 0L) {
    abort("`group`: the group column \"", group, "\" of `table` holds values of more than one ",
          "type (numbers and text); give it one type, e.g. with CAST() in a query given as ",
          "DBI::SQL().")
  }
  counts
}

# The FROM clause of a table name, a DBI::Id or a query.
source_relation <- function(conn, table) {
  if (inherits(table, "SQL")) {
    if (length(table) != 1L) abort("`table` must be a single query.")
    query <- sub("[;[:space:]]*$", "", as.character(table))
    return(paste0("(", query, ") AS ", DBI::dbQuoteIdentifier(conn, "morvane_source")))
  }
  named <- inherits(table, "Id") ||
    (is.character(table) && length(table) == 1L && !is.na(table))
  if (!named) abort("`table` must name a table (a string or DBI::Id()) or be a DBI::SQL() query.")
  if (!DBI::dbExistsTable(conn, table)) {
    name <- if (is.character(table)) table else paste(table@name, collapse = ".")
    abort("`table`: the database has no table \"", name, "\".")
  }
  as.character(DBI::dbQuoteIdentifier(conn, table))
}

# SQL literals of group keys. Doubles are written with 17 significant digits
# so that a key read back from the database compares equal to itself.
sql_literal <- function(conn, values) {
  if (is.double(values) && !is.object(values)) return(sprintf("%.17g", values))
  as.character(DBI::dbQuoteLiteral(conn, values))
}

# How a worker process opens its own connection: an SQLite database in a
# file is reopened read-only; other connections need `connect`.
default_connector <- function(conn) {
  if (!inherits(conn, "SQLiteConnection")) return(NULL)
  if (conn@dbname %in% c("", ":memory:")) return(NULL)
  # a URI ("file:path?immutable=1") is opened as it is
  sqlite_connector(if (startsWith(conn@dbname, "file:")) conn@dbname else normalizePath(conn@dbname))
}

# Made apart from the connection, so that the function sent to a worker
# carries only the file name.
sqlite_connector <- function(dbname) {
  force(dbname)
  # a reader sets no synchronous mode (which a locked database refuses, with a warning)
  function() DBI::dbConnect(RSQLite::SQLite(), dbname = dbname, flags = RSQLite::SQLITE_RO,
                            synchronous = NULL)
}

# ---------------------------------------------------------------------------
# One state of the data
# ---------------------------------------------------------------------------

# Runs `read()`, which plans a source of `data` and reads its chunks, so that
# it reads one state of the data: on a database read in this process, inside
# one read transaction on the caller's connection. SQLite then reads a
# snapshot (a writer on another connection waits for the end of the
# transaction or, in WAL mode, writes unseen); PostgreSQL once the transaction
# is REPEATABLE READ; other databases as their isolation level reads. Workers
# read on their own connections: map_chunks() checks their reads instead.
read_in_one_state <- function(data, read) {
  if (!inherits(data, "DBIConnection")) return(read())
  read_database <- function() {
    if (runs_in_this_process()) {
      finish <- begin_read_transaction(data)
      on.exit(finish())
    }
    read()
  }
  withCallingHandlers(read_database(), error = function(e) {
    message <- conditionMessage(e)
    cause <- database_error_cause(message)
    # an error of a chunk's reading says its cause already
    if (!is.null(cause) && !grepl(cause, message, fixed = TRUE)) {
      abort("`data`: the database could not be read: ", message, "; ", cause, ".")
    }
  })
}

# What lies behind the errors of SQLite that say neither why a reader meets
# them nor what to do; NULL for other errors.
database_error_cause <- function(message) {
  if (grepl("database is locked", message, fixed = TRUE)) {
    return(paste0("another connection holds a write lock on the database (a write transaction ",
                  "that has not ended), past which SQLite lets no reader outside WAL mode; fit ",
                  "again once it commits or rolls back, or put the database in WAL mode ",
                  "(PRAGMA journal_mode = WAL), whose readers do not wait for writers"))
  }
  if (grepl("attempt to write a readonly database", message, fixed = TRUE)) {
    return(paste0("the database is in WAL mode, whose readers too must write its -wal and -shm ",
                  "files beside it, and this process may not write there (a read-only file or ",
                  "directory); make the directory writable, have its owner switch the database to ",
                  "PRAGMA journal_mode = DELETE, or open it as a file no one writes: ",
                  "DBI::dbConnect(RSQLite::SQLite(), \"file:PATH?immutable=1\", ",
                  "flags = RSQLite::SQLITE_RO)"))
  }
  NULL
}

# Begins a read transaction and returns the function that ends it. Nothing is
# written, so ending it keeps nothing.
begin_read_transaction <- function(conn) {
  if (inherits(conn, "SQLiteConnection")) {
    # a savepoint begins a transaction, or nests in one the caller holds
    DBI::dbExecute(conn, "SAVEPOINT morvane_read")
    # after a failed read, RSQLite warns that it closes the failed query's result
    return(function() try(suppressWarnings(DBI::dbExecute(conn, "RELEASE SAVEPOINT morvane_read")),
                          silent = TRUE))
  }
  began <- tryCatch({
    DBI::dbBegin(conn)
    TRUE
  }, error = function(e) FALSE)
  if (!began) return(function() invisible())  # the caller's own transaction holds
  if (inherits(conn, c("PqConnection", "PostgreSQLConnection"))) {
    DBI::dbExecute(conn, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ")
  }
  function() try(DBI::dbRollback(conn), silent = TRUE)
}

# The database's version as the caller's connection sees it, where the
# database has one: SQLite's data_version, which changes when another
# connection commits. NULL for other databases.
database_version <- function(conn) {
  if (!inherits(conn, "SQLiteConnection")) return(NULL)
  as.double(DBI::dbGetQuery(conn, "PRAGMA data_version")[[1L]])
}

# After the last chunk: the database must be in the state it was planned in.
check_database_unchanged <- function(source) {
  if (is.null(source$version) || identical(database_version(source$conn), source$version)) {
    return(invisible())
  }
  abort("`table`: the database changed while its chunks were read (another connection ",
        "committed a change after the chunks were planned), so they may hold two states of ",
        "the data; nothing is returned. Fit again, or read under a sequential future plan, ",
        "which reads inside one transaction.")
}

# ---------------------------------------------------------------------------
# Reading a chunk
# ---------------------------------------------------------------------------

# The rows of chunk `task` on `conn`, or on a connection of its own (NULL
# `conn`, as in a worker process). An error of the database that says
# neither its cause nor the chunk stops the fit naming both.
read_query_chunk <- function(task, conn) {
  own <- is.null(conn)
  explained <- function(e) {
    cause <- database_error_cause(conditionMessage(e))
    if (is.null(cause)) return()
    abort("`table`: reading ", task$label, if (own) " on a connection of its own",
          " failed: ", conditionMessage(e), "; ", cause, ".")
  }
  if (own) {
    conn <- withCallingHandlers(task$connect(), error = explained)
    on.exit(DBI::dbDisconnect(conn))
  }
  withCallingHandlers(fetch_chunk(conn, task), error = explained)
}

# The rows of chunk `task` on `conn`. A warning of the driver while it reads
# (RSQLite's for a column of numbers and text) stops the fit, naming the
# column and the first group and period that hold text when it can.
fetch_chunk <- function(conn, task) {
  warnings <- character(0)
  chunk <- withCallingHandlers(DBI::dbGetQuery(conn, task$query), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  if (length(warnings) == 0L) return(chunk)
  column <- sub("^Column `(.*)`: mixed type.*$", "\\1", warnings[[1L]])
  if (column %in% names(chunk)) stop_on_mixed_column(conn, task, column)
  abort("`table`: reading ", task$label, " gave the warning \"", warnings[[1L]],
        "\"; values may have been converted.")
}

stop_on_mixed_column <- function(conn, task, column) {
  quoted <- DBI::dbQuoteIdentifier(conn, c(task$group, task$time, column))
  found <- tryCatch(suppressWarnings(DBI::dbGetQuery(conn, paste0(
    "SELECT ", quoted[[1L]], ", ", quoted[[2L]], ", CAST(", quoted[[3L]], " AS TEXT) FROM ",
    task$from, " WHERE ", task$range, " AND typeof(", quoted[[3L]], ") IN ('text', 'blob')",
    " ORDER BY ", quoted[[1L]], ", ", quoted[[2L]], " LIMIT 1"))), error = function(e) NULL)
  where <- if (NROW(found) == 1L) {
    paste0(" (\"", found[[3L]], "\" in group ", found[[1L]], ", period ", found[[2L]], ")")
  }
  abort("`table`: column `", column, "` holds both numbers and text", where, "; R reads a ",
        "column as one or the other, so give the column one type.")
}

# A chunk as it was planned: its rows, its groups and the sum of its periods
# (when they are whole numbers, whose sums are exact).
check_chunk_plan <- function(chunk, task) {
  changed <- function(what) {
    abort("`table`: ", task$label, " returned ", what, " were counted; the data changed ",
          "while they were read.")
  }
  if (nrow(chunk) != task$planned_rows) {
    changed(paste0(nrow(chunk), " rows where ", task$planned_rows))
  }
  n_groups <- length(unique(chunk[[task$group]]))
  if (n_groups != task$planned_groups) {
    changed(paste0("rows of ", n_groups, " groups where ", task$planned_groups))
  }
  times <- chunk[[task$time]]
  whole <- is.integer(times) || (is.double(times) && all(times == round(times), na.rm = TRUE))
  if (whole && !is.object(times)) {
    total <- sum(as.double(times), na.rm = TRUE)
    if (total != task$planned_periods) {
      changed(paste0("periods that sum to ", total, " where ", task$planned_periods))
    }
  }
}

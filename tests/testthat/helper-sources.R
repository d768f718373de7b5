# Real data sources for the tests of chunked reading and fitting.

# A new SQLite database at `path` (a file or ":memory:") holding `tables`.
new_sqlite <- function(path, tables) {
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  for (name in names(tables)) DBI::dbWriteTable(con, name, tables[[name]])
  con
}

# Evaluates `code` under a future plan, restoring the previous plan after.
with_plan <- function(strategy, ..., code) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old))
  code
}

# Writes a data frame to a Parquet file (nanoparquet).
write_parquet_file <- function(data, path) {
  rownames(data) <- NULL
  nanoparquet::write_parquet(data, path)
}

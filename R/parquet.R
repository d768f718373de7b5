# Parquet files of a panel source. nanoparquet reads a file's schema without
# its data and then only the columns asked for, each column's values as they
# were stored (doubles exactly); arrow serves where only it is installed.

# The package that reads Parquet files here.
parquet_reader <- function() {
  if (requireNamespace("nanoparquet", quietly = TRUE)) return("nanoparquet")
  if (requireNamespace("arrow", quietly = TRUE)) return("arrow")
  abort("`data`: reading Parquet files needs the nanoparquet package (or arrow), ",
        "which is not installed.")
}

# The columns of a Parquet file from its schema, so that a missing column is
# reported before any chunk is read: whether each holds numbers, named by
# the columns; NULL under arrow, whose columns are checked once read.
parquet_columns <- function(path) {
  if (parquet_reader() != "nanoparquet") return(NULL)
  schema <- parquet_call(path, nanoparquet::read_parquet_schema(path))
  columns <- !is.na(schema$r_col)
  stats::setNames(schema$r_type[columns] %in% c("double", "integer"), schema$name[columns])
}

# The data frame of `columns` (NULL: every column) of a Parquet file.
read_parquet_columns <- function(path, columns) {
  reader <- parquet_reader()
  parquet_call(path, switch(reader,
    nanoparquet = nanoparquet::read_parquet(path, col_select = columns),
    arrow = as.data.frame(arrow::read_parquet(path, col_select = columns))))
}

# Evaluates a reader's call, turning its error into one that names the file.
parquet_call <- function(path, value) {
  tryCatch(value, error = function(e) {
    abort(file_where(path), " could not be read as Parquet: ", conditionMessage(e))
  })
}

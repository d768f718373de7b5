# File sources: one chunk per file, each holding whole groups. A file is
# checked before any chunk is read: its name must be one this session can
# open, and a delimited file must be text (not compressed or binary bytes
# under a .csv name) that ends with a complete line; reading it must raise
# no warning of data.table::fread() (which would drop a line or guess).

file_source <- function(paths, group, time, needed) {
  if (length(paths) == 0L || anyNA(paths)) abort("`data`: no file paths given.")
  paths <- listed_files(native_file_names(paths))
  absent <- paths[!file.exists(paths)]
  if (length(absent) > 0L) abort("`data`: file(s) not found: ", format_list(absent), ".")
  format <- file_format(paths)
  unknown <- is.na(format)
  if (any(unknown)) {
    abort("`data`: unsupported file type(s): ", format_list(basename(paths[unknown])),
          "; use ", file_types, " files, or a directory or a glob pattern of them.")
  }
  if (any(format %in% c("delimited", "delimited_gzip")) &&
      !requireNamespace("data.table", quietly = TRUE)) {
    abort("`data`: reading CSV files needs the data.table package, which is not installed.")
  }
  # A delimited file's header (with its first line: fread() given no rows
  # reads the whole file) and a Parquet file's schema are read now, so
  # that a missing column is reported before any chunk is processed; other
  # files are checked when read.
  # Only Parquet schemas say which columns hold numbers (see covariate_levels()).
  numeric_columns <- NULL
  for (i in which(format %in% c("delimited", "delimited_gzip", "parquet"))) {
    header <- switch(format[[i]],
      delimited = {
        check_text_file(paths[[i]])
        names(read_delimited(paths[[i]], nrows = 1L))
      },
      delimited_gzip = compressed_header(paths[[i]]),
      parquet = {
        numeric <- parquet_columns(paths[[i]])
        numeric_columns <- if (is.null(numeric_columns)) names(numeric)[numeric] else
          intersect(numeric_columns, names(numeric)[numeric])
        names(numeric)
      })
    if (!is.null(header)) check_columns_present(header, c(group, time, needed), file_where(paths[[i]]))
  }
  new_panel_source("files", group, time, needed,
                   labels = paste0("file \"", paths, "\""),
                   planned_rows = rep(NA_real_, length(paths)), largest_group = NA_real_,
                   paths = paths, formats = format,
                   numeric_columns = if (all(format == "parquet")) numeric_columns)
}

# File names in this session's encoding: a name marked as latin1 or UTF-8 is
# translated; one that is not valid text here (the bytes of another
# encoding, unmarked) or cannot be written in this session's encoding
# cannot be opened, and stops with the name shown byte by byte.
native_file_names <- function(paths) {
  vapply(paths, function(path) {
    native <- if (Encoding(path) != "bytes" && validEnc(path)) {
      tryCatch(enc2native(path), error = function(e) NA_character_)
    } else {
      NA_character_
    }
    if (is.na(native) || !identical(enc2utf8(native), enc2utf8(path))) {
      shown <- iconv(path, "", "ASCII", sub = "byte")
      abort("`data`: the file name \"", if (is.na(shown)) "?" else shown, "\" is not valid text in ",
            "this session's encoding (", l10n_info()$codeset, "); if it is written in another ",
            "encoding, say which, e.g. Encoding(path) <- \"latin1\".")
    }
    native
  }, character(1), USE.NAMES = FALSE)
}

# The file types a source reads, for messages.
file_types <- ".csv, .tsv, .csv.gz, .tsv.gz, .rds or .parquet"

# The files a source reads: a path as it is, a directory's files of the
# types a source reads (in name order; others, such as the marker files a
# writer of Parquet datasets leaves, are passed over) and the files a glob
# pattern (see Sys.glob()) matches, in name order.
listed_files <- function(paths) {
  unlist(lapply(paths, function(path) {
    if (dir.exists(path)) {
      files <- sort(list.files(path, full.names = TRUE))
      files <- files[!dir.exists(files) & !is.na(file_format(files))]
      if (length(files) == 0L) {
        abort("`data`: the directory \"", path, "\" holds no ", file_types, " file.")
      }
      return(files)
    }
    if (file.exists(path) || !grepl("[*?[]", path)) return(path)
    files <- sort(Sys.glob(path))
    if (length(files) == 0L) abort("`data`: no file matches \"", path, "\".")
    files
  }), use.names = FALSE)
}

# The format of each file from its extension (read byte by byte, whatever
# the name's encoding).
file_format <- function(paths) {
  base <- basename(paths)
  ext <- ifelse(grepl(".", base, fixed = TRUE, useBytes = TRUE),
                tolower(sub(".*\\.", "", base, useBytes = TRUE)), "")
  formats <- c(csv = "delimited", tsv = "delimited", rds = "rds", parquet = "parquet")
  format <- unname(formats[ext])
  format[grepl("\\.(csv|tsv)\\.gz$", base, ignore.case = TRUE, useBytes = TRUE)] <- "delimited_gzip"
  format
}

file_where <- function(path) paste0("`data`: file \"", path, "\"")

# Signatures of compressed and archive files, by their first bytes.
packed_formats <- list(gzip = c(0x1f, 0x8b), zip = c(0x50, 0x4b, 0x03, 0x04),
                       bzip2 = c(0x42, 0x5a, 0x68), xz = c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))

# A delimited file must be text: not compressed, no NUL byte among its first
# 64 KiB, and its last line complete (a file cut short ends inside a line,
# whose last value may be cut too).
check_text_file <- function(path, where = file_where(path)) {
  size <- file.size(path)
  if (is.na(size) || size == 0) return(invisible())  # the header check reports it
  con <- file(path, "rb")
  on.exit(close(con))
  head <- as.integer(readBin(con, "raw", min(size, 65536)))
  for (format in names(packed_formats)) {
    signature <- packed_formats[[format]]
    if (length(head) >= length(signature) && all(head[seq_along(signature)] == signature)) {
      abort(where, " is compressed (", format, "), not delimited text; unpack it first",
            if (format == "gzip") " or give it a name ending in .csv.gz or .tsv.gz", ".")
    }
  }
  nul <- match(0L, head)
  if (!is.na(nul)) {
    abort(where, " holds binary data (a NUL byte at byte ", nul, "), not delimited text.")
  }
  seek(con, size - 1)
  if (!identical(readBin(con, "raw", 1L), as.raw(0x0a))) {
    abort(where, " does not end with a line break: its last line may be cut off (a file cut ",
          "short). End the file with a line break if that line is complete.")
  }
}

# data.table::fread() of a delimited file (its text from `input`, which
# may be a decompressed copy), its warnings (a line it drops as a footer, a
# column it could not read as the header says) as errors.
read_delimited <- function(path, ..., input = path) {
  warnings <- character(0)
  chunk <- withCallingHandlers(
    data.table::fread(input, ..., data.table = FALSE),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (length(warnings) > 0L) {
    abort(file_where(path), " could not be read as it is: ", warnings[[1L]])
  }
  chunk
}

# A gzip-compressed delimited file is decompressed to a temporary copy
# through R's gzfile() connection (fread() itself would need the R.utils
# package), which is checked and read as a delimited file is.
read_compressed_delimited <- function(path, ...) {
  copy <- tempfile(fileext = ".csv")
  on.exit(unlink(copy))
  decompress_file(path, copy)
  check_text_file(copy, file_where(path))
  read_delimited(path, ..., input = copy)
}

decompress_file <- function(path, copy) {
  input <- gzfile(path, "rb")
  on.exit(close(input))
  output <- file(copy, "wb")
  on.exit(close(output), add = TRUE)
  fail <- function(e) {
    abort(file_where(path), " could not be decompressed: ", conditionMessage(e),
          " (a file cut short?).")
  }
  tryCatch(repeat {
    block <- readBin(input, "raw", 16777216L)
    if (length(block) == 0L) break
    writeBin(block, output)
  }, error = fail, warning = fail)
}

# The column names of a compressed delimited file, from its first lines.
compressed_header <- function(path) {
  input <- gzfile(path, "rt")
  on.exit(close(input))
  lines <- readLines(input, n = 2L, warn = FALSE)
  # text holding a line break is read by fread() as text, not as a file name
  names(read_delimited(path, nrows = 1L, input = paste0(paste(lines, collapse = "\n"), "\n")))
}

read_panel_file <- function(task) {
  where <- file_where(task$path)
  chunk <- switch(task$format,
    delimited = read_delimited(task$path, select = task$columns),
    delimited_gzip = read_compressed_delimited(task$path, select = task$columns),
    rds = {
      value <- tryCatch(readRDS(task$path), error = function(e) {
        abort(where, " is not a file written by saveRDS(): ", conditionMessage(e))
      })
      if (!is.data.frame(value)) abort(where, " does not hold a data frame.")
      value
    },
    parquet = read_parquet_columns(task$path, task$columns))
  check_columns_present(names(chunk), c(task$group, task$time, task$columns), where)
  columns <- if (is.null(task$columns)) names(chunk) else task$columns
  chunk <- lapply(stats::setNames(columns, columns), function(name) {
    plain_numbers(chunk[[name]], name, where)
  })
  keys <- chunk[[task$group]]
  check_no_missing_keys(keys, where)
  order_rows <- order(keys, chunk[[task$time]])
  # a file written in group and time order is taken as it is, without a copy
  if (!is.unsorted(order_rows)) return(as_plain_frame(chunk, length(order_rows)))
  as_plain_frame(lapply(chunk, function(column) {
    if (is.null(dim(column))) column[order_rows] else column[order_rows, , drop = FALSE]
  }), length(order_rows))
}

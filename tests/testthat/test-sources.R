# Panel sources: chunks of whole groups from a data frame, an SQLite database
# and files, and the mapping of a function over them under future plans.

# Ten groups of uneven sizes with unsorted ids, periods shuffled within each
# group and rows shuffled; `name` is a character key in the same order as `id`.
# Sorted by id, the group sizes are 5 8 9 12 7 3 5 2 1 4 (56 rows), so cutting
# the rows every 7 (or 10) rows falls inside groups.
source_panel <- function(seed = 11) with_seed(seed, {
  ids <- c(14L, 3L, 27L, 8L, 1L, 19L, 5L, 22L, 11L, 30L)
  sizes <- c(3L, 8L, 1L, 12L, 5L, 5L, 9L, 2L, 7L, 4L)
  panel <- data.frame(id = rep(ids, sizes),
                      year = unlist(lapply(sizes, function(n) 2000L + sample(n))))
  panel$name <- sprintf("unit-%02d", panel$id)
  panel$y <- rnorm(nrow(panel))
  panel$x <- rnorm(nrow(panel))
  panel$z <- rnorm(nrow(panel))
  panel[sample(nrow(panel)), ]
})

sorted_panel <- function(panel, group = "id") {
  out <- panel[order(panel[[group]], panel$year), ]
  rownames(out) <- NULL
  out
}

all_chunks <- function(source) lapply(seq_len(source$n_chunks), read_chunk, source = source)

# Every chunk a plain data frame sorted by group and time, no group in two
# chunks, and together the sorted panel.
expect_whole_group_chunks <- function(chunks, expected, group = "id") {
  for (chunk in chunks) {
    expect_identical(class(chunk), "data.frame")
    expect_identical(order(chunk[[group]], chunk$year), seq_len(nrow(chunk)))
  }
  keys <- unlist(lapply(chunks, function(chunk) unique(chunk[[group]])))
  expect_identical(anyDuplicated(keys), 0L)
  expect_equal(do.call(rbind, chunks), expected)
}

# Group boundaries of the fixture fall inside the row cuts used below.
chunk_cases <- list(one_group_each = 1, uneven = 7, group_at_boundary = 10, one_chunk = 1e6)

test_that("a data frame is split into chunks of whole groups sorted by group and time", {
  panel <- source_panel()
  expected <- sorted_panel(panel)
  for (case in names(chunk_cases)) {
    chunk_rows <- chunk_cases[[case]]
    source <- panel_source(panel, group = "id", time = "year", chunk_rows = chunk_rows)
    chunks <- all_chunks(source)
    expect_whole_group_chunks(chunks, expected)
    rows <- vapply(chunks, nrow, integer(1))
    expect_true(all(rows < chunk_rows + 12L), label = case)
    expect_identical(source$planned_rows, rows)
  }
  expect_identical(panel_source(panel, group = "id", time = "year", chunk_rows = 1)$n_chunks, 10L)
  # cuts every 10 rows fall inside groups 3, 5, 8, 11 and 22 (rows 6-13, 14-22,
  # 23-34, 35-41, 50-51): each stays whole, in the chunk where its first row lies
  by_ten <- all_chunks(panel_source(panel, group = "id", time = "year", chunk_rows = 10))
  expect_identical(lapply(by_ten, function(chunk) unique(chunk$id)),
                   list(c(1L, 3L), 5L, 8L, 11L, c(14L, 19L, 22L), c(27L, 30L)))

  # character keys, restricted columns, a data frame subclass
  source <- panel_source(structure(panel, class = c("tbl", "data.frame")), group = "name",
                         time = "year", columns = c("y", "z"), chunk_rows = 7)
  expect_whole_group_chunks(all_chunks(source),
                            sorted_panel(panel, "name")[c("name", "year", "y", "z")], "name")
})

test_that("an SQLite table or query is read in chunks of whole groups", {
  skip_if_not_installed("RSQLite")
  panel <- source_panel()
  expected <- sorted_panel(panel)
  con <- new_sqlite(tempfile(fileext = ".sqlite"), list(panel = panel))
  on.exit(DBI::dbDisconnect(con))

  for (case in names(chunk_cases)) {
    for (group in c("id", "name")) {
      source <- panel_source(con, "panel", group = group, time = "year",
                             chunk_rows = chunk_cases[[case]])
      chunks <- all_chunks(source)
      expect_whole_group_chunks(chunks, sorted_panel(panel, group), group)
      expect_identical(source$planned_rows, as.double(vapply(chunks, nrow, integer(1))))
    }
  }
  expect_identical(panel_source(con, "panel", group = "id", time = "year", chunk_rows = 1)$n_chunks,
                   10L)

  # a query (with its closing semicolon) is read as a subquery; `columns`
  # limits what is selected
  query <- DBI::SQL("SELECT id, year, y, x * 2 AS x2 FROM panel WHERE id <> 8;")
  source <- panel_source(con, query, group = "id", time = "year", columns = "x2", chunk_rows = 7)
  kept <- expected[expected$id != 8L, ]
  rownames(kept) <- NULL
  expect_whole_group_chunks(all_chunks(source),
                            data.frame(id = kept$id, year = kept$year, x2 = kept$x * 2))

  # a table name given as DBI::Id(), with a name that needs quoting
  DBI::dbWriteTable(con, "panel data", panel)
  source <- panel_source(con, DBI::Id(table = "panel data"), group = "id", time = "year",
                         chunk_rows = 10)
  expect_whole_group_chunks(all_chunks(source), expected)
})

test_that("files holding whole groups are read one chunk per file", {
  skip_if_not_installed("data.table")
  skip_if_not_installed("nanoparquet")
  panel <- source_panel()
  expected <- sorted_panel(panel)
  dir <- tempfile("panel-files")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # uneven files, rows of each in the order of the shuffled panel
  file_groups <- list(c(1L, 3L), c(5L, 8L, 11L, 14L, 19L), 22L, 27L, 30L)
  paths <- file.path(dir, c("a.csv", "b.rds", "c.tsv", "d.CSV", "e.parquet"))
  parts <- lapply(file_groups, function(ids) panel[panel$id %in% ids, ])
  data.table::fwrite(parts[[1]], paths[1])
  saveRDS(parts[[2]], paths[2])
  data.table::fwrite(parts[[3]], paths[3], sep = "\t")
  data.table::fwrite(parts[[4]], paths[4])
  write_parquet_file(parts[[5]], paths[5])
  source <- panel_source(paths, group = "id", time = "year")
  chunks <- all_chunks(source)
  expect_whole_group_chunks(chunks, expected)
  expect_identical(lapply(chunks, function(chunk) unique(chunk$id)), file_groups)

  source <- panel_source(paths, group = "name", time = "year", columns = "x")
  expect_whole_group_chunks(all_chunks(source), sorted_panel(panel, "name")[c("name", "year", "x")],
                            "name")
})

test_that("bad sources stop with a message naming the argument", {
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("data.table")
  panel <- source_panel()
  con <- new_sqlite(":memory:", list(panel = panel, empty = panel[0, ]))
  on.exit(DBI::dbDisconnect(con))
  dir <- tempfile("bad-files")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  csv <- file.path(dir, "panel.csv")
  data.table::fwrite(panel, csv)
  json <- file.path(dir, "panel.json")
  writeLines("{}", json)
  not_frame <- file.path(dir, "vector.rds")
  saveRDS(1:3, not_frame)

  cases <- list(
    list(quote(panel_source(con, "nope", group = "id", time = "year")), "`table`.*no table \"nope\""),
    list(quote(panel_source(con, DBI::SQL("SELECT * FROM nope"), group = "id", time = "year")),
         "`table`: the query failed"),
    list(quote(panel_source(con, "panel", group = "id", time = "year", columns = c("y", "w"))),
         "`table` has no column\\(s\\) \"w\""),
    list(quote(panel_source(con, "empty", group = "id", time = "year")), "`table` holds no rows"),
    list(quote(panel_source(con, 42, group = "id", time = "year")), "`table` must name a table"),
    list(quote(panel_source(panel, group = "id", time = "when")), "`data` has no column\\(s\\) \"when\""),
    list(quote(panel_source(panel[0, ], group = "id", time = "year")), "`data` has no rows"),
    list(quote(panel_source(transform(panel, id = replace(id, 3, NA)), group = "id", time = "year")),
         "`group`: `data` has 1 missing group values"),
    list(quote(panel_source(panel, "panel", group = "id", time = "year")), "`table` applies only"),
    list(quote(panel_source(panel, group = "id", time = "year", chunk_rows = 0)), "`chunk_rows`"),
    list(quote(panel_source(panel, group = 1, time = "year")), "`group` must be the name"),
    list(quote(panel_source(list(1), group = "id", time = "year")), "`data` must be a data frame"),
    list(quote(panel_source(c(csv, json), group = "id", time = "year")),
         "`data`: unsupported file type\\(s\\): panel.json"),
    list(quote(panel_source(file.path(dir, "gone.csv"), group = "id", time = "year")),
         "`data`: file\\(s\\) not found"),
    list(quote(panel_source(csv, group = "id", time = "year", columns = "w")),
         "`data`: file \".*panel.csv\" has no column\\(s\\) \"w\""),
    list(quote(read_chunk(panel_source(not_frame, group = "id", time = "year"), 1)),
         "vector.rds\" does not hold a data frame"),
    list(quote(read_chunk(panel_source(csv, group = "id", time = "year"), 2)),
         "`i` must be a chunk number between 1 and 1"),
    list(quote(read_chunk(panel, 1)), "`source` must be a panel source"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
})

test_that("a Parquet file is read as a CSV file is, only the columns asked for", {
  skip_unless_full()
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("data.table")
  panel <- source_panel()
  panel$region <- factor(ifelse(panel$id < 10L, "north", "south"))
  dir <- tempfile("parquet-files")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  parquet <- file.path(dir, "panel.parquet")
  csv <- file.path(dir, "panel.csv")
  write_parquet_file(panel, parquet)
  data.table::fwrite(panel, csv)

  # the same chunk, every value as written (Parquet keeps doubles exactly)
  # and a factor as a factor
  expected <- sorted_panel(panel)
  from_parquet <- read_chunk(panel_source(parquet, group = "id", time = "year"), 1)
  expect_identical(from_parquet, expected)
  from_csv <- read_chunk(panel_source(csv, group = "name", time = "year", columns = "region"), 1)
  expect_identical(
    read_chunk(panel_source(parquet, group = "name", time = "year", columns = "region"), 1),
    transform(from_csv, region = factor(region)))

  # the reader is asked for the model's columns only
  asked <- list()
  suppressMessages(trace("read_parquet", where = asNamespace("nanoparquet"), print = FALSE,
    tracer = function() asked[[length(asked) + 1L]] <<- get("col_select", parent.frame())))
  on.exit(suppressMessages(untrace("read_parquet", where = asNamespace("nanoparquet"))), add = TRUE)
  read_chunk(panel_source(parquet, group = "id", time = "year", columns = c("x", "id")), 1)
  expect_identical(asked, list(c("id", "year", "x")))

  # the errors of a CSV file, and a file that is no Parquet file named
  not_parquet <- file.path(dir, "broken.parquet")
  writeLines("id,year", not_parquet)
  for (path in c(csv, parquet)) {
    expect_error(panel_source(path, group = "id", time = "year", columns = "w"),
                 paste0("`data`: file \".*", basename(path), "\" has no column\\(s\\) \"w\""))
  }
  expect_error(panel_source(not_parquet, group = "id", time = "year"),
               "`data`: file \".*broken.parquet\" could not be read as Parquet: ")
  halves <- file.path(dir, c("a.parquet", "b.parquet"))
  write_parquet_file(panel[panel$id <= 8L, ], halves[1])
  write_parquet_file(panel[panel$id >= 8L, ], halves[2])
  expect_error(map_chunks(panel_source(halves, group = "id", time = "year"), nrow),
               "group\\(s\\) 8 appear in more than one chunk \\(file \".*a.parquet\", file")
  write_parquet_file(panel[0, ], halves[2])
  expect_error(map_chunks(panel_source(halves[2], group = "id", time = "year"), nrow),
               "`data`: the source holds no rows")
})

test_that("a directory, a glob pattern and gzip-compressed CSV files are read as their files", {
  skip_unless_full()
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("data.table")
  panel <- source_panel()
  dir <- tempfile("dataset")
  dir.create(file.path(dir, "nested"), recursive = TRUE)
  on.exit(unlink(dir, recursive = TRUE))
  parts <- list(panel[panel$id <= 8L, ], panel[panel$id > 8L & panel$id <= 20L, ], panel[panel$id > 20L, ])
  paths <- file.path(dir, c("part-0.parquet", "part-1.parquet", "part-2.parquet"))
  for (i in seq_along(parts)) write_parquet_file(parts[[i]], paths[i])
  # what writers of Parquet datasets leave beside the parts is passed over
  writeLines("", file.path(dir, "_SUCCESS"))
  expected <- all_chunks(panel_source(paths, group = "id", time = "year"))
  expect_identical(all_chunks(panel_source(dir, group = "id", time = "year")), expected)
  expect_identical(all_chunks(panel_source(file.path(dir, "part-*.parquet"), group = "id",
                                           time = "year")), expected)

  # a .csv.gz file reads as the .csv file it packs, whether or not R.utils is installed
  csv <- file.path(dir, "nested", "panel.csv")
  data.table::fwrite(panel, csv)
  packed <- file.path(dir, "nested", "panel.csv.gz")
  writeBin(readBin(csv, "raw", file.size(csv)), con <- gzfile(packed, "wb"))
  close(con)
  expect_identical(read_chunk(panel_source(packed, group = "id", time = "year", columns = "x"), 1),
                   read_chunk(panel_source(csv, group = "id", time = "year", columns = "x"), 1))
  expect_error(panel_source(packed, group = "id", time = "year", columns = "w"),
               "`data`: file \".*panel.csv.gz\" has no column\\(s\\) \"w\"")
  bytes <- readBin(packed, "raw", file.size(packed))
  cut_short <- file.path(dir, "nested", "cut.csv.gz")
  writeBin(bytes[seq_len(length(bytes) - 4L)], cut_short)
  expect_error(read_chunk(panel_source(cut_short, group = "id", time = "year"), 1),
               "`data`: file \".*cut.csv.gz\" could not be decompressed: .*\\(a file cut short\\?\\)")
  misnamed <- file.path(dir, "nested", "packed.csv")
  file.copy(packed, misnamed)
  expect_error(panel_source(misnamed, group = "id", time = "year"),
               "is compressed \\(gzip\\), not delimited text; unpack it first or give it a name ending in .csv.gz")

  empty <- file.path(dir, "empty")
  dir.create(empty)
  expect_error(panel_source(empty, group = "id", time = "year"),
               "`data`: the directory \".*empty\" holds no .csv, .tsv, .csv.gz, .tsv.gz, .rds or .parquet file")
  expect_error(panel_source(file.path(dir, "*.feather"), group = "id", time = "year"),
               "`data`: no file matches \".*\\*.feather\"")
  expect_error(panel_source(file.path(dir, "_SUCCESS"), group = "id", time = "year"),
               "unsupported file type\\(s\\): _SUCCESS; use .* files, or a directory or a glob pattern of them")
})

test_that("a group split over two files and an empty set of files are reported", {
  skip_if_not_installed("data.table")
  panel <- source_panel()
  dir <- tempfile("split-files")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  paths <- file.path(dir, c("a.csv", "b.csv", "c.csv"))
  data.table::fwrite(panel[panel$id <= 8L, ], paths[1])
  data.table::fwrite(panel[panel$id >= 8L & panel$id <= 14L, ], paths[2])
  data.table::fwrite(panel[panel$id > 14L, ], paths[3])
  source <- panel_source(paths, group = "id", time = "year")
  expect_error(map_chunks(source, nrow),
               "group\\(s\\) 8 appear in more than one chunk \\(file \".*a.csv\", file \".*b.csv\"\\)")

  empty <- file.path(dir, c("e.csv", "f.csv"))
  for (path in empty) data.table::fwrite(panel[0, ], path)
  expect_error(map_chunks(panel_source(empty, group = "id", time = "year"), nrow),
               "`data`: the source holds no rows")
  # an empty file among others is an empty chunk
  expect_identical(map_chunks(panel_source(c(paths[3], empty[1]), group = "id", time = "year"), nrow),
                   list(sum(panel$id > 14L), 0L))
})

test_that("a locked or read-only SQLite database stops naming the chunk and the cause", {
  skip_if_not_installed("RSQLite")
  path <- tempfile(fileext = ".sqlite")
  con <- new_sqlite(path, list(panel = source_panel()))
  on.exit({
    DBI::dbDisconnect(con)
    unlink(path)
  })
  source <- panel_source(con, "panel", group = "id", time = "year", chunk_rows = 10)
  # another connection's write transaction, begun after the plan
  writer <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbExecute(writer, "BEGIN EXCLUSIVE")
  on.exit(DBI::dbDisconnect(writer), add = TRUE, after = FALSE)
  locked <- "database is locked; another connection holds a write lock on the database"
  expect_error(load_task(chunk_task(2, source, in_worker = TRUE)),
               paste0("^`table`: reading ", source$chunk_labels[[2]],
                      " on a connection of its own failed: ", locked), fixed = FALSE)
  expect_error(fit_lag_panel(y ~ lags(x, 1), con, table = "panel", group = "id", time = "year",
                             progress = FALSE),
               paste0("^`data`: the database could not be read: .*", locked, ".*WAL mode"))
  DBI::dbExecute(writer, "ROLLBACK")

  # a database in WAL mode in a directory this process may not write
  skip_on_os("windows")
  skip_if(Sys.info()[["effective_user"]] == "root", "file permissions do not bind root")
  dir <- tempfile("read-only")
  dir.create(dir)
  wal <- new_sqlite(file.path(dir, "panel.sqlite"), list(panel = source_panel()))
  DBI::dbExecute(wal, "PRAGMA journal_mode = WAL")
  DBI::dbDisconnect(wal)
  Sys.chmod(dir, "0555")
  on.exit({
    Sys.chmod(dir, "0755")
    unlink(dir, recursive = TRUE)
  }, add = TRUE)
  reader <- suppressWarnings(DBI::dbConnect(RSQLite::SQLite(), file.path(dir, "panel.sqlite"),
                                            flags = RSQLite::SQLITE_RO))
  on.exit(DBI::dbDisconnect(reader), add = TRUE, after = FALSE)
  expect_error(fit_lag_panel(y ~ lags(x, 1), reader, table = "panel", group = "id", time = "year",
                             progress = FALSE),
               paste0("^`data`: the database could not be read: attempt to write a readonly ",
                      "database; the database is in WAL mode, .*immutable=1"))
})

test_that("a table changed between planning and reading is reported", {
  skip_if_not_installed("RSQLite")
  con <- new_sqlite(":memory:", list(panel = source_panel()))
  on.exit(DBI::dbDisconnect(con))
  source <- panel_source(con, "panel", group = "id", time = "year", chunk_rows = 10)
  DBI::dbExecute(con, "DELETE FROM panel WHERE id = 5 AND year = 2001")
  expect_error(read_chunk(source, 2),
               "`table`: groups 5 to 5 of `table` returned 8 rows where 9 were counted")
})

# Summary of a chunk, with the process that computed it.
chunk_summary <- function(chunk, column) {
  list(keys = unique(chunk[[1]]), rows = nrow(chunk), total = sum(chunk[[column]]),
       pid = Sys.getpid())
}

without_pid <- function(results) lapply(results, function(r) r[names(r) != "pid"])

test_that("map_chunks gives the same results under sequential, multisession and cluster plans", {
  skip_unless_full()
  skip_if_not_installed("future.apply")
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("data.table")
  panel <- source_panel()
  db_path <- tempfile(fileext = ".sqlite")
  DBI::dbDisconnect(new_sqlite(db_path, list(panel = panel)))
  con <- DBI::dbConnect(RSQLite::SQLite(), db_path)
  memory_con <- new_sqlite(":memory:", list(panel = panel))
  on.exit({
    DBI::dbDisconnect(con)
    DBI::dbDisconnect(memory_con)
    unlink(db_path)
  })
  dir <- tempfile("map-files")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  paths <- file.path(dir, c("a.csv", "b.rds", "c.csv"))
  data.table::fwrite(panel[panel$id <= 5L, ], paths[1])
  saveRDS(panel[panel$id > 5L & panel$id <= 19L, ], paths[2])
  data.table::fwrite(panel[panel$id > 19L, ], paths[3])
  # a connection recipe for workers, opening the file copy of an in-memory database
  connect <- local({
    path <- db_path
    function() DBI::dbConnect(RSQLite::SQLite(), path)
  })
  sources <- list(
    data_frame = panel_source(panel, group = "id", time = "year", chunk_rows = 10),
    sqlite_file = panel_source(con, "panel", group = "name", time = "year", chunk_rows = 7),
    sqlite_connect = panel_source(memory_con, "panel", group = "id", time = "year",
                                  columns = "y", chunk_rows = 1, connect = connect),
    files = panel_source(paths, group = "id", time = "year"))
  map_all <- function() lapply(sources, map_chunks, fun = chunk_summary, column = "y")

  sequential <- with_plan(future::sequential, code = map_all())
  expected_rows <- list(data_frame = c(13L, 9L, 12L, 7L, 10L, 5L),
                        sqlite_file = c(13L, 9L, 12L, 7L, 3L, 5L, 7L),
                        sqlite_connect = c(5L, 8L, 9L, 12L, 7L, 3L, 5L, 2L, 1L, 4L),
                        files = c(22L, 27L, 7L))
  expect_identical(lapply(sequential, function(s) vapply(s, `[[`, integer(1), "rows")),
                   expected_rows)
  for (s in sequential) {
    expect_equal(sum(vapply(s, `[[`, numeric(1), "total")), sum(panel$y))
    expect_identical(unique(vapply(s, `[[`, integer(1), "pid")), Sys.getpid())
  }

  # a worker cannot reopen an in-memory database without a recipe
  no_recipe <- panel_source(memory_con, "panel", group = "id", time = "year")
  parallel <- list(
    multisession = with_plan(future::multisession, workers = 2, code = {
      expect_error(map_chunks(no_recipe, nrow),
                   "`connect`: worker processes cannot use the caller's database connection")
      map_all()
    }),
    cluster = with_plan(future::cluster, workers = c("localhost", "localhost"), code = map_all()))
  for (name in names(parallel)) {
    expect_identical(lapply(parallel[[name]], without_pid), lapply(sequential, without_pid),
                     label = name)
    pids <- unlist(lapply(parallel[[name]], function(s) vapply(s, `[[`, integer(1), "pid")))
    expect_false(Sys.getpid() %in% pids, label = name)
  }
  expect_identical(with_plan(future::sequential, code = map_chunks(no_recipe, nrow)), list(56L))
})

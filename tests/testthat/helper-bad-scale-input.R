# Bad input and faults on the surfaces for data at scale (databases, files,
# chunks, threads, sizes): a fixture of small sources and a table of cases.
#
#   scale_fixture()     a panel of 12 groups x 8 periods, the fit of it in
#                       memory, and makers of sources holding it (SQLite
#                       databases, CSV and RDS files), each source removed
#                       by the fixture's cleanup()
#   bad_scale_cases()   the cases: `run` fits (or bootstraps, predicts) and
#                       either stops with an error matching `error`, or
#                       returns the fit `same` gives, bit for bit; `after`
#                       checks what else must hold
#   expect_same_scale_fit() what "bit for bit" compares

scale_panel <- function() with_seed(19, {
  d <- data.frame(id = rep(c(7L, 2L, 11L, 5L, 1L, 9L, 3L, 12L, 4L, 10L, 6L, 8L), each = 8),
                  t = rep(2001:2008, 12))
  d$x <- round(rnorm(nrow(d)), 6)
  d$z <- round(rnorm(nrow(d)), 6)
  d$y <- round(d$x + 0.5 * ave(d$x, d$id, FUN = function(v) c(0, head(v, -1))) + 2 * d$z +
                 rnorm(nrow(d), sd = 0.1), 6)
  d[sample(nrow(d)), ]
})

scale_formula <- y ~ lags(x, 1) + z

# Fit of `data` (a data frame, connection or files) with the fixture's model;
# `...` goes to fit_lag_panel().
scale_fit <- function(data, ..., formula = scale_formula, group = "id", time = "t") {
  fit_lag_panel(formula, data, group = group, time = time, progress = FALSE, ...)
}

expect_same_scale_fit <- function(got, expected, label) {
  expect_s3_class(got, "lag_panel")
  if (!inherits(got, "lag_panel")) return(invisible())
  expect_identical(coef(got), coef(expected), label = label)
  expect_identical(vcov(got), vcov(expected), label = label)
  expect_identical(group_coefs(got)$estimate, group_coefs(expected)$estimate, label = label)
  expect_identical(nobs(got), nobs(expected), label = label)
}

scale_fixture <- function() {
  fx <- new.env()
  fx$panel <- scale_panel()
  fx$in_memory <- scale_fit(fx$panel)
  fx$dir <- tempfile("scale-input-")
  dir.create(fx$dir)
  connections <- list()
  fx$path <- function(name) file.path(fx$dir, name)
  # an SQLite database (":memory:" or a file) holding `table` as "panel",
  # after the statements `sql`
  fx$sqlite <- function(table = fx$panel, sql = character(0), path = ":memory:") {
    con <- DBI::dbConnect(RSQLite::SQLite(), path)
    connections[[length(connections) + 1L]] <<- con
    DBI::dbWriteTable(con, "panel", table)
    for (statement in sql) DBI::dbExecute(con, statement)
    con
  }
  # files "a.csv" (groups 1-6) and `second` (groups 7-12) written by `write`
  # from the panel, `change` applied to the second part
  fx$files <- function(second = "b.csv", change = identity) {
    first <- fx$path("a.csv")
    data.table::fwrite(fx$panel[fx$panel$id <= 6L, ], first)
    part <- change(fx$panel[fx$panel$id > 6L, ])
    target <- fx$path(second)
    if (endsWith(second, ".rds")) saveRDS(part, target) else data.table::fwrite(part, target)
    c(first, target)
  }
  # the panel as one CSV file whose bytes are then changed by `bytes`
  fx$csv_bytes <- function(name, bytes) {
    path <- fx$path(name)
    data.table::fwrite(fx$panel, path)
    writeBin(bytes(readBin(path, "raw", file.size(path))), path)
    path
  }
  fx$cleanup <- function() {
    for (con in connections) if (DBI::dbIsValid(con)) DBI::dbDisconnect(con)
    unlink(fx$dir, recursive = TRUE)
  }
  fx
}

# Text of the panel with `value` at group `id`, period `t` of `column`.
with_text <- function(d, column, id, t, value = "abc") {
  d[[column]] <- as.character(d[[column]])
  d[[column]][d$id == id & d$t == t] <- value
  d
}

bad_scale_cases <- function(fx) {
  panel <- fx$panel
  names_cases <- unlist(lapply(c("n", "key", "count", "group", "order"), function(name) {
    renamed <- function(from) {
      d <- panel
      names(d)[names(d) == from] <- name
      d
    }
    list(
      list(id = paste0("sqlite: group column named \"", name, "\""),
           run = function() scale_fit(fx$sqlite(renamed("id")), table = "panel", group = name,
                                      chunk_rows = 20),
           same = function() scale_fit(renamed("id"), group = name)),
      list(id = paste0("sqlite: time column named \"", name, "\""),
           run = function() scale_fit(fx$sqlite(renamed("t")), table = "panel", time = name,
                                      chunk_rows = 20),
           same = function() scale_fit(renamed("t"), time = name)))
  }), recursive = FALSE)
  big <- function(sign) bit64::as.integer64(sign * 3000000000) * bit64::as.integer64(panel$id)
  wide_keys <- transform(panel, id = -3e9 * id)

  c(names_cases, list(
    # a text cell in a column of numbers; RSQLite reads it as 0 with a warning
    list(id = "sqlite: text in the lagged regressor's REAL column",
         run = function() {
           scale_fit(fx$sqlite(sql = "UPDATE panel SET x = 'abc' WHERE id = 5 AND t = 2003"),
                     table = "panel", chunk_rows = 20)
         },
         error = "^`table`: column `x` holds both numbers and text \\(\"abc\" in group 5, period 2003\\)"),
    list(id = "sqlite: text in a covariate's REAL column",
         run = function() {
           scale_fit(fx$sqlite(sql = "UPDATE panel SET z = 'n/a' WHERE id = 9 AND t = 2001"),
                     table = "panel")
         },
         error = "^`table`: column `z` holds both numbers and text \\(\"n/a\" in group 9, period 2001\\)"),
    list(id = "sqlite: text first in its chunk in the outcome's column",
         run = function() {
           scale_fit(fx$sqlite(sql = "UPDATE panel SET y = 'abc' WHERE id = 1 AND t = 2001"),
                     table = "panel", chunk_rows = 8)
         },
         error = "^`table`: column `y` holds both numbers and text \\(\"abc\" in group 1, period 2001\\)"),
    list(id = "sqlite: integer and text keys in one column",
         run = function() {
           scale_fit(fx$sqlite(sql = "UPDATE panel SET id = 'g5' WHERE id = 5"), table = "panel",
                     chunk_rows = 20)
         },
         error = "^`group`: the group column \"id\" of `table` holds values of more than one type"),
    # counts beyond the integer range
    list(id = "sqlite: chunk_rows = 2^31 is one chunk",
         run = function() scale_fit(fx$sqlite(), table = "panel", chunk_rows = 2^31),
         same = function() fx$in_memory),
    list(id = "data frame: chunk_rows = 1e300 is one chunk",
         run = function() scale_fit(panel, chunk_rows = 1e300),
         same = function() fx$in_memory),
    list(id = "n_boot = 1e10 in bootstrap_lag_panel()",
         run = function() bootstrap_lag_panel(fx$in_memory, n_boot = 1e10, progress = FALSE),
         error = paste0("^`n_boot` = 1e\\+10 asks for draws of 4 coefficients: [0-9.]+ GiB, more ",
                        "than this machine's memory")),
    list(id = "n_boot = 1e10 in fit_lag_panel()",
         run = function() scale_fit(panel, se = "bootstrap", n_boot = 1e10),
         error = "^`n_boot` must be at most 2147483647, got 1e\\+10\\.$"),
    # 64-bit integer keys and values
    list(id = "data frame: negative integer64 keys",
         run = function() scale_fit(transform(panel, id = big(-1))),
         same = function() scale_fit(wide_keys)),
    list(id = "data frame: an integer64 covariate",
         run = function() {
           scale_fit(transform(panel, w = bit64::as.integer64(id %% 3)), formula = y ~ lags(x, 1) + z + w,
                     intercept = "common")
         },
         same = function() scale_fit(transform(panel, w = id %% 3), formula = y ~ lags(x, 1) + z + w,
                                     intercept = "common")),
    list(id = "sqlite: integer64 keys",
         run = function() {
           scale_fit(fx$sqlite(transform(panel, id = big(-1))), table = "panel", chunk_rows = 20)
         },
         same = function() scale_fit(wide_keys)),
    list(id = "csv: keys beyond 2^31 read by fread() as integer64",
         run = function() {
           path <- fx$path("wide.csv")
           data.table::fwrite(transform(panel, id = big(1)), path)
           scale_fit(path)
         },
         same = function() scale_fit(transform(panel, id = 3e9 * id))),
    list(id = "data frame: integer64 keys of 2^53 and more",
         run = function() {
           scale_fit(transform(panel, id = bit64::as.integer64(2)^60 + bit64::as.integer64(id)))
         },
         error = "^`data`: column `id` holds 64-bit integers of 2\\^53 or more"),
    # files
    list(id = "csv: cut short inside its last value",
         run = function() scale_fit(fx$csv_bytes("cut.csv", function(b) b[seq_len(length(b) - 4L)])),
         error = "^`data`: file \".*cut.csv\" does not end with a line break: its last line may be cut off"),
    list(id = "csv: last line without its last fields",
         run = function() {
           scale_fit(fx$csv_bytes("short.csv", function(b) {
             text <- rawToChar(b)
             charToRaw(sub(",[^,\n]*,[^,\n]*\n$", "\n", text))
           }))
         },
         error = "^`data`: file \".*short.csv\" could not be read as it is: Discarded single-line footer"),
    list(id = "csv: gzip'd bytes under a .csv name",
         run = function() {
           path <- fx$path("packed.csv")
           con <- gzfile(path, "w")
           write.csv(panel, con, row.names = FALSE)
           close(con)
           scale_fit(path)
         },
         error = "^`data`: file \".*packed.csv\" is compressed \\(gzip\\), not delimited text"),
    list(id = "csv: binary bytes under a .csv name",
         run = function() {
           path <- fx$path("binary.csv")
           saveRDS(panel, path, compress = FALSE)
           scale_fit(path)
         },
         error = "^`data`: file \".*binary.csv\" holds binary data \\(a NUL byte at byte [0-9]+\\)"),
    list(id = "csv: a file name in latin1, marked as such",
         run = function() {
           name <- "caf\xe9.csv"
           Encoding(name) <- "latin1"
           path <- file.path(fx$dir, name)
           data.table::fwrite(panel, path)
           scale_fit(path)
         },
         same = function() fx$in_memory),
    list(id = "csv: a file name in latin1 bytes, unmarked",
         skip = !isTRUE(l10n_info()[["UTF-8"]]),
         run = function() scale_fit(paste0(fx$dir, "/na\xefve.csv")),
         error = paste0("^`data`: the file name \".*na<ef>ve.csv\" is not valid text in this ",
                        "session's encoding \\(UTF-8\\)")),
    list(id = "csv: text in the lagged regressor's column of one file",
         run = function() scale_fit(fx$files(change = function(d) with_text(d, "x", 9, 2004))),
         error = "^`data`: file \".*b.csv\": column `x` must hold numbers, but holds \"abc\" in group 9, period 2004\\.$"),
    list(id = "csv: text in a covariate's column of one file",
         run = function() scale_fit(fx$files(change = function(d) with_text(d, "z", 8, 2002, "--"))),
         error = paste0("^`formula`: covariate column `z` holds numbers in file \".*a.csv\" but ",
                        "text in file \".*b.csv\": \"--\" in group 8, period 2002\\.")),
    list(id = "rds: text in the outcome's column",
         run = function() scale_fit(fx$files("b.rds", function(d) with_text(d, "y", 7, 2008, "n/a"))),
         error = "^`data`: file \".*b.rds\": column `y` must hold numbers, but holds \"n/a\" in group 7, period 2008\\.$"),
    list(id = "rds: an expression that makes numbers of a text column",
         run = function() {
           as_text <- function(d) transform(d, x = format(x, digits = 15))
           scale_fit(fx$files("b.rds", as_text), formula = y ~ lags(as.numeric(x), 1) + z)
         },
         same = function() {
           scale_fit(transform(panel, x = format(x, digits = 15)), formula = y ~ lags(as.numeric(x), 1) + z)
         }),
    list(id = "rds: a file saveRDS() did not write",
         run = function() {
           path <- fx$path("text.rds")
           writeLines("id,t,x", path)
           scale_fit(path)
         },
         error = "^`data`: file \".*text.rds\" is not a file written by saveRDS\\(\\)")
  ))
}

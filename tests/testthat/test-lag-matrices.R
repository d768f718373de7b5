# Lag-matrix builders and index extraction, checked against the plain-R
# builders in helper-reference.R and against hand-worked matrices.

# Value of `expr` together with the messages of every warning it raised, in
# the order raised.
with_warnings <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    messages <<- c(messages, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = messages)
}

out_of_bounds <- function(index, size) {
  sprintf("subscript out of bounds (index %s >= vector size %s)", index, size)
}

# Same positions of NA, equal values elsewhere.
expect_equal_with_na <- function(object, expected, info = NULL) {
  expect_identical(dim(object), dim(expected), info = info)
  expect_identical(is.na(object), is.na(expected), info = info)
  expect_equal(object[!is.na(object)], expected[!is.na(expected)],
               tolerance = 1e-14, info = info)
}

# ---------------------------------------------------------------------------
# Builders

test_that("builders reproduce the hand-worked lag matrices", {
  lags <- rbind(c(13, 12, 11), c(14, 13, 12))
  expect_identical(build_M_matrix_cpp(c(10, 11, 12, 13, 14), 2, 2), lags)
  # position 0 of the series is never read
  expect_identical(build_M_matrix_cpp(c(NA, 11, 12, 13, 14), 2, 2), lags)

  full <- rbind(c(6, 0, 0), c(7, 6, 0), c(8, 7, 6))
  expect_identical(build_M_matrix_full_cpp(c(5, 6, 7, 8), 4), full)
  expect_identical(build_M_matrix_full_cpp(c(NA, 6, 7, 8), 4), full)
  expect_identical(build_M_matrix_full_cpp(c(NA, 3.25), 2), matrix(3.25, 1, 1))

  expect_identical(build_M_matrix_interactions_cpp(c(0, 1, 2), c(3, 4, 5), 1, 1),
                   matrix(c(2, 1, 5 * 4 - 4 * 3), 1, 3))

  series <- with_seed(11, rnorm(20))
  expect_identical(build_M_matrix_cpp(series, 19, 0), matrix(series[2:20], ncol = 1))
  # with p = 0 the interaction series is not read at all
  got <- with_warnings(build_M_matrix_interactions_cpp(series, numeric(0), 19, 0))
  expect_identical(got$warnings, character(0))
  expect_identical(got$value, matrix(series[2:20], ncol = 1))
})

test_that("lags 0..p match the plain-R builder on random series", {
  cases <- data.frame(n_rows = c(17L, 20L, 1L, 24L, 3L, 40L),
                      p      = c(0L, 3L, 16L, 7L, 20L, 1L),
                      extra  = c(0L, 0L, 0L, 5L, 0L, 2L))   # unused tail
  for (i in seq_len(nrow(cases))) {
    n_rows <- cases$n_rows[i]
    p <- cases$p[i]
    info <- sprintf("n_rows = %d, p = %d", n_rows, p)
    series <- with_seed(100 + i, rnorm(n_rows + p + 1 + cases$extra[i]))
    got <- with_warnings(build_M_matrix_cpp(series, n_rows, p))
    expect_identical(got$warnings, character(0), info = info)
    expect_identical(got$value, ref_lag_matrix(series, n_rows, p), info = info)
  }
})

test_that("the full lag matrix matches the plain-R builder on random series", {
  for (n_periods in c(17L, 20L, 33L)) {
    for (extra in c(0L, 4L)) {
      info <- sprintf("n_periods = %d, %d extra elements", n_periods, extra)
      series <- with_seed(n_periods + extra, rnorm(n_periods + extra))
      got <- with_warnings(build_M_matrix_full_cpp(series, n_periods))
      expect_identical(got$warnings, character(0), info = info)
      expect_identical(got$value, ref_lag_matrix_full(series, n_periods), info = info)
    }
  }
})

test_that("the interaction lag matrix matches the plain-R builder on random series", {
  cases <- data.frame(n_rows = c(18L, 17L, 20L, 16L, 3L),
                      p      = c(0L, 1L, 2L, 4L, 14L))
  for (i in seq_len(nrow(cases))) {
    n_rows <- cases$n_rows[i]
    p <- cases$p[i]
    info <- sprintf("n_rows = %d, p = %d", n_rows, p)
    series <- with_seed(200 + i, rnorm(n_rows + p + 1))
    z <- with_seed(300 + i, rnorm(n_rows + p + 1, mean = 1))
    got <- with_warnings(build_M_matrix_interactions_cpp(series, z, n_rows, p))
    expected <- ref_lag_matrix_interactions(series, z, n_rows, p)
    expect_identical(got$warnings, character(0), info = info)
    expect_identical(dim(got$value), c(n_rows, as.integer((p + 1) * (p + 2) / 2)), info = info)
    expect_identical(got$value[, seq_len(p + 1), drop = FALSE],
                     ref_lag_matrix(series, n_rows, p), info = info)
    expect_equal(got$value, expected, tolerance = 1e-14, info = info)
  }
})

test_that("a constant interaction series gives an all-zero interaction block", {
  series <- with_seed(5, rnorm(25))
  got <- build_M_matrix_interactions_cpp(series, rep(1.75, 25), 21, 3)
  expect_identical(dim(got), c(21L, 10L))
  expect_identical(got[, 1:4], ref_lag_matrix(series, 21, 3))
  expect_true(all(got[, 5:10] == 0))
})

test_that("NA and NaN in a series reach exactly the elements built from them", {
  series <- with_seed(7, rnorm(22))
  series[5] <- NA
  series[9] <- NaN
  expect_identical(build_M_matrix_cpp(series, 18, 3), ref_lag_matrix(series, 18, 3))
  expect_identical(build_M_matrix_full_cpp(series, 22), ref_lag_matrix_full(series, 22))

  z <- with_seed(8, rnorm(22, mean = 1))
  z[4] <- NA
  z[15] <- NaN
  got <- build_M_matrix_interactions_cpp(series, z, 18, 3)
  expected <- ref_lag_matrix_interactions(series, z, 18, 3)
  expect_equal_with_na(got, expected)
  # NaN stays NaN in the lag block (it is a copy, not a computation)
  expect_identical(got[, 1:4], ref_lag_matrix(series, 18, 3))
})

test_that("degenerate sizes give zero matrices of the right shape and read nothing", {
  # An empty series: any read would raise the out-of-bounds warning.
  cases <- list(
    list(call = quote(build_M_matrix_cpp(numeric(0), 0, 4)), dim = c(0L, 5L)),
    list(call = quote(build_M_matrix_cpp(numeric(0), 18, -1)), dim = c(18L, 0L)),
    list(call = quote(build_M_matrix_full_cpp(numeric(0), 1)), dim = c(0L, 0L)),
    list(call = quote(build_M_matrix_interactions_cpp(numeric(0), numeric(0), 0, 3)),
         dim = c(0L, 10L)),
    # negative p in the interactions builder: (p + 1)(p + 2) / 2 zero columns
    list(call = quote(build_M_matrix_interactions_cpp(numeric(0), numeric(0), 18, -1)),
         dim = c(18L, 0L)),
    list(call = quote(build_M_matrix_interactions_cpp(numeric(0), numeric(0), 18, -2)),
         dim = c(18L, 0L)),
    list(call = quote(build_M_matrix_interactions_cpp(numeric(0), numeric(0), 18, -3)),
         dim = c(18L, 1L)),
    list(call = quote(build_M_matrix_interactions_cpp(numeric(0), numeric(0), 18, -4)),
         dim = c(18L, 3L)),
    # the largest magnitude for which (p + 1)(p + 2) still fits in 32 bits
    list(call = quote(build_M_matrix_interactions_cpp(numeric(0), numeric(0), 0, -46342)),
         dim = c(0L, 1073720970L))
  )
  for (case in cases) {
    info <- deparse(case$call)
    got <- with_warnings(eval(case$call))
    expect_identical(got$warnings, character(0), info = info)
    expect_true(is.double(got$value), info = info)
    expect_identical(attributes(got$value), list(dim = case$dim), info = info)
    expect_true(all(got$value == 0), info = info)
  }
})

test_that("reads past the end of a series warn once each and give NA", {
  s3 <- c(1, 2, 3)
  s17 <- with_seed(21, rnorm(17))
  s20 <- with_seed(22, rnorm(20))
  s21 <- with_seed(23, rnorm(21))
  z20 <- with_seed(24, rnorm(20, mean = 1))
  cases <- list(
    list(call = quote(build_M_matrix_cpp(s3, 3, 1)),
         warnings = out_of_bounds(c(3, 4, 3), 3),
         expected = ref_lag_matrix(s3, 3, 1)),
    list(call = quote(build_M_matrix_cpp(s20, 19, 2)),
         warnings = out_of_bounds(c(20, 21, 20), 20),
         expected = ref_lag_matrix(s20, 19, 2)),
    list(call = quote(build_M_matrix_full_cpp(s17, 19)),
         warnings = out_of_bounds(c(17, 18, 17), 17),
         expected = ref_lag_matrix_full(s17, 19)),
    # the interaction series is one element short: the last row of the two
    # pairs with lag 0 reads position 20
    list(call = quote(build_M_matrix_interactions_cpp(s21, z20, 18, 2)),
         warnings = out_of_bounds(c(20, 20), 20),
         expected = ref_lag_matrix_interactions(s21, z20, 18, 2))
  )
  for (case in cases) {
    info <- deparse(case$call)
    got <- with_warnings(eval(case$call))
    expect_identical(got$warnings, case$warnings, info = info)
    expect_equal_with_na(got$value, case$expected, info = info)
  }
  # the NA really stands where the series ran out
  expect_identical(suppressWarnings(build_M_matrix_cpp(s3, 3, 1)),
                   cbind(c(3, NA, NA), c(2, 3, NA)))
})

# Every read a builder makes, in read order, as (index, size of the series
# read): a transcription of the loop orders of the three builders.
builder_reads <- list(
  lags = function(series, n_rows, p) {
    data.frame(index = unlist(lapply(0:p, function(k) p + 1 - k + seq_len(n_rows) - 1)),
               size = length(series))
  },
  full = function(series, n_periods) {
    m <- n_periods - 1
    data.frame(index = unlist(lapply(seq_len(m) - 1, function(i) i + 1 - 0:i)),
               size = length(series))
  },
  interactions = function(series, z, n_rows, p) {
    lag_block <- builder_reads$lags(series, n_rows, p)
    pairs <- expand.grid(t = seq_len(n_rows) - 1, b = seq_len(p), a = seq_len(p))
    pairs <- pairs[pairs$b >= pairs$a, c("a", "b", "t")]
    i <- p - pairs$a + 1 + pairs$t
    j <- p - pairs$b + pairs$t
    # per row of the block: z[i + 1], z[j + 1], z[i], z[j]
    pair_reads <- as.vector(rbind(i + 1, j + 1, i, j))
    rbind(lag_block, data.frame(index = pair_reads, size = length(z)))
  }
)

# The warnings of out-of-range reads: one each for the first 50, then one
# that counts the others and names the sizes of the series they missed.
expected_read_warnings <- function(reads) {
  misses <- reads[reads$index >= reads$size, ]
  shown <- utils::head(misses, 50)
  rest <- misses[-seq_len(nrow(shown)), ]
  c(out_of_bounds(shown$index, shown$size),
    if (nrow(rest) > 0) {
      sprintf(paste("subscript out of bounds (index >= vector size %s) in %d more reads;",
                    "only the first 50 are reported one by one"),
              paste(unique(rest$size), collapse = " or "), nrow(rest))
    })
}

test_that("out-of-range reads warn one by one up to 50, then once more with the count", {
  skip_unless_full()
  zeros3 <- c(0, 0, 0)
  s3 <- c(1, 2, 3)
  s30 <- with_seed(25, rnorm(30))
  z4 <- c(1.5, -2, 0.25, 3)
  z30 <- with_seed(26, rnorm(30, mean = 1))
  cases <- list(
    # 50 misses: every one reported, no count
    list(builder = "lags", args = list(zeros3, 52, 0), misses = 50),
    # 51 misses: the last one is counted
    list(builder = "lags", args = list(zeros3, 53, 0), misses = 51),
    list(builder = "lags", args = list(zeros3, 10000, 0), misses = 9998),
    list(builder = "lags", args = list(s30, 40, 5), misses = 81),
    list(builder = "full", args = list(s3, 300), misses = 44253),
    # the lag block alone passes the cap: the count names both series
    list(builder = "interactions", args = list(s3, z4, 100, 3), misses = 2749),
    # only the interaction series runs out
    list(builder = "interactions", args = list(s30, z4, 25, 4), misses = 936),
    list(builder = "interactions", args = list(z30, s30, 40, 3), misses = 338),
    # two misses only, in the pairs with lag 0 (as in the hand-worked case above)
    list(builder = "interactions", args = list(s30[1:21], z30[1:20], 18, 2), misses = 2)
  )
  builders <- list(lags = build_M_matrix_cpp, full = build_M_matrix_full_cpp,
                   interactions = build_M_matrix_interactions_cpp)
  references <- list(lags = ref_lag_matrix, full = ref_lag_matrix_full,
                     interactions = ref_lag_matrix_interactions)
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    info <- sprintf("case %d (%s builder)", i, case$builder)
    reads <- do.call(builder_reads[[case$builder]], case$args)
    expect_identical(sum(reads$index >= reads$size), as.integer(case$misses), info = info)
    got <- with_warnings(do.call(builders[[case$builder]], case$args))
    expect_identical(got$warnings, expected_read_warnings(reads), info = info)
    expect_equal_with_na(got$value, suppressWarnings(do.call(references[[case$builder]], case$args)),
                         info = info)
  }
})

test_that("invalid sizes are refused with an error naming the argument", {
  s <- with_seed(31, rnorm(30))
  z <- with_seed(32, rnorm(30))
  cases <- list(
    list(call = quote(build_M_matrix_cpp(s, -1, 2)), arg = "n_rows"),
    list(call = quote(build_M_matrix_cpp(s, NA, 2)), arg = "n_rows"),
    list(call = quote(build_M_matrix_cpp(s, 5, -2)), arg = "p"),
    list(call = quote(build_M_matrix_cpp(s, 5, NA)), arg = "p"),
    list(call = quote(build_M_matrix_cpp(s, 0, .Machine$integer.max)), arg = "p"),
    list(call = quote(build_M_matrix_full_cpp(s, 0)), arg = "n_periods"),
    list(call = quote(build_M_matrix_full_cpp(s, -3)), arg = "n_periods"),
    list(call = quote(build_M_matrix_full_cpp(s, NA)), arg = "n_periods"),
    list(call = quote(build_M_matrix_interactions_cpp(s, z, -1, 2)), arg = "n_rows"),
    list(call = quote(build_M_matrix_interactions_cpp(s, z, NA, 2)), arg = "n_rows"),
    list(call = quote(build_M_matrix_interactions_cpp(s, z, 5, NA)), arg = "p"),
    list(call = quote(build_M_matrix_interactions_cpp(s, z, 5, 50000)), arg = "p"),
    list(call = quote(build_M_matrix_interactions_cpp(s, z, 5, -50000)), arg = "p"),
    # just past the largest (p + 1)(p + 2) that fits, on either side
    list(call = quote(build_M_matrix_interactions_cpp(s, z, 0, 46340)), arg = "p"),
    list(call = quote(build_M_matrix_interactions_cpp(s, z, 0, -46343)), arg = "p")
  )
  for (case in cases) {
    info <- deparse(case$call)
    got <- tryCatch(eval(case$call), error = function(e) e)
    expect_s3_class(got, "error")
    expect_true(grepl(sprintf("'%s'", case$arg), conditionMessage(got), fixed = TRUE),
                info = paste(info, "->", conditionMessage(got)))
  }
})

# ---------------------------------------------------------------------------
# Index extraction

test_that("extraction gathers elements at 1-based positions", {
  expect_identical(extract_by_indices_cpp(c(1.5, 2.5, 3.5), c(3L, 1L, 1L)), c(3.5, 1.5, 1.5))

  values <- with_seed(41, rnorm(25))
  idx <- with_seed(42, sample.int(25, 60, replace = TRUE))
  got <- with_warnings(extract_by_indices_cpp(values, idx))
  expect_identical(got$warnings, character(0))
  expect_identical(got$value, values[idx])

  # doubles holding whole numbers are taken as positions
  expect_identical(extract_by_indices_cpp(values, as.double(idx)), values[idx])
  expect_identical(extract_by_indices_cpp(values, c(2, 1)), values[c(2, 1)])

  # a plain double vector: attributes of `values` are not carried over
  named <- stats::setNames(values, paste0("v", seq_along(values)))
  expect_identical(extract_by_indices_cpp(named, idx), values[idx])
})

test_that("extraction copies NA and NaN as they are and handles empty input", {
  values <- with_seed(43, rnorm(20))
  values[3] <- NA
  values[7] <- NaN
  idx <- c(3L, 7L, 3L, 1L, 7L, 20L)
  expect_identical(extract_by_indices_cpp(values, idx), values[idx])

  expect_identical(extract_by_indices_cpp(values, integer(0)), numeric(0))
  expect_identical(extract_by_indices_cpp(numeric(0), integer(0)), numeric(0))
})

test_that("positions outside the vector give NA and a warning each, in entry order", {
  values <- with_seed(44, rnorm(20))
  not_a_position <- function(entry, shown) {
    sprintf("'indices' entry %d is %s, not a position in 'values'; NA returned", entry, shown)
  }
  cases <- list(
    list(indices = c(3L, 21L, 1L, 25L, 20L, .Machine$integer.max),
         warnings = out_of_bounds(c(20, 24, 2147483646), 20),
         expected = c(values[3], NA, values[1], NA, values[20], NA)),
    list(indices = c(2L, 5L, 1L, 0L, NA, -3L, -.Machine$integer.max, 20L),
         warnings = not_a_position(4:7, c("0", "NA", "-3", "-2147483647")),
         expected = c(values[c(2, 5, 1)], NA, NA, NA, NA, values[20])),
    list(indices = c(21L, 0L, 4L),
         warnings = c(out_of_bounds(20, 20), not_a_position(2, "0")),
         expected = c(NA, NA, values[4]))
  )
  for (case in cases) {
    info <- deparse(case$indices)
    got <- with_warnings(extract_by_indices_cpp(values, case$indices))
    expect_identical(got$warnings, case$warnings, info = info)
    expect_identical(got$value, case$expected, info = info)
  }
})

test_that("extraction warns for the first 50 entries of each kind, then counts the others", {
  values <- c(1.5, 2.5, 3.5)
  not_a_position <- function(entry, shown) {
    sprintf("'indices' entry %d is %s, not a position in 'values'; NA returned", entry, shown)
  }
  # The warnings as the entries are met, each kind up to 50; then the counts.
  expected_warnings <- function(indices) {
    bad <- is.na(indices) | indices < 1L
    past <- !bad & indices > length(values)
    shown <- (bad & cumsum(bad) <= 50) | (past & cumsum(past) <= 50)
    each <- ifelse(bad, not_a_position(seq_along(indices), ifelse(is.na(indices), "NA", indices)),
                   out_of_bounds(indices - 1L, length(values)))
    c(each[shown],
      if (sum(bad) > 50) {
        sprintf(paste("'indices' has %d more entries that are not positions in 'values';",
                      "NA returned; only the first 50 are reported one by one"), sum(bad) - 50L)
      },
      if (sum(past) > 50) {
        sprintf(paste("subscript out of bounds (index >= vector size 3) in %d more reads;",
                      "only the first 50 are reported one by one"), sum(past) - 50L)
      })
  }
  cases <- list(
    rep(c(0L, 2L, 7L), 50),                     # 50 of each: all reported
    rep(c(0L, 2L, 7L, NA, 4L), 40),             # 80 of each, interleaved
    c(rep(4L, 120), 1L, rep(-5L, 51)),          # one kind at a time
    c(rep(.Machine$integer.max, 51), 3L)
  )
  for (indices in cases) {
    info <- sprintf("%d entries starting %s", length(indices), deparse(utils::head(indices, 5)))
    got <- with_warnings(extract_by_indices_cpp(values, indices))
    expect_identical(got$warnings, expected_warnings(indices), info = info)
    inside <- !is.na(indices) & indices >= 1L & indices <= length(values)
    expect_identical(got$value, ifelse(inside, values[ifelse(inside, indices, 1L)], NA_real_),
                     info = info)
  }
})

test_that("under options(warn = 2) the first out-of-range warning is an error", {
  cases <- list(
    list(call = quote(build_M_matrix_cpp(c(0, 0, 0), 1000, 0)), first = out_of_bounds(3, 3)),
    list(call = quote(build_M_matrix_full_cpp(c(1, 2, 3), 100)), first = out_of_bounds(3, 3)),
    # the first pair's first read is position p + 1 of the interaction series
    list(call = quote(build_M_matrix_interactions_cpp(1:30 / 7, c(1, 2), 25, 3)),
         first = out_of_bounds(4, 2)),
    list(call = quote(extract_by_indices_cpp(c(1, 2, 3), c(1L, 0L, 9L))),
         first = "'indices' entry 2 is 0, not a position in 'values'; NA returned"),
    list(call = quote(extract_by_indices_cpp(c(1, 2, 3), c(1L, 9L, 0L))), first = out_of_bounds(8, 3))
  )
  for (case in cases) {
    info <- deparse(case$call)
    got <- local({
      old <- options(warn = 2)
      on.exit(options(old))
      tryCatch(eval(case$call), error = function(e) e)
    })
    expect_s3_class(got, "error")
    expect_identical(conditionMessage(got), paste("(converted from warning)", case$first), info = info)
  }
  # the session goes on as before
  expect_identical(build_M_matrix_cpp(c(10, 11, 12, 13, 14), 2, 2), rbind(c(13, 12, 11), c(14, 13, 12)))
})

test_that("calls whose every read misses cost no more than their result", {
  skip_unless_full()
  # Before the warnings were bounded, the first call raised 12.5 million
  # warnings (minutes, half a gigabyte); in a child process with a time limit
  # and a memory cap such a regression fails instead of stalling the suite.
  summarise <- function(call) {
    n <- 0L
    kept <- character(0)
    value <- withCallingHandlers(
      do.call(.Call, c(list(call$symbol), call$args, list(PACKAGE = "Morvane"))),
      warning = function(w) {
        n <<- n + 1L
        if (n <= 60L) kept <<- c(kept, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    list(status = "value", warnings = kept, n_warnings = n, dim = dim(value),
         n_na = sum(is.na(value)), sum = sum(value, na.rm = TRUE))
  }
  cases <- list(
    list(symbol = "_Morvane_build_M_matrix_full_cpp", args = list(c(1, 2, 3), 5000L),
         dim = c(4999L, 4999L), first = c(3, 4), more = 4999 * 5000 / 2 - (1 + 2 * 4998) - 50,
         sum = 2 * 4999 + 3 * 4998),
    list(symbol = "_Morvane_build_M_matrix_cpp", args = list(c(0, 0, 0), 1e6L, 0L),
         dim = c(1e6L, 1L), first = c(3, 4), more = 1e6 - 2 - 50, sum = 0),
    list(symbol = "_Morvane_extract_by_indices_cpp", args = list(c(1, 2, 3), rep(c(7L, 2L), 1e6)),
         dim = NULL, first = c(6, 6), more = 1e6 - 50, sum = 2e6)
  )
  outcomes <- bad_input_run_in_child(lapply(cases, function(case) list(call = case[c("symbol", "args")])),
                                     timeout = 120, memory_mb = 2048, run_case = summarise)
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    got <- outcomes[[i]]
    info <- case$symbol
    expect_identical(got$status, "value", info = paste(info, got$detail))
    if (!identical(got$status, "value")) next
    expect_identical(got$n_warnings, 51L, info = info)
    expect_identical(got$warnings[1:2], out_of_bounds(case$first, 3), info = info)
    expect_identical(got$warnings[51],
                     sprintf(paste("subscript out of bounds (index >= vector size 3) in %.0f more",
                                   "reads; only the first 50 are reported one by one"), case$more),
                     info = info)
    expect_identical(got$dim, case$dim, info = info)
    expect_identical(got$n_na, as.integer(case$more + 50), info = info)
    expect_identical(got$sum, case$sum, info = info)
  }
})

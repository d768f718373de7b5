# Fits from chunks of whole groups (a data frame in chunks, an SQLite table,
# CSV, RDS and Parquet files, under sequential and parallel future plans) against the
# fit of the whole panel in memory.

# Fourteen groups, most of 9 periods (the full-lag model's length), some
# shorter and two too short for two lags; unsorted ids, shuffled rows, a
# factor covariate varying by row, a weight column constant within groups.
chunk_panel <- function(seed = 23) {
  sizes <- c(9, 9, 4, 9, 9, 3, 9, 7, 9, 9, 2, 9, 9, 9)
  sim <- simulate_panel(length(sizes), 9, p = 2, q = 1, seed = seed, sizes = sizes)
  d <- panel_frame(sim, first_period = 2001L)
  with_seed(seed, {
    d$region <- factor(sample(c("north", "south", "east"), nrow(d), replace = TRUE))
    d$pop <- round(stats::runif(length(sim$groups), 1, 5), 2)[match(d$id, sim$groups)]
    d[sample(nrow(d)), ]
  })
}

# Cuts of the rows sorted by group: one group per chunk, uneven chunks whose
# cuts fall inside groups, one chunk.
chunk_cases <- c(one_group_each = 1, uneven = 13, group_at_boundary = 20, one_chunk = 1e6)

# Models with covariates and weights; `factor(region, levels = ...)` keeps the
# covariate's columns when a chunk lacks a level (a database returns strings).
region <- function(levels_in_formula) {
  if (levels_in_formula) "factor(region, levels = c(\"east\", \"north\", \"south\"))" else "region"
}
model_cases <- function(levels_in_formula = FALSE) list(
  lags = list(formula = paste("y ~ lags(x, 2) + z1 +", region(levels_in_formula)),
              model = "lags", weights = "pop"),
  interactions = list(formula = "y ~ lags(x, 1, interaction = w) + z1 - 1", model = "interactions",
                      weights = "pop"),
  # under the full-lag model a group's lags absorb any covariate
  full = list(formula = "y ~ lags(x) - 1", model = "full", weights = "pop"))

fit_case <- function(case, data, ...) {
  fit_lag_panel(stats::as.formula(case$formula, env = globalenv()), data, group = "id",
                time = "t", model = case$model, weights = case$weights, progress = FALSE, ...)
}

expect_same_fit <- function(chunked, in_memory, label) {
  expect_equal(coef(chunked), coef(in_memory), tolerance = 1e-10, label = label)
  expect_equal(vcov(chunked), vcov(in_memory), tolerance = 1e-10, label = label)
  expect_equal(group_coefs(chunked), group_coefs(in_memory), tolerance = 1e-10, label = label)
  expect_identical(nobs(chunked), nobs(in_memory), label = label)
  fields <- c("labels", "unit", "weight", "size", "split", "covariate_names")
  expect_identical(chunked$panel[fields], in_memory$panel[fields], label = label)
  expect_identical(sort(chunked$panel$dropped), sort(in_memory$panel$dropped), label = label)
}

# The message of the error an expression raises.
error_of <- function(expr) tryCatch({
  expr
  "no error"
}, error = conditionMessage)

test_that("a data frame fitted in chunks equals its fit in memory for every model", {
  panel <- chunk_panel()
  for (name in names(model_cases())) {
    case <- model_cases()[[name]]
    in_memory <- fit_case(case, panel)
    for (cut in names(chunk_cases)) {
      expect_same_fit(fit_case(case, panel, chunk_rows = chunk_cases[[cut]]), in_memory,
                      paste(name, cut))
    }
  }

  # character and factor group ids, gaps split into runs, groups dropped for
  # missing values (a whole chunk of them when each group is a chunk)
  variants <- panel
  variants$name <- paste0("g", variants$id)
  variants$code <- factor(variants$name, levels = rev(sort(unique(variants$name))))
  long <- as.integer(names(which(table(variants$id) == 9L)))
  variants <- variants[!(variants$id == long[1] & variants$t == 2004L), ]
  variants$z1[variants$id == long[2]][3] <- NA
  variants$x[variants$id == long[3]][1] <- NA
  formula <- y ~ lags(x, 1) + z1 + region
  for (group in c("id", "name", "code")) {
    in_memory <- fit_lag_panel(formula, variants, group = group, time = "t", gaps = "split",
                               na_action = "drop_groups", weights = "pop")
    expect_true(in_memory$panel$split)
    expect_length(in_memory$panel$dropped, 2L)
    for (cut in names(chunk_cases)) {
      chunked <- fit_lag_panel(formula, variants, group = group, time = "t", gaps = "split",
                               na_action = "drop_groups", weights = "pop",
                               chunk_rows = chunk_cases[[cut]])
      expect_same_fit(chunked, in_memory, paste(group, cut))
    }
  }
})

test_that("an SQLite table or query fitted in chunks equals the fit in memory", {
  skip_unless_full()
  skip_if_not_installed("RSQLite")
  panel <- chunk_panel()
  con <- new_sqlite(":memory:", list(panel = panel))
  on.exit(DBI::dbDisconnect(con))
  # the table returns the factor as strings: the formula fixes its levels
  cases <- model_cases(levels_in_formula = TRUE)
  for (name in names(cases)) {
    in_memory <- fit_case(cases[[name]], panel)
    for (cut in names(chunk_cases)) {
      chunked <- fit_case(cases[[name]], con, table = "panel", chunk_rows = chunk_cases[[cut]])
      expect_same_fit(chunked, in_memory, paste(name, cut))
    }
  }

  # a query, the group bootstrap and the methods of the fit
  query <- DBI::SQL("SELECT id, t, y, x, z1, region, pop FROM panel WHERE id <> 8")
  kept <- panel[panel$id != 8L, ]
  in_memory <- with_seed(4, fit_case(cases$lags, kept, se = "bootstrap", n_boot = 40))
  chunked <- with_seed(4, fit_case(cases$lags, con, table = query, chunk_rows = 20,
                                   se = "bootstrap", n_boot = 40))
  expect_same_fit(chunked, in_memory, "bootstrap")
  expect_identical(chunked$boot, in_memory$boot)
  expect_equal(cumulative_effects(chunked), cumulative_effects(in_memory), tolerance = 1e-10)
  expect_equal(confint(chunked), confint(in_memory), tolerance = 1e-10)
  without_call <- function(fit) {
    lines <- capture.output(summary(fit))
    lines[-seq_len(which(lines == "")[1])]
  }
  expect_identical(without_call(chunked), without_call(in_memory))
})

test_that("files holding whole groups, in any order, are fitted as the whole panel", {
  skip_unless_full()
  skip_if_not_installed("data.table")
  panel <- chunk_panel()
  panel$region <- as.character(panel$region)
  dir <- tempfile("chunk-files")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # uneven files, the later groups first, rows in shuffled order
  ids <- sort(unique(panel$id))
  file_groups <- list(ids[c(12, 14, 3)], ids[1:2], ids[c(4:11, 13)])
  paths <- file.path(dir, c("late.csv", "early.rds", "middle.csv"))
  parts <- lapply(file_groups, function(g) panel[panel$id %in% g, ])
  write_part <- function(part, path) {
    if (endsWith(path, ".rds")) saveRDS(part, path) else data.table::fwrite(part, path)
  }
  invisible(Map(write_part, parts, paths))
  for (case in model_cases(levels_in_formula = TRUE)) {
    expect_same_fit(fit_case(case, paths), fit_case(case, panel), case$model)
  }

  # the full-lag model's length comes from a first pass over the files; a
  # group of that length dropped for a missing value needs a second pass
  nine <- ids[table(panel$id)[as.character(ids)] == 9L][1]
  longer <- transform(panel[panel$id == nine, ][1, ], t = 2010L, y = NA)
  holder <- which(vapply(file_groups, function(g) nine %in% g, logical(1)))
  write_part(rbind(parts[[holder]], longer), paths[holder])
  whole <- rbind(panel, longer)
  full <- model_cases()$full
  from_files <- fit_case(full, paths, na_action = "drop_groups")
  expect_identical(c(max(table(whole$id)), from_files$setup$n_periods), c(10L, 9L))
  expect_same_fit(from_files, fit_case(full, whole, na_action = "drop_groups"),
                  "full, longest group dropped")
  con <- new_sqlite(":memory:", list(panel = whole))
  on.exit(DBI::dbDisconnect(con), add = TRUE)
  expect_same_fit(fit_case(full, con, table = "panel", chunk_rows = 30, na_action = "drop_groups"),
                  fit_case(full, whole, na_action = "drop_groups"), "full from SQLite")
})

test_that("Parquet files are fitted bit for bit as the whole panel in memory", {
  skip_unless_full()
  skip_if_not_installed("nanoparquet")
  panel <- chunk_panel()
  dir <- tempfile("parquet-chunks")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  ids <- sort(unique(panel$id))
  file_groups <- list(ids[c(12, 14, 3)], ids[1:2], ids[c(4:11, 13)])
  paths <- file.path(dir, c("late.parquet", "early.parquet", "middle.parquet"))
  invisible(Map(function(g, path) write_parquet_file(panel[panel$id %in% g, ], path),
                file_groups, paths))
  # Parquet keeps doubles exactly and a factor with its levels: no tolerance,
  # and the formula needs no levels
  for (case in model_cases()) {
    from_files <- fit_case(case, paths)
    in_memory <- fit_case(case, panel)
    expect_identical(from_files$statistics, in_memory$statistics, label = case$model)
    expect_identical(coef(from_files), coef(in_memory), label = case$model)
    expect_identical(vcov(from_files), vcov(in_memory), label = case$model)
    expect_identical(group_coefs(from_files), group_coefs(in_memory), label = case$model)
    expect_identical(with_seed(5, bootstrap_lag_panel(from_files, n_boot = 30, progress = FALSE))$boot,
                     with_seed(5, bootstrap_lag_panel(in_memory, n_boot = 30, progress = FALSE))$boot,
                     label = case$model)
  }

  # batchtools seeds each registry from the caller's random stream: the
  # stream is left as found, so a bootstrap after the chunks draws the same
  if (requireNamespace("future.batchtools", quietly = TRUE)) {
    old <- options(future.cache.path = file.path(dir, "registry"))
    on.exit(options(old), add = TRUE)
    lags <- model_cases()$lags
    as_jobs <- with_plan(future.batchtools::batchtools_local, code = {
      with_seed(5, fit_case(lags, paths, se = "bootstrap", n_boot = 30))
    })
    expect_identical(as_jobs$boot, with_seed(5, fit_case(lags, panel, se = "bootstrap", n_boot = 30))$boot)
  }

  # a fault in one file stops the fit with the message of the fit in memory
  faulty <- transform(panel, y = replace(y, panel$id == ids[5], NA))
  write_parquet_file(faulty[faulty$id %in% file_groups[[3]], ], paths[3])
  expect_identical(error_of(fit_case(model_cases()$lags, paths)),
                   error_of(fit_case(model_cases()$lags, faulty)))
})

test_that("faults found in a chunk stop with the message of the fit in memory", {
  skip_unless_full()
  skip_if_not_installed("RSQLite")
  panel <- chunk_panel()
  ids <- sort(unique(panel$id))
  one_group <- panel$id == ids[5]
  # a region per group: a chunk of one group holds a single region, which
  # the levels in the formula make a factor of three levels
  panel$place <- c("east", "north", "south")[match(panel$id, ids) %% 3 + 1]
  faults <- list(
    missing = transform(panel, y = replace(y, which(one_group)[2:3], NA)),
    infinite = transform(panel, z1 = replace(z1, which(one_group)[1], Inf)),
    gap = panel[!(one_group & panel$t == 2003L), ],
    duplicate = rbind(panel, panel[which(one_group)[4], ]),
    varying_weight = transform(panel, pop = replace(pop, which(one_group)[1], 99)),
    every_group_missing = transform(panel, z1 = replace(z1, t == 2002L, NA)))
  for (name in names(faults)) {
    data <- faults[[name]]
    na_action <- if (name == "every_group_missing") "drop_groups" else "error"
    fit <- function(source, ...) {
      fit_lag_panel(y ~ lags(x, 1) + z1 + factor(place, levels = c("east", "north", "south")),
                    source, group = "id", time = "t", weights = "pop", na_action = na_action,
                    gaps = "error", ...)
    }
    expected <- error_of(fit(data))
    expect_false(identical(expected, "no error"), label = name)
    con <- new_sqlite(":memory:", list(panel = data))
    expect_identical(error_of(fit(data, chunk_rows = 20)), expected, label = name)
    expect_identical(error_of(fit(con, table = "panel", chunk_rows = 1)), expected, label = name)
    DBI::dbDisconnect(con)
  }
  expect_identical(error_of(fit_lag_panel(y ~ lags(x, 9), panel, group = "id", time = "t",
                                          chunk_rows = 20)),
                   error_of(fit_lag_panel(y ~ lags(x, 9), panel, group = "id", time = "t")))

  # strings whose values differ between chunks (a single one in a chunk of
  # one group) are coded with the levels of the whole table, as in memory
  west <- transform(panel, region = ifelse(id == ids[1], "west", as.character(region)))
  con <- new_sqlite(":memory:", list(panel = west))
  on.exit(DBI::dbDisconnect(con))
  unidentified <- "No variation of `regionwest` is left"
  expect_warning(in_memory <- fit_lag_panel(y ~ lags(x, 1) + z1 + region, west, group = "id",
                                            time = "t", progress = FALSE), unidentified)
  for (rows in c(1, 20)) {
    expect_warning(chunked <- fit_lag_panel(y ~ lags(x, 1) + z1 + region, con, table = "panel",
                                            group = "id", time = "t", chunk_rows = rows,
                                            progress = FALSE), unidentified)
    expect_identical(coef(chunked), coef(in_memory))
    expect_identical(vcov(chunked), vcov(in_memory))
  }
  expect_error(fit_lag_panel(y ~ lags(x, 1), con, table = "panel", group = "id", time = "t",
                             weights = list("pop")),
               "`weights` must be a column name or a numeric vector")
  expect_error(fit_lag_panel(y ~ lags(x, 1) + size, con, table = "panel", group = "id", time = "t"),
               "`table` has no column\\(s\\) \"size\"")
})

test_that("chunks fitted by two workers give the fit in memory", {
  skip_unless_full()
  skip_if_not_installed("future.apply")
  skip_if_not_installed("nanoparquet")
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("data.table")
  panel <- chunk_panel()
  db_path <- tempfile(fileext = ".sqlite")
  DBI::dbDisconnect(new_sqlite(db_path, list(panel = panel)))
  con <- DBI::dbConnect(RSQLite::SQLite(), db_path)
  dir <- tempfile("worker-files")
  dir.create(dir)
  on.exit({
    DBI::dbDisconnect(con)
    unlink(c(db_path, dir), recursive = TRUE)
  })
  paths <- file.path(dir, c("a.rds", "b.parquet"))
  saveRDS(panel[panel$id %% 2 == 0, ], paths[1])
  write_parquet_file(panel[panel$id %% 2 == 1, ], paths[2])
  cases <- model_cases(levels_in_formula = TRUE)
  in_memory <- lapply(cases[c("lags", "full")], fit_case, data = panel)
  fit_all <- function() list(
    lags = fit_case(cases$lags, con, table = "panel", chunk_rows = 25),
    full = fit_case(cases$full, paths))
  parallel <- list(
    multisession = with_plan(future::multisession, workers = 2, code = fit_all()),
    cluster = with_plan(future::cluster, workers = c("localhost", "localhost"), code = fit_all()))
  for (plan in names(parallel)) {
    for (model in names(in_memory)) {
      expect_same_fit(parallel[[plan]][[model]], in_memory[[model]], paste(plan, model))
    }
  }
})

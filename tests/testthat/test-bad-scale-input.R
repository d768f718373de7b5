# Bad input and faults on the surfaces for data at scale: every case of
# helper-bad-scale-input.R's table stops with an R error that says what is
# wrong where, or fits exactly as the panel in memory; a database updated
# between two chunks is never read as a mixture of two states; no thread
# count ends the session.

test_that("bad sources, values, keys and sizes stop clearly or fit as in memory", {
  skip_unless_full()
  skip_if_not_installed("RSQLite")
  skip_if_not_installed("data.table")
  skip_if_not_installed("bit64")
  fx <- scale_fixture()
  on.exit(fx$cleanup())
  for (case in bad_scale_cases(fx)) {
    if (isTRUE(case$skip)) next
    outcome <- tryCatch(case$run(), error = function(e) e)
    if (!is.null(case$error)) {
      expect_s3_class(outcome, "error")
      expect_match(conditionMessage(outcome), case$error, label = case$id)
    } else {
      if (inherits(outcome, "error")) fail(paste0(case$id, ": ", conditionMessage(outcome)))
      expect_same_scale_fit(outcome, case$same(), case$id)
    }
  }
})

# A formula whose covariate function, at its first call (while the first
# chunk is processed), has another connection add 100 z to y in the SQLite
# file at `path`, and records what that update did in `log`.
updating_formula <- function(path, log) {
  updating <- function(v) {
    if (!file.exists(log)) {
      writer <- DBI::dbConnect(RSQLite::SQLite(), path)
      on.exit(DBI::dbDisconnect(writer))
      done <- tryCatch(paste("updated", DBI::dbExecute(writer, "UPDATE panel SET y = y + 100 * z")),
                       error = conditionMessage)
      writeLines(done, log)
    }
    v
  }
  y ~ lags(x, 1) + updating(z)
}

test_that("a database updated between two chunks is read in one state under a sequential plan", {
  skip_unless_full()
  skip_if_not_installed("RSQLite")
  fx <- scale_fixture()
  on.exit(fx$cleanup())
  for (mode in c("delete", "wal")) {
    path <- fx$path(paste0(mode, ".sqlite"))
    log <- fx$path(paste0(mode, ".log"))
    con <- fx$sqlite(path = path)
    # under a rollback journal the writer waits for the fit (RSQLite's
    # default: not at all, it fails); WAL lets it write while the fit goes on
    # reading the state it began with
    DBI::dbExecute(con, paste("PRAGMA journal_mode =", mode))
    formula <- updating_formula(path, log)
    fit <- scale_fit(con, table = "panel", chunk_rows = 20, formula = formula)
    expect_identical(readLines(log), if (mode == "wal") "updated 96" else "database is locked",
                     label = mode)
    expect_same_scale_fit(fit, scale_fit(fx$panel, formula = formula), mode)
    # the update was committed, where it could be, while the fit read
    now <- DBI::dbGetQuery(con, "SELECT id, t, y FROM panel ORDER BY id, t")
    before <- fx$panel[order(fx$panel$id, fx$panel$t), ]
    expect_identical(identical(now$y, before$y), mode != "wal", label = mode)
  }
})

test_that("workers stop on a database changed between chunks and on what they cannot reach", {
  skip_unless_full()
  skip_if_not_installed("future.apply")
  skip_if_not_installed("RSQLite")
  fx <- scale_fixture()
  on.exit(fx$cleanup())
  path <- fx$path("workers.sqlite")
  con <- fx$sqlite(path = path)
  DBI::dbExecute(con, "PRAGMA journal_mode = wal")
  log <- fx$path("workers.log")
  assign("morvane_test_twice", function(v) 2 * v, envir = globalenv())
  on.exit(rm("morvane_test_twice", envir = globalenv()), add = TRUE)
  global_formula <- y ~ lags(x, 1) + morvane_test_twice(z)
  environment(global_formula) <- globalenv()
  sequential <- scale_fit(fx$panel, formula = global_formula, chunk_rows = 20)

  with_plan(future::multisession, workers = 2, code = {
    expect_error(scale_fit(con, table = "panel", chunk_rows = 20, formula = updating_formula(path, log)),
                 paste0("^`table`: the database changed while its chunks were read \\(another ",
                        "connection committed a change after the chunks were planned\\)"))
    expect_identical(readLines(log), "updated 96")
    # unchanged since, the same database gives the fit in memory
    expect_same_scale_fit(scale_fit(con, table = "panel", chunk_rows = 20),
                          scale_fit(DBI::dbReadTable(con, "panel")), "workers, unchanged")
    expect_error(scale_fit(fx$sqlite(), table = "panel"),
                 "^`connect`: worker processes cannot use the caller's database connection; give `connect` a function")
    expect_error(scale_fit(fx$panel, formula = global_formula, chunk_rows = 20),
                 paste0("could not find function \"morvane_test_twice\" \\(in a worker process of ",
                        "the future plan, which does not see the global environment"))
  })
  expect_s3_class(sequential, "lag_panel")
})

# One R call in the child: `call$expr` with the environment variables
# `call$env` and the options `call$options` set; its fit's coefficients and
# covariance, or its error, and the messages it gave.
scale_run_case <- function(call) {
  for (name in names(call$env)) do.call(Sys.setenv, as.list(call$env[name]))
  old <- options(call$options)
  on.exit({
    options(old)
    Sys.unsetenv(names(call$env))
  })
  messages <- character(0)
  outcome <- tryCatch(withCallingHandlers({
    fit <- eval(call$expr, list(panel = readRDS(call$panel)))
    list(status = "value", coef = coef(fit), vcov = vcov(fit))
  }, message = function(m) {
    messages <<- c(messages, conditionMessage(m))
    invokeRestart("muffleMessage")
  }), error = function(e) list(status = "error", message = conditionMessage(e)))
  outcome$messages <- messages
  outcome
}

test_that("no thread count ends the session: it is checked, capped at the processors and fits alike", {
  skip_unless_full()
  fx <- scale_fixture()
  on.exit(fx$cleanup())
  saveRDS(fx$panel, fx$path("panel.rds"))
  limit <- Morvane:::max_threads()
  fit_call <- function(...) bquote(fit_lag_panel(y ~ lags(x, 1) + z, panel, group = "id", time = "t",
                                                 progress = FALSE, ..(list(...))), splice = TRUE)
  boot_call <- function(threads) {
    bquote({
      set.seed(5)
      bootstrap_lag_panel(fit_lag_panel(y ~ lags(x, 1) + z, panel, group = "id", time = "t",
                                        se = "none"), n_boot = 30, threads = .(threads),
                          progress = FALSE)
    })
  }
  refused <- function(what) paste0("^", what, " must be a single whole number of at least 1\\.$")
  capped <- function(what) paste0("^", what, " asks for [0-9.e+]+ threads; this machine runs ", limit,
                                  " at once, so ", limit, " are used\\.\n$")
  env_var <- function(value) paste0("The environment variable MORVANE_THREADS \\(\"", value, "\"\\)")
  option <- "The option `Morvane.threads`"
  cases <- c(
    lapply(list(0, -1, 0.5, NA, NaN, Inf, -Inf, "2", c(2, 2)), function(threads) {
      list(expr = fit_call(threads = threads), error = refused("`threads`"))
    }),
    lapply(c(1, 2, 3, 1000, 1e5, 1e6, 1e7, 1e9, 2^31, 1e10), function(threads) {
      list(expr = fit_call(threads = threads), capped = threads > limit, what = "`threads`")
    }),
    list(list(expr = fit_call(cores = 1e10), capped = TRUE, what = "`cores`"),
         list(expr = boot_call(1e6), capped = TRUE, what = "`threads`", boot = TRUE),
         list(expr = boot_call(0), error = refused("`threads`"))),
    lapply(c("abc", "0", "-1", "2.5", "NA"), function(value) {
      list(expr = fit_call(), env = c(MORVANE_THREADS = value), error = refused(env_var(value)))
    }),
    lapply(c("1e9", "1e10", "1000"), function(value) {
      list(expr = fit_call(), env = c(MORVANE_THREADS = value), capped = as.numeric(value) > limit,
           what = env_var(value))
    }),
    list(list(expr = fit_call(), options = list(Morvane.threads = 1e9), capped = TRUE, what = option),
         list(expr = fit_call(), options = list(Morvane.threads = "four"), error = refused(option))))
  calls <- lapply(cases, function(case) {
    list(call = list(expr = case$expr, env = case$env, options = case$options,
                     panel = fx$path("panel.rds")))
  })
  # in a child whose address space is capped at 8 GiB, where 1000 threads
  # once ended R ("Thread creation failed")
  outcomes <- bad_input_run_in_child(
    calls, timeout = 120, memory_mb = 8192, run_case = scale_run_case,
    setup = c("lib <- dirname(dirname(dirname(a[3])))",
              "suppressPackageStartupMessages(library(Morvane, lib.loc = lib))"))
  one_thread <- scale_fit(fx$panel, threads = 1)
  boot_one <- with_seed(5, bootstrap_lag_panel(scale_fit(fx$panel, se = "none"), n_boot = 30,
                                               threads = 1, progress = FALSE))
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    got <- outcomes[[i]]
    label <- paste(deparse(case$expr, width.cutoff = 500L), collapse = " ")
    if (!is.null(case$env)) label <- paste("MORVANE_THREADS =", case$env, label)
    if (!is.null(case$options)) label <- paste("option", format(case$options), label)
    if (!is.null(case$error)) {
      expect_identical(got$status, "error", label = label)
      expect_match(c(got$message, got$detail)[1L], case$error, label = label)
      next
    }
    expect_identical(got$status, "value", label = paste(label, got$message, got$detail))
    expected <- if (isTRUE(case$boot)) boot_one else one_thread
    expect_identical(got$coef, coef(expected), label = label)
    expect_identical(got$vcov, vcov(expected), label = label)
    if (case$capped) {
      expect_length(got$messages, 1L)
      expect_match(got$messages[1L], capped(case$what), label = label)
    } else {
      expect_length(got$messages, 0L)
    }
  }
})

test_that("without a thread count, small work runs on one thread and larger work on up to two", {
  old_option <- options(Morvane.threads = NULL)
  old_env <- Sys.getenv("MORVANE_THREADS", unset = NA)
  Sys.unsetenv("MORVANE_THREADS")
  on.exit({
    options(old_option)
    if (!is.na(old_env)) Sys.setenv(MORVANE_THREADS = old_env)
  })
  two <- min(2L, Morvane:::max_threads())
  cases <- list(list(work = 1e3, threads = NULL, expected = 1L),
                list(work = 5e5 - 1, threads = NULL, expected = 1L),
                list(work = 5e5, threads = NULL, expected = two),
                list(work = 1e8, threads = NULL, expected = two),
                list(work = 1e3, threads = two, expected = two),  # a count asked for is kept
                list(work = 1e8, threads = 1L, expected = 1L))
  for (case in cases) {
    expect_identical(Morvane:::threads_for(case$threads, case$work), case$expected,
                     label = paste("work", case$work, "threads", format(case$threads)))
  }
  # the option and the environment variable count as asked for, at any size
  options(Morvane.threads = 1)
  expect_identical(Morvane:::threads_for(NULL, 1e8), 1L)
  options(Morvane.threads = NULL)
  Sys.setenv(MORVANE_THREADS = as.character(two))
  expect_identical(Morvane:::threads_for(NULL, 1e3), two)
  # and the fit is the same whatever the choice
  panel <- scale_panel()
  expect_identical(coef(scale_fit(panel)), coef(scale_fit(panel, threads = 1)))
})

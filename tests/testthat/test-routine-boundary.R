# The library's boundary with R: the routine table, the conversion of R
# arguments into the routines' parameter types, and the conditions raised
# when a conversion fails.

routine_table <- data.frame(
  name = c("_Morvane_build_M_matrix_cpp",
           "_Morvane_compute_projection_cpp",
           "_Morvane_extract_by_indices_cpp",
           "_Morvane_phase1_group_cpp",
           "_Morvane_phase2_group_cpp",
           "_Morvane_estim_RC_model_cpp_full",
           "_Morvane_build_M_matrix_full_cpp",
           "_Morvane_estim_RC_model_full_cpp",
           "_Morvane_build_M_matrix_interactions_cpp",
           "_Morvane_estim_RC_model_interactions_cpp"),
  arity = c(3L, 1L, 2L, 6L, 4L, 9L, 2L, 9L, 4L, 9L),
  stringsAsFactors = FALSE
)

# Runs routines in a fresh R process that loads the very shared library this
# session uses, and returns, per request, the class vector and message of
# the error it raised (character(0) and "" when it returned). Rcpp's
# conversion of an R type it cannot coerce (character, NULL, ...) aborts the
# whole process in a build without NDEBUG instead of raising the error, and
# such a fault must show up as a failed expectation, not a dead test run.
# A request that kills the process reports the class "process died".
call_in_child <- function(requests) {
  dll <- getLoadedDLLs()[["Morvane"]][["path"]]
  dir <- tempfile("morvane-child-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  saveRDS(requests, file.path(dir, "requests.rds"))
  script <- file.path(dir, "run.R")
  writeLines(c(
    "args <- commandArgs(trailingOnly = TRUE)",
    "dir <- args[1]",
    "first <- as.integer(args[2])",
    "loadNamespace('Rcpp')",
    "dyn.load(args[3])",
    "requests <- readRDS(file.path(dir, 'requests.rds'))",
    "for (i in seq(first, length(requests))) {",
    "  r <- requests[[i]]",
    "  out <- tryCatch({",
    "    do.call(.Call, c(list(r$routine), r$args, list(PACKAGE = 'Morvane')))",
    "    list(class = character(0), message = '')",
    "  }, error = function(e) list(class = class(e), message = conditionMessage(e)))",
    "  saveRDS(out, file.path(dir, paste0(i, '.rds')))",
    "}"
  ), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  results <- vector("list", length(requests))
  i <- 1L
  while (i <= length(requests)) {
    system2(rscript, c("--vanilla", shQuote(script), shQuote(dir), i, shQuote(dll)),
            stdout = FALSE, stderr = FALSE)
    while (i <= length(requests) && file.exists(file.path(dir, paste0(i, ".rds")))) {
      results[[i]] <- readRDS(file.path(dir, paste0(i, ".rds")))
      i <- i + 1L
    }
    if (i <= length(requests)) {
      results[[i]] <- list(class = "process died", message = "")
      i <- i + 1L
    }
  }
  results
}

cpp_classes <- function(first) c(first, "C++Error", "error", "condition")

# A small panel, long enough that no vector argument is a small R vector.
panel <- simulate_panel(n_groups = 4, n_periods = 8, p = 1, q = 2, seed = 3)
series <- seq(0.25, by = 0.5, length.out = 24)
lag_matrix <- build_M_matrix_cpp(series, 20, 2)
resid <- seq(-1, 1, length.out = 20)

estimate <- function(p = 1L, obs_group = panel$obs_group, Z = panel$Z,
                     valid_groups_only = TRUE) {
  estim_RC_model_cpp_full(p, obs_group, panel$groups, panel$y, panel$x,
                          panel$interaction_var, Z, panel$group_weight,
                          valid_groups_only)
}

test_that("the routine table holds the ten routines in order with their arities", {
  registered <- getDLLRegisteredRoutines("Morvane")
  # the ten public routines come first; the fitting functions' internal ones follow
  calls <- registered$.Call[seq_len(nrow(routine_table))]
  expect_identical(names(calls), routine_table$name)
  expect_identical(unname(vapply(calls, function(r) r$numParameters, integer(1))),
                   routine_table$arity)
  internal <- names(registered$.Call)[-seq_len(nrow(routine_table))]
  expect_identical(internal, c("_Morvane_panel_breaks_cpp", "_Morvane_filled_panel_cpp", "_Morvane_put_in_reach_cpp",
                               "_Morvane_group_statistics_cpp",
                               "_Morvane_estimate_statistics_cpp",
                               "_Morvane_with_partialled_coefficients_cpp", "_Morvane_fitted_values_cpp",
                               "_Morvane_bootstrap_statistics_cpp", "_Morvane_sorted_columns_cpp",
                               "_Morvane_data_order_cpp", "_Morvane_fitted_row_units_cpp",
                               "_Morvane_infinite_columns_cpp",
                               "_Morvane_max_threads_cpp", "_Morvane_require_allocatable_cpp",
                               "_Morvane_period_index_cpp", "_Morvane_period_sums_cpp",
                               "_Morvane_period_means_cpp",
                               "_Morvane_statistics_fields_cpp", "_Morvane_runs_cpp"))
  expect_length(registered$.C, 0)
  expect_length(registered$.Fortran, 0)
  expect_length(registered$.External, 0)

  # dynamic lookup is off: only registered names can be found
  expect_false(getLoadedDLLs()[["Morvane"]][["dynamicLookup"]])
  expect_false(is.loaded("R_init_Morvane", PACKAGE = "Morvane"))
  for (name in routine_table$name) {
    expect_true(is.loaded(name, PACKAGE = "Morvane", type = "Call"), info = name)
  }

  # R refuses a call with the wrong number of arguments before the routine runs
  expect_error(.Call("_Morvane_build_M_matrix_cpp", series, 20L, PACKAGE = "Morvane"),
               "expecting 3", fixed = TRUE)

  # by registered name and by the symbol object alike
  by_name <- .Call("_Morvane_build_M_matrix_cpp", series, 20L, 2L, PACKAGE = "Morvane")
  by_symbol <- .Call(getNativeSymbolInfo("_Morvane_build_M_matrix_cpp", "Morvane"),
                     series, 20L, 2L)
  expect_identical(by_name, ref_lag_matrix(series, 20, 2))
  expect_identical(by_symbol, by_name)
})

test_that("arguments that cannot be converted raise typed C++ conditions", {
  skip_unless_full()
  cases <- list(
    # scalars must have length 1
    list(routine = "build_M_matrix_cpp", args = list(series, integer(0), 1L),
         class = "Rcpp::not_compatible", message = "Expecting a single value: [extent=0]."),
    list(routine = "build_M_matrix_cpp", args = list(series, c(1, 2), 1L),
         class = "Rcpp::not_compatible", message = "Expecting a single value: [extent=2]."),
    list(routine = "build_M_matrix_cpp", args = list(series, NULL, 1L),
         class = "Rcpp::not_compatible", message = "Expecting a single value: [extent=0]."),
    list(routine = "phase2_group_cpp", args = list(lag_matrix, resid, 2L, c(1, 1)),
         class = "Rcpp::not_compatible", message = "Expecting a single value: [extent=2]."),
    list(routine = "estim_RC_model_cpp_full",
         args = list(1L, panel$obs_group, panel$groups, panel$y, panel$x,
                     panel$interaction_var, panel$Z, panel$group_weight, logical(0)),
         class = "Rcpp::not_compatible", message = "Expecting a single value: [extent=0]."),
    # R types that cannot be coerced
    list(routine = "build_M_matrix_cpp", args = list(series, 20L, "1"), isolate = TRUE,
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=integer]."),
    list(routine = "phase2_group_cpp", args = list(lag_matrix, resid, 2L, "1"), isolate = TRUE,
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(routine = "estim_RC_model_cpp_full", isolate = TRUE,
         args = list(1L, panel$obs_group, panel$groups, panel$y, panel$x,
                     panel$interaction_var, panel$Z, panel$group_weight, "TRUE"),
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=logical]."),
    list(routine = "build_M_matrix_cpp", args = list(NULL, 0L, 0L), isolate = TRUE,
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=NULL; target=double]."),
    list(routine = "extract_by_indices_cpp", args = list(series, NULL), isolate = TRUE,
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=NULL; target=integer]."),
    list(routine = "compute_projection_cpp", args = list(matrix("a", 18, 2)), isolate = TRUE,
         class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    # matrices
    list(routine = "phase2_group_cpp", args = list(as.vector(lag_matrix), resid, 2L, 1),
         class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(routine = "estim_RC_model_cpp_full",
         args = list(1L, panel$obs_group, panel$groups, panel$y, panel$x,
                     panel$interaction_var, as.vector(panel$Z), panel$group_weight, TRUE),
         class = "Rcpp::not_a_matrix", message = "Not a matrix."),
    list(routine = "compute_projection_cpp", args = list(matrix(1:40, 20, 2)),
         class = "std::invalid_argument", message = "Wrong R type for mapped matrix"),
    list(routine = "compute_projection_cpp", args = list(matrix(TRUE, 20, 2)),
         class = "std::invalid_argument", message = "Wrong R type for mapped matrix")
  )

  isolated <- vapply(cases, function(case) isTRUE(case$isolate), logical(1))
  observed <- vector("list", length(cases))
  observed[isolated] <- call_in_child(lapply(cases[isolated], function(case) {
    list(routine = paste0("_Morvane_", case$routine), args = case$args)
  }))
  for (i in which(!isolated)) {
    fun <- getExportedValue("Morvane", cases[[i]]$routine)
    observed[[i]] <- tryCatch({
      do.call(fun, cases[[i]]$args)
      list(class = character(0), message = "")
    }, error = function(e) list(class = class(e), message = conditionMessage(e)))
  }

  for (i in seq_along(cases)) {
    info <- sprintf("case %d: %s (%s)", i, cases[[i]]$routine, cases[[i]]$message)
    expect_identical(observed[[i]],
                     list(class = cpp_classes(cases[[i]]$class), message = cases[[i]]$message),
                     info = info)
  }
})

test_that("convertible arguments are coerced to the parameter types", {
  by_default <- estimate()
  cases <- list(
    # int: logical, integer and double (truncated toward zero) give 1
    list(got = quote(build_M_matrix_cpp(series, TRUE, 2L)),
         expected = quote(ref_lag_matrix(series, 1, 2))),
    list(got = quote(build_M_matrix_cpp(series, 1L, 2L)),
         expected = quote(ref_lag_matrix(series, 1, 2))),
    list(got = quote(build_M_matrix_cpp(series, 1.7, 2L)),
         expected = quote(ref_lag_matrix(series, 1, 2))),
    list(got = quote(build_M_matrix_cpp(series, 20L, -0.9)),
         expected = quote(ref_lag_matrix(series, 20, 0))),
    list(got = quote(build_M_matrix_cpp(series, 3L, -1.7)),
         expected = quote(matrix(0, 3, 0))),
    # vectors of another R type are coerced copies
    list(got = quote(build_M_matrix_cpp(1:24, 20L, 2L)),
         expected = quote(ref_lag_matrix(as.double(1:24), 20, 2))),
    list(got = quote(extract_by_indices_cpp(series, c(20, 3, 3, 1))),
         expected = quote(series[c(20, 3, 3, 1)])),
    list(got = quote(estimate(obs_group = as.double(panel$obs_group))),
         expected = quote(by_default)),
    # NumericMatrix: an integer matrix is a coerced double copy
    list(got = quote(phase2_group_cpp(matrix(c(1:20, 20:1), 20, 2), resid, 1L, 1)),
         expected = quote(phase2_group_cpp(matrix(as.double(c(1:20, 20:1)), 20, 2),
                                           resid, 1L, 1))),
    list(got = quote(estimate(Z = matrix(as.integer(round(panel$Z * 10)), ncol = 2))),
         expected = quote(estimate(Z = round(panel$Z * 10)))),
    # double: an integer weight
    list(got = quote(phase2_group_cpp(lag_matrix, resid, 2L, 2L)),
         expected = quote(phase2_group_cpp(lag_matrix, resid, 2L, 2))),
    # bool: NA counts as true
    list(got = quote(estimate(valid_groups_only = NA)),
         expected = quote(estimate(valid_groups_only = TRUE)))
  )
  for (case in cases) {
    info <- deparse(case$got)
    expect_identical(eval(case$got), eval(case$expected), info = info)
  }

  with_na <- estimate(valid_groups_only = NA)
  expect_identical(names(with_na), c("gamma", "Nobs", "B_hat", "n_valid_groups"))
  expect_identical(names(estimate(valid_groups_only = FALSE)), c("gamma", "Nobs", "B_hat"))
})

test_that("arguments are converted from the last to the first", {
  cases <- list(
    # bad 1st (not a matrix) and bad 4th (length 0): the 4th is reported
    list(call = quote(phase2_group_cpp(as.vector(lag_matrix), resid, 2L, numeric(0))),
         message = "Expecting a single value: [extent=0]."),
    # bad 2nd (length 2) and bad 3rd (length 0)
    list(call = quote(build_M_matrix_cpp(series, c(1L, 2L), integer(0))),
         message = "Expecting a single value: [extent=0]."),
    # bad 1st (length 3) and bad 7th (not a matrix)
    list(call = quote(estimate(p = 1:3, Z = as.vector(panel$Z))),
         message = "Not a matrix."),
    # bad 1st, 7th and 9th: the 9th wins
    list(call = quote(estimate(p = 1:3, Z = as.vector(panel$Z),
                               valid_groups_only = c(TRUE, FALSE))),
         message = "Expecting a single value: [extent=2].")
  )
  for (case in cases) {
    got <- tryCatch(eval(case$call), error = function(e) e)
    expect_identical(conditionMessage(got), case$message, info = deparse(case$call))
  }
})

test_that("conditions have the layout of Rcpp's conditions", {
  # Rcpp fills "call" from sys.calls(); Rcpp 1.0.10 finds none from a
  # compiled routine, so only the layout is fixed here.
  for (failing in list(function() build_M_matrix_cpp(series, c(1, 2), 1L),
                       function() build_M_matrix_full_cpp(series, 0L))) {
    condition <- tryCatch(failing(), error = function(e) e)
    expect_identical(names(unclass(condition)), c("message", "call", "cppstack"))
    expect_true(is.null(conditionCall(condition)) || is.call(conditionCall(condition)))
  }
})

test_that("conditions can be caught by any of their classes", {
  bad_scalar <- function() build_M_matrix_cpp(series, c(1, 2), 1L)
  expect_identical(tryCatch(bad_scalar(), `Rcpp::not_compatible` = function(e) "by type"),
                   "by type")
  expect_identical(tryCatch(bad_scalar(), `C++Error` = function(e) "by C++Error"),
                   "by C++Error")
  expect_error(bad_scalar(), class = "Rcpp::not_compatible")
  # a handler for another exception type lets it pass to the next handler
  expect_identical(
    tryCatch(tryCatch(bad_scalar(), `Rcpp::not_a_matrix` = function(e) "wrong handler"),
             error = function(e) "outer handler"),
    "outer handler")

  expect_identical(
    tryCatch(compute_projection_cpp(matrix(1:40, 20, 2)),
             `std::invalid_argument` = function(e) conditionMessage(e)),
    "Wrong R type for mapped matrix")
  expect_identical(
    tryCatch(phase2_group_cpp(resid, resid, 0L, 1), `Rcpp::not_a_matrix` = function(e) "caught"),
    "caught")
})

# The fitting function: its arguments, the call of the compiled pass and the
# result object with the per-group detail behind the pooled coefficients.

#' Distributed-lag panel regression with group-specific lag coefficients
#'
#' Fits `y[g, t] = sum_k b[g, k] x[g, t - k] + Z[g, t] gamma + e[g, t]` on a
#' long panel, with lag coefficients `b[g, ]` specific to each group and
#' covariate coefficients `gamma` common to all groups. Each group's lags are
#' partialled out of its outcome and covariates, `gamma` is estimated from the
#' stacked result, each group's lag coefficients are estimated from its
#' outcome net of the covariates and kept where the group's data identify
#' them, and the kept coefficients are averaged over the groups with the
#' group weights.
#'
#' Rows may come in any order: they are sorted by group and time. A group's
#' first periods serve only as lagged values: under `model = "lags"` its first
#' `p` periods (the largest lag order of its `lags()` terms), as `lag()` of
#' plm and `l()` of fixest count them, so a group needs at least `p + 1`
#' periods; under `model = "interactions"`, whose period-to-period changes
#' need one period more, `p + 1` of them; under `model = "full"` a group takes
#' part only when it has the panel's full number of periods (the largest group
#' size). The other groups are reported as skipped.
#'
#' The formula follows R's conventions for the covariates (factors are
#' expanded). Its intercept, included unless the formula has `- 1` or `+ 0`,
#' is by default an intercept of each group, partialled out with the group's
#' lags and pooled like a lag coefficient, as in the mean-group estimators of
#' plm's `pmg()` (a factor covariate then keeps its reference level);
#' `intercept = "common"` makes it one coefficient common to all groups.
#' Under `model = "full"` the intercept is common: every lag a group's
#' history allows already absorbs a group intercept.
#'
#' The outcome may enter as a lagged regressor from lag 1 on
#' (`y ~ lags(y, 1:2) + lags(x, 2)`); a range `a:b` takes lags `a` to `b`
#' (see [lags()]).
#'
#' @section Identification and pooling:
#' A group's coefficient is identified when the group's data determine it:
#' every combination of the group's columns that vanishes gives it weight 0.
#' Before the pseudo-inverse rule (singular values not above `1e-10` times the
#' largest are taken as 0) and the identification test (`|M' a_c - e_c|`
#' below `1e-8`, `a_c` column `c` of the pseudo-inverse of `M'`) are applied
#' to a group's design `M` (its intercept, lags and interaction pairs), each
#' column of `M` is scaled by the power of two nearest its norm, and the
#' coefficients are scaled back, exactly. So what is identified does not
#' depend on the units of the data: a constant beside a regressor in
#' millions, or regressors in different currencies, are judged as the
#' well-posed design they are, and rescaling a regressor rescales its
#' coefficients and changes nothing else.
#'
#' A group whose rows do not exceed its coefficients is fitted exactly:
#' nothing in its data measures its coefficients' error, and the mean-group
#' tools leave it out. By default (except under `model = "full"`, where every
#' group is such a fit by construction) it is left out of the pooled
#' coefficients and reported as such in the result and in `summary()`;
#' `pool_exact_fits = TRUE` keeps it. A warning names each pooled coefficient
#' that fewer groups identify than were pooled, with its count.
#'
#' @param formula A formula with the outcome on the left and, on the right,
#'   `lags()` terms marking the lagged regressors plus any covariates, e.g.
#'   `y ~ lags(x, 4) + z1 + z2`, `y ~ lags(x1, 2) + lags(x2, 0:3) + z` (each
#'   regressor with its own lags; several under `model = "lags"` only) or, for
#'   interactions, `y ~ lags(x, 2, interaction = w) + z`. See [lags()]. As
#'   in lm(), `.` stands for the data's other columns: all but the group,
#'   time and weights columns and the variables the formula names (`y ~
#'   lags(x, 1) + .`); with a data frame only.
#' @param data A data frame in long format, one row per group and period; or,
#'   to fit a panel that is not held in memory, a DBI connection (with
#'   `table`) or a character vector of file paths each holding whole groups
#'   (`.csv`/`.tsv`, gzip-compressed `.csv.gz`/`.tsv.gz`, `.rds`, `.parquet`),
#'   of directories (their files of these types, in name order) or of glob
#'   patterns (`"data/part-*.parquet"`): see "Data larger than memory".
#'   SQLite connections are tested; other DBI backends (duckdb, PostgreSQL,
#'   ...) work through DBI, not tested here.
#' @param group,time Names of the columns of `data` holding the group
#'   identifier (integers, factor or strings) and the period: whole numbers,
#'   or a factor or strings of them (`"1970"`), consecutive within a group at
#'   the panel's regular step, which is 1 for yearly periods numbered by year
#'   and 2 for biennial data; or dates (class `Date`), whose regular step is
#'   found likewise: in months when every date falls on the same day of its
#'   month or on a month's last day (monthly, quarterly, yearly data), else in
#'   days (daily, weekly data). For a `pdata.frame` of the plm package they
#'   default to its index.
#' @param model `"lags"`: lags 0 to p; `"full"`: every lag a balanced panel
#'   allows (write `lags(x)` without an order); `"interactions"`: lags 0 to p
#'   plus the interactions of the `interaction` series at every pair of lags.
#' @param weights Group weights: `NULL` (equal weights), the name of a column
#'   of `data` that is constant within each group, or a numeric vector named
#'   by the group labels.
#' @param valid_groups_only Pool only the groups that identify every
#'   coefficient.
#' @param se Standard errors: `"mean_group"` (from the weighted dispersion of
#'   the per-group coefficients together with the estimation error of the
#'   common coefficients; see [vcov.lag_panel()]), `"bootstrap"` (group
#'   bootstrap, see [bootstrap_lag_panel()]) or `"none"`.
#' @param n_boot Number of bootstrap draws, for `se = "bootstrap"` (see
#'   [bootstrap_lag_panel()] for the memory they take).
#' @param progress Show progress: `TRUE`, `FALSE`, or `NULL` (the default)
#'   for `TRUE` in an interactive session, inside
#'   `progressr::with_progress()` or under progressr's global handler, and
#'   `FALSE` otherwise (while knitr renders a document, too). A fit in
#'   memory and the bootstrap show cli progress bars, drawn once the work
#'   has run for about 2 seconds (cli's
#'   option `cli.progress_show_after`). A fit from chunks reports every chunk
#'   done (its rows, and rows read and summarised per second) through the
#'   progressr package, from the workers of any future plan: to the handlers
#'   that listen (`progressr::with_progress(fit_lag_panel(...))`,
#'   `progressr::handlers(global = TRUE)`), else to a bar of its own (the
#'   handlers of `progressr::handlers()` if you chose some, else a cli bar
#'   showing each chunk's rows per second).
#' @param threads Number of threads of the per-group pass, the estimate and the
#'   bootstrap.
#'   `NULL` (the default) takes the option `Morvane.threads`, else the
#'   environment variable `MORVANE_THREADS`, else chooses by the work: one
#'   thread for a pass over fewer than 500,000 rows (or a bootstrap of fewer
#'   than 500,000 draws times groups), where a second thread saves little and
#'   loses when another job holds a core, and at most 2 (CRAN's rule) for
#'   more. A number above the processors this R process may use is lowered
#'   to that number, with a message. Results are identical for any number of
#'   threads.
#' @param cores Former name of `threads`, still accepted.
#' @param gaps What to do with a group whose periods have a gap: `"skip"`
#'   (the default) takes every lag by period, as plm's `lag()` does, so a
#'   row whose lag falls in the gap is left out and the group stays one unit
#'   with one set of coefficients (its intercept and trend included);
#'   `"error"`; or `"split"` to treat each unbroken run as a group of its
#'   own (labelled `group[first:last]`), the runs sharing the group's weight
#'   in proportion to the rows they fit, so that the group counts once.
#'   Under `model = "full"`, which needs every period, `"skip"` is `"error"`.
#' @param na_action What to do with missing values among the values the
#'   model reads: `"omit"` (the default) leaves out each row that reads one,
#'   as its outcome, a covariate, its weight or one of its lags, as `lm()`
#'   and `pmg()` do, and the group keeps its other rows; `"error"`; or
#'   `"drop_groups"` to drop every group that contains one (reported in the
#'   result). A group's first periods enter only as lags, so a missing value
#'   there leaves out only the rows that lag it. `summary()` reports the
#'   rows left out and why.
#' @param intercept How the formula's intercept enters: `"group"` (each
#'   group its own, reported as `(Intercept)` among the pooled coefficients)
#'   or `"common"` (one coefficient common to all groups, among the
#'   covariates).
#' @param cross_section Common factors behind every group's outcome:
#'   `"none"`; `"cce"`, common correlated effects (Pesaran's CCE mean group,
#'   plm's `pmg(model = "cmg")`): each group's design gains the cross-section
#'   averages of the outcome, of each lagged regressor (at that regressor's
#'   lags) and of each covariate, with coefficients of its own that are
#'   partialled out and never pooled, so that the common coefficients too are
#'   estimated free of the factors (pooled CCE); or `"demean"`, every variable
#'   less its cross-section average in the period (plm's `"dmg"`). See
#'   "Common factors and trends".
#' @param trend Give each group a linear trend of its own (1 at its first
#'   fitted row), partialled out with its lags and pooled as `trend`, as
#'   plm's `pmg(trend = TRUE)`.
#' @param leading_periods Number of each group's first periods that serve
#'   only as lags: by default the longest lag of the formula, plus
#'   `cross_section_lags` and one period under `bias_correction =
#'   "recursive"` (the least allowed). A larger number
#'   fits models with different lags on the same rows (see
#'   [select_lag_order()]): when it is given, a row is fitted only where
#'   every lagged series is present at the row and at each of the
#'   `leading_periods` periods before it, as a model lagging every series
#'   that far reads them, so that on a panel with gaps or missing values too
#'   the rows do not depend on the lags.
#' @param group_intercepts Kept for code written before `intercept`: `TRUE`
#'   gives group intercepts even when the formula has none (`- 1`), `FALSE`
#'   a common intercept when it has one. `NULL` (the default) leaves the
#'   choice to the formula and `intercept`.
#' @param pool_exact_fits Pool groups whose rows do not exceed their
#'   coefficients (fitted exactly). `NULL` (the default) is `FALSE`, except
#'   under `model = "full"`, where it is `TRUE`.
#' @param subset An expression of the columns of `data` (and of variables
#'   of the caller) selecting the rows to fit, as in [lm()]: `TRUE`/`FALSE`
#'   per row (rows where it is `NA` are left out) or row numbers. With a
#'   database or files it is applied to each chunk and may name their
#'   columns only.
#' @param table For a DBI connection in `data`: the table, as a name or a
#'   `DBI::Id()`, or a query given as `DBI::SQL()`.
#' @param chunk_rows Rows per chunk read from a database (by default
#'   `1e6`); a chunk holds whole groups, so it may exceed `chunk_rows` by
#'   less than one group. Given with a data frame, the data frame is fitted
#'   chunk by chunk as well (through the current future plan). Files are one
#'   chunk each.
#' @param connect For a database read by the workers of a parallel future
#'   plan: a function of no arguments that opens a new connection to the same
#'   database (a connection cannot travel to another process). An SQLite
#'   database in a file is reopened read-only without it.
#' @section Common factors and trends:
#' The cross-section averages of `cross_section = "cce"` and `"demean"` are
#' simple means, per period, over the groups observed in that period: every
#' row of the panel fitted (after `subset` and dropped groups) counts, a
#' group's first periods, which serve as lags only, included; a missing or
#' infinite value leaves its group out of that variable's average for that
#' period. In an unbalanced panel a period's averages thus rest on the groups
#' present then, and an average at lag `k` is the lagged average, not the
#' average of the lagged values over the groups present `k` periods later
#' (which is what `pmg()` averages, so the two agree when every group covers
#' the same periods or the lags are 0). A common intercept
#' (`intercept = "common"`) is neither averaged nor demeaned.
#'
#' With averages, a group's design holds its intercept, lags, trend and the
#' averages' columns; a group needs more rows than all of them not to be an
#' exact fit (see "Identification and pooling"). The averages' coefficients
#' appear in the group's fitted values and in [model.matrix()][lag_panel-model]
#' (named `y.bar`, `l(x.bar, 0)`, ...), never among the pooled coefficients.
#' Fits from chunks take the averages in a first pass over the chunks; the
#' sums behind them are exact, so the averages, and the fit, are the same to
#' the last bit as in memory. Predictions of new rows are not available for
#' fits with averages or trends.
#'
#' @section Data larger than memory:
#' With a DBI connection and `table`, or a vector of files, in `data`, the
#' panel is read in chunks of whole groups: a database by ranges of groups,
#' each chunk one query ordered by group and time (the rows of every group
#' are counted once, by one `GROUP BY` query, to plan the chunks); files one
#' chunk per file, a group in two files being an error. Each chunk is
#' prepared as a panel of its own, reduced to its groups' statistics (with
#' `threads` threads) and dropped; the calling process merges the
#' statistics. Only the model's columns are read: every variable of the
#' formula except the lag order must be a column of the source, and the
#' formula's environment travels with the chunks.
#'
#' Chunks are mapped with `future.apply::future_lapply()`, so the current
#' `future::plan()` decides where they are processed: in this R process under
#' the default sequential plan, on local cores under `plan(multisession)`, on
#' other machines under `plan(cluster, workers = c("host1", "host2"))`, or as
#' jobs of a Slurm cluster under `future.batchtools::batchtools_slurm` with
#' the job template the package ships, `system.file("templates",
#' "slurm.tmpl", package = "Morvane")`. Each worker reads its own chunks (its
#' own connection, see `connect`; files at the same paths) and returns
#' statistics only. Tested: the sequential plan, `multisession`, `cluster`
#' on localhost and `batchtools_slurm` on a single-node cluster; other
#' schedulers' batchtools backends work through batchtools, not tested here.
#' `.parquet` files are read with the nanoparquet package (arrow where only
#' it is installed), `.csv`/`.tsv` files with data.table; a `.csv.gz` file is
#' decompressed to a temporary file through R's `gzfile()` first.
#'
#' The result equals the fit of the whole panel in memory, to the last digit:
#' the groups come in the same order and their statistics are summed in the
#' same order. Every model, option and method works the same, the bootstrap
#' included. Missing values, gaps, repeated periods and
#' weights varying within a group stop the fit with the message of the
#' in-memory fit, its counts and groups those of the chunk that holds them. A
#' string or factor covariate is coded in every chunk with the levels of the
#' whole panel (after `subset`), as in memory, collected before the chunks
#' are processed: from a data frame itself, from a database by one `SELECT
#' DISTINCT` of the covariates' columns, and from files (or with `subset`)
#' by a first pass that reads the covariates' columns of every chunk. A
#' covariate whose levels a chunk would draw from its own values in another
#' way (`cut(z, 3)`, whose breaks span the chunk's range) stops the fit,
#' naming the covariate and the levels the panel does not have. `subset` is
#' applied to each chunk; a chunk it selects no row of is passed over. For
#' `model = "full"`, the panel's number of periods is needed before the
#' chunks are processed: it is the largest group's row count from the plan
#' (database, data frame) or, for files, from a first pass that reads only
#' the group and time columns of every file; when that group is dropped for
#' missing values or split at a gap, the chunks are processed a second time.
#'
#' Memory is bounded by the largest chunk and the number of groups, not by
#' the panel's rows. A chunk being processed needs about `8 (2c + 4)` bytes
#' per row, `c` the number of columns read (about 130 MB per `10^6` rows
#' for six columns), plus the reader's buffers (a whole `.rds` file, all its
#' columns; of a Parquet file only the columns read); the calling process keeps the statistics of every group and the
#' fit's per-group detail, about 320 bytes per group for 4 lags and 2
#' covariates (growing with their product), and briefly twice the statistics
#' while merging. Measured: 2e7 rows in 2e5 groups from SQLite in chunks of
#' `10^6` rows, 450 MiB peak for the whole R process. Under a parallel plan
#' each worker holds one chunk at a time.
#' @return An object of class `lag_panel`, with methods for [print()],
#'   [summary()], [coef()], [vcov()], [confint()], [nobs()], [plot()] and
#'   `tidy()` / `glance()` of the generics package, and the helpers
#'   [group_coefs()] and [cumulative_effects()].
#' @examples
#' set.seed(1)
#' panel <- data.frame(id = rep(1:30, each = 12), year = rep(2001:2012, 30))
#' panel$x <- rnorm(nrow(panel))
#' panel$z <- rnorm(nrow(panel))
#' lag1 <- ave(panel$x, panel$id, FUN = function(v) c(NA, head(v, -1)))
#' panel$y <- 1.0 * panel$x + 0.5 * ifelse(is.na(lag1), 0, lag1) + 2 * panel$z +
#'   rnorm(nrow(panel), sd = 0.1)
#' fit <- fit_lag_panel(y ~ lags(x, 1) + z - 1, panel, group = "id", time = "year")
#' summary(fit)
#' cumulative_effects(fit)
#'
#' # common correlated effects, and group trends, as pmg()'s "cmg" and trend = TRUE
#' data("Produc", package = "plm")
#' cce <- fit_lag_panel(log(gsp) ~ lags(log(pc), 1) + unemp, Produc, group = "state",
#'                      time = "year", cross_section = "cce", trend = TRUE)
#' coef(cce)
#' @seealso [slope_homogeneity()], [long_run_effects()], [cd_test()],
#'   [select_lag_order()], [logLik()][logLik.lag_panel]
#' @export
fit_lag_panel <- function(formula, data, group, time,
                          model = c("lags", "full", "interactions"),
                          weights = NULL, valid_groups_only = FALSE,
                          se = c("mean_group", "bootstrap", "none"), n_boot = 499,
                          threads = NULL, progress = NULL,
                          gaps = c("skip", "error", "split"),
                          na_action = c("omit", "error", "drop_groups"),
                          intercept = c("group", "common"),
                          cross_section = c("none", "cce", "demean"), trend = FALSE,
                          cross_section_lags = NULL,
                          bias_correction = c("none", "jackknife", "recursive"),
                          leading_periods = NULL,
                          group_intercepts = NULL, pool_exact_fits = NULL, subset = NULL,
                          cores = NULL, table = NULL, chunk_rows = NULL, connect = NULL) {
  model <- match_option(model)
  se <- match_option(se)
  gaps <- match_option(gaps)
  na_action <- match_option(na_action)
  intercept <- match_option(intercept)
  cross_section <- match_option(cross_section)
  bias_correction <- match_option(bias_correction)
  check_formula(formula)
  # the caller's environment travels with the expression only when there is one
  subset <- if (!is.null(substitute(subset))) list(rows = substitute(subset), env = parent.frame())
  if (inherits(data, "pdata.frame")) {
    index <- pdata_index(data, if (!missing(group)) group, if (!missing(time)) time)
    data <- index$data; group <- index$group; time <- index$time
  }
  in_memory <- is.data.frame(data) && is.null(table) && is.null(chunk_rows)
  if (in_memory) {
    data <- check_data(data)
    check_column_name(group, data, "group")
    check_column_name(time, data, "time")
  }
  weights_name <- weights_column(weights)
  if (in_memory && !is.null(weights_name)) check_column_name(weights_name, data, "weights")
  formula <- expand_formula_dot(formula, if (in_memory) data, c(group, time, weights_name))
  valid_groups_only <- check_flag(valid_groups_only, "valid_groups_only")
  if (!is.null(group_intercepts)) group_intercepts <- check_flag(group_intercepts, "group_intercepts")
  if (!is.null(pool_exact_fits)) pool_exact_fits <- check_flag(pool_exact_fits, "pool_exact_fits")
  n_boot <- check_whole_number(n_boot, "n_boot", 2)
  threads <- check_threads(threads, cores)
  progress <- check_progress(progress)

  if (uses_csdl(formula)) {
    cross_section <- csdl_cross_section(formula, cross_section, model)
    if (is.null(cross_section_lags)) {
      cross_section_lags <- csdl_average_lags(data, in_memory, time, subset)
    }
  }
  if (is.null(cross_section_lags)) cross_section_lags <- 0L
  model_def <- model_spec(formula, model, valid_groups_only, intercept, group_intercepts,
                          pool_exact_fits, group, time, weights, gaps, na_action, subset,
                          cross_section, trend, leading_periods, cross_section_lags, bias_correction)
  call <- match.call()
  fit_of <- function(model_def) {
    fit_model(model_def, data, in_memory, table, chunk_rows, connect, call, se, n_boot, threads,
              progress)
  }
  if (bias_correction == "jackknife") {
    return(jackknife_fit(model_def, fit_of, se, data, in_memory, table, chunk_rows, connect))
  }
  fit_of(model_def)
}

# One fit of the panel under `model_def`: in memory, or chunk by chunk.
fit_model <- function(model_def, data, in_memory, table, chunk_rows, connect, call, se, n_boot,
                      threads, progress) {
  if (!in_memory) {
    fit <- fit_from_chunks(model_def, data, table, chunk_rows, connect, call, se, n_boot,
                           threads, progress)
    fit$model_def <- model_def
    return(fit)
  }
  advance <- progress_bar(progress, "Fit", 3, status = "checking and sorting the panel")
  panel <- prepare_panel(model_def, data, threads)
  setup <- complete_setup(model_def$setup, panel$size)
  sums <- period_sums(panel, setup)
  setup <- partialled_setup(setup, list(sums), panel$covariate_names)
  panel <- with_partialled_series(panel, setup, sums$period)
  advance(status = "per-group statistics")
  pass <- split_omitted_rows(panel_statistics(panel, setup, threads))
  stats <- with_panel_weights(pass$statistics, panel)
  panel$omitted_rows <- pass$omitted_rows
  advance(status = "estimate and standard errors")
  fit <- finish_fit(stats, panel, setup, call, se, n_boot, threads, progress)
  advance(status = "done")
  fit$model_def <- model_def
  with_row_clusters(fit, data)
}

# What a fit needs to know before it sees the data: the parsed formula, the
# model's setup and the data options.
model_spec <- function(formula, model, valid_groups_only, intercept, group_intercepts,
                       pool_exact_fits, group, time, weights, gaps, na_action, subset = NULL,
                       cross_section = "none", trend = FALSE, leading_periods = NULL,
                       cross_section_lags = 0L, bias_correction = "none") {
  parts <- parse_lag_formula(formula)
  setup <- lag_setup(parts, model, valid_groups_only, intercept, group_intercepts, pool_exact_fits)
  list(parts = parts,
       setup = heterogeneity_setup(setup, parts, cross_section, trend, leading_periods,
                                   cross_section_lags, bias_correction),
       group = group, time = time, weights = weights, gaps = gaps, na_action = na_action,
       subset = subset)
}

# A data frame (the whole panel or a chunk of whole groups) as a sorted,
# integer-coded panel, checked on `threads` threads (see build_panel()).
prepare_panel <- function(model_def, data, threads = NULL) {
  data <- subset_rows(data, model_def$subset)
  panel <- build_panel(model_variables(model_def$parts, data, model_def$setup, levels = model_def$levels),
                       data, model_def, threads)
  setup <- model_def$setup
  # averages by period, trends and recursive means are taken at the sorted rows
  if (setup$cross_section != "none" || isTRUE(setup$trend) || setup$bias_correction == "recursive") {
    panel <- with_sorted_columns(panel)
  }
  if (setup$bias_correction == "recursive") panel <- with_recursive_means(panel, setup)
  panel
}

# The fit object from the statistics of every group and the panel's group
# metadata (labels, units, weights, sizes, covariate names, dropped groups).
finish_fit <- function(stats, panel, setup, call, se, n_boot, threads, progress) {
  estimate <- estimate_statistics(stats, setup, panel, covariance = se == "mean_group", threads = threads)
  fit <- new_lag_panel(stats, estimate, panel, setup, call)
  set_uncertainty(fit, se, n_boot, threads, progress, estimate$vcov, estimate$vcov_exponents)
}

# Pooled coefficients and common coefficients as one named vector; a lag
# coefficient that no pooled group identifies, and the common coefficient of
# an aliased covariate, is NA.
coef_vector <- function(raw, setup, covariates) {
  b <- raw$B_hat
  b[!(raw$Nobs > 0)] <- NA_real_
  gamma <- raw$gamma
  gamma[!covariates$identified] <- NA_real_
  stats::setNames(c(b, gamma), c(setup$coef_names, covariates$names))
}

new_lag_panel <- function(stats, estimate, panel, setup, call) {
  detail <- group_detail(stats, estimate, panel, setup)
  covariates <- covariate_detail(estimate, panel)
  n_groups_coef <- stats::setNames(as.double(estimate$identifying_groups), setup$coef_names)
  fit <- structure(list(
    coefficients = coef_vector(estimate, setup, covariates),
    Nobs = stats::setNames(estimate$Nobs, setup$coef_names),
    n_groups_coef = n_groups_coef,
    detail = detail, covariates = covariates, statistics = stats, panel = panel, setup = setup,
    call = call, se_type = "none", vcov = NULL, vcov_exponents = NULL, boot = NULL,
    xlevels = if (panel_kind(panel) == "in_memory") {
      stats::.getXlevels(attr(panel$frame, "terms"), panel$frame)
    }
  ), class = "lag_panel")
  warn_nothing_pooled(fit)
  warn_unidentified_covariates(covariates, setup)
  warn_partly_identified(n_groups_coef, sum(detail$pooled))
  fit
}

# What a fit keeps per group, one row per group of the panel: its least
# squares coefficients (those of the averages after the pooled ones; NA for
# a group the pass skipped), whether it is valid, whether it is an exact fit
# left out of the pool (no more rows than coefficients) and whether it enters
# the pooled coefficients. The rest of the table (group_table()) follows from
# these and the statistics, which hold each group's rows, rank and
# identified coefficients, so that no per-group matrix is kept twice.
group_detail <- function(stats, estimate, panel, setup) {
  n_groups <- length(panel$labels)
  at <- stats$position
  # the compiled estimate's matrix and flags (exact fits as it decided them)
  # as they come, so that R copies none when every group was processed
  least_squares <- with_partialled_coefficients(estimate$least_squares, stats, estimate$gamma, setup)
  valid <- estimate$valid
  pooled <- estimate$pooled
  exact_fit <- estimate$exact_fit
  if (length(at) != n_groups) {
    rows <- least_squares
    least_squares <- matrix(NA_real_, n_groups, ncol(rows))
    least_squares[at, ] <- rows
    valid <- replace(logical(n_groups), at, valid)
    pooled <- replace(logical(n_groups), at, pooled)
    exact_fit <- replace(logical(n_groups), at, exact_fit)
  }
  pooled <- pooled & panel$weight != 0
  list(least_squares = least_squares, valid = valid, pooled = pooled, exact_fit = exact_fit)
}

# The per-group table of a fit, one row per group: its coefficients (NA
# where not identified), whether each is identified and whether it enters
# the pooled coefficient (`used`), whether the group was processed, is
# valid, is an exact fit, is pooled, its fitted rows, the rank of its design
# and its least squares. Made when asked from what the fit keeps
# (group_detail()); a fit saved when it kept the whole table has it.
group_table <- function(fit) {
  detail <- fit$detail
  if (!is.null(detail$estimate)) return(detail)
  stats <- fit$statistics
  coef_names <- fit$setup$coef_names
  k <- length(coef_names)
  n_groups <- length(detail$valid)
  identified <- matrix(FALSE, n_groups, k, dimnames = list(NULL, coef_names))
  identified[stats$position, ] <- t(stats$identified[seq_len(k), , drop = FALSE] == as.raw(1L))
  estimate <- detail$least_squares[, seq_len(k), drop = FALSE]
  estimate[!identified] <- NA_real_
  dimnames(estimate) <- list(NULL, coef_names)
  list(estimate = estimate, identified = identified, used = identified & detail$pooled,
       processed = by_group_of_panel(fit, TRUE, FALSE), valid = detail$valid,
       pooled = detail$pooled, exact_fit = detail$exact_fit,
       n_rows = by_group_of_panel(fit, stats$rows, 0L), rank = by_group_of_panel(fit, stats$rank, 0L),
       least_squares = detail$least_squares)
}

# One entry per group of a fit's panel: `values` at its processed groups
# (one each, or one for all), `fill` at the groups the pass skipped.
by_group_of_panel <- function(fit, values, fill) {
  out <- rep(fill, length(fit$panel$labels))
  out[fit$statistics$position] <- values
  out
}

# The covariates' names, and whether each has a coefficient: an aliased
# covariate (absorbed by the groups' lags or by the other covariates) has none.
covariate_detail <- function(estimate, panel) {
  list(names = panel$covariate_names, identified = !estimate$aliased)
}

# A pooled coefficient that rests on fewer groups than were pooled: the
# others' data do not identify it (a regressor that does not move, a lag
# beyond a short run), which a reader of the coefficient alone would not see.
# A coefficient no group identifies is NA: the warning says so.
warn_partly_identified <- function(n_groups_coef, n_pooled) {
  short <- n_groups_coef < n_pooled
  if (!any(short)) return(invisible())
  empty <- n_groups_coef == 0
  warning("Pooled over fewer groups than were fitted (", n_pooled, "), as the other groups' data ",
          "do not identify them (in those groups the coefficient's column is constant, or ",
          "collinear with the group's other columns): ",
          format_list(paste0("`", names(n_groups_coef)[short], "` ", n_groups_coef[short])), ".",
          if (any(empty)) {
            paste0(" No group identifies ", format_list(paste0("`", names(n_groups_coef)[empty], "`")),
                   if (sum(empty) > 1L) ", which are NA" else ", which is NA",
                   ": a regressor that does not vary within groups (or its lags, ",
                   "which coincide with it) has no group-specific coefficient.")
          },
          " See group_coefs().", call. = FALSE)
}

# A fit in which no group is pooled has no group-specific coefficient (all
# NA): a warning that counts why the groups were left out. A warning rather
# than an error, so that a search over lag orders can weigh such an order.
warn_nothing_pooled <- function(fit) {
  if (any(fit$detail$pooled)) return(invisible())
  detail <- group_table(fit)
  panel <- fit$panel
  setup <- fit$setup
  processed <- detail$processed
  n_columns <- length(design_names(setup))
  reasons <- c(
    if (any(!processed)) paste0(sum(!processed), " had too few periods for the lags"),
    if (any(detail$exact_fit)) {
      paste0(sum(detail$exact_fit), " had no more rows (", max(detail$n_rows[detail$exact_fit]),
             " at most) than their ", n_columns, " group-specific coefficients and were fitted ",
             "exactly (fewer lags give them fewer coefficients; pool_exact_fits = TRUE pools them)")
    },
    if (any(processed & panel$weight == 0)) paste0(sum(processed & panel$weight == 0), " had weight 0"),
    if (setup$valid_groups_only && any(processed & !detail$valid & !detail$exact_fit)) {
      paste0(sum(processed & !detail$valid & !detail$exact_fit), " did not identify all their ",
             "group-specific coefficients (valid_groups_only = TRUE), their columns constant or ",
             "collinear")
    })
  warning("No group can be pooled, so every group-specific coefficient is NA: of the ",
          length(processed), " group(s), ", paste(reasons, collapse = "; "), ".", call. = FALSE)
}

warn_unidentified_covariates <- function(covariates, setup) {
  if (all(covariates$identified)) return(invisible())
  why <- if (setup$model == "full") {
    " (under model = \"full\" a group's lags absorb its whole outcome when its lag matrix is invertible)"
  } else {
    ""
  }
  warning("No variation of ", format_list(paste0("`", covariates$names[!covariates$identified], "`")),
          " is left once each group's lags and the other covariates are partialled out", why,
          "; their coefficients are NA.", call. = FALSE)
}

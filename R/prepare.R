# Panel preparation: the model's variables from a data frame, checked, sorted
# by group and time and coded as the compiled pass reads them.

# The outcome, regressors, interaction series and covariate frame, one entry
# per row of `data`; `levels` (a model frame's `xlev`) codes text and factor
# covariates with levels of the whole panel (a chunk holds only some).
model_variables <- function(parts, data, setup, prediction = NULL, levels = NULL) {
  n <- nrow(data)
  # With the formula's intercept, a factor's first level is its reference even
  # when the groups' intercepts take the intercept's place (as with fixed
  # effects): sorted_covariates() then drops the intercept column.
  covariates <- covariate_formula(parts, parts$intercept)
  frame <- tryCatch({
    if (is.null(prediction)) {
      stats::model.frame(covariates, data = data, na.action = stats::na.pass, xlev = levels)
    } else {
      # new data for predictions: no outcome needed, the fit's factor levels
      stats::model.frame(stats::delete.response(prediction$terms), data = data,
                         na.action = stats::na.pass, xlev = prediction$xlevels)
    }
  }, error = function(e) abort("`formula`: ", conditionMessage(e)))
  if (!is.null(prediction)) {
    # the outcome column stands in front, as in a fit's frame, but is not read
    frame <- cbind(data.frame(.outcome = rep(NA_real_, n)), frame)
    attr(frame, "terms") <- stats::delete.response(prediction$terms)
  }
  eval_var <- function(expr) {
    value <- tryCatch(eval(expr, data, parts$env), error = function(e) {
      abort("`formula`: cannot evaluate ", deparse1(expr), ": ", conditionMessage(e))
    })
    check_model_variable(value, deparse1(expr), n)
  }
  regressors <- lapply(parts$terms, function(term) as.double(eval_var(term$x)))
  interaction <- parts$terms[[1L]]$interaction
  list(y = if (is.null(prediction)) check_model_variable(frame[[1L]], deparse1(parts$response), n) else frame[[1L]],
       y_label = deparse1(parts$response),
       x = stats::setNames(regressors, vapply(parts$terms, `[[`, character(1), "label")),
       interaction_series = if (!is.null(interaction)) eval_var(interaction),
       interaction_label = if (!is.null(interaction)) deparse1(interaction),
       frame = frame)
}

# The rows of `data` that `subset` (an expression of its columns and of the
# caller's variables, as lm() takes it) selects; rows where it is NA are left
# out, as lm() leaves them out. In a chunk it must be a condition on the
# columns (row numbers would count the chunk's rows) and may select none.
subset_rows <- function(data, subset, in_chunk = FALSE) {
  if (is.null(subset)) return(data)
  keep <- tryCatch(eval(subset$rows, data, subset$env), error = function(e) {
    abort("`subset`: cannot evaluate ", deparse1(subset$rows), ": ", conditionMessage(e))
  })
  if (in_chunk && is.numeric(keep)) {
    abort("`subset`: ", deparse1(subset$rows), " gives row numbers, which a fit from chunks ",
          "cannot use; give a condition on the columns, e.g. subset = year > 2000.")
  }
  if (is.numeric(keep) && all(keep[!is.na(keep)] >= 1) && all(keep[!is.na(keep)] <= nrow(data))) {
    keep <- seq_len(nrow(data)) %in% keep
  }
  if (!is.logical(keep) || length(keep) != nrow(data)) {
    abort("`subset` must give TRUE or FALSE for each of the ", nrow(data), " rows of `data` ",
          "(or row numbers); ", deparse1(subset$rows), " gives ",
          if (is.logical(keep)) paste(length(keep), "values") else paste("a", class(keep)[1L]), ".")
  }
  keep[is.na(keep)] <- FALSE
  if (!any(keep) && !in_chunk) abort("`subset`: ", deparse1(subset$rows), " selects no row of `data`.")
  data[keep, , drop = FALSE]
}

# Sorted, integer-coded panel ready for the compiled estimators. Only the
# values that enter a fitted row must be present and finite: a group's first
# `lead` periods are read as lags only, and not even that far back for a
# regressor whose longest lag is shorter. Under gaps = "skip" a group's
# missing periods are put in as rows without values, so that lags are taken
# by period; under na_action = "omit" missing values stay in the panel. The
# compiled pass then fits the rows that read no missing value, and each
# group stays one unit. Its compiled passes over the rows run on the threads
# the caller asked for or as many as the rows call for (step_threads()).
build_panel <- function(vars, data, model_def, threads = NULL) {
  setup <- model_def$setup
  ids <- check_group_ids(data[[model_def$group]])
  period <- check_time_index(data[[model_def$time]])
  weights_name <- weights_column(model_def$weights)
  w_col <- if (!is.null(weights_name)) data[[weights_name]]
  n <- length(ids)

  # Missing periods first: without them no row has a place in time.
  if (anyNA(period)) {
    time_missing <- which(is.na(period))
    counts <- stats::setNames(length(time_missing), model_def$time)
    if (model_def$na_action == "omit") return(drop_missing_rows(vars, data, model_def, time_missing, threads))
    return(drop_missing_groups(vars, data, model_def, ids, time_missing, counts, threads))
  }
  # A row none of whose values is present says nothing, not even where its
  # group starts: it is left out, as the missing period it amounts to.
  if (model_def$na_action == "omit" && !isTRUE(model_def$prediction)) {
    empty <- empty_rows(vars, w_col)
    if (length(empty) > 0L) return(drop_missing_rows(vars, data, model_def, empty, threads))
  }
  # Groups, runs and breaks of the rows sorted by group, then time, in one
  # compiled pass. Rows already in that order are taken as they are (`rows`
  # NULL), sparing the order and every copy; others are radix-ordered first.
  key <- group_key(ids)
  rows <- NULL
  in_order_with_gaps <- FALSE
  row_threads <- step_threads(threads, n)
  sorted <- .Call(`_Morvane_panel_breaks_cpp`, key$key, period, NULL, row_threads)
  if (is.null(sorted)) {
    rows <- order(key$key, period, method = "radix")
    sorted <- .Call(`_Morvane_panel_breaks_cpp`, key$key, period, rows, row_threads)
  }
  labels <- key$label(key$key[if (is.null(rows)) sorted$first else rows[sorted$first]])
  size <- sorted$size
  check_no_duplicate_times(sorted$repeated, groups_of_sizes(size), as.character(labels))
  step <- sorted$step
  gaps <- if (length(sorted$gaps) > 0L) gap_option(model_def$gaps, setup) else "none"
  filled <- NULL
  if (gaps == "skip") {
    filled <- fill_gaps(period, rows, step, sorted$first)
    in_order_with_gaps <- is.null(rows)
    rows <- filled$rows
    size <- filled$size
  }
  # Each row's group, and its position within its group of the fit (a run,
  # under gaps = "split"), from the groups' sizes, made only if read (by the
  # checks of weights, missing and infinite values): vectors of the panel's
  # rows that are dead once it is prepared.
  delayedAssign("code", groups_of_sizes(size))
  runs <- group_runs(code, if (gaps %in% c("error", "split")) at_rows(period, rows), labels,
                     gaps, sorted$gaps, step, sorted$first, size, skip = setup$model != "full")
  delayedAssign("position", sequence(runs$size) - 1L)

  # What the model reads: each variable from its first read position within
  # a group of the fit (a run, under gaps = "split") on; a variable
  # read in two roles (the outcome and its lags) from the earlier.
  read <- read_positions(vars, setup)
  values <- c(stats::setNames(list(vars$y), vars$y_label),
              vars$x,
              if (!is.null(vars$interaction_series)) stats::setNames(list(vars$interaction_series), vars$interaction_label),
              as.list(vars$frame[-1L]),
              if (!is.null(w_col)) stats::setNames(list(w_col), weights_name))
  first_read <- c(read$y, read$x, if (!is.null(vars$interaction_series)) read$interaction_series,
                  rep(read$z, ncol(vars$frame) - 1L), if (!is.null(w_col)) 0L)
  first_read <- vapply(split(first_read, factor(names(values), unique(names(values)))), min, integer(1))
  values <- values[!duplicated(names(values))]
  if (isTRUE(model_def$prediction)) {  # the outcome is not needed for predictions
    first_read <- first_read[-1L]
    values <- values[-1L]
  }
  if (model_def$na_action != "omit") {
    missing <- missing_read_values(values, rows, position, first_read)
    if (length(missing$rows) > 0L) {
      if (model_def$na_action == "error") stop_on_missing(missing$counts)
      return(drop_missing_groups(vars, data, model_def, ids, missing$rows, missing$counts, threads))
    }
  }
  check_finite(values[vapply(values, is.numeric, logical(1))], rows, position, first_read,
               row_threads)

  # each group's weight from its rows that have one (the others are missing)
  with_weight <- if (is.null(filled)) TRUE else -filled$inserted
  if (!is.null(w_col) && anyNA(w_col)) with_weight <- which(!is.na(at_rows(w_col, rows)))
  w <- check_group_weights(model_def$weights, at_rows(w_col, rows)[with_weight], code[with_weight],
                           labels)
  left_out <- left_out_rows(setup, filled, runs$size)
  # A panel with its gaps filled reads the data's own columns through `rows`
  # (see new_panel()), sparing a copy of each at the filled rows, unless
  # its outcome is marked missing here at rows without their weight or
  # with a hole in their lag window.
  at_data_rows <- !is.null(filled) && !isTRUE(model_def$prediction) &&
    !(!is.null(w_col) && anyNA(w_col)) && !isTRUE(setup$whole_lag_window)
  column_rows <- if (at_data_rows) NULL else rows
  Z <- sorted_covariates(vars$frame, column_rows, drop_intercept = setup$intercept)
  y <- if (is.numeric(vars$y)) sorted_columns(list(vars$y), column_rows)[[1L]] else as.double(at_rows(vars$y, column_rows))
  x <- sorted_columns(vars$x, column_rows)
  if (!is.null(w_col) && anyNA(w_col)) y[is.na(at_rows(w_col, rows))] <- NA_real_  # a row without its weight is missing
  if (isTRUE(setup$whole_lag_window) && !isTRUE(model_def$prediction)) {
    # a row whose lag window holds a hole is left out as a row without its outcome
    y[holes_in_lag_window(c(x, if (!is.null(vars$interaction_series)) list(at_rows(vars$interaction_series, rows))), runs$size,
                          setup$lead)] <- NA_real_
  }
  new_panel("in_memory", labels = runs$labels, unit = runs$unit,
            weight = run_weights(w, runs, setup, names(Z)),
            size = runs$size, covariate_names = names(Z),
            left_out = left_out, split = runs$split,
            y = y, x = x,
            interaction_series = if (is.null(vars$interaction_series)) numeric(0) else as.double(at_rows(vars$interaction_series, column_rows)), Z = Z,
            columns_at_data_rows = at_data_rows,
            row = if (is.null(rows)) seq_len(n) else rows, same_order = is.null(rows),
            data_rows_in_order = is.null(rows) || in_order_with_gaps, n_data = n,
            step = step,
            period_key = if (at_data_rows) period_keys(data[[model_def$time]]) else sorted_period_keys(data[[model_def$time]], rows, filled),
            put_in_period_key = if (at_data_rows) put_in_period_keys(data[[model_def$time]], filled),
            frame = vars$frame, regressor_values = vars$x,
            interaction_values = vars$interaction_series, group_values = ids, time_values = data[[model_def$time]],
            unit_labels = labels)
}

# Rows past their group's first `lead` rows at which some series (columns at
# the panel's sorted rows, a group's periods put in; groups of `size` rows)
# is missing at the row or at one of the `lead` rows before it.
holes_in_lag_window <- function(series, size, lead) {
  if (length(series) == 0L || lead == 0L) return(integer(0))
  missing <- Reduce(`|`, lapply(series, is.na))
  if (!any(missing)) return(integer(0))
  counted <- c(0L, cumsum(missing))
  row <- seq_along(missing)
  past_lead <- row[sequence(size) > lead]
  past_lead[counted[past_lead + 1L] - counted[past_lead - lead] > 0L]
}

# What a gap in a group's periods calls for: "skip" (lags taken by period)
# where the model reads its rows by period; a balanced-panel model needs
# every period, so its gaps stop the fit unless they split the group.
gap_option <- function(gaps, setup) {
  if (gaps == "skip" && setup$model == "full") "error" else gaps
}

# A panel sorted by group and time (`rows`, see at_rows(); its groups
# starting at rows `first`) with each group's missing periods put in as rows
# without values (NA in `rows`), so that row i of a group is its period
# first + i * step: the filled rows, each group's rows (`size`), the rows
# put in with their groups and positions within them, and what gives a
# filled row's period (`first_period`, each group's first).
fill_gaps <- function(period, rows, step, first) {
  filled <- .Call(`_Morvane_filled_panel_cpp`, first, period, rows, as.double(step))
  c(filled, list(first_period = period[if (is.null(rows)) first else rows[first]], step = step))
}

# The period keys of the averages (see period_keys()) at the panel's sorted
# rows; a period put in for a gap gets the key of its period.
sorted_period_keys <- function(time, rows, filled) {
  keys <- period_keys(time)
  if (is.null(filled)) return(at_rows(keys, rows))
  keys_at_rows(keys, rows, filled$inserted, put_in_period_keys(time, filled))
}

# The keys of the periods put in for gaps (`filled`, see fill_gaps()).
put_in_period_keys <- function(time, filled) {
  period_key_of(filled$first_period[filled$inserted_group] + filled$inserted_position * filled$step, time)
}

# Keys of the data's rows at the panel's sorted `rows`, those put in (at
# `inserted`) getting `put_in`.
keys_at_rows <- function(keys, rows, inserted, put_in) {
  plain <- is.numeric(keys) && is.null(attributes(keys)) && length(inserted) > 0L
  # plain numbers are gathered as the doubles that the keys put in make them
  keys <- if (plain) sorted_columns(list(keys), rows)[[1L]] else at_rows(keys, rows)
  keys[inserted] <- put_in
  keys
}

# Rows that could be fitted (past a group's leading periods), and how many of
# them have a lag in a gap of their group's periods. The compiled pass
# decides which rows it fits; the others, less these, read a value missing
# from the data (see left_out_counts()). Without periods put in, the rows
# past the leading periods of each run (of `run_size` rows).
left_out_rows <- function(setup, filled, run_size) {
  candidates <- sum(pmax(run_size - setup$lead, 0L))
  if (is.null(filled)) return(c(candidates = candidates, gap = 0L))
  lags <- if (setup$model == "lags" && !isTRUE(setup$whole_lag_window)) {
    unlist(lapply(setup$regressors, function(series) seq.int(series$first, series$last)))
  } else {
    seq_len(setup$lead)
  }
  # the rows that lag a period put in for a gap, each counted once however
  # many it lags; a filled group holds every position from 0 on (its runs
  # are the groups), and a period put in among them is no candidate
  reach <- .Call(`_Morvane_put_in_reach_cpp`, run_size, filled$inserted,
                 as.integer(setdiff(unique(lags), 0L)), as.integer(setup$lead))
  c(candidates = as.integer(candidates - reach[["past_lead"]]), gap = as.integer(reach[["lagging"]]))
}

# Each row of a panel sorted by group (1, 2, ...) from the groups' sizes.
groups_of_sizes <- function(size) rep.int(seq_along(size), size)

# A vector at the panel's sorted rows: as it is when the data are in order
# (`rows` NULL); NA at a period put in for a gap (`rows` NA).
at_rows <- function(value, rows) if (is.null(rows)) value else value[rows]

# Flags (one per row of the data) at the panel's sorted rows, FALSE at a
# period put in for a gap.
flags_at_rows <- function(flags, rows) {
  out <- at_rows(flags, rows)
  out[is.na(out)] <- FALSE
  out
}

# Values at the panel's sorted rows put back in the data's row order, NA for
# rows of the data the panel does not hold.
in_data_order <- function(panel, values) {
  if (isTRUE(panel$same_order)) return(values)  # the data's rows, in their order
  if (is.null(attributes(values)) && typeof(values) %in% c("integer", "logical", "double")) {
    return(.Call(`_Morvane_data_order_cpp`, values, as.integer(panel$row), as.integer(panel$n_data)))
  }
  if (isTRUE(panel$data_rows_in_order)) return(values[!is.na(panel$row)])
  out <- values[rep(NA_integer_, panel$n_data)]
  real <- !is.na(panel$row)
  out[panel$row[real]] <- values[real]
  out
}

# The panel with its columns (`y`, `x`, `interaction_series`, `Z`) and
# period keys at its sorted rows, the periods put in for gaps missing (their
# keys those of their periods), as the computations in R
# read them: made from the data's own columns (see new_panel()) where the
# panel holds those.
with_sorted_columns <- function(panel) {
  if (!isTRUE(panel$columns_at_data_rows)) return(panel)
  rows <- panel$row
  panel$y <- sorted_columns(list(panel$y), rows)[[1L]]
  panel$x <- sorted_columns(panel$x, rows)
  if (length(panel$interaction_series) > 0L) {
    panel$interaction_series <- sorted_columns(list(panel$interaction_series), rows)[[1L]]
  }
  panel$Z <- sorted_columns(panel$Z, rows)
  panel$period_key <- keys_at_rows(panel$period_key, rows, which(is.na(rows)), panel$put_in_period_key)
  panel$put_in_period_key <- NULL
  panel$columns_at_data_rows <- FALSE
  panel
}

# Columns of a list (vectors of one length) at `rows`, as double vectors,
# the list's names kept: the compiled pass reads them where they are, so
# double columns of rows already in order are the caller's own vectors,
# never copied.
sorted_columns <- function(columns, rows) {
  if (is.null(rows) || length(columns) == 0L) return(lapply(columns, as.double))
  .Call(`_Morvane_sorted_columns_cpp`, columns, rows)
}

# The columns of a matrix as a list, named as its columns.
matrix_columns <- function(m) stats::setNames(lapply(seq_len(ncol(m)), function(j) m[, j]), colnames(m))

# A list of columns (`n` entries each) as one matrix, for the computations
# that take matrices.
column_matrix <- function(columns, n) {
  matrix(as.double(unlist(columns, use.names = FALSE)), n, length(columns),
         dimnames = list(NULL, names(columns)))
}

# First position within a group that the model reads, per variable: the
# outcome and covariates from the first fitted row on, each regressor from
# its longest lag before it.
read_positions <- function(vars, setup) {
  x_first <- if (setup$model == "full") 0L else {
    setup$lead - vapply(setup$regressors, `[[`, integer(1), "last")
  }
  list(y = setup$lead, x = x_first, interaction_series = 0L, z = setup$lead)
}

# Rows (in sorted order `rows`, see at_rows()) whose values the model reads
# and that are missing, with per-variable counts.
missing_read_values <- function(values, rows, position, first_read) {
  if (!any(vapply(values, anyNA, logical(1)))) return(list(rows = integer(0), counts = integer(0)))
  read_missing <- lapply(seq_along(values), function(v) {
    value <- values[[v]]
    if (!anyNA(value)) return(logical(length(position)))
    miss <- if (is.matrix(value) || is.data.frame(value)) rowSums(is.na(value)) > 0 else is.na(value)
    flags_at_rows(miss, rows) & position >= first_read[v]
  })
  counts <- vapply(read_missing, sum, integer(1))
  names(counts) <- names(values)
  any_missing <- Reduce(`|`, read_missing)
  list(rows = if (is.null(rows)) which(any_missing) else rows[any_missing],  # never a filled period
       counts = counts[counts > 0L])
}

# Drops the groups holding the missing values at data rows `bad_rows` and
# prepares the rest again; reports the dropped groups.
drop_missing_groups <- function(vars, data, model_def, ids, bad_rows, counts, threads = NULL) {
  if (model_def$na_action == "error") stop_on_missing(counts)
  dropped <- unique(ids[bad_rows])
  keep <- !(ids %in% dropped)
  if (!any(keep)) {
    # classed, so that a chunk of a larger panel can report its groups as dropped
    stop(errorCondition("Every group has missing values; nothing is left to fit.",
                        class = "morvane_nothing_left", call = NULL))
  }
  panel <- build_panel(subset_variables(vars, keep), data[keep, , drop = FALSE], model_def, threads)
  dropped <- if (is.factor(dropped)) as.character(dropped) else dropped
  panel$dropped <- sort(c(panel$dropped, dropped))
  on_kept_rows(panel, keep, length(ids))
}

# Leaves out the rows at `bad_rows` (they have no period) and prepares the
# rest; they count as rows with a missing value.
drop_missing_rows <- function(vars, data, model_def, bad_rows, threads = NULL) {
  keep <- !(seq_len(nrow(data)) %in% bad_rows)
  if (!any(keep)) abort("`data`: every row lacks its period or every value; nothing is left to fit.")
  panel <- on_kept_rows(build_panel(subset_variables(vars, keep), data[keep, , drop = FALSE],
                                   model_def, threads), keep, nrow(data))
  earlier <- if ("dropped" %in% names(panel$left_out)) panel$left_out[["dropped"]] else 0L
  panel$left_out[["dropped"]] <- earlier + length(bad_rows)
  panel
}

# The rows of `data` (positions) where every variable the model reads is
# missing: outcome, lagged regressors, interaction series, covariates and
# weights.
empty_rows <- function(vars, weights) {
  columns <- c(list(vars$y), vars$x, if (!is.null(vars$interaction_series)) list(vars$interaction_series), as.list(vars$frame[-1L]),
               if (!is.null(weights)) list(weights))
  if (!all(vapply(columns, anyNA, logical(1)))) return(integer(0))
  missing <- lapply(columns, function(v) if (is.matrix(v)) rowSums(!is.na(v)) == 0L else is.na(v))
  which(Reduce(`&`, missing))
}

subset_variables <- function(vars, keep) {
  vars$y <- vars$y[keep]
  vars$x <- lapply(vars$x, `[`, keep)
  if (!is.null(vars$interaction_series)) vars$interaction_series <- vars$interaction_series[keep]
  frame <- vars$frame[keep, , drop = FALSE]
  attr(frame, "terms") <- attr(vars$frame, "terms")
  vars$frame <- frame
  vars
}

# Under gaps = "split" the runs of one unit share its weight in proportion
# to the rows they fit, so that every unit counts once. Runs left out of
# the pool as exact fits (no more rows than coefficients) take no share while
# another run of their unit is pooled.
run_weights <- function(w, runs, setup, covariate_names) {
  if (!runs$split) return(w[runs$unit])
  fitted_rows <- pmax(runs$size - setup$lead, 0)
  pooled_rows <- fitted_rows
  n_coef <- setup$n_coef + partialled_count(setup, covariate_names)
  if (!setup$pool_exact_fits && !is.na(n_coef)) pooled_rows[fitted_rows <= n_coef] <- 0
  unit_total <- function(rows) rowsum(rows, runs$unit, reorder = TRUE)[, 1][runs$unit]
  basis <- ifelse(unit_total(pooled_rows) > 0, pooled_rows, fitted_rows)
  total <- unit_total(basis)
  share <- unname(ifelse(total > 0, basis / total, 0))
  w[runs$unit] * share
}

# The columns of the covariates' model matrix at `rows`, named as its
# columns.
sorted_covariates <- function(frame, rows, drop_intercept = FALSE) {
  terms <- attr(frame, "terms")
  labels <- attr(terms, "term.labels")
  intercept <- attr(terms, "intercept") == 1L
  plain <- vapply(frame[-1L], function(v) is.numeric(v) && is.null(dim(v)), logical(1))
  if (all(plain) && identical(labels, names(frame)[-1L])) {
    # numeric columns only: the model matrix is the columns themselves
    with_intercept <- intercept && !drop_intercept
    columns <- c(if (with_intercept) list(rep(1, nrow(frame))), unname(as.list(frame[-1L])))
    return(stats::setNames(sorted_columns(columns, rows), c(if (with_intercept) "(Intercept)", labels)))
  }
  # without row names, which would cost more than the matrix itself
  attr(frame, "row.names") <- .set_row_names(nrow(frame))
  Z <- stats::model.matrix(terms, frame)
  keep <- if (drop_intercept && intercept) which(colnames(Z) != "(Intercept)") else seq_len(ncol(Z))
  rows <- if (is.null(rows)) seq_len(nrow(Z)) else rows
  stats::setNames(lapply(keep, function(j) as.double(Z[rows, j])), colnames(Z)[keep])
}

# Sort keys of the group identifiers, and the labels of sorted keys: groups
# come in the order of the factor levels or of the sorted values.
group_key <- function(ids) {
  if (is.factor(ids)) {
    ids <- droplevels(ids)
    return(list(key = as.integer(ids), label = function(k) factor(levels(ids)[k], levels = levels(ids))))
  }
  if (is.character(ids)) {
    labels <- sort(unique(ids))
    return(list(key = match(ids, labels), label = function(k) labels[k]))
  }
  list(key = ids, label = function(k) k)
}

# The groups of the fit in a panel sorted by unit (`code`, `labels`; units
# of `size` rows, starting at rows `first`) and period: the units themselves
# (with their gaps filled under gaps = "skip"), or under gaps = "split" each
# unbroken run of a unit's periods, which starts at its unit's first row or
# after a gap (`gap_after`). `size` is each group's rows, `unit` each
# group's unit (see new_panel()).
group_runs <- function(code, period, labels, gaps, gap_after, step, first, size, skip = TRUE) {
  n_units <- length(labels)
  if (length(gap_after) == 0L || gaps == "skip") {
    return(list(size = size, labels = labels, unit = seq_len(n_units), split = FALSE))
  }
  if (gaps == "error") stop_on_gaps(gap_after, code, period, as.character(labels), step, skip = skip)
  start <- sort(c(first, gap_after + 1))
  end <- c(start[-1L] - 1, length(period))
  unit <- code[start]
  has_gap <- tabulate(unit, n_units)[unit] > 1L
  run_labels <- ifelse(has_gap, paste0(labels[unit], "[", period[start], ":", period[end], "]"),
                       as.character(labels[unit]))
  list(size = as.integer(end - start + 1), labels = run_labels, unit = unit, split = TRUE)
}

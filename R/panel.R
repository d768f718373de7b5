# The fit's panel: its groups (labels, units, weights, sizes) and, for a
# panel held in memory, the sorted rows the compiled pass reads. Built by
# new_panel() only, and told apart by its kind.
#
# Words: a unit is a group of the data (a value of the `group` column); a
# group of the fit is a unit, or under gaps = "split" one unbroken run of a
# unit's periods. Groups are numbered 1..length(labels), units
# 1..max(unit).

#' The panel of a fit
#'
#' `kind` says what the panel holds: `"in_memory"`, a panel prepared from a
#' data frame (`build_panel()`), whose sorted rows the fit keeps for fitted
#' values, residuals, tests and predictions; or `"chunked"`, the groups of a
#' panel read chunk by chunk (`merge_chunks()`), which keeps no rows. Read it
#' with `panel_kind()`; each chunk of a chunked fit is itself prepared as a
#' panel in memory.
#'
#' The groups, in every kind:
#'
#' * `labels`: each group's label; a run of a split unit is labelled
#'   `unit[first:last]`.
#' * `unit`: each group's unit (runs of one unit share it): the clusters of
#'   the mean-group covariance and what the bootstrap draws.
#' * `weight`: each group's weight (a unit's weight shared among its runs,
#'   see `run_weights()`).
#' * `size`: each group's rows, periods put in for gaps included.
#' * `covariate_names`: the covariates' columns.
#' * `left_out`: counts of the rows left out, by cause (`left_out_rows()`).
#' * `dropped`: the units dropped by `na_action = "drop_groups"` (`NULL`
#'   when none).
#' * `split`: whether some unit was split into runs at its gaps.
#'
#' The rows, in a panel in memory only (sorted by group and period, with the
#' periods put in for gaps under `gaps = "skip"`):
#'
#' * each row's group is not kept: the rows are sorted by group, so
#'   `row_groups()` reads it from the groups' sizes.
#' * `y`, `x`, `interaction_series`, `Z`: the outcome, the lagged series (the regressors,
#'   then the trend once `with_partialled_series()` has added it), the
#'   interaction series (`numeric(0)` without one) and the covariates'
#'   columns, as lists of double vectors where the compiled pass reads them:
#'   at the sorted rows, or, where `columns_at_data_rows` is `TRUE` (a panel
#'   with its gaps filled, `build_panel()`), the data's own columns, which
#'   the pass reads through `row` (a period put in reads as missing).
#'   `with_sorted_columns()` puts them at the sorted rows, as `fit_rows()`
#'   and the computations that rewrite or average them read them.
#' * `average_period`: under `cross_section = "cce"`, once
#'   `with_partialled_series()` has set it, each row's period among the
#'   averages' (`setup$means`), by which the compiled pass reads the averages
#'   and their lags (`panel_averages()`).
#' * `row`: each row's row of the data (NA for a period put in);
#'   `same_order`: whether the rows are the data's in their order;
#'   `data_rows_in_order`: whether they are, but for periods put in between;
#'   `n_data`: the data's rows (see `in_data_order()`).
#' * `step`: the panel's step between periods; `period_key`: each row's
#'   period as the averages key it (`period_keys()`), where
#'   `columns_at_data_rows` is `TRUE` each data row's, with
#'   `put_in_period_key` those of the periods put in; `omitted_rows`: the
#'   rows that the statistics pass left out for a missing value (in the row,
#'   at one of its lags or in a gap), set once it has run
#'   (`split_omitted_rows()`).
#' * `frame`: the covariates' model frame, one row per row of the data;
#'   `regressor_values`, `interaction_values`, `group_values`, `time_values`: the
#'   lagged regressors, the interaction series, and the group and time
#'   columns, in the data's order (for predictions and model frames).
#' * `unit_labels`: each unit's label.
#' @noRd
new_panel <- function(kind = c("in_memory", "chunked"), labels, unit, weight, size,
                      covariate_names, left_out, dropped = NULL, split = FALSE,
                      y = NULL, x = NULL, interaction_series = NULL, Z = NULL,
                      columns_at_data_rows = FALSE, row = NULL, same_order = NULL, data_rows_in_order = NULL, n_data = NULL,
                      step = NULL, period_key = NULL, put_in_period_key = NULL,
                      omitted_rows = NULL, frame = NULL, regressor_values = NULL,
                      interaction_values = NULL, group_values = NULL, time_values = NULL,
                      unit_labels = NULL) {
  kind <- match.arg(kind)
  groups <- list(kind = kind, labels = labels, unit = unit, weight = weight, size = size,
                 covariate_names = covariate_names, left_out = left_out, dropped = dropped,
                 split = split)
  if (kind == "chunked") return(groups)
  c(groups, list(y = y, x = x, interaction_series = interaction_series,
                 Z = Z, columns_at_data_rows = columns_at_data_rows, row = row, same_order = same_order,
                 data_rows_in_order = data_rows_in_order, n_data = n_data, step = step,
                 period_key = period_key, put_in_period_key = put_in_period_key,
                 omitted_rows = omitted_rows, frame = frame,
                 regressor_values = regressor_values, interaction_values = interaction_values,
                 group_values = group_values, time_values = time_values,
                 unit_labels = unit_labels))
}

# Each row's group in a panel in memory (see new_panel()): its rows come
# group after group, so each group's size gives them. A fit saved when its
# panel kept them has them.
row_groups <- function(panel) {
  if (!is.null(panel$obs_group)) return(panel$obs_group)
  groups_of_sizes(panel$size)
}

# What a fit's panel holds (see new_panel()). A fit saved before panels had
# a kind told the two apart by whether it kept the outcome.
panel_kind <- function(panel) {
  if (!is.null(panel$kind)) return(panel$kind)
  if (is.null(panel$y)) "chunked" else "in_memory"
}

# The panel of the rows `keep` of the data (`n_data` rows), from the panel
# prepared from those rows: its rows renumbered as rows of the data.
on_kept_rows <- function(panel, keep, n_data) {
  panel <- with_sorted_columns(panel)  # its columns are those of the kept rows
  panel$row <- which(keep)[panel$row]
  panel$same_order <- FALSE
  panel$data_rows_in_order <- FALSE
  panel$n_data <- n_data
  panel
}

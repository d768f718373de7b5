# A panel sorted by group and period for the tools that take differences and
# lags by period (error-correction models, unit-root tests): a value at lag k
# is the group's value k periods earlier, missing when that period has no row.

# `data` checked, its rows sorted by group then time; `unit` codes the groups
# (1..N, in the order of their labels), `period` counts the panel's regular
# steps from its first period.
period_panel <- function(data, group, time) {
  data <- check_data(data)
  check_column_name(group, data, "group")
  check_column_name(time, data, "time")
  ids <- check_group_ids(data[[group]])
  period <- check_time_index(data[[time]])
  if (anyNA(period)) abort("`time`: the time column has ", sum(is.na(period)), " missing values.")
  key <- group_key(ids)
  rows <- order(key$key, period, method = "radix")
  sorted <- .Call(`_Morvane_panel_breaks_cpp`, key$key, period, rows)
  labels <- key$label(key$key[rows[sorted$first]])
  check_no_duplicate_times(sorted$repeated, sorted$group, as.character(labels))
  steps <- round((period[rows] - min(period)) / sorted$step)
  list(rows = rows, unit = sorted$group, period = steps, labels = labels,
       n_periods = max(steps) + 1, time_values = data[[time]][rows])
}

# The values `k` periods before each row of the sorted panel (NA where the
# group has no row then); `values` a vector or a matrix of the sorted rows.
lag_by_period <- function(panel, values, k) {
  if (k == 0) return(values)
  span <- panel$n_periods + k
  cell <- panel$unit * span + panel$period
  at <- match(cell - k, cell)
  if (is.matrix(values)) values[at, , drop = FALSE] else values[at]
}

# Means per period over the rows that have a value (the cross-section
# averages), taken `k` periods before each row's period: the average of that
# earlier period, whether or not the row's group has a row then.
period_averages <- function(panel, values, k = 0) {
  values <- as.matrix(values)
  present <- !is.na(values)
  slot <- panel$period + 1
  sums <- rowsum(ifelse(present, values, 0), slot, reorder = TRUE)
  counts <- rowsum(present * 1, slot, reorder = TRUE)
  means <- matrix(NA_real_, panel$n_periods, ncol(values), dimnames = list(NULL, colnames(values)))
  means[as.numeric(rownames(sums)), ] <- sums / counts
  means[!is.finite(means)] <- NA
  earlier <- slot - k
  earlier[earlier < 1] <- NA
  means[earlier, , drop = FALSE]
}

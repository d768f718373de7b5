# The R side of the compiled pass: the design list and the pooling rule it
# reads, the per-group statistics of a panel, and the estimate from them:
# the only R calls of `group_statistics_cpp` and `estimate_statistics_cpp`.

# The design list of the model, as `model_design()` / `design_from_list()`
# (src/fit_routines.cpp) read it into a `LagDesign`: named strings and
# numbers, never codes for a behaviour.
lag_design <- function(setup) {
  switch(setup$model,
    lags = series_design(design_series(setup), setup),
    full = pass_design(list(model = "full", n_periods = setup$n_periods)),
    interactions = pass_design(list(model = "interactions", p = setup$p,
                                    intercept = setup$intercept)))
}

# A design of lagged series after the group's intercept: lags `first` to
# `last` of each of `series` (the model's, or other columns a test
# partials out, see tested_groups()).
series_design <- function(series, setup) {
  pass_design(list(model = "lags", first = vapply(series, `[[`, integer(1), "first"),
                   last = vapply(series, `[[`, integer(1), "last"), lead = setup$lead,
                   intercept = setup$intercept))
}

# What every design adds: each group's design is judged with its columns
# equilibrated, so that what is identified does not depend on the units of
# the data, and a row that reads a missing value is left out.
pass_design <- function(design) c(design, column_scaling = "equilibrated", missing_rows = "omit")

# Which groups the estimate pools, as the compiled estimate reads it.
pooling_rule <- function(setup) {
  list(valid_groups_only = setup$valid_groups_only, pool_exact_fits = setup$pool_exact_fits,
       partialled_columns = partialled_count(setup))
}

# Per-group statistics of every group of a panel (kind "in_memory", see
# new_panel()) under `design`: one compiled pass, on the threads the caller
# asked for or as many as its rows call for (threads_for()). The pass makes
# each row's group from the groups' sizes (row_groups()), unless the panel
# of a fit saved with them holds them, and reads the data's own columns
# through the panel's rows where it holds those (see new_panel()).
panel_statistics <- function(panel, setup, threads, design = lag_design(setup)) {
  .Call(`_Morvane_group_statistics_cpp`, design, panel$obs_group,
        seq_along(panel$labels), panel$y, panel$x, panel$interaction_series, panel$Z,
        panel$weight, panel$size, threads_for(threads, sum(panel$size)),
        panel_averages(panel, setup), if (isTRUE(panel$columns_at_data_rows)) panel$row)
}

# The statistics of a pass and the rows of the panel it left out for a
# missing value (numbers of the panel's sorted rows), apart: the statistics
# hold per-group figures only, the same as a fit from chunks merges.
split_omitted_rows <- function(stats) {
  omitted <- attr(stats, "omitted_rows")
  attr(stats, "omitted_rows") <- NULL
  list(statistics = stats, omitted_rows = omitted)
}

# The statistics holding the panel's own vector of group weights where they
# are its weights (every group processed, in order), rather than a copy.
with_panel_weights <- function(stats, panel) {
  if (identical(stats$weight, panel$weight)) stats$weight <- panel$weight
  stats
}

# The estimate and the per-group detail, from the statistics of the pooled
# coefficients; with `covariance`, the mean-group covariance clustered by
# unit (the runs of a split unit together). Its loops over groups run on the
# threads the caller asked for or as many as the panel's rows call for, as
# the pass's (step_threads()).
estimate_statistics <- function(stats, setup, panel, covariance = FALSE, gamma_influence = FALSE,
                                threads = NULL) {
  .Call(`_Morvane_estimate_statistics_cpp`, pooled_statistics(stats, setup), pooling_rule(setup),
        if (covariance) panel$unit, max(panel$unit), gamma_influence,
        step_threads(threads, sum(panel$size)))
}

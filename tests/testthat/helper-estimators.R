# The three whole-sample estimators, called on panels of the shape
# simulate_panel() returns, and a table of what they have in common: the
# worked example, seeded panels for the comparison with the plain-R
# transcription, the inputs whose length is checked, and panels without a
# usable group. The tests over the table are in test-estimators.R; each
# estimator's own behaviour is tested in test-estimator-<name>.R.

# `size` is the estimator's first argument: the lag order p, or n_periods for
# the full-lag estimator.
fit_phase <- function(d, p, valid_only = FALSE) {
  estim_RC_model_cpp_full(p, d$obs_group, d$groups, d$y, d$x,
                          d$interaction_var, d$Z, d$group_weight, valid_only)
}

ref_phase <- function(d, p, valid_only = FALSE) {
  res <- ref_estim_phase(p, d$obs_group, d$groups, d$y, d$x,
                         d$interaction_var, d$Z, d$group_weight, valid_only)
  attr(res, "by_group") <- NULL
  res
}

fit_full <- function(d, n_periods, valid_only = FALSE) {
  estim_RC_model_full_cpp(n_periods, d$obs_group, d$groups, d$y, d$x, d$Z,
                          d$group_weight, d$group_size, valid_only)
}

ref_full <- function(d, n_periods, valid_only = FALSE) {
  res <- ref_estim_full(n_periods, d$obs_group, d$groups, d$y, d$x, d$Z,
                        d$group_weight, d$group_size, valid_only)
  attr(res, "by_group") <- NULL
  res
}

fit_int <- function(d, p, valid_only = FALSE) {
  estim_RC_model_interactions_cpp(p, d$obs_group, d$groups, d$y, d$x,
                                  d$interaction_var, d$Z, d$group_weight,
                                  valid_only)
}

ref_int <- function(d, p, valid_only = FALSE) {
  res <- ref_estim_interactions(p, d$obs_group, d$groups, d$y, d$x,
                                d$interaction_var, d$Z, d$group_weight,
                                valid_only)
  attr(res, "by_group") <- NULL
  res
}

# A balanced panel for the full-lag estimator in which gamma is well
# determined: the groups listed in `zero` have a regressor that is zero
# throughout (stacked unprojected), the groups in `lead0` have x = 0 in
# period 1 (a singular lag matrix), and all other groups get a dominant x in
# period 1, so that their triangular lag matrix is well conditioned.
full_panel <- function(n_groups, n_periods, q, seed, zero = integer(0),
                       lead0 = integer(0), interleave = TRUE) {
  d <- simulate_panel(n_groups, n_periods, p = n_periods - 2, q = q,
                      seed = seed, interleave = interleave)
  for (g in seq_len(n_groups)) {
    idx <- rows_of(d, d$groups[g])
    if (g %in% zero) {
      d$x[idx] <- 0
    } else if (g %in% lead0) {
      d$x[idx[2]] <- 0
      d$x[idx[3]] <- 3
    } else {
      d$x[idx[2]] <- 3
    }
  }
  d
}

# Edits of a seeded panel named by a case: `weights = list(at, to)` sets
# those group weights, `repeat_first = w` lists the first group once more
# with weight w.
edit_panel <- function(d, cs) {
  if (!is.null(cs$weights)) d$group_weight[cs$weights$at] <- cs$weights$to
  if (!is.null(cs$repeat_first)) {
    d$groups <- c(d$groups, d$groups[1])
    d$group_weight <- c(d$group_weight, cs$repeat_first)
    d$group_size <- c(d$group_size, d$group_size[1])
  }
  d
}

no_usable_result <- function(q, n_coef) {
  list(gamma = numeric(q), Nobs = numeric(n_coef), B_hat = numeric(n_coef))
}

# One entry per estimator:
#   fit, ref         the compiled estimator and its plain-R transcription,
#                    both as function(d, size, valid_only)
#   size_arg         the name of the first argument (p or n_periods)
#   n_coef           the number of lag coefficients for a given size
#   example          the worked example: data, size and the result
#   seeded_panel     builds the panel of a seeded case (cases in `seeded`)
#   length_checked   panel and size on which every argument listed under
#                    `per_observation` (read at every observation) and
#                    `per_group` (read at every position of `groups`) must
#                    be long enough; `bad_sizes` are invalid first arguments,
#                    `other_bad` further bad values of named arguments
#   no_usable        panels in which no group can be used, with the result
#                    expected without valid_only
estimators <- list(
  phase = list(
    fit = fit_phase, ref = ref_phase, size_arg = "p",
    n_coef = function(p) p + 1,
    example = list(
      data = list(obs_group = c(4L, 4L, 4L, 5L, 5L, 5L), groups = c(4L, 5L),
                  y = c(0, 3, 6, 0, 1, 1), x = c(9, 1, 2, 7, 1, 1),
                  interaction_var = numeric(0), Z = matrix(0, 6, 0),
                  group_weight = c(1, 3)),
      size = 0L, Nobs = 4, B_hat = 1.5, n_valid_groups = 2L),
    seeded_panel = function(cs) {
      simulate_panel(cs$n_groups, cs$n_periods, p = cs$p, q = cs$q,
                     seed = cs$seed, sizes = cs$sizes,
                     interleave = isTRUE(cs$interleave))
    },
    seeded = list(
      list(p = 0, q = 0, n_groups = 5, n_periods = 12, seed = 1),
      list(p = 0, q = 3, n_groups = 6, n_periods = 10, seed = 2, interleave = TRUE),
      list(p = 1, q = 1, n_groups = 6, n_periods = 14, seed = 3, interleave = TRUE),
      # unbalanced: a size below p + 2 is skipped, one just above it has
      # fewer rows than lags and identifies nothing
      list(p = 2, q = 2, n_groups = 7, n_periods = 16, seed = 4,
           sizes = c(16, 20, 3, 12, 25, 16, 4)),
      list(p = 3, q = 3, n_groups = 8, n_periods = 18, seed = 5, interleave = TRUE,
           sizes = c(18, 5, 22, 30, 4, 18, 19, 6)),
      list(p = 4, q = 1, n_groups = 6, n_periods = 20, seed = 6, interleave = TRUE),
      list(p = 4, q = 0, n_groups = 5, n_periods = 15, seed = 7,
           sizes = c(15, 9, 5, 21, 15)),
      list(p = 2, q = 3, n_groups = 9, n_periods = 13, seed = 8, interleave = TRUE,
           sizes = c(13, 13, 2, 17, 8, 13, 11, 24, 1))
    ),
    length_checked = list(
      panel = function() simulate_panel(4, 12, p = 1, q = 2, seed = 99),
      size = 1L, bad_sizes = list(-1L),
      per_observation = c("y", "x", "Z"), per_group = "group_weight"),
    no_usable = list(
      # 3 observations per group < p + 2
      list(panel = function() simulate_panel(3, 3, p = 2, q = 2, seed = 91),
           size = 2L, result = no_usable_result(2, 3)),
      list(panel = function() {
             d <- simulate_panel(3, 3, p = 2, q = 2, seed = 91)
             drop_groups(d, seq_along(d$groups))
           },
           size = 1L, result = no_usable_result(2, 2))
    )
  ),

  full = list(
    fit = fit_full, ref = ref_full, size_arg = "n_periods",
    n_coef = function(n_periods) n_periods - 1,
    example = list(
      data = list(obs_group = c(7L, 7L, 7L), groups = 7L, y = c(9, 4, 10),
                  x = c(5, 2, 3), Z = matrix(0, 3, 0), group_weight = 1,
                  group_size = 3L),
      size = 3L, Nobs = c(1, 1), B_hat = c(2, 2), n_valid_groups = 1L),
    seeded_panel = function(cs) {
      full_panel(cs$n_groups, cs$n_periods, cs$q, cs$seed, zero = cs$zero,
                 lead0 = cs$lead0)
    },
    seeded = list(
      list(n_groups = 6, n_periods = 3, q = 0, seed = 41, zero = 2, lead0 = 5),
      list(n_groups = 8, n_periods = 4, q = 1, seed = 42, zero = c(1, 6),
           lead0 = 3),
      list(n_groups = 9, n_periods = 5, q = 2, seed = 43, zero = c(2, 5, 8),
           lead0 = c(4, 9), weights = list(at = c(1, 5), to = 0)),
      list(n_groups = 7, n_periods = 6, q = 3, seed = 44, zero = c(1, 3, 4, 6),
           lead0 = 7, repeat_first = 0.9),
      list(n_groups = 8, n_periods = 4, q = 0, seed = 45, zero = 3,
           lead0 = c(2, 6), weights = list(at = c(2, 3), to = NaN)),
      list(n_groups = 8, n_periods = 5, q = 0, seed = 46, zero = 1,
           lead0 = 4, weights = list(at = c(2, 7), to = c(-1, -0.25)),
           repeat_first = 0.9)
    ),
    length_checked = list(
      panel = function() full_panel(4, 4, 2, seed = 71, zero = 1),
      size = 4L, bad_sizes = list(1L, -3L),
      per_observation = c("y", "x", "Z"),
      per_group = c("group_weight", "group_size")),
    no_usable = list(
      # group_size selects nobody
      list(panel = function() {
             d <- full_panel(5, 4, 3, seed = 61, zero = 2)
             d$group_size[] <- 3L
             d
           },
           size = 4L, result = no_usable_result(3, 3)),
      list(panel = function() {
             d <- full_panel(5, 4, 3, seed = 61, zero = 2)
             drop_groups(d, seq_along(d$groups))
           },
           size = 4L, result = no_usable_result(3, 3))
    )
  ),

  interactions = list(
    fit = fit_int, ref = ref_int, size_arg = "p",
    n_coef = function(p) (p + 1) * (p + 2) / 2,
    example = list(
      data = list(obs_group = rep(2L, 5), groups = 2L, y = c(0, 0, 5, 6, 7),
                  x = c(0, 0, 1, 0, 0), interaction_var = c(1, 1, 1, 1, 2),
                  Z = matrix(0, 5, 0), group_weight = 1),
      size = 1L, Nobs = c(1, 1, 1), B_hat = c(5, 6, 7), n_valid_groups = 1L),
    seeded_panel = function(cs) {
      simulate_panel(cs$n_groups, cs$n_periods, p = cs$p, q = cs$q,
                     seed = cs$seed, sizes = cs$sizes,
                     interleave = isTRUE(cs$interleave))
    },
    seeded = list(
      list(p = 1, q = 0, n_groups = 5, n_periods = 14, seed = 41),
      list(p = 1, q = 2, n_groups = 6, n_periods = 16, seed = 42, interleave = TRUE),
      list(p = 2, q = 1, n_groups = 7, n_periods = 22, seed = 43, interleave = TRUE,
           sizes = c(22, 3, 30, 18, 2, 22, 25)),
      list(p = 2, q = 3, n_groups = 6, n_periods = 24, seed = 44,
           weights = list(at = c(2, 5), to = 0)),
      list(p = 3, q = 2, n_groups = 5, n_periods = 32, seed = 45, interleave = TRUE,
           sizes = c(32, 40, 4, 28, 35), repeat_first = 1.3),
      list(p = 2, q = 0, n_groups = 6, n_periods = 20, seed = 46,
           weights = list(at = 3, to = NaN), repeat_first = 1.3)
    ),
    length_checked = list(
      panel = function() simulate_panel(4, 12, p = 1, q = 2, seed = 71),
      size = 1L, bad_sizes = list(-1L),
      per_observation = c("y", "x", "interaction_var", "Z"),
      per_group = "group_weight",
      other_bad = list(list(arg = "interaction_var", value = numeric(0)))),
    no_usable = list(
      # 4 observations per group < p + 2
      list(panel = function() simulate_panel(3, 4, p = 3, q = 2, seed = 61),
           size = 3L, result = no_usable_result(2, 10)),
      list(panel = function() {
             d <- simulate_panel(3, 4, p = 3, q = 2, seed = 61)
             drop_groups(d, seq_along(d$groups))
           },
           size = 3L, result = no_usable_result(2, 10))
    )
  )
)

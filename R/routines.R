# Thin wrappers of the compiled routines: each passes its arguments unchanged
# to the registered routine of the same name.

#' Lag matrix of lags 0 to p
#'
#' Builds the dense lag matrix of a series: one row per period with enough
#' history, one column per lag. Row `t` (1-based) belongs to series position
#' `t + p + 1` and column `k + 1` holds lag `k`, so the element is
#' `series[t + p + 1 - k]`; the first element of `series` is never read.
#'
#' @param series Numeric vector, at least `n_rows + p + 1` long.
#' @param n_rows Number of rows (at least 0).
#' @param p Lag order (at least 0; `-1` gives a matrix with no columns).
#' @return A numeric matrix of `n_rows` rows and `p + 1` columns.
#'   A series that is too short gives the warning
#'   "subscript out of bounds (index i >= vector size n)" for each of the first
#'   50 reads past its end and one warning that counts the others, and `NA` in
#'   the element concerned.
#' @examples
#' build_M_matrix_cpp(c(10, 11, 12, 13, 14), n_rows = 2, p = 2)
#' @export
build_M_matrix_cpp <- function(series, n_rows, p) {
  .Call(`_Morvane_build_M_matrix_cpp`, series, n_rows, p)
}

#' Full lower-triangular lag matrix
#'
#' Builds the `(n_periods - 1)` square lag matrix of periods 2 to `n_periods`:
#' row `r` belongs to period `r+1` and holds its lags 0 to `r-1`, so that
#' element `[r, c]` is `series[r + 2 - c]` for `c <= r` and 0 above the
#' diagonal. The first period's value, `series[1]`, enters no row: it would
#' be the lag `r` of row `r`, which the matrix leaves out (the example's
#' first value, 5, appears nowhere).
#'
#' @param series Numeric vector, at least `n_periods` long.
#' @param n_periods Number of periods (at least 1).
#' @return A numeric matrix of `n_periods - 1` rows and columns.
#' @examples
#' build_M_matrix_full_cpp(c(5, 6, 7, 8), n_periods = 4)
#' @export
build_M_matrix_full_cpp <- function(series, n_periods) {
  .Call(`_Morvane_build_M_matrix_full_cpp`, series, n_periods)
}

#' Lag matrix with interaction columns
#'
#' Builds lags 0 to p of `series` (as [build_M_matrix_cpp()]) followed, for
#' every pair of lags `alpha < beta` (ordered by `alpha`, then `beta`), by the
#' first difference of the product of `interaction_series` at those two lags.
#'
#' @inheritParams build_M_matrix_cpp
#' @param interaction_series Numeric vector, at least `n_rows + p + 1` long
#'   when `p >= 1` (not read when `p = 0`).
#' @param p Lag order; a negative value gives a zero matrix of
#'   `(p + 1)(p + 2) / 2` columns.
#' @return A numeric matrix of `n_rows` rows and `(p + 1)(p + 2) / 2` columns.
#' @examples
#' build_M_matrix_interactions_cpp(c(0, 1, 2), c(3, 4, 5), n_rows = 1, p = 1)
#' @export
build_M_matrix_interactions_cpp <- function(series, interaction_series, n_rows, p) {
  .Call(`_Morvane_build_M_matrix_interactions_cpp`, series, interaction_series, n_rows, p)
}

#' Elements at 1-based positions
#'
#' Gathers `values[indices]` into a new numeric vector. Positions past the end
#' give the checked-access warning and `NA`; positions below 1 and `NA` give
#' `NA` and a warning naming the entry.
#'
#' @param values Numeric vector to gather from.
#' @param indices Integer vector of 1-based positions (doubles holding whole
#'   numbers are accepted).
#' @return A numeric vector as long as `indices`.
#' @examples
#' extract_by_indices_cpp(c(1.5, 2.5, 3.5), c(3L, 1L, 1L))
#' @export
extract_by_indices_cpp <- function(values, indices) {
  .Call(`_Morvane_extract_by_indices_cpp`, values, indices)
}

#' Residual-maker matrix of a design matrix
#'
#' Computes `I - X X+`, the projection onto the orthogonal complement of the
#' columns of `X`, where `X+` is the SVD pseudo-inverse in which singular
#' values not above `1e-10` times the largest count as zero.
#'
#' @param X Double matrix (a double vector of length n is an n x 1 matrix);
#'   integer and logical matrices are refused.
#' @return The `n x n` residual-maker matrix: the identity when `X` has no
#'   columns, `0 x 0` when it has no rows, all `NaN` when `X` holds a
#'   non-finite value.
#' @examples
#' compute_projection_cpp(matrix(1, 3, 1))
#' @export
compute_projection_cpp <- function(X) {
  .Call(`_Morvane_compute_projection_cpp`, X)
}

#' First per-group step: partial the lags out
#'
#' Builds the group's lag matrix from `x_g` (lags 0 to p) and returns the
#' group's outcome and covariates with the lag columns partialled out, both
#' multiplied by `sqrt_w_g`.
#'
#' @param y_g Numeric vector of `n_eff_g` outcomes, aligned with the rows of
#'   the lag matrix (series positions `p + 1` onward).
#' @param Z_g Numeric matrix of `n_eff_g` rows (covariates; may have no columns).
#' @param x_g Numeric vector, at least `n_eff_g + p + 1` long.
#' @param n_eff_g Number of rows of the lag matrix.
#' @param p Lag order (at least 0).
#' @param sqrt_w_g Scale factor (the square root of the group's weight).
#' @return A list with `M_g` (the lag matrix), `newY_g` and `newX_g`
#'   (a `0 x 0` matrix when `Z_g` has no columns).
#' @examples
#' phase1_group_cpp(c(3, 6), matrix(0, 2, 0), c(9, 1, 2), n_eff_g = 2, p = 0, sqrt_w_g = 1)
#' @export
phase1_group_cpp <- function(y_g, Z_g, x_g, n_eff_g, p, sqrt_w_g) {
  .Call(`_Morvane_phase1_group_cpp`, y_g, Z_g, x_g, n_eff_g, p, sqrt_w_g)
}

#' Second per-group step: identify and estimate the lag coefficients
#'
#' Computes the group's minimum-norm least-squares lag coefficients of
#' `resid_g` on the columns of `M_g` and tests, lag by lag, whether the
#' group's lag matrix identifies the coefficient.
#'
#' @param M_g Numeric matrix with `p + 1` columns (the group's lag matrix).
#' @param resid_g Numeric vector of at least `nrow(M_g)` values (the outcome
#'   net of the common covariates; a longer vector has its tail ignored).
#' @param p Lag order (at least 0).
#' @param w_g The group's weight.
#' @return A list with `ind_avg` (`w_g` for identified lags, else 0) and
#'   `beta_hat` (the coefficient of identified lags, else 0).
#' @examples
#' phase2_group_cpp(matrix(c(1, 2), 2, 1), c(3, 6), p = 0, w_g = 1)
#' @export
phase2_group_cpp <- function(M_g, resid_g, p, w_g) {
  .Call(`_Morvane_phase2_group_cpp`, M_g, resid_g, p, w_g)
}

#' Estimator of lags 0 to p with group-specific coefficients
#'
#' Whole-sample estimator: for every group with at least `p + 2`
#' observations, partials the group's lags out of its outcome and covariates,
#' estimates the common coefficients `gamma` from the stacked, weighted
#' result, estimates each group's lag coefficients from its outcome net of the
#' covariates, and pools the identified ones with the group weights.
#'
#' A group's observations are taken in the order in which they stand in the
#' inputs, which must be time order.
#'
#' @param p Lag order (at least 0).
#' @param obs_group Integer group identifier of each observation.
#' @param groups Integer identifiers of the groups to estimate, in processing
#'   and reporting order; a repeated identifier is processed once per occurrence.
#' @param y,x Numeric outcome and lagged regressor, at least
#'   `length(obs_group)` long.
#' @param interaction_var Accepted for a uniform signature; not read.
#' @param Z Numeric matrix of covariates with at least `length(obs_group)`
#'   rows (may have no columns).
#' @param group_weight Numeric weight of each entry of `groups`.
#' @param valid_groups_only Pool only the groups that identify every lag
#'   and report their number.
#' @return A list with `gamma` (covariate coefficients), `Nobs` (total
#'   weight behind each lag), `B_hat` (pooled lag coefficients) and, when
#'   `valid_groups_only` is `TRUE`, `n_valid_groups`.
#' @examples
#' estim_RC_model_cpp_full(0, c(4L, 4L, 4L, 5L, 5L, 5L), c(4L, 5L),
#'   y = c(0, 3, 6, 0, 1, 1), x = c(9, 1, 2, 7, 1, 1), interaction_var = numeric(0),
#'   Z = matrix(0, 6, 0), group_weight = c(1, 3), valid_groups_only = FALSE)
#' @export
estim_RC_model_cpp_full <- function(p, obs_group, groups, y, x, interaction_var, Z,
                                    group_weight, valid_groups_only) {
  .Call(`_Morvane_estim_RC_model_cpp_full`, p, obs_group, groups, y, x, interaction_var, Z,
        group_weight, valid_groups_only)
}

#' Full-lag estimator for a balanced panel
#'
#' Like [estim_RC_model_cpp_full()], but every group whose `group_size`
#' equals `n_periods` takes part with every lag its history allows (lags 0 to
#' `n_periods - 2`, the full lower-triangular lag matrix); only its first
#' `n_periods` observations are used and the first of them yields no row. A
#' group whose regressor is zero in all periods is stacked unprojected and
#' counts with its full weight and a zero coefficient for every lag.
#'
#' @inheritParams estim_RC_model_cpp_full
#' @param n_periods Number of periods a group must have (at least 2).
#' @param group_size Integer number of observations of each entry of
#'   `groups`; a selected group with fewer observations is an error.
#' @return As [estim_RC_model_cpp_full()], with `n_periods - 1` lags.
#' @examples
#' estim_RC_model_full_cpp(3, c(7L, 7L, 7L), 7L, y = c(9, 4, 10), x = c(5, 2, 3),
#'   Z = matrix(0, 3, 0), group_weight = 1, group_size = 3L, valid_groups_only = TRUE)
#' @export
estim_RC_model_full_cpp <- function(n_periods, obs_group, groups, y, x, Z, group_weight,
                                    group_size, valid_groups_only) {
  .Call(`_Morvane_estim_RC_model_full_cpp`, n_periods, obs_group, groups, y, x, Z, group_weight,
        group_size, valid_groups_only)
}

#' Estimator with lag interactions of a second series
#'
#' Like [estim_RC_model_cpp_full()], with the lag matrix of
#' [build_M_matrix_interactions_cpp()]: lags 0 to p of `x`, then the first
#' differences of the products of `interaction_var` at every pair of distinct
#' lags. There are `(p + 1)(p + 2) / 2` coefficients per group.
#'
#' @inheritParams estim_RC_model_cpp_full
#' @param interaction_var Numeric second series, at least `length(obs_group)` long.
#' @return As [estim_RC_model_cpp_full()], with `(p + 1)(p + 2) / 2`
#'   coefficients: the lags, then the interaction pairs.
#' @examples
#' estim_RC_model_interactions_cpp(1, rep(2L, 5), 2L, y = c(0, 0, 5, 6, 7),
#'   x = c(0, 0, 1, 0, 0), interaction_var = c(1, 1, 1, 1, 2), Z = matrix(0, 5, 0),
#'   group_weight = 1, valid_groups_only = FALSE)
#' @export
estim_RC_model_interactions_cpp <- function(p, obs_group, groups, y, x, interaction_var, Z,
                                            group_weight, valid_groups_only) {
  .Call(`_Morvane_estim_RC_model_interactions_cpp`, p, obs_group, groups, y, x, interaction_var,
        Z, group_weight, valid_groups_only)
}

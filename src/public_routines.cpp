// The ten public routines: lag-matrix builders, index extraction, the
// residual maker, the two per-group steps and the whole-sample estimators.
#include "boundary.h"

#include <climits>
#include <string>

// ---------------------------------------------------------------------------
// Lag-matrix builders and index extraction

Rcpp::NumericMatrix build_M_matrix_cpp(Rcpp::NumericVector series, int n_rows, int p) {
  morvane::require_at_least(n_rows, 0, "n_rows");
  morvane::require_at_least(p, -1, "p");
  if (p == INT_MAX) Rcpp::stop("'p' is too large: the lag matrix would need more than 2^31 - 1 columns");
  morvane::require_allocatable(
      static_cast<double>(n_rows) * (static_cast<double>(p) + 1),
      tfm::format("'n_rows' = %d and 'p' = %d ask for a %d x %d lag matrix", n_rows, p, n_rows, p + 1));
  Rcpp::NumericMatrix lag_matrix(n_rows, p + 1);
  morvane::OutOfRangeLog misses;
  Eigen::Map<Eigen::MatrixXd> out(lag_matrix.begin(), n_rows, p + 1);
  morvane::fill_lag_matrix(morvane::checked_series(series, &misses), p, out);
  morvane::warn_out_of_range(misses);
  return lag_matrix;
}

Rcpp::NumericMatrix build_M_matrix_full_cpp(Rcpp::NumericVector series, int n_periods) {
  morvane::require_at_least(n_periods, 1, "n_periods");
  const int m = n_periods - 1;
  morvane::require_allocatable(
      static_cast<double>(m) * m,
      tfm::format("'n_periods' = %d asks for a %d x %d lag matrix", n_periods, m, m));
  Rcpp::NumericMatrix lag_matrix(m, m);
  morvane::OutOfRangeLog misses;
  Eigen::Map<Eigen::MatrixXd> out(lag_matrix.begin(), m, m);
  morvane::fill_full_lag_matrix(morvane::checked_series(series, &misses), out);
  morvane::warn_out_of_range(misses);
  return lag_matrix;
}

Rcpp::NumericMatrix build_M_matrix_interactions_cpp(Rcpp::NumericVector series,
                                                    Rcpp::NumericVector interaction_series,
                                                    int n_rows, int p) {
  morvane::require_at_least(n_rows, 0, "n_rows");
  const long long n_cols = morvane::interaction_column_count(p);
  if (n_cols < 0) {
    Rcpp::stop("'p' is too large in magnitude: (p + 1)(p + 2) must fit in a 32-bit integer, got p = %d", p);
  }
  morvane::require_allocatable(
      static_cast<double>(n_rows) * static_cast<double>(n_cols),
      tfm::format("'n_rows' = %d and 'p' = %d ask for a %d x %d lag matrix", n_rows, p, n_rows, n_cols));
  Rcpp::NumericMatrix lag_matrix(n_rows, static_cast<int>(n_cols));
  morvane::OutOfRangeLog misses;
  Eigen::Map<Eigen::MatrixXd> out(lag_matrix.begin(), n_rows, n_cols);
  morvane::fill_interaction_lag_matrix(morvane::checked_series(series, &misses),
                                       morvane::checked_series(interaction_series, &misses), p, out);
  morvane::warn_out_of_range(misses);
  return lag_matrix;
}

Rcpp::NumericVector extract_by_indices_cpp(Rcpp::NumericVector values, Rcpp::IntegerVector indices) {
  const R_xlen_t n = indices.size();
  Rcpp::NumericVector result(n);
  morvane::OutOfRangeLog misses;
  const morvane::CheckedSeries source = morvane::checked_series(values, &misses);
  // Warnings are raised as the entries are met, each kind bounded on its own.
  R_xlen_t not_positions = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    const int position = indices[i];
    if (position == NA_INTEGER || position < 1) {
      // Positions are 1-based: zero, negative and missing ones name no element.
      result[i] = NA_REAL;
      if (++not_positions <= morvane::kReportedWarnings) {
        morvane::warn(tfm::format("'indices' entry %d is %s, not a position in 'values'; NA returned",
                                  i + 1, position == NA_INTEGER ? std::string("NA")
                                                                : std::to_string(position)));
      }
      continue;
    }
    const std::size_t reported = misses.reported().size();
    result[i] = source[static_cast<R_xlen_t>(position) - 1];
    if (misses.reported().size() > reported) {
      morvane::warn(morvane::out_of_range_message(misses.reported().back()));
    }
  }
  if (not_positions > morvane::kReportedWarnings) {
    morvane::warn(tfm::format("'indices' has %s more entries that are not positions in 'values'; "
                              "NA returned; only the first %s are reported one by one",
                              not_positions - morvane::kReportedWarnings, morvane::kReportedWarnings));
  }
  morvane::warn_unreported_out_of_range(misses);
  return result;
}

// ---------------------------------------------------------------------------
// Projection and the per-group steps

Eigen::MatrixXd compute_projection_cpp(Eigen::Map<Eigen::MatrixXd> X) {
  // The n x n result is held twice while it is built (and once more as R's copy).
  const double n = static_cast<double>(X.rows());
  morvane::require_allocatable(
      2.0 * n * n, tfm::format("'X' with %.0f rows asks for a %.0f x %.0f residual-maker matrix, "
                               "held twice while it is built", n, n, n));
  const morvane::Building building(
      n * n, tfm::format("the %.0f x %.0f residual-maker matrix of 'X'", n, n));
  return interruptible([&](morvane::Interruption& interruption) {
    return morvane::residual_maker(X, &interruption);
  });
}

Rcpp::List phase1_group_cpp(Rcpp::NumericVector y_g, Rcpp::NumericMatrix Z_g,
                            Rcpp::NumericVector x_g, int n_eff_g, int p, double sqrt_w_g) {
  morvane::require_at_least(p, 0, "p");
  morvane::require_at_least(n_eff_g, 0, "n_eff_g");
  if (y_g.size() != n_eff_g) {
    Rcpp::stop("'y_g' must have n_eff_g = %d elements, got %d", n_eff_g, y_g.size());
  }
  if (Z_g.nrow() != n_eff_g) {
    Rcpp::stop("'Z_g' must have n_eff_g = %d rows, got %d", n_eff_g, Z_g.nrow());
  }
  const long long series_needed = static_cast<long long>(n_eff_g) + p + 1;
  morvane::require_length_at_least(x_g.size(), series_needed, "x_g", "n_eff_g + p + 1");
  morvane::require_count_fits(static_cast<long long>(p) + 1, "lag columns (p + 1)");

  const int q = Z_g.ncol();
  const double lag_cells = static_cast<double>(n_eff_g) * (static_cast<double>(p) + 1);
  morvane::require_allocatable(
      lag_cells, tfm::format("'n_eff_g' = %d and 'p' = %d ask for a %d x %d lag matrix", n_eff_g, p,
                             n_eff_g, p + 1));
  const morvane::Building building(
      2.0 * lag_cells + 3.0 * n_eff_g * (1.0 + q),
      tfm::format("the %d x %d lag matrix of 'x_g', its decomposition and the partialled-out "
                  "'y_g' and 'Z_g'", n_eff_g, p + 1));
  Rcpp::NumericMatrix M_g(n_eff_g, p + 1);
  Eigen::Map<Eigen::MatrixXd> lag_matrix(M_g.begin(), n_eff_g, p + 1);
  morvane::fill_lag_matrix(morvane::checked_series(x_g, nullptr), p, lag_matrix);

  Eigen::MatrixXd columns(n_eff_g, 1 + q);
  columns.col(0) = Eigen::Map<const Eigen::VectorXd>(y_g.begin(), n_eff_g);
  columns.rightCols(q) = Eigen::Map<const Eigen::MatrixXd>(Z_g.begin(), n_eff_g, q);

  morvane::LagBasis basis;
  interruptible([&](morvane::Interruption& interruption) {
    basis.compute(lag_matrix, &interruption);
    return 0;
  });
  Eigen::MatrixXd residual, coefficients;
  basis.project(columns, residual, coefficients);
  basis.to_observations(residual);
  const Eigen::MatrixXd& projected = residual;

  Rcpp::NumericVector newY_g(n_eff_g);
  Eigen::Map<Eigen::VectorXd>(newY_g.begin(), n_eff_g) = sqrt_w_g * projected.col(0);
  // Without covariates the transformed covariates are an empty 0 x 0 matrix.
  const int newX_rows = q > 0 ? n_eff_g : 0;
  Rcpp::NumericMatrix newX_g(newX_rows, q);
  if (q > 0) Eigen::Map<Eigen::MatrixXd>(newX_g.begin(), n_eff_g, q) = sqrt_w_g * projected.rightCols(q);

  return Rcpp::List::create(Rcpp::Named("M_g") = M_g, Rcpp::Named("newY_g") = newY_g,
                            Rcpp::Named("newX_g") = newX_g);
}

Rcpp::List phase2_group_cpp(Rcpp::NumericMatrix M_g, Rcpp::NumericVector resid_g, int p, double w_g) {
  morvane::require_at_least(p, 0, "p");
  morvane::require_count_fits(static_cast<long long>(p) + 1, "lag columns (p + 1)");
  if (M_g.ncol() != p + 1) {
    Rcpp::stop("'M_g' must have p + 1 = %d columns, got %d", p + 1, M_g.ncol());
  }
  const int n = M_g.nrow();
  // A longer residual has its tail ignored; a shorter one cannot be aligned.
  morvane::require_length_at_least(resid_g.size(), n, "resid_g", "nrow(M_g)");

  const morvane::Building building(
      2.0 * n * (p + 1.0) + 2.0 * n,
      tfm::format("the decomposition of the %d x %d lag matrix 'M_g'", n, p + 1));
  morvane::LagBasis basis;
  interruptible([&](morvane::Interruption& interruption) {
    basis.compute(Eigen::Map<const Eigen::MatrixXd>(M_g.begin(), n, p + 1), &interruption);
    return 0;
  });
  Eigen::MatrixXd residual, coefficients;
  basis.project(Eigen::Map<const Eigen::VectorXd>(resid_g.begin(), n), residual, coefficients);

  Rcpp::NumericVector ind_avg(p + 1), beta_hat(p + 1);
  for (int lag = 0; lag <= p; ++lag) {
    if (!basis.identified(lag)) continue;
    ind_avg[lag] = w_g;
    beta_hat[lag] = coefficients(lag, 0);
  }
  return Rcpp::List::create(Rcpp::Named("ind_avg") = ind_avg, Rcpp::Named("beta_hat") = beta_hat);
}

// ---------------------------------------------------------------------------
// Whole-sample estimators

namespace {

// The one lagged series of the estimators.
std::vector<const double*> lagged_series(const Rcpp::NumericVector& x,
                                         const Rcpp::IntegerVector& obs_group) {
  if (x.size() < obs_group.size()) {
    Rcpp::stop("'x' must have at least length(obs_group) = %d elements, got %d",
               static_cast<long long>(obs_group.size()), static_cast<long long>(x.size()));
  }
  return {x.begin()};
}

// Run the estimation and build its result list: ("gamma", "Nobs", "B_hat"[, "n_valid_groups"]).
// `request` names the argument that sets the sizes.
Rcpp::List pooled_result(const morvane::PanelData& data, const morvane::GroupIndex& index,
                         const morvane::LagDesign& design, bool valid_groups_only,
                         const std::string& request) {
  const EstimationSize size =
      check_estimation_size(design, index, data.n_groups, 1 + data.q(), request, 1);
  const morvane::Building building(size.doubles, estimation_what(size, design));
  const morvane::GroupStatistics stats = interruptible([&](morvane::Interruption& interruption) {
    return morvane::compute_group_statistics(data, index, design, morvane::ColumnScaling::as_built, 1,
                                             interruption);
  });
  morvane::PoolingRule rule;
  rule.valid_groups_only = valid_groups_only;
  const morvane::PooledEstimate estimate = morvane::estimate_from_statistics(stats.view(), rule, 1);
  Rcpp::List result = Rcpp::List::create(Rcpp::Named("gamma") = to_vector(estimate.sample.gamma),
                                         Rcpp::Named("Nobs") = to_vector(estimate.sample.pooled_weight),
                                         Rcpp::Named("B_hat") = to_vector(estimate.sample.b_hat));
  if (valid_groups_only) {
    result.push_back(Rcpp::IntegerVector::create(estimate.sample.n_valid_groups), "n_valid_groups");
  }
  return result;
}

}  // namespace

Rcpp::List estim_RC_model_cpp_full(int p, Rcpp::IntegerVector obs_group, Rcpp::IntegerVector groups,
                                   Rcpp::NumericVector y, Rcpp::NumericVector x,
                                   Rcpp::NumericVector interaction_var, Rcpp::NumericMatrix Z,
                                   Rcpp::NumericVector group_weight, bool valid_groups_only) {
  (void)interaction_var;  // accepted for a uniform signature; the lags of x alone enter
  morvane::require_at_least(p, 0, "p");
  morvane::require_count_fits(static_cast<long long>(p) + 1, "lag columns (p + 1)");
  const morvane::PanelData data = panel_data(obs_group, groups, y, lagged_series(x, obs_group), nullptr,
                 matrix_columns(Z, obs_group.size(), "Z"), group_weight);
  const morvane::GroupIndex index = group_index(data);
  const morvane::DistributedLagDesign design({morvane::LagRange{0, p}}, p + 1, false);
  return pooled_result(data, index, design, valid_groups_only, tfm::format("'p' = %d", p));
}

Rcpp::List estim_RC_model_full_cpp(int n_periods, Rcpp::IntegerVector obs_group,
                                   Rcpp::IntegerVector groups, Rcpp::NumericVector y,
                                   Rcpp::NumericVector x, Rcpp::NumericMatrix Z,
                                   Rcpp::NumericVector group_weight, Rcpp::IntegerVector group_size,
                                   bool valid_groups_only) {
  morvane::require_at_least(n_periods, 2, "n_periods");
  const morvane::PanelData data = panel_data(obs_group, groups, y, lagged_series(x, obs_group), nullptr,
                 matrix_columns(Z, obs_group.size(), "Z"), group_weight);
  morvane::require_length_at_least(group_size.size(), data.n_groups, "group_size", "length(groups)");
  const morvane::GroupIndex index = group_index(data);
  check_full_lag_groups(index, groups, group_size, n_periods);
  const morvane::FullLagDesign design(n_periods, group_size.begin());
  return pooled_result(data, index, design, valid_groups_only,
                       tfm::format("'n_periods' = %d", n_periods));
}

Rcpp::List estim_RC_model_interactions_cpp(int p, Rcpp::IntegerVector obs_group,
                                           Rcpp::IntegerVector groups, Rcpp::NumericVector y,
                                           Rcpp::NumericVector x, Rcpp::NumericVector interaction_var,
                                           Rcpp::NumericMatrix Z, Rcpp::NumericVector group_weight,
                                           bool valid_groups_only) {
  const long long n_coef = checked_interaction_columns(p);
  const morvane::PanelData data =
      panel_data(obs_group, groups, y, lagged_series(x, obs_group), &interaction_var,
                 matrix_columns(Z, obs_group.size(), "Z"), group_weight);
  const morvane::GroupIndex index = group_index(data);
  const morvane::InteractionLagDesign design(p, static_cast<int>(n_coef), false);
  return pooled_result(data, index, design, valid_groups_only, tfm::format("'p' = %d", p));
}

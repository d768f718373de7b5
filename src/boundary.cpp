// The library's boundary with R: argument checks, conversions between R
// objects and the kernels' types, result lists, warnings, interrupt checks,
// the registered routines, the call wrappers and the routine table.
//
// Every wrapper converts its arguments from the last to the first, eagerly,
// with Rcpp's and RcppEigen's own conversions, inside Rcpp's random-number
// scope; BEGIN_RCPP / END_RCPP turn any exception into an R condition. The
// panel-structure and column routines take their vectors as they come
// (integer or double) and read them in place: a conversion would copy them.
#include <RcppEigen.h>

#include "kernels.h"

#include <R_ext/Random.h>
#include <Rinternals.h>
#include <utility>
#include <R_ext/Rdynload.h>
#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace morvane {

void warn(const std::string& message) {
  // Under options(warn = 2) the warning becomes an R error; unwind protection
  // turns that jump into a C++ exception so every object is released.
  Rcpp::unwindProtect([&message]() -> SEXP {
    Rf_warning("%s", message.c_str());
    return R_NilValue;
  });
}

std::string out_of_range_message(const OutOfRangeRead& miss) {
  return tfm::format("subscript out of bounds (index %s >= vector size %s)", miss.index, miss.size);
}

// One warning that counts the reads beyond the reported ones.
void warn_unreported_out_of_range(const OutOfRangeLog& misses) {
  if (misses.unreported() == 0) return;
  std::string sizes;
  for (std::ptrdiff_t size : misses.unreported_sizes()) {
    sizes += (sizes.empty() ? "" : " or ") + std::to_string(size);
  }
  warn(tfm::format("subscript out of bounds (index >= vector size %s) in %s more reads; "
                   "only the first %s are reported one by one",
                   sizes, misses.unreported(), kReportedWarnings));
}

// The reported reads one warning each, in read order, then the count of the rest.
void warn_out_of_range(const OutOfRangeLog& misses) {
  for (const OutOfRangeRead& miss : misses.reported()) warn(out_of_range_message(miss));
  warn_unreported_out_of_range(misses);
}

CheckedSeries checked_series(const Rcpp::NumericVector& v, OutOfRangeLog* misses) {
  return CheckedSeries(v.begin(), v.size(), NA_REAL, misses);
}

namespace {
std::string describe(long long value) {
  return value == NA_INTEGER ? std::string("NA") : std::to_string(value);
}
}  // namespace

void require_at_least(long long value, long long minimum, const char* name) {
  if (value == NA_INTEGER || value < minimum) {
    Rcpp::stop("'%s' must be at least %d, got %s", name, minimum, describe(value));
  }
}

void require_length_at_least(R_xlen_t length, R_xlen_t minimum, const char* name, const char* what) {
  if (length < minimum) {
    Rcpp::stop("'%s' must have at least %s = %d elements, got %d", name, what,
               static_cast<long long>(minimum), static_cast<long long>(length));
  }
}

void require_count_fits(long long count, const char* what) {
  if (count > INT_MAX) {
    Rcpp::stop("too many %s: %d exceeds the limit of 2147483647", what, count);
  }
}

namespace {
// Bytes of the machine's memory, or 0 when the platform does not say.
double physical_memory_bytes() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGE_SIZE)
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) return static_cast<double>(pages) * static_cast<double>(page_size);
#endif
  return 0.0;
}
}  // namespace

// Refuses, before anything is allocated, `count` doubles that cannot be:
// more than R's longest vector, or more bytes than the machine has, which
// would otherwise end in an allocation failure after the memory had been
// claimed and filled. `request` names the arguments that ask for them.
void require_allocatable(double count, const std::string& request) {
  if (count > static_cast<double>(R_XLEN_T_MAX)) {
    Rcpp::stop("%s: %.0f numbers, more than the longest vector R allows (2^52 - 1)", request, count);
  }
  const double gigabytes = 8.0 * count / 1073741824.0;
  const double memory = physical_memory_bytes();
  if (memory > 0.0 && 8.0 * count > memory) {
    Rcpp::stop("%s: %.1f GiB, more than this machine's memory (%.1f GiB)", request, gigabytes,
               memory / 1073741824.0);
  }
}

}  // namespace morvane

namespace {

// Whether the user asked R to interrupt, without letting R jump out of C++.
bool user_interrupted() {
  return R_ToplevelExec([](void*) { R_CheckUserInterrupt(); }, nullptr) == FALSE;
}

// Runs a kernel that reports to an Interruption; an interrupt becomes R's.
template <typename Kernel>
auto interruptible(const Kernel& kernel) -> decltype(kernel(std::declval<morvane::Interruption&>())) {
  morvane::Interruption interruption(user_interrupted);
  try {
    return kernel(interruption);
  } catch (const morvane::Interruption::Raised&) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace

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

// Checks shared by the estimators and the read-only view of the caller's
// data. `regressors` holds the lagged series, one column each.
morvane::PanelData panel_data(const Rcpp::IntegerVector& obs_group, const Rcpp::IntegerVector& groups,
                              const Rcpp::NumericVector& y, const Rcpp::NumericVector& regressors,
                              int n_regressors, const Rcpp::NumericVector* interaction_var,
                              const Rcpp::NumericMatrix& Z, const Rcpp::NumericVector& group_weight) {
  morvane::require_count_fits(obs_group.size(), "observations (length of 'obs_group')");
  morvane::require_count_fits(groups.size(), "groups (length of 'groups')");
  const int n_obs = static_cast<int>(obs_group.size());
  const int n_groups = static_cast<int>(groups.size());
  morvane::require_length_at_least(y.size(), n_obs, "y", "length(obs_group)");
  const R_xlen_t regressor_rows = n_regressors > 0 ? regressors.size() / n_regressors : n_obs;
  if (regressor_rows < n_obs) {
    Rcpp::stop("'x' must have at least length(obs_group) = %d elements, got %d", n_obs,
               static_cast<long long>(regressor_rows));
  }
  if (interaction_var != nullptr) {
    morvane::require_length_at_least(interaction_var->size(), n_obs, "interaction_var", "length(obs_group)");
  }
  if (Z.nrow() < n_obs) {
    Rcpp::stop("'Z' must have at least length(obs_group) = %d rows, got %d", n_obs, Z.nrow());
  }
  morvane::require_length_at_least(group_weight.size(), n_groups, "group_weight", "length(groups)");
  return morvane::PanelData{obs_group.begin(), n_obs, groups.begin(), n_groups, y.begin(),
                            regressors.begin(), regressor_rows, n_regressors,
                            interaction_var != nullptr ? interaction_var->begin() : nullptr,
                            Z.begin(), Z.nrow(), Z.ncol(), group_weight.begin()};
}

Rcpp::NumericVector to_vector(const Eigen::VectorXd& v) {
  return Rcpp::NumericVector(v.data(), v.data() + v.size());
}

Rcpp::NumericMatrix to_matrix(const Eigen::MatrixXd& a) {
  Rcpp::NumericMatrix out(Rcpp::no_init(a.rows(), a.cols()));
  std::copy(a.data(), a.data() + a.size(), out.begin());
  return out;
}


// Run the estimation and build its result list: ("gamma", "Nobs", "B_hat"[, "n_valid_groups"]).
Rcpp::List pooled_result(const morvane::PanelData& data, const morvane::GroupIndex& index,
                         const morvane::LagDesign& design, bool valid_groups_only) {
  const morvane::GroupStatistics stats = interruptible([&](morvane::Interruption& interruption) {
    return morvane::compute_group_statistics(data, index, design, morvane::ColumnScaling::as_built, 1,
                                             interruption);
  });
  morvane::PoolingRule rule;
  rule.valid_groups_only = valid_groups_only;
  const morvane::PooledEstimate estimate = morvane::estimate_from_statistics(stats.view(), rule);
  Rcpp::List result = Rcpp::List::create(Rcpp::Named("gamma") = to_vector(estimate.sample.gamma),
                                         Rcpp::Named("Nobs") = to_vector(estimate.sample.nobs),
                                         Rcpp::Named("B_hat") = to_vector(estimate.sample.b_hat));
  if (valid_groups_only) {
    result.push_back(Rcpp::IntegerVector::create(estimate.sample.n_valid_groups), "n_valid_groups");
  }
  return result;
}

void check_full_lag_groups(const morvane::GroupIndex& index, const Rcpp::IntegerVector& groups,
                           const Rcpp::IntegerVector& group_size, int n_periods) {
  // A selected group is read over its first n_periods observations: they must exist.
  for (int g = 0; g < groups.size(); ++g) {
    if (group_size[g] == n_periods && index.size(g) < n_periods) {
      Rcpp::stop("group %d (position %d in 'groups') has %d observations, but 'group_size' gives %d",
                 groups[g], g + 1, index.size(g), group_size[g]);
    }
  }
}

// Coefficients per group up to which an estimate that no group can use is
// still returned, as all zeros; beyond it its two result vectors alone
// (more than 128 MiB each) would cost more than any data could justify.
constexpr long long kLargestUnusedCoefficients = 1LL << 24;

// Sizes of an estimation, checked before any work: a coefficient count that
// leaves no group with a row is refused when it is above
// kLargestUnusedCoefficients, and the per-group statistics (k x m numbers
// per processed group) and the largest group's lag matrix must be
// allocatable. `request` names the argument that sets the sizes.
void check_estimation_size(const morvane::LagDesign& design, const morvane::GroupIndex& index,
                           int n_groups, int m, const std::string& request) {
  const double k = design.coefficients();
  double processed = 0.0, largest_rows = 0.0;
  int largest_group = 0;
  for (int g = 0; g < n_groups; ++g) {
    largest_group = std::max(largest_group, index.size(g));
    const int rows = design.rows(g, index.size(g));
    if (rows <= 0) continue;
    processed += 1.0;
    largest_rows = std::max(largest_rows, static_cast<double>(rows));
  }
  if (processed == 0.0 && k > kLargestUnusedCoefficients) {
    Rcpp::stop("%s leaves no group with a row to estimate from (the largest group has %d "
               "observations); refused rather than returning %.0f zero coefficients",
               request, largest_group, k);
  }
  morvane::require_allocatable(
      processed * k * m,
      tfm::format("%s asks for %.0f coefficients in each of %.0f groups", request, k, processed));
  morvane::require_allocatable(
      largest_rows * k, tfm::format("%s asks for a %.0f x %.0f lag matrix", request, largest_rows, k));
}

long long checked_interaction_columns(int p) {
  morvane::require_at_least(p, 0, "p");
  const long long n_coef = morvane::interaction_column_count(p);
  if (n_coef < 0) {
    Rcpp::stop("'p' is too large: (p + 1)(p + 2) must fit in a 32-bit integer, got p = %d", p);
  }
  return n_coef;
}

}  // namespace

Rcpp::List estim_RC_model_cpp_full(int p, Rcpp::IntegerVector obs_group, Rcpp::IntegerVector groups,
                                   Rcpp::NumericVector y, Rcpp::NumericVector x,
                                   Rcpp::NumericVector interaction_var, Rcpp::NumericMatrix Z,
                                   Rcpp::NumericVector group_weight, bool valid_groups_only) {
  (void)interaction_var;  // accepted for a uniform signature; the lags of x alone enter
  morvane::require_at_least(p, 0, "p");
  morvane::require_count_fits(static_cast<long long>(p) + 1, "lag columns (p + 1)");
  const morvane::PanelData data = panel_data(obs_group, groups, y, x, 1, nullptr, Z, group_weight);
  const morvane::GroupIndex index(data.obs_group, data.n_obs, data.groups, data.n_groups);
  const morvane::DistributedLagDesign design({morvane::LagRange{0, p}}, p + 1, false);
  check_estimation_size(design, index, data.n_groups, 1 + data.q, tfm::format("'p' = %d", p));
  return pooled_result(data, index, design, valid_groups_only);
}

Rcpp::List estim_RC_model_full_cpp(int n_periods, Rcpp::IntegerVector obs_group,
                                   Rcpp::IntegerVector groups, Rcpp::NumericVector y,
                                   Rcpp::NumericVector x, Rcpp::NumericMatrix Z,
                                   Rcpp::NumericVector group_weight, Rcpp::IntegerVector group_size,
                                   bool valid_groups_only) {
  morvane::require_at_least(n_periods, 2, "n_periods");
  const morvane::PanelData data = panel_data(obs_group, groups, y, x, 1, nullptr, Z, group_weight);
  morvane::require_length_at_least(group_size.size(), data.n_groups, "group_size", "length(groups)");
  const morvane::GroupIndex index(data.obs_group, data.n_obs, data.groups, data.n_groups);
  check_full_lag_groups(index, groups, group_size, n_periods);
  const morvane::FullLagDesign design(n_periods, group_size.begin());
  check_estimation_size(design, index, data.n_groups, 1 + data.q,
                        tfm::format("'n_periods' = %d", n_periods));
  return pooled_result(data, index, design, valid_groups_only);
}

Rcpp::List estim_RC_model_interactions_cpp(int p, Rcpp::IntegerVector obs_group,
                                           Rcpp::IntegerVector groups, Rcpp::NumericVector y,
                                           Rcpp::NumericVector x, Rcpp::NumericVector interaction_var,
                                           Rcpp::NumericMatrix Z, Rcpp::NumericVector group_weight,
                                           bool valid_groups_only) {
  const long long n_coef = checked_interaction_columns(p);
  const morvane::PanelData data =
      panel_data(obs_group, groups, y, x, 1, &interaction_var, Z, group_weight);
  const morvane::GroupIndex index(data.obs_group, data.n_obs, data.groups, data.n_groups);
  const morvane::InteractionLagDesign design(p, static_cast<int>(n_coef), false);
  check_estimation_size(design, index, data.n_groups, 1 + data.q, tfm::format("'p' = %d", p));
  return pooled_result(data, index, design, valid_groups_only);
}

// ---------------------------------------------------------------------------
// Internal routines of the fitting functions: per-group statistics, the
// estimate from them, and the bootstrap from them.

namespace {

int checked_threads(int threads) {
  morvane::require_at_least(threads, 1, "threads");
  return threads;
}

// The model's design from its description, a named list with element "model":
//   "lags": "first", "last" (one lag range per regressor), "lead", "intercept";
//   "full": "n_periods" (groups are selected by 'group_size');
//   "interactions": "p", "intercept".
std::unique_ptr<morvane::LagDesign> design_from_list(const Rcpp::List& design, int n_regressors,
                                                     const Rcpp::IntegerVector& group_size,
                                                     int n_groups) {
  const std::string model = Rcpp::as<std::string>(design["model"]);
  if (model == "lags") {
    const Rcpp::IntegerVector first = design["first"], last = design["last"];
    const int lead = Rcpp::as<int>(design["lead"]);
    if (first.size() != n_regressors || last.size() != n_regressors) {
      Rcpp::stop("'design' must give one lag range per column of 'regressors'");
    }
    std::vector<morvane::LagRange> ranges;
    long long n_coef = 0;
    for (int r = 0; r < n_regressors; ++r) {
      if (first[r] == NA_INTEGER || last[r] == NA_INTEGER || first[r] < 0 || last[r] < first[r] ||
          last[r] > lead) {
        Rcpp::stop("'design': lag range %d is %d..%d; lags must satisfy 0 <= first <= last <= lead = %d",
                   r + 1, first[r], last[r], lead);
      }
      ranges.push_back(morvane::LagRange{first[r], last[r]});
      n_coef += last[r] - first[r] + 1;
    }
    morvane::require_count_fits(n_coef + 1, "lag columns");
    return std::unique_ptr<morvane::LagDesign>(
        new morvane::DistributedLagDesign(ranges, lead, Rcpp::as<bool>(design["intercept"])));
  }
  if (model == "full") {
    const int n_periods = Rcpp::as<int>(design["n_periods"]);
    morvane::require_at_least(n_periods, 2, "n_periods");
    morvane::require_length_at_least(group_size.size(), n_groups, "group_size", "length(groups)");
    return std::unique_ptr<morvane::LagDesign>(new morvane::FullLagDesign(n_periods, group_size.begin()));
  }
  if (model == "interactions") {
    const int p = Rcpp::as<int>(design["p"]);
    const bool intercept = Rcpp::as<bool>(design["intercept"]);
    const long long n_coef = checked_interaction_columns(p) + (intercept ? 1 : 0);
    morvane::require_count_fits(n_coef, "interaction columns");
    return std::unique_ptr<morvane::LagDesign>(
        new morvane::InteractionLagDesign(p, static_cast<int>(n_coef), intercept));
  }
  Rcpp::stop("'design': unknown model \"%s\"", model);
}

// How the pass judges each group's lag matrix: the design's "column_scaling",
// "equilibrated" (the fitting functions) or "as_built" (as the registered
// estimators do).
morvane::ColumnScaling column_scaling(const Rcpp::List& design) {
  const std::string scaling = Rcpp::as<std::string>(design["column_scaling"]);
  if (scaling == "equilibrated") return morvane::ColumnScaling::equilibrated;
  if (scaling == "as_built") return morvane::ColumnScaling::as_built;
  Rcpp::stop("'design': column_scaling must be \"equilibrated\" or \"as_built\", got \"%s\"", scaling);
}

// The statistics of R's list, read in place through `view` (every shape
// checked) while this object holds them; `position` gives the groups'
// positions (0-based).
struct StatisticsFromList {
  explicit StatisticsFromList(const Rcpp::List& list);
  Rcpp::IntegerVector rows_;
  Rcpp::LogicalMatrix identified;
  Rcpp::NumericMatrix maps, grams, squares;
  Rcpp::IntegerMatrix exponents;
  Rcpp::NumericVector weight;
  Rcpp::IntegerVector weight_exponents;
  std::vector<int> position;
  morvane::StatisticsView view;
};

StatisticsFromList::StatisticsFromList(const Rcpp::List& list) {
  view.k = Rcpp::as<int>(list["k"]);
  view.m = Rcpp::as<int>(list["m"]);
  morvane::require_at_least(view.k, 0, "statistics$k");
  morvane::require_at_least(view.m, 1, "statistics$m");
  const Rcpp::IntegerVector positions = list["position"];
  const std::ptrdiff_t n = positions.size();
  rows_ = Rcpp::IntegerVector(static_cast<SEXP>(list["rows"]));
  const Rcpp::IntegerVector& rows = rows_;
  const Rcpp::IntegerVector rank = list["rank"];
  identified = Rcpp::LogicalMatrix(static_cast<SEXP>(list["identified"]));
  maps = Rcpp::NumericMatrix(static_cast<SEXP>(list["maps"]));
  grams = Rcpp::NumericMatrix(static_cast<SEXP>(list["grams"]));
  squares = Rcpp::NumericMatrix(static_cast<SEXP>(list["squares"]));
  exponents = Rcpp::IntegerMatrix(static_cast<SEXP>(list["exponents"]));
  weight = Rcpp::NumericVector(static_cast<SEXP>(list["weight"]));
  weight_exponents = Rcpp::IntegerVector(static_cast<SEXP>(list["weight_exponents"]));
  const int k = view.k, m = view.m;
  auto check = [n](bool ok, const char* what) {
    if (!ok) Rcpp::stop("'statistics$%s' does not match %d groups", what, static_cast<long long>(n));
  };
  check(rows.size() == n, "rows");
  check(rank.size() == n, "rank");
  check(identified.nrow() == k && identified.ncol() == n, "identified");
  check(maps.nrow() == static_cast<long long>(k) * m && maps.ncol() == n, "maps");
  check(grams.nrow() == static_cast<long long>(m) * m && grams.ncol() == n, "grams");
  check(squares.nrow() == m && squares.ncol() == n, "squares");
  check(exponents.nrow() == m && exponents.ncol() == n, "exponents");
  check(weight.size() == n, "weight");
  check(weight_exponents.size() == n, "weight_exponents");
  position.resize(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (positions[i] == NA_INTEGER || positions[i] < 1) Rcpp::stop("'statistics$position' must be positive");
    position[i] = positions[i] - 1;
  }
  view.n = n;
  view.rows = rows_.begin();
  view.identified = identified.begin();
  view.maps = maps.begin();
  view.grams = grams.begin();
  view.squares = squares.begin();
  view.exponents = exponents.begin();
  view.weight_exponents = weight_exponents.begin();
  view.weight = weight.begin();
}

// Per-group coefficients as R reports them: one row per processed group, NA
// where the group does not identify the coefficient.
Rcpp::NumericMatrix by_group(const Eigen::MatrixXd& beta, const int* identified) {
  const Eigen::Index k = beta.rows(), n = beta.cols();
  Rcpp::NumericMatrix out(Rcpp::no_init(n, k));
  for (Eigen::Index l = 0; l < k; ++l) {
    for (Eigen::Index i = 0; i < n; ++i) out(i, l) = identified[i * k + l] == 1 ? beta(l, i) : NA_REAL;
  }
  return out;
}

Rcpp::NumericMatrix least_squares_by_group(const Eigen::MatrixXd& beta) {
  Rcpp::NumericMatrix out(Rcpp::no_init(beta.cols(), beta.rows()));
  Eigen::Map<Eigen::MatrixXd>(out.begin(), beta.cols(), beta.rows()) = beta.transpose();
  return out;
}

Rcpp::LogicalMatrix identified_by_group(const morvane::StatisticsView& stats) {
  const std::ptrdiff_t n = stats.size();
  Rcpp::LogicalMatrix out(Rcpp::no_init(n, stats.k));
  for (int l = 0; l < stats.k; ++l) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out(i, l) = stats.identified[i * stats.k + l] == 1;
  }
  return out;
}

}  // namespace

namespace {

// Number of entries `rows` selects: all `n` when it is NULL.
R_xlen_t selected_rows(SEXP rows, R_xlen_t n) { return Rf_isNull(rows) ? n : Rf_xlength(rows); }

// `rows`, NULL or 1-based positions in a vector of n entries, as a pointer
// (nullptr for NULL).
const int* checked_rows(SEXP rows, R_xlen_t n) {
  if (Rf_isNull(rows)) return nullptr;
  if (TYPEOF(rows) != INTSXP) Rcpp::stop("'rows' must be NULL or an integer vector");
  const int* at = INTEGER(rows);
  for (R_xlen_t i = 0; i < Rf_xlength(rows); ++i) {
    if (at[i] == NA_INTEGER || at[i] < 1 || at[i] > n) Rcpp::stop("'rows' must be positions 1..%d", n);
  }
  return at;
}

// An integer or double vector, read in place at `rows` (the fitting
// functions pass no missing values).
morvane::PanelColumn panel_column(SEXP values, const int* rows, const char* name) {
  if (TYPEOF(values) == INTSXP) return morvane::PanelColumn(INTEGER(values), nullptr, rows);
  if (TYPEOF(values) == REALSXP) return morvane::PanelColumn(nullptr, REAL(values), rows);
  Rcpp::stop("'%s' must be an integer or double vector", name);
}

}  // namespace

// The panel's structure with its rows taken at `rows` (1-based), or, when
// `rows` is NULL, as they come: then NULL when they are not in order by key
// and period, for the caller to order them first.
SEXP panel_breaks_cpp(SEXP key, SEXP period, SEXP rows) {
  const R_xlen_t length = Rf_xlength(key);
  if (Rf_xlength(period) != length) Rcpp::stop("'key' and 'period' must have the same length");
  const int* at = checked_rows(rows, length);
  const R_xlen_t n = selected_rows(rows, length);
  const morvane::PanelColumn key_column = panel_column(key, at, "key");
  const morvane::PanelColumn period_column = panel_column(period, at, "period");
  if (at == nullptr && !morvane::in_panel_order(key_column, period_column, n)) return R_NilValue;
  Rcpp::IntegerVector group(Rcpp::no_init(n)), run(Rcpp::no_init(n)), position(Rcpp::no_init(n));
  const morvane::PanelBreaks breaks = morvane::find_panel_breaks(
      key_column, period_column, n, group.begin(), run.begin(), position.begin());
  auto one_based = [](const std::vector<std::ptrdiff_t>& found) {
    Rcpp::NumericVector out(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) out[i] = static_cast<double>(found[i]) + 1.0;
    return out;
  };
  return Rcpp::List::create(
      Rcpp::Named("group") = group, Rcpp::Named("first") = one_based(breaks.first),
      Rcpp::Named("step") = breaks.step, Rcpp::Named("repeated") = one_based(breaks.repeated),
      Rcpp::Named("gaps") = one_based(breaks.gaps), Rcpp::Named("run") = run,
      Rcpp::Named("position") = position);
}

// The columns of a list (integer or double vectors of one length) at `rows`
// (1-based; all, in order, when NULL), as one double matrix: one pass, no
// intermediate copies.
SEXP sorted_columns_cpp(SEXP columns, SEXP rows) {
  if (TYPEOF(columns) != VECSXP || Rf_xlength(columns) == 0) {
    Rcpp::stop("'columns' must be a non-empty list");
  }
  const R_xlen_t n_columns = Rf_xlength(columns);
  const R_xlen_t length = Rf_xlength(VECTOR_ELT(columns, 0));
  const int* at = checked_rows(rows, length);
  const R_xlen_t n = selected_rows(rows, length);
  morvane::require_count_fits(n, "rows");
  Rcpp::NumericMatrix out(Rcpp::no_init(static_cast<int>(n), static_cast<int>(n_columns)));
  for (R_xlen_t c = 0; c < n_columns; ++c) {
    const SEXP column = VECTOR_ELT(columns, c);
    if (Rf_xlength(column) != length) Rcpp::stop("'columns' must have one length");
    double* target = out.begin() + c * n;
    if (TYPEOF(column) == REALSXP) {
      const double* values = REAL(column);
      if (at == nullptr) {
        std::copy(values, values + n, target);
      } else {
        for (R_xlen_t i = 0; i < n; ++i) target[i] = values[at[i] - 1];
      }
    } else if (TYPEOF(column) == INTSXP) {
      const int* values = INTEGER(column);
      for (R_xlen_t i = 0; i < n; ++i) {
        const int value = values[at == nullptr ? i : at[i] - 1];
        target[i] = value == NA_INTEGER ? NA_REAL : value;
      }
    } else {
      Rcpp::stop("'columns' must hold integer or double vectors");
    }
  }
  return out;
}

Rcpp::List group_statistics_cpp(Rcpp::List design, Rcpp::IntegerVector obs_group,
                                Rcpp::IntegerVector groups, Rcpp::NumericVector y,
                                Rcpp::NumericMatrix regressors, Rcpp::NumericVector interaction_var,
                                Rcpp::NumericMatrix Z, Rcpp::NumericVector group_weight,
                                Rcpp::IntegerVector group_size, int threads) {
  checked_threads(threads);
  const std::string model = Rcpp::as<std::string>(design["model"]);
  const bool interactions = model == "interactions";
  const morvane::PanelData data =
      panel_data(obs_group, groups, y, regressors, regressors.ncol(),
                 interactions ? &interaction_var : nullptr, Z, group_weight);
  const std::unique_ptr<morvane::LagDesign> lag_design =
      design_from_list(design, regressors.ncol(), group_size, data.n_groups);
  const morvane::GroupIndex index(data.obs_group, data.n_obs, data.groups, data.n_groups);
  if (model == "full") {
    check_full_lag_groups(index, groups, group_size, Rcpp::as<int>(design["n_periods"]));
  }
  const morvane::ColumnScaling scaling = column_scaling(design);
  // The statistics reach R as matrices of k x (1 + q) rows, one column per group.
  const int k = lag_design->coefficients();
  if (static_cast<long long>(k) * (1 + data.q) > INT_MAX) {
    Rcpp::stop("'design' with %d coefficients per group gives, with the %d column%s of 'Z', more "
               "than 2^31 - 1 statistics per group", k, data.q, data.q == 1 ? "" : "s");
  }
  check_estimation_size(*lag_design, index, data.n_groups, 1 + data.q,
                        tfm::format("'design' with %d coefficients per group", k));
  // The pass writes straight into the vectors R receives, one column per
  // processed group; every entry is written, so none is zeroed first.
  const morvane::ProcessedGroups processed = morvane::processed_groups(data, index, *lag_design);
  const std::ptrdiff_t n = processed.size();
  const int m = 1 + data.q;
  Rcpp::IntegerVector position(Rcpp::no_init(n)), rows(Rcpp::no_init(n)), rank(Rcpp::no_init(n)),
      weight_exponents(Rcpp::no_init(n));
  for (std::ptrdiff_t i = 0; i < n; ++i) position[i] = processed.position[i] + 1;
  Rcpp::LogicalMatrix identified(Rcpp::no_init(k, n));
  Rcpp::NumericMatrix maps(Rcpp::no_init(k * m, n)), grams(Rcpp::no_init(m * m, n)),
      squares(Rcpp::no_init(m, n));
  Rcpp::IntegerMatrix exponents(Rcpp::no_init(m, n));
  Rcpp::NumericVector weight(Rcpp::no_init(n));
  morvane::StatisticsTarget target;
  target.k = k;
  target.m = m;
  target.rows = rows.begin();
  target.rank = rank.begin();
  target.identified = identified.begin();
  target.maps = maps.begin();
  target.grams = grams.begin();
  target.squares = squares.begin();
  target.exponents = exponents.begin();
  target.weight_exponents = weight_exponents.begin();
  target.weight = weight.begin();
  interruptible([&](morvane::Interruption& interruption) {
    morvane::compute_group_statistics(data, index, *lag_design, scaling, processed, target, threads,
                                      interruption);
    return 0;
  });
  return Rcpp::List::create(
      Rcpp::Named("k") = k, Rcpp::Named("m") = m, Rcpp::Named("position") = position,
      Rcpp::Named("rows") = rows, Rcpp::Named("rank") = rank,
      Rcpp::Named("identified") = identified, Rcpp::Named("maps") = maps,
      Rcpp::Named("grams") = grams, Rcpp::Named("squares") = squares,
      Rcpp::Named("exponents") = exponents, Rcpp::Named("weight_exponents") = weight_exponents,
      Rcpp::Named("weight") = weight);
}

Rcpp::NumericVector fitted_values_cpp(Rcpp::List design, Rcpp::IntegerVector obs_group,
                                      Rcpp::IntegerVector groups, Rcpp::NumericMatrix regressors,
                                      Rcpp::NumericVector interaction_var, Rcpp::NumericMatrix Z,
                                      Rcpp::IntegerVector group_size,
                                      Rcpp::NumericMatrix coefficients, Rcpp::NumericVector gamma) {
  const std::string model = Rcpp::as<std::string>(design["model"]);
  const bool interactions = model == "interactions";
  const Rcpp::NumericVector no_outcome(obs_group.size());
  const Rcpp::NumericVector unit_weight(groups.size(), 1.0);
  const morvane::PanelData data =
      panel_data(obs_group, groups, no_outcome, regressors, regressors.ncol(),
                 interactions ? &interaction_var : nullptr, Z, unit_weight);
  const std::unique_ptr<morvane::LagDesign> lag_design =
      design_from_list(design, regressors.ncol(), group_size, data.n_groups);
  if (coefficients.nrow() != data.n_groups || coefficients.ncol() != lag_design->coefficients()) {
    Rcpp::stop("'coefficients' must have one row per group and %d columns", lag_design->coefficients());
  }
  if (gamma.size() != data.q) Rcpp::stop("'gamma' must have one entry per column of 'Z'");
  const morvane::GroupIndex index(data.obs_group, data.n_obs, data.groups, data.n_groups);
  if (model == "full") check_full_lag_groups(index, groups, group_size, Rcpp::as<int>(design["n_periods"]));
  Rcpp::NumericVector fitted(data.n_obs, NA_REAL);
  const Eigen::Map<const Eigen::MatrixXd> coefficient_map(coefficients.begin(), coefficients.nrow(),
                                                          coefficients.ncol());
  const Eigen::VectorXd gamma_values = Eigen::Map<const Eigen::VectorXd>(gamma.begin(), gamma.size());
  morvane::fitted_values(data, index, *lag_design, coefficient_map, gamma_values, fitted.begin());
  return fitted;
}

// Which groups are pooled, from a list ("valid_groups_only", "pool_exact_fits").
morvane::PoolingRule pooling_rule(const Rcpp::List& pooling) {
  morvane::PoolingRule rule;
  rule.valid_groups_only = Rcpp::as<bool>(pooling["valid_groups_only"]);
  rule.pool_exact_fits = Rcpp::as<bool>(pooling["pool_exact_fits"]);
  return rule;
}

Rcpp::List estimate_statistics_cpp(Rcpp::List statistics, Rcpp::List pooling) {
  const StatisticsFromList held(statistics);
  const morvane::StatisticsView& stats = held.view;
  const morvane::PooledEstimate estimate = morvane::estimate_from_statistics(stats, pooling_rule(pooling));
  const morvane::CovariateScores sandwich = morvane::covariate_scores(stats, estimate.sample.gamma);
  return Rcpp::List::create(
      Rcpp::Named("gamma") = to_vector(estimate.sample.gamma),
      Rcpp::Named("aliased") = Rcpp::LogicalVector(estimate.sample.aliased.begin(),
                                                   estimate.sample.aliased.end()),
      Rcpp::Named("Nobs") = to_vector(estimate.sample.nobs),
      Rcpp::Named("B_hat") = to_vector(estimate.sample.b_hat),
      Rcpp::Named("beta") = by_group(estimate.beta, stats.identified),
      Rcpp::Named("least_squares") = least_squares_by_group(estimate.beta),
      Rcpp::Named("identified") = identified_by_group(stats),
      Rcpp::Named("valid") = Rcpp::LogicalVector(estimate.valid.begin(), estimate.valid.end()),
      Rcpp::Named("pooled") = Rcpp::LogicalVector(estimate.pooled.begin(), estimate.pooled.end()),
      Rcpp::Named("bread") = to_matrix(sandwich.bread),
      Rcpp::Named("scores") = to_matrix(sandwich.scores),
      Rcpp::Named("slope") = to_matrix(estimate.slope));
}

// Bootstrap of the statistics: `n_boot` resamples of the original groups
// (units), each fixed by a seed taken from R's random numbers, so that draws
// follow set.seed(). `unit` gives the unit of every position in `groups`
// (1-based). With `keep_counts`, the result is a list of the draws and the
// unit counts of every resample.
SEXP bootstrap_statistics_cpp(Rcpp::List statistics, Rcpp::IntegerVector unit, int n_units,
                              int n_boot, Rcpp::List pooling, int threads, bool keep_counts) {
  checked_threads(threads);
  morvane::require_at_least(n_units, 1, "n_units");
  morvane::require_at_least(n_boot, 0, "n_boot");
  const StatisticsFromList held(statistics);
  const morvane::StatisticsView& stats = held.view;
  const std::vector<int>& position = held.position;
  for (R_xlen_t g = 0; g < unit.size(); ++g) {
    if (unit[g] == NA_INTEGER || unit[g] < 1 || unit[g] > n_units) {
      Rcpp::stop("'unit' entries must lie in 1..n_units = %d", n_units);
    }
  }
  // the unit of every processed group, 0-based
  std::vector<int> unit_of(stats.size());
  for (std::ptrdiff_t i = 0; i < stats.size(); ++i) {
    if (position[i] >= unit.size()) Rcpp::stop("'unit' must have an entry for every group position");
    unit_of[i] = unit[position[i]] - 1;
  }
  std::vector<std::uint64_t> seeds(n_boot);
  for (std::uint64_t& seed : seeds) {
    const std::uint64_t high = static_cast<std::uint64_t>(unif_rand() * 4294967296.0);
    const std::uint64_t low = static_cast<std::uint64_t>(unif_rand() * 4294967296.0);
    seed = (high << 32) ^ low;
  }
  Eigen::MatrixXi counts;
  const Eigen::MatrixXd draws = interruptible([&](morvane::Interruption& interruption) {
    return morvane::bootstrap_statistics(stats, unit_of, n_units, seeds, pooling_rule(pooling), threads,
                                         interruption, keep_counts ? &counts : nullptr);
  });
  if (!keep_counts) return to_matrix(draws);
  Rcpp::IntegerMatrix unit_counts(counts.rows(), counts.cols());
  std::copy(counts.data(), counts.data() + counts.size(), unit_counts.begin());
  return Rcpp::List::create(Rcpp::Named("draws") = to_matrix(draws),
                            Rcpp::Named("counts") = unit_counts);
}

extern "C" {

SEXP _Morvane_build_M_matrix_cpp(SEXP seriesSEXP, SEXP n_rowsSEXP, SEXP pSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int p = Rcpp::as<int>(pSEXP);
  const int n_rows = Rcpp::as<int>(n_rowsSEXP);
  const Rcpp::NumericVector series(seriesSEXP);
  result = build_M_matrix_cpp(series, n_rows, p);
  return result;
  END_RCPP
}

SEXP _Morvane_compute_projection_cpp(SEXP XSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Eigen::Map<Eigen::MatrixXd> X = Rcpp::as<Eigen::Map<Eigen::MatrixXd>>(XSEXP);
  result = Rcpp::wrap(compute_projection_cpp(X));
  return result;
  END_RCPP
}

SEXP _Morvane_extract_by_indices_cpp(SEXP valuesSEXP, SEXP indicesSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Rcpp::IntegerVector indices(indicesSEXP);
  const Rcpp::NumericVector values(valuesSEXP);
  result = extract_by_indices_cpp(values, indices);
  return result;
  END_RCPP
}

SEXP _Morvane_phase1_group_cpp(SEXP y_gSEXP, SEXP Z_gSEXP, SEXP x_gSEXP, SEXP n_eff_gSEXP, SEXP pSEXP,
                               SEXP sqrt_w_gSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double sqrt_w_g = Rcpp::as<double>(sqrt_w_gSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  const int n_eff_g = Rcpp::as<int>(n_eff_gSEXP);
  const Rcpp::NumericVector x_g(x_gSEXP);
  const Rcpp::NumericMatrix Z_g(Z_gSEXP);
  const Rcpp::NumericVector y_g(y_gSEXP);
  result = phase1_group_cpp(y_g, Z_g, x_g, n_eff_g, p, sqrt_w_g);
  return result;
  END_RCPP
}

SEXP _Morvane_phase2_group_cpp(SEXP M_gSEXP, SEXP resid_gSEXP, SEXP pSEXP, SEXP w_gSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const double w_g = Rcpp::as<double>(w_gSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  const Rcpp::NumericVector resid_g(resid_gSEXP);
  const Rcpp::NumericMatrix M_g(M_gSEXP);
  result = phase2_group_cpp(M_g, resid_g, p, w_g);
  return result;
  END_RCPP
}

SEXP _Morvane_estim_RC_model_cpp_full(SEXP pSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP, SEXP ySEXP,
                                      SEXP xSEXP, SEXP interaction_varSEXP, SEXP ZSEXP,
                                      SEXP group_weightSEXP, SEXP valid_groups_onlySEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool valid_groups_only = Rcpp::as<bool>(valid_groups_onlySEXP);
  const Rcpp::NumericVector group_weight(group_weightSEXP);
  const Rcpp::NumericMatrix Z(ZSEXP);
  const Rcpp::NumericVector interaction_var(interaction_varSEXP);
  const Rcpp::NumericVector x(xSEXP);
  const Rcpp::NumericVector y(ySEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  result = estim_RC_model_cpp_full(p, obs_group, groups, y, x, interaction_var, Z, group_weight,
                                   valid_groups_only);
  return result;
  END_RCPP
}

SEXP _Morvane_build_M_matrix_full_cpp(SEXP seriesSEXP, SEXP n_periodsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int n_periods = Rcpp::as<int>(n_periodsSEXP);
  const Rcpp::NumericVector series(seriesSEXP);
  result = build_M_matrix_full_cpp(series, n_periods);
  return result;
  END_RCPP
}

SEXP _Morvane_estim_RC_model_full_cpp(SEXP n_periodsSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP,
                                      SEXP ySEXP, SEXP xSEXP, SEXP ZSEXP, SEXP group_weightSEXP,
                                      SEXP group_sizeSEXP, SEXP valid_groups_onlySEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool valid_groups_only = Rcpp::as<bool>(valid_groups_onlySEXP);
  const Rcpp::IntegerVector group_size(group_sizeSEXP);
  const Rcpp::NumericVector group_weight(group_weightSEXP);
  const Rcpp::NumericMatrix Z(ZSEXP);
  const Rcpp::NumericVector x(xSEXP);
  const Rcpp::NumericVector y(ySEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const int n_periods = Rcpp::as<int>(n_periodsSEXP);
  result = estim_RC_model_full_cpp(n_periods, obs_group, groups, y, x, Z, group_weight, group_size,
                                   valid_groups_only);
  return result;
  END_RCPP
}

SEXP _Morvane_build_M_matrix_interactions_cpp(SEXP seriesSEXP, SEXP interaction_seriesSEXP,
                                              SEXP n_rowsSEXP, SEXP pSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int p = Rcpp::as<int>(pSEXP);
  const int n_rows = Rcpp::as<int>(n_rowsSEXP);
  const Rcpp::NumericVector interaction_series(interaction_seriesSEXP);
  const Rcpp::NumericVector series(seriesSEXP);
  result = build_M_matrix_interactions_cpp(series, interaction_series, n_rows, p);
  return result;
  END_RCPP
}

SEXP _Morvane_estim_RC_model_interactions_cpp(SEXP pSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP,
                                              SEXP ySEXP, SEXP xSEXP, SEXP interaction_varSEXP,
                                              SEXP ZSEXP, SEXP group_weightSEXP,
                                              SEXP valid_groups_onlySEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool valid_groups_only = Rcpp::as<bool>(valid_groups_onlySEXP);
  const Rcpp::NumericVector group_weight(group_weightSEXP);
  const Rcpp::NumericMatrix Z(ZSEXP);
  const Rcpp::NumericVector interaction_var(interaction_varSEXP);
  const Rcpp::NumericVector x(xSEXP);
  const Rcpp::NumericVector y(ySEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  result = estim_RC_model_interactions_cpp(p, obs_group, groups, y, x, interaction_var, Z,
                                           group_weight, valid_groups_only);
  return result;
  END_RCPP
}

SEXP _Morvane_group_statistics_cpp(SEXP designSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP, SEXP ySEXP,
                                   SEXP regressorsSEXP, SEXP interaction_varSEXP, SEXP ZSEXP,
                                   SEXP group_weightSEXP, SEXP group_sizeSEXP, SEXP threadsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const int threads = Rcpp::as<int>(threadsSEXP);
  const Rcpp::IntegerVector group_size(group_sizeSEXP);
  const Rcpp::NumericVector group_weight(group_weightSEXP);
  const Rcpp::NumericMatrix Z(ZSEXP);
  const Rcpp::NumericVector interaction_var(interaction_varSEXP);
  const Rcpp::NumericMatrix regressors(regressorsSEXP);
  const Rcpp::NumericVector y(ySEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const Rcpp::List design(designSEXP);
  result = group_statistics_cpp(design, obs_group, groups, y, regressors, interaction_var, Z,
                                group_weight, group_size, threads);
  return result;
  END_RCPP
}

SEXP _Morvane_panel_breaks_cpp(SEXP keySEXP, SEXP periodSEXP, SEXP rowsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = panel_breaks_cpp(keySEXP, periodSEXP, rowsSEXP);
  return result;
  END_RCPP
}

SEXP _Morvane_sorted_columns_cpp(SEXP columnsSEXP, SEXP rowsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = sorted_columns_cpp(columnsSEXP, rowsSEXP);
  return result;
  END_RCPP
}

SEXP _Morvane_fitted_values_cpp(SEXP designSEXP, SEXP obs_groupSEXP, SEXP groupsSEXP,
                                SEXP regressorsSEXP, SEXP interaction_varSEXP, SEXP ZSEXP,
                                SEXP group_sizeSEXP, SEXP coefficientsSEXP, SEXP gammaSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Rcpp::NumericVector gamma(gammaSEXP);
  const Rcpp::NumericMatrix coefficients(coefficientsSEXP);
  const Rcpp::IntegerVector group_size(group_sizeSEXP);
  const Rcpp::NumericMatrix Z(ZSEXP);
  const Rcpp::NumericVector interaction_var(interaction_varSEXP);
  const Rcpp::NumericMatrix regressors(regressorsSEXP);
  const Rcpp::IntegerVector groups(groupsSEXP);
  const Rcpp::IntegerVector obs_group(obs_groupSEXP);
  const Rcpp::List design(designSEXP);
  result = fitted_values_cpp(design, obs_group, groups, regressors, interaction_var, Z, group_size,
                             coefficients, gamma);
  return result;
  END_RCPP
}

SEXP _Morvane_estimate_statistics_cpp(SEXP statisticsSEXP, SEXP poolingSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const Rcpp::List pooling(poolingSEXP);
  const Rcpp::List statistics(statisticsSEXP);
  result = estimate_statistics_cpp(statistics, pooling);
  return result;
  END_RCPP
}

SEXP _Morvane_bootstrap_statistics_cpp(SEXP statisticsSEXP, SEXP unitSEXP, SEXP n_unitsSEXP,
                                       SEXP n_bootSEXP, SEXP poolingSEXP,
                                       SEXP threadsSEXP, SEXP keep_countsSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  const bool keep_counts = Rcpp::as<bool>(keep_countsSEXP);
  const int threads = Rcpp::as<int>(threadsSEXP);
  const Rcpp::List pooling(poolingSEXP);
  const int n_boot = Rcpp::as<int>(n_bootSEXP);
  const int n_units = Rcpp::as<int>(n_unitsSEXP);
  const Rcpp::IntegerVector unit(unitSEXP);
  const Rcpp::List statistics(statisticsSEXP);
  result = bootstrap_statistics_cpp(statistics, unit, n_units, n_boot, pooling, threads,
                                    keep_counts);
  return result;
  END_RCPP
}

static const R_CallMethodDef routine_table[] = {
    {"_Morvane_build_M_matrix_cpp", (DL_FUNC)&_Morvane_build_M_matrix_cpp, 3},
    {"_Morvane_compute_projection_cpp", (DL_FUNC)&_Morvane_compute_projection_cpp, 1},
    {"_Morvane_extract_by_indices_cpp", (DL_FUNC)&_Morvane_extract_by_indices_cpp, 2},
    {"_Morvane_phase1_group_cpp", (DL_FUNC)&_Morvane_phase1_group_cpp, 6},
    {"_Morvane_phase2_group_cpp", (DL_FUNC)&_Morvane_phase2_group_cpp, 4},
    {"_Morvane_estim_RC_model_cpp_full", (DL_FUNC)&_Morvane_estim_RC_model_cpp_full, 9},
    {"_Morvane_build_M_matrix_full_cpp", (DL_FUNC)&_Morvane_build_M_matrix_full_cpp, 2},
    {"_Morvane_estim_RC_model_full_cpp", (DL_FUNC)&_Morvane_estim_RC_model_full_cpp, 9},
    {"_Morvane_build_M_matrix_interactions_cpp", (DL_FUNC)&_Morvane_build_M_matrix_interactions_cpp, 4},
    {"_Morvane_estim_RC_model_interactions_cpp", (DL_FUNC)&_Morvane_estim_RC_model_interactions_cpp, 9},
    // Internal routines of the R functions, after the ten public ones.
    {"_Morvane_panel_breaks_cpp", (DL_FUNC)&_Morvane_panel_breaks_cpp, 3},
    {"_Morvane_group_statistics_cpp", (DL_FUNC)&_Morvane_group_statistics_cpp, 10},
    {"_Morvane_estimate_statistics_cpp", (DL_FUNC)&_Morvane_estimate_statistics_cpp, 2},
    {"_Morvane_fitted_values_cpp", (DL_FUNC)&_Morvane_fitted_values_cpp, 9},
    {"_Morvane_bootstrap_statistics_cpp", (DL_FUNC)&_Morvane_bootstrap_statistics_cpp, 7},
    {"_Morvane_sorted_columns_cpp", (DL_FUNC)&_Morvane_sorted_columns_cpp, 2},
    {NULL, NULL, 0}};

void R_init_Morvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, routine_table, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"

// The three whole-sample estimators: grouping, stacking, the common
// coefficients, per-group lag coefficients and pooling.
#include "morvane.h"

#include <cmath>
#include <limits>
#include <unordered_map>

namespace morvane {

GroupIndex::GroupIndex(const int* obs_group, int n_obs, const int* groups, int n_groups)
    : slot_(n_groups) {
  // Identifiers usually form a compact range: a direct table then beats hashing.
  long long min_id = 0, max_id = -1;
  for (int g = 0; g < n_groups; ++g) {
    if (g == 0 || groups[g] < min_id) min_id = groups[g];
    if (g == 0 || groups[g] > max_id) max_id = groups[g];
  }
  const bool direct = n_groups > 0 && max_id - min_id < 4LL * (n_obs + n_groups) + 1024;
  std::vector<int> table(direct ? static_cast<std::size_t>(max_id - min_id + 1) : 0, -1);
  std::unordered_map<int, int> hashed;
  auto lookup = [&](int id) -> int {
    if (direct) return id < min_id || id > max_id ? -1 : table[id - min_id];
    const auto found = hashed.find(id);
    return found == hashed.end() ? -1 : found->second;
  };

  int n_distinct = 0;
  for (int g = 0; g < n_groups; ++g) {
    int slot = lookup(groups[g]);
    if (slot < 0) {
      slot = n_distinct++;
      if (direct) table[groups[g] - min_id] = slot;
      else hashed.emplace(groups[g], slot);
    }
    slot_[g] = slot;
  }

  // Counting sort of the observations by identifier keeps each group's input order.
  std::vector<int> obs_slot(n_obs);
  offsets_.assign(n_distinct + 1, 0);
  for (int k = 0; k < n_obs; ++k) {
    obs_slot[k] = lookup(obs_group[k]);
    if (obs_slot[k] >= 0) ++offsets_[obs_slot[k] + 1];
  }
  for (int s = 0; s < n_distinct; ++s) offsets_[s + 1] += offsets_[s];
  positions_.resize(offsets_[n_distinct]);
  std::vector<int> cursor(offsets_.begin(), offsets_.end() - 1);
  for (int k = 0; k < n_obs; ++k) {
    if (obs_slot[k] >= 0) positions_[cursor[obs_slot[k]]++] = k;
  }
}

PooledEstimate estimate_pooled(const PanelData& data, const GroupIndex& index,
                               const LagDesign& design, bool valid_groups_only,
                               const std::function<void()>& poll) {
  const int k = design.coefficients();
  const int q = data.q;
  const int lead = design.leading_observations();
  const std::ptrdiff_t map_size = static_cast<std::ptrdiff_t>(k) * (1 + q);

  // Per processed group, in the order of `groups`: its position, which lags
  // it identifies, and the map from its (outcome, covariates) to its lag
  // coefficients, so that the second pass needs only gamma and never
  // revisits the data. Skipped groups hold nothing and add nothing.
  struct ProcessedGroup {
    int position;
    bool zero_regressor;
  };
  std::vector<ProcessedGroup> processed;
  std::vector<char> identified;
  std::vector<double> coefficient_maps;
  // Gram matrix of the stacked, transformed (outcome, covariates).
  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(1 + q, 1 + q);

  LagBasis basis;
  Eigen::MatrixXd lag_matrix, columns, residual, coefficients;
  Eigen::VectorXd x_g, interaction_g;
  long long work_since_poll = 0;

  // First pass: partial each group's lags out of its outcome and covariates.
  for (int g = 0; g < data.n_groups; ++g) {
    const int n_rows = design.rows(g, index.size(g));
    if (n_rows <= 0) continue;
    work_since_poll += n_rows;
    if (work_since_poll > (1 << 16)) {
      poll();
      work_since_poll = 0;
    }
    const int* positions = index.positions(g);
    const int series_length = n_rows + lead;
    x_g.resize(series_length);
    for (int j = 0; j < series_length; ++j) x_g(j) = data.x[positions[j]];
    if (design.uses_interaction()) {
      interaction_g.resize(series_length);
      for (int j = 0; j < series_length; ++j) interaction_g(j) = data.interaction_var[positions[j]];
    }
    columns.resize(n_rows, 1 + q);
    for (int j = 0; j < n_rows; ++j) {
      const std::ptrdiff_t obs = positions[lead + j];
      columns(j, 0) = data.y[obs];
      for (int s = 0; s < q; ++s) {
        columns(j, 1 + s) = data.z[obs + static_cast<std::ptrdiff_t>(s) * data.z_rows];
      }
    }

    const bool zero_regressor = design.zero_regressor_rule() && (x_g.array() == 0.0).all();
    processed.push_back(ProcessedGroup{g, zero_regressor});
    if (zero_regressor) {
      residual = columns;
      identified.insert(identified.end(), k, 1);
      coefficient_maps.insert(coefficient_maps.end(), map_size, 0.0);
    } else {
      lag_matrix.setZero(n_rows, k);
      design.build(x_g, interaction_g, lag_matrix);
      basis.compute(lag_matrix);
      basis.project(columns, residual, coefficients);
      for (int l = 0; l < k; ++l) identified.push_back(basis.identified(l));
      coefficient_maps.insert(coefficient_maps.end(), coefficients.data(),
                              coefficients.data() + map_size);
    }
    residual *= std::sqrt(data.group_weight[g]);
    gram.noalias() += residual.transpose().lazyProduct(residual);
  }

  PooledEstimate estimate;
  estimate.gamma = Eigen::VectorXd::Zero(q);
  if (q > 0 && !processed.empty()) {
    const Eigen::MatrixXd normal = gram.bottomRightCorner(q, q);
    const Eigen::VectorXd rhs = gram.col(0).tail(q);
    if (normal.allFinite() && rhs.allFinite()) {
      // Singular normal equations are fine: LDLT zeroes the components of
      // vanishing pivots instead of dividing by them.
      estimate.gamma = normal.ldlt().solve(rhs);
    } else {
      // LDLT would treat a NaN pivot as vanishing and report a finite,
      // meaningless gamma: non-finite data give a NaN gamma instead.
      estimate.gamma.setConstant(std::numeric_limits<double>::quiet_NaN());
    }
  }

  // Second pass: each group's lag coefficients from its outcome net of the
  // covariates; unidentified lags get weight and coefficient 0.
  const Eigen::Index n_processed = static_cast<Eigen::Index>(processed.size());
  Eigen::MatrixXd weight_by_group = Eigen::MatrixXd::Zero(k, n_processed);
  Eigen::MatrixXd beta_by_group = Eigen::MatrixXd::Zero(k, n_processed);
  for (Eigen::Index i = 0; i < n_processed; ++i) {
    const double w = data.group_weight[processed[i].position];
    Eigen::VectorXd beta = Eigen::VectorXd::Zero(k);
    if (!processed[i].zero_regressor) {
      const Eigen::Map<const Eigen::MatrixXd> maps(coefficient_maps.data() + i * map_size, k, 1 + q);
      beta = maps.col(0) - maps.rightCols(q) * estimate.gamma;
    }
    for (int l = 0; l < k; ++l) {
      if (!identified[i * k + l]) continue;
      weight_by_group(l, i) = w;
      beta_by_group(l, i) = beta(l);
    }
  }

  // Pooling, optionally over the valid groups: those with no zero weight.
  std::vector<char> pooled(n_processed, 1);
  if (valid_groups_only) {
    for (Eigen::Index i = 0; i < n_processed; ++i) {
      pooled[i] = !(weight_by_group.col(i).array() == 0.0).any();
      estimate.n_valid_groups += pooled[i];
    }
  }
  estimate.nobs = Eigen::VectorXd::Zero(k);
  estimate.b_hat = Eigen::VectorXd::Zero(k);
  for (int l = 0; l < k; ++l) {
    double total_weight = 0.0, weighted_sum = 0.0;
    for (Eigen::Index i = 0; i < n_processed; ++i) {
      if (!pooled[i]) continue;
      total_weight += weight_by_group(l, i);
      weighted_sum += beta_by_group(l, i) * weight_by_group(l, i);
    }
    estimate.nobs(l) = total_weight;
    if (total_weight > 0) estimate.b_hat(l) = weighted_sum / total_weight;
  }
  return estimate;
}

namespace {

// Lags 0..p of x.
class PhaseLagDesign : public LagDesign {
 public:
  explicit PhaseLagDesign(int p) : p_(p) {}
  int coefficients() const override { return p_ + 1; }
  int leading_observations() const override { return p_ + 1; }
  int rows(int, int observations) const override { return observations - p_ - 1; }
  void build(const Eigen::VectorXd& x_g, const Eigen::VectorXd&,
             Eigen::MatrixXd& lag_matrix) const override {
    fill_lag_matrix(CheckedSeries(x_g.data(), x_g.size(), 0.0, nullptr), p_, lag_matrix);
  }

 private:
  int p_;
};

// Lags 0..p of x and the interaction pairs of a second series.
class InteractionLagDesign : public LagDesign {
 public:
  InteractionLagDesign(int p, int n_coef) : p_(p), n_coef_(n_coef) {}
  int coefficients() const override { return n_coef_; }
  int leading_observations() const override { return p_ + 1; }
  int rows(int, int observations) const override { return observations - p_ - 1; }
  bool uses_interaction() const override { return true; }
  void build(const Eigen::VectorXd& x_g, const Eigen::VectorXd& interaction_g,
             Eigen::MatrixXd& lag_matrix) const override {
    fill_interaction_lag_matrix(CheckedSeries(x_g.data(), x_g.size(), 0.0, nullptr),
                                CheckedSeries(interaction_g.data(), interaction_g.size(), 0.0, nullptr),
                                p_, lag_matrix);
  }

 private:
  int p_;
  int n_coef_;
};

// Every lag a balanced panel of n_periods periods allows; the caller's
// group sizes alone select the groups.
class FullLagDesign : public LagDesign {
 public:
  FullLagDesign(int n_periods, const int* group_size) : n_periods_(n_periods), group_size_(group_size) {}
  int coefficients() const override { return n_periods_ - 1; }
  int leading_observations() const override { return 1; }
  int rows(int g, int) const override { return group_size_[g] == n_periods_ ? n_periods_ - 1 : 0; }
  bool zero_regressor_rule() const override { return true; }
  void build(const Eigen::VectorXd& x_g, const Eigen::VectorXd&,
             Eigen::MatrixXd& lag_matrix) const override {
    fill_full_lag_matrix(CheckedSeries(x_g.data(), x_g.size(), 0.0, nullptr), lag_matrix);
  }

 private:
  int n_periods_;
  const int* group_size_;
};

}  // namespace
}  // namespace morvane

namespace {

// Checks shared by the estimators and the read-only view of the caller's data.
morvane::PanelData panel_data(const Rcpp::IntegerVector& obs_group, const Rcpp::IntegerVector& groups,
                              const Rcpp::NumericVector& y, const Rcpp::NumericVector& x,
                              const Rcpp::NumericVector* interaction_var, const Rcpp::NumericMatrix& Z,
                              const Rcpp::NumericVector& group_weight) {
  morvane::require_count_fits(obs_group.size(), "observations (length of 'obs_group')");
  morvane::require_count_fits(groups.size(), "groups (length of 'groups')");
  const int n_obs = static_cast<int>(obs_group.size());
  const int n_groups = static_cast<int>(groups.size());
  morvane::require_length_at_least(y.size(), n_obs, "y", "length(obs_group)");
  morvane::require_length_at_least(x.size(), n_obs, "x", "length(obs_group)");
  if (interaction_var != nullptr) {
    morvane::require_length_at_least(interaction_var->size(), n_obs, "interaction_var", "length(obs_group)");
  }
  if (Z.nrow() < n_obs) {
    Rcpp::stop("'Z' must have at least length(obs_group) = %d rows, got %d", n_obs, Z.nrow());
  }
  morvane::require_length_at_least(group_weight.size(), n_groups, "group_weight", "length(groups)");
  return morvane::PanelData{obs_group.begin(), n_obs, groups.begin(), n_groups, y.begin(), x.begin(),
                            interaction_var != nullptr ? interaction_var->begin() : nullptr,
                            Z.begin(), Z.nrow(), Z.ncol(), group_weight.begin()};
}

// Run the estimation and build its result list: ("gamma", "Nobs", "B_hat"[, "n_valid_groups"]).
Rcpp::List pooled_result(const morvane::PanelData& data, const morvane::GroupIndex& index,
                         const morvane::LagDesign& design, bool valid_groups_only) {
  const morvane::PooledEstimate estimate = morvane::estimate_pooled(
      data, index, design, valid_groups_only, [] { Rcpp::checkUserInterrupt(); });
  auto to_vector = [](const Eigen::VectorXd& v) {
    return Rcpp::NumericVector(v.data(), v.data() + v.size());
  };
  Rcpp::List result = Rcpp::List::create(Rcpp::Named("gamma") = to_vector(estimate.gamma),
                                         Rcpp::Named("Nobs") = to_vector(estimate.nobs),
                                         Rcpp::Named("B_hat") = to_vector(estimate.b_hat));
  if (valid_groups_only) {
    result.push_back(Rcpp::IntegerVector::create(estimate.n_valid_groups), "n_valid_groups");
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
  const morvane::PanelData data = panel_data(obs_group, groups, y, x, nullptr, Z, group_weight);
  const morvane::GroupIndex index(data.obs_group, data.n_obs, data.groups, data.n_groups);
  const morvane::PhaseLagDesign design(p);
  return pooled_result(data, index, design, valid_groups_only);
}

Rcpp::List estim_RC_model_full_cpp(int n_periods, Rcpp::IntegerVector obs_group,
                                   Rcpp::IntegerVector groups, Rcpp::NumericVector y,
                                   Rcpp::NumericVector x, Rcpp::NumericMatrix Z,
                                   Rcpp::NumericVector group_weight, Rcpp::IntegerVector group_size,
                                   bool valid_groups_only) {
  morvane::require_at_least(n_periods, 2, "n_periods");
  const morvane::PanelData data = panel_data(obs_group, groups, y, x, nullptr, Z, group_weight);
  morvane::require_length_at_least(group_size.size(), data.n_groups, "group_size", "length(groups)");
  const morvane::GroupIndex index(data.obs_group, data.n_obs, data.groups, data.n_groups);
  // A selected group is read over its first n_periods observations: they must exist.
  for (int g = 0; g < data.n_groups; ++g) {
    if (group_size[g] == n_periods && index.size(g) < n_periods) {
      Rcpp::stop("group %d (position %d in 'groups') has %d observations, but 'group_size' gives %d",
                 groups[g], g + 1, index.size(g), group_size[g]);
    }
  }
  const morvane::FullLagDesign design(n_periods, group_size.begin());
  return pooled_result(data, index, design, valid_groups_only);
}

Rcpp::List estim_RC_model_interactions_cpp(int p, Rcpp::IntegerVector obs_group,
                                           Rcpp::IntegerVector groups, Rcpp::NumericVector y,
                                           Rcpp::NumericVector x, Rcpp::NumericVector interaction_var,
                                           Rcpp::NumericMatrix Z, Rcpp::NumericVector group_weight,
                                           bool valid_groups_only) {
  morvane::require_at_least(p, 0, "p");
  const long long n_coef = morvane::interaction_column_count(p);
  if (n_coef < 0) {
    Rcpp::stop("'p' is too large: (p + 1)(p + 2) must fit in a 32-bit integer, got p = %d", p);
  }
  const morvane::PanelData data = panel_data(obs_group, groups, y, x, &interaction_var, Z, group_weight);
  const morvane::GroupIndex index(data.obs_group, data.n_obs, data.groups, data.n_groups);
  const morvane::InteractionLagDesign design(p, static_cast<int>(n_coef));
  return pooled_result(data, index, design, valid_groups_only);
}

// The per-group statistics pass: each model's lag design, each group's
// statistics from one factorisation of its design, and fitted values from
// per-group coefficients.
#include "householder.h"
#include "kernels.h"
#include "parallel_loop.h"
#include "powers_of_two.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace morvane {

// ---------------------------------------------------------------------------
// Designs

bool LagDesign::zero_regressor(const PanelData& data, const int* positions, int n_rows) const {
  const int length = n_rows + leading_observations();
  for (int j = 0; j < length; ++j) {
    if (data.at(data.regressors[0], positions[j]) != 0.0) return false;
  }
  return true;
}

namespace {
// Buffer `buffer` of this thread's own, sized to `length`, reused group after
// group. Designs that read two series at once give each its own buffer.
std::vector<double>& gathering_buffer(int buffer, int length) {
  static thread_local std::vector<double> buffers[2];
  buffers[buffer].resize(length);
  return buffers[buffer];
}

// A column of `data` over a group's observations (leading ones included):
// read where it is when they are consecutive rows of the column, as in a
// panel sorted by group and time, else gathered into `buffer` (through the
// panel's source rows, where it has them).
CheckedSeries group_series(const PanelData& data, const double* column, const int* positions, int length,
                           int buffer) {
  const std::ptrdiff_t shift = data.column_shift(positions, length);
  if (shift != PanelData::kNoShift && (length == 0 || positions[length - 1] - positions[0] == length - 1)) {
    return CheckedSeries(column + (length > 0 ? positions[0] + shift : 0), length, 0.0, nullptr);
  }
  std::vector<double>& out = gathering_buffer(buffer, length);
  if (shift != PanelData::kNoShift) {
    for (int j = 0; j < length; ++j) out[j] = column[positions[j] + shift];
  } else {
    for (int j = 0; j < length; ++j) out[j] = data.at(column, positions[j]);
  }
  return CheckedSeries(out.data(), length, 0.0, nullptr);
}

// The outcome (unless `outcome` is 0) and covariates of a group's `n_rows`
// rows at `positions` into the columns of `values`: in place where the
// columns hold the rows in turn, else through the panel's source rows.
void read_values(const PanelData& data, const int* positions, int n_rows, int outcome,
                 Eigen::MatrixXd& values) {
  const int q = data.q();
  const std::ptrdiff_t shift = data.column_shift(positions, n_rows);
  if (shift == PanelData::kNoShift) {
    for (int j = 0; j < n_rows; ++j) {
      if (outcome == 1) values(j, 0) = data.at(data.y, positions[j]);
      for (int s = 0; s < q; ++s) values(j, outcome + s) = data.at(data.z[s], positions[j]);
    }
    return;
  }
  for (int j = 0; j < n_rows; ++j) {
    const std::ptrdiff_t obs = positions[j] + shift;
    if (outcome == 1) values(j, 0) = data.y[obs];
    for (int s = 0; s < q; ++s) values(j, outcome + s) = data.z[s][obs];
  }
}

// Lagged series r of a design over a group's observations: a regressor, or
// past the regressors a column of the averages, each row reading its
// period's value (gathered into `buffer`; the values are the averages
// themselves, so a design reads the same numbers as from a column of them).
CheckedSeries lagged_series(const PanelData& data, std::size_t r, const int* positions, int length,
                            int buffer) {
  if (r < data.regressors.size()) return group_series(data, data.regressors[r], positions, length, buffer);
  std::vector<double>& out = gathering_buffer(buffer, length);
  const int column = static_cast<int>(r - data.regressors.size());
  for (int j = 0; j < length; ++j) out[j] = data.averages.at(positions[j], column);
  return CheckedSeries(out.data(), length, 0.0, nullptr);
}
}  // namespace

DistributedLagDesign::DistributedLagDesign(std::vector<LagRange> lags_by_regressor, int lead,
                                           bool intercept)
    : lags_(std::move(lags_by_regressor)), lead_(lead), intercept_(intercept) {
  n_coef_ = intercept ? 1 : 0;
  for (const LagRange& range : lags_) n_coef_ += range.last - range.first + 1;
}

void DistributedLagDesign::build(const PanelData& data, const int* positions, int n_rows,
                                 Eigen::Ref<Eigen::MatrixXd> lag_matrix) const {
  Eigen::Index column = 0;
  if (intercept_) lag_matrix.col(column++).setOnes();
  for (std::size_t r = 0; r < lags_.size(); ++r) {
    const int width = lags_[r].last - lags_[r].first + 1;
    fill_lag_columns(lagged_series(data, r, positions, n_rows + lead_, 0), lags_[r].first, lead_,
                     lag_matrix.middleCols(column, width));
    column += width;
  }
}

void InteractionLagDesign::build(const PanelData& data, const int* positions, int n_rows,
                                 Eigen::Ref<Eigen::MatrixXd> lag_matrix) const {
  const int length = n_rows + p_ + 1;
  const Eigen::Index first = intercept_ ? 1 : 0;
  if (intercept_) lag_matrix.col(0).setOnes();
  fill_interaction_lag_matrix(group_series(data, data.regressors[0], positions, length, 0),
                              group_series(data, data.interaction_series, positions, length, 1), p_,
                              lag_matrix.rightCols(lag_matrix.cols() - first));
}

void FullLagDesign::build(const PanelData& data, const int* positions, int n_rows,
                          Eigen::Ref<Eigen::MatrixXd> lag_matrix) const {
  fill_full_lag_matrix(group_series(data, data.regressors[0], positions, n_rows + 1, 0), lag_matrix);
}

namespace {

// Clears flag j of `complete_flags` for every row j of `matrix` that holds a
// missing value (NaN); reads each column where it lies.
void clear_rows_with_missing(const Eigen::MatrixXd& matrix, std::vector<char>& complete_flags) {
  for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
    const double* column = matrix.col(c).data();
    for (Eigen::Index j = 0; j < matrix.rows(); ++j) {
      if (std::isnan(column[j])) complete_flags[j] = 0;
    }
  }
}

// Whether `matrix` may hold a missing value: a sum with a NaN term is NaN
// (one of infinities of both signs too, which only sends the group to the
// row-by-row check).
bool may_hold_missing(const Eigen::MatrixXd& matrix) {
  return std::isnan(matrix.sum());
}

// The rows at `kept` (increasing positions), in their order: each column is
// moved up in place before the matrix is cut to size.
void keep_rows(Eigen::MatrixXd& matrix, const std::vector<int>& kept) {
  const Eigen::Index n_kept = static_cast<Eigen::Index>(kept.size());
  for (Eigen::Index c = 0; c < matrix.cols(); ++c) {
    double* column = matrix.col(c).data();
    for (Eigen::Index r = 0; r < n_kept; ++r) column[r] = column[kept[r]];
  }
  matrix.conservativeResize(n_kept, Eigen::NoChange);
}

}  // namespace

// The rows of a group that enter the fit are those whose every value is
// present: a missing value (NaN), in the row itself or at one of its lags,
// leaves the row out. The others are removed from both matrices, the complete
// rows keeping their order. Gaps in a group's periods come as rows of missing
// values, so a row whose lag falls in a gap is left out while the group stays
// one unit. Returns the number of rows kept; `complete` receives their
// positions among the rows given.
int keep_complete_rows(Eigen::MatrixXd& lag_matrix, Eigen::MatrixXd& values,
                       std::vector<int>& complete) {
  const int n_rows = static_cast<int>(values.rows());
  complete.clear();
  if (!may_hold_missing(values) && !may_hold_missing(lag_matrix)) {  // the usual group: all present
    complete.resize(n_rows);
    std::iota(complete.begin(), complete.end(), 0);
    return n_rows;
  }
  static thread_local std::vector<char> complete_flags;
  complete_flags.assign(n_rows, 1);
  clear_rows_with_missing(values, complete_flags);
  clear_rows_with_missing(lag_matrix, complete_flags);
  for (int j = 0; j < n_rows; ++j) {
    if (complete_flags[j]) complete.push_back(j);
  }
  keep_rows(lag_matrix, complete);
  keep_rows(values, complete);
  return static_cast<int>(complete.size());
}

namespace {

// Per-thread storage of the statistics pass, reused across groups.
struct PassWorkspace {
  LagBasis basis;
  Eigen::MatrixXd lag_matrix, columns, residual, coefficients;
  std::vector<int> column_exponent;
  std::vector<int> lag_exponent;  // per lag column, under ColumnScaling::equilibrated
  std::vector<int> complete;      // the group's rows that enter the fit
  // Workspaces of different threads sit side by side and their sizes and
  // pointers change with every group: keep them off each other's cache lines.
  char separation[64];
};

// Scale each column of `lag_matrix` by the power of two nearest its
// Euclidean norm (exactly, barring subnormal results), recording the
// exponents; a column of zeros or with a non-finite value is left as it is.
void equilibrate_columns(Eigen::MatrixXd& lag_matrix, std::vector<int>& exponent) {
  exponent.assign(lag_matrix.cols(), 0);
  const Eigen::Index rows = lag_matrix.rows();
  for (Eigen::Index l = 0; l < lag_matrix.cols(); ++l) {
    auto column = lag_matrix.col(l);
    const double norm = std::sqrt(paired_sum_of_products(column.data(), column.data(), rows));
    if (norm >= 0x1p-480 && norm <= 0x1p480) {
      // no square that matters to the norm left the range of normal doubles
      exponent[l] = binary_exponent(norm);
    } else if (column.allFinite() && column.cwiseAbs().maxCoeff() > 0.0) {
      // extreme values, whose squares may overflow or vanish (a norm of 0
      // does not mean a column of zeros): the norm of the column brought
      // near 1 first
      const int coarse = binary_exponent(column.cwiseAbs().maxCoeff());
      Eigen::VectorXd near_one = column;
      scale_by_two_to(near_one, -coarse);
      exponent[l] = coarse + binary_exponent(near_one.norm());
    } else {
      continue;  // zeros, or a non-finite value that the factorisation reports
    }
    scale_values_by_two_to(column.data(), rows, -exponent[l]);
  }
}

void one_group_statistics(const PanelData& data, const LagDesign& design, ColumnScaling scaling,
                          const int* positions, int n_rows, double weight, PassWorkspace& ws,
                          const StatisticsTarget& stats, std::ptrdiff_t i,
                          const Interruption& interruption, char* omitted_rows) {
  const int k = stats.k, m = stats.m, q = data.q();
  const int lead = design.leading_observations();

  Eigen::MatrixXd& columns = ws.columns;
  columns.resize(n_rows, m);
  read_values(data, positions + lead, n_rows, 1, columns);
  const bool zero_regressor = design.zero_regressor_rule() && design.zero_regressor(data, positions, n_rows);
  if (zero_regressor) {
    ws.lag_matrix.resize(n_rows, 0);  // no lag column is read
  } else {
    ws.lag_matrix.setZero(n_rows, k);
    design.build(data, positions, n_rows, ws.lag_matrix);
  }
  if (design.missing_rows == LagDesign::MissingRows::omit) {
    const int given = n_rows;
    n_rows = keep_complete_rows(ws.lag_matrix, columns, ws.complete);
    if (omitted_rows != nullptr && n_rows < given) {
      // each group flags its own rows: threads never write the same flag
      std::vector<int>::const_iterator kept = ws.complete.begin();
      for (int j = 0; j < given; ++j) {
        if (kept != ws.complete.end() && *kept == j) {
          ++kept;
        } else {
          omitted_rows[positions[lead + j]] = 1;
        }
      }
    }
  }

  // (outcome, covariates), each column scaled by a power of two to magnitude
  // about 1, so that its squares neither overflow nor underflow.
  std::vector<int>& column_exponent = ws.column_exponent;
  column_exponent.assign(m, 0);
  for (int s = 0; s < m && n_rows > 0; ++s) {
    column_exponent[s] = binary_exponent(columns.col(s).cwiseAbs().maxCoeff());
    scale_values_by_two_to(columns.col(s).data(), n_rows, -column_exponent[s]);
  }
  // weight = scaled_weight * 4^weight_exponent, with scaled_weight about 1.
  const int weight_exponent = weight > 0 ? static_cast<int>(std::floor(binary_exponent(weight) / 2.0)) : 0;
  const double scaled_weight = times_two_to(weight, -2 * weight_exponent);

  unsigned char* identified = stats.identified + i * k;
  double* map = stats.maps + i * k * m;
  Eigen::MatrixXd& residual = ws.residual;
  if (zero_regressor || n_rows == 0) {
    // no fitted row identifies anything: a group without one is left out of
    // the pool as an exact fit
    residual = columns;
    std::fill(identified, identified + k, zero_regressor ? 1 : 0);
    std::fill(map, map + static_cast<std::ptrdiff_t>(k) * m, 0.0);
    stats.rank[i] = 0;
  } else {
    if (scaling == ColumnScaling::equilibrated) equilibrate_columns(ws.lag_matrix, ws.lag_exponent);
    // a short group's coefficients go straight to the map, its residuals to
    // storage sized once for groups of its size
    residual.resize(n_rows, m);
    if (project_short_full_rank(ws.lag_matrix, columns, residual.data(), map)) {
      std::fill(identified, identified + k, 1);
      stats.rank[i] = k;
    } else {
      ws.basis.compute(ws.lag_matrix, &interruption);
      ws.basis.project(columns, residual, ws.coefficients);
      for (int l = 0; l < k; ++l) identified[l] = ws.basis.identified(l);
      stats.rank[i] = ws.basis.rank();
      std::copy(ws.coefficients.data(), ws.coefficients.data() + static_cast<std::ptrdiff_t>(k) * m, map);
    }
    if (scaling == ColumnScaling::equilibrated) {
      // coefficients of the scaled column l, times 2^-exponent, are those of column l
      for (int c = 0; c < m; ++c, map += k) {
        for (int l = 0; l < k; ++l) map[l] = times_two_to(map[l], -ws.lag_exponent[l]);
      }
    }
  }
  // (a weight of 1 leaves every residual as it is)
  if (scaled_weight != 1.0) residual *= std::sqrt(scaled_weight);
  // The Gram matrix of the residuals, its upper triangle (it is symmetric),
  // and each column's sum of squares, the sums in the order of Eigen's products.
  double* triangle = stats.gram(i);
  // (columns by pointer: a group without a row has none to index)
  const Eigen::Index residual_rows = residual.rows();
  const double* residual_column = residual.data();
  for (int b = 0; b < m; ++b) {
    for (int a = 0; a <= b; ++a) {
      *triangle++ = paired_sum_of_products(residual_column + a * residual_rows,
                                           residual_column + b * residual_rows, residual_rows);
    }
  }
  for (int s = 0; s < m; ++s) {
    const double* column = columns.col(s).data();
    stats.squares[i * m + s] = scaled_weight * paired_sum_of_products(column, column, n_rows);
    stats.exponents[i * m + s] = column_exponent[s];
  }
  stats.weight_exponents[i] = weight_exponent;
  stats.rows[i] = n_rows;
  stats.weight[i] = weight;
}

}  // namespace

// ---------------------------------------------------------------------------
// The statistics pass

void GroupStatistics::resize(std::ptrdiff_t n) {
  for_each_statistics_field(*this, [&](const StatisticsField& field, auto& array) {
    array.resize(n * entries_per_group(field.per_group, k, m));
  });
}

namespace {
// Pointers to every field of `storage`.
template <typename Pointers, typename Storage>
Pointers pointers_to(Storage& storage) {
  Pointers out;
  out.k = storage.k;
  out.m = storage.m;
  out.n = storage.size();
#define MORVANE_POINT_AT(name, entry, shape) out.name = storage.name.data();
  MORVANE_STATISTICS_FIELDS(MORVANE_POINT_AT)
#undef MORVANE_POINT_AT
  return out;
}
}  // namespace

StatisticsView GroupStatistics::view() const { return pointers_to<StatisticsView>(*this); }

StatisticsTarget GroupStatistics::target() { return pointers_to<StatisticsTarget>(*this); }

ProcessedGroups processed_groups(const PanelData& data, const GroupIndex& index,
                                 const LagDesign& design) {
  ProcessedGroups processed;
  for (int g = 0; g < data.n_groups; ++g) {
    const int rows = design.rows(g, index.size(g));
    if (rows <= 0) continue;
    processed.position.push_back(g);
    processed.rows.push_back(rows);
  }
  return processed;
}

void compute_group_statistics(const PanelData& data, const GroupIndex& index,
                              const LagDesign& design, ColumnScaling scaling,
                              const ProcessedGroups& processed, const StatisticsTarget& target,
                              int threads, const Interruption& interruption, char* omitted_rows) {
  const std::ptrdiff_t width = std::max(target.k, 1) + target.m;
  auto work = [&](std::ptrdiff_t i) -> std::ptrdiff_t {
    return processed.rows[i] * width * width;
  };
  const int n_threads = std::max(threads, 1);
  std::vector<PassWorkspace> workspaces(n_threads);
  for_each_interruptible(
      processed.size(), n_threads, work,
      [&](std::ptrdiff_t i) {
        PassWorkspace& ws = workspaces[thread_number()];
        const int g = processed.position[i];
        target.position[i] = g;
        one_group_statistics(data, design, scaling, index.positions(g), processed.rows[i],
                             data.group_weight[g], ws, target, i, interruption, omitted_rows);
      },
      interruption);
}

GroupStatistics compute_group_statistics(const PanelData& data, const GroupIndex& index,
                                         const LagDesign& design, ColumnScaling scaling,
                                         int threads, const Interruption& interruption) {
  const ProcessedGroups processed = processed_groups(data, index, design);
  GroupStatistics stats;
  stats.k = design.coefficients();
  stats.m = 1 + data.q();
  stats.resize(processed.size());
  compute_group_statistics(data, index, design, scaling, processed, stats.target(), threads,
                           interruption);
  return stats;
}


void fitted_values(const PanelData& data, const GroupIndex& index, const LagDesign& design,
                   const Eigen::Ref<const Eigen::MatrixXd>& coefficients,
                   const Eigen::VectorXd& gamma, double* fitted) {
  const int k = design.coefficients();
  const int lead = design.leading_observations();
  const int q = data.q();
  const int outcome = data.y != nullptr ? 1 : 0;
  Eigen::MatrixXd lag_matrix, values;
  std::vector<int> complete;
  for (int g = 0; g < data.n_groups; ++g) {
    const int n_rows = design.rows(g, index.size(g));
    if (n_rows <= 0) continue;
    const int* positions = index.positions(g);
    lag_matrix.setZero(n_rows, k);
    design.build(data, positions, n_rows, lag_matrix);
    values.resize(n_rows, outcome + q);
    read_values(data, positions + lead, n_rows, outcome, values);
    if (design.missing_rows == LagDesign::MissingRows::omit) {
      keep_complete_rows(lag_matrix, values, complete);
    } else {
      complete.resize(n_rows);
      std::iota(complete.begin(), complete.end(), 0);
    }
    if (complete.empty()) continue;  // no row of the group reads only present values
    const Eigen::VectorXd lag_part = lag_matrix * coefficients.row(g).transpose();
    for (std::size_t r = 0; r < complete.size(); ++r) {
      double value = lag_part(r);
      for (int s = 0; s < q; ++s) {
        if (gamma(s) != 0.0) value += values(r, outcome + s) * gamma(s);
      }
      fitted[positions[lead + complete[r]]] = value;
    }
  }
}

}  // namespace morvane

// The rows a group gives its model: each design's lag columns, the outcome
// and covariates at the rows, the rows left out for a missing value, and
// fitted values from per-group coefficients. The statistics pass
// (statistics_pass.cpp) and the fitted values read a group through these.
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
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


// Lags first_lag, first_lag + 1, ... (a column each of `out`) of column
// `column` of the averages, for a group's rows that start `lead`
// observations into its `length` observations: out(t, c) is the average of
// the period of observation t + lead - first_lag - c, read through
// `period_at`, the observations' places among the averages' values (-1 for
// an observation without a period, which reads NaN, a missing value; none
// when `all_periods`); 0 beyond the observations, as a lag of a series
// reads there. The values are
// the averages themselves, so a design reads the same numbers as from a
// column of them.
void fill_average_lag_columns(const PeriodAverages& averages, int column, const std::ptrdiff_t* period_at,
                              int length, bool all_periods, int first_lag, int lead,
                              Eigen::Ref<Eigen::MatrixXd> out) {
  const double* values = averages.values + static_cast<std::ptrdiff_t>(averages.n_periods) * column;
  const Eigen::Index n_rows = out.rows();
  for (Eigen::Index c = 0; c < out.cols(); ++c) {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(lead) - first_lag - c;
    double* to = out.col(c).data();
    if (all_periods && offset >= 0 && offset + n_rows <= length) {  // the usual column
      const std::ptrdiff_t* at = period_at + offset;
      for (Eigen::Index t = 0; t < n_rows; ++t) to[t] = values[at[t]];
      continue;
    }
    for (Eigen::Index t = 0; t < n_rows; ++t) {
      const std::ptrdiff_t j = offset + t;
      if (j < 0 || j >= length) {
        to[t] = 0.0;
      } else {
        to[t] = period_at[j] >= 0 ? values[period_at[j]] : std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
}

// The averages' columns of a group's design (`out`, after the panel's own
// series): lags ranges[a] of column a of the averages, for each column in
// turn, each observation's period looked up once for all of them. Out of
// line, away from the designs without averages.
EIGEN_DONT_INLINE void fill_averages(const PeriodAverages& averages, const int* positions, int length,
                                     const LagRange* ranges, int lead, Eigen::Ref<Eigen::MatrixXd> out) {
  static thread_local std::vector<std::ptrdiff_t> period_at;
  period_at.resize(length);
  bool all_periods = true;
  for (int j = 0; j < length; ++j) {
    const int p = averages.period[positions[j]];
    period_at[j] = p >= 1 ? p - 1 : -1;
    all_periods = all_periods && p >= 1;
  }
  Eigen::Index column = 0;
  for (int a = 0; a < averages.n_columns; ++a) {
    const int width = ranges[a].last - ranges[a].first + 1;
    fill_average_lag_columns(averages, a, period_at.data(), length, all_periods, ranges[a].first, lead,
                             out.middleCols(column, width));
    column += width;
  }
}
}  // namespace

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
  const int length = n_rows + lead_;
  const std::size_t n_own = std::min(lags_.size(), data.regressors.size());
  for (std::size_t r = 0; r < n_own; ++r) {
    const int width = lags_[r].last - lags_[r].first + 1;
    fill_lag_columns(group_series(data, data.regressors[r], positions, length, 0), lags_[r].first,
                     lead_, lag_matrix.middleCols(column, width));
    column += width;
  }
  if (lags_.size() > n_own) {
    fill_averages(data.averages, positions, length, lags_.data() + n_own, lead_,
                  lag_matrix.rightCols(lag_matrix.cols() - column));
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

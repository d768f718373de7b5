// The per-group statistics pass: each model's lag design, each group's
// statistics from one factorisation of its design, and fitted values from
// per-group coefficients.
#include "householder.h"
#include "kernels.h"
#include "parallel_loop.h"
#include "powers_of_two.h"
#include "short_lag_basis.h"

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

namespace {

// One group's data between the stages of the pass, in storage reused
// across groups: read and scaled by prepare_group(), projected by
// project_group() or, with another group of its size, by
// project_short_pair(), its statistics written by finish_group().
struct GroupWorkspace {
  Eigen::MatrixXd lag_matrix, columns, residual;
  std::vector<int> column_exponent;
  std::vector<int> lag_exponent;  // per lag column, under ColumnScaling::equilibrated
  std::vector<int> complete;      // the group's rows that enter the fit
  int n_rows = 0;                 // those rows' count
  bool zero_regressor = false;
  int weight_exponent = 0;
  double scaled_weight = 1.0;
  // Whether the group has a lag matrix to project on: a row, and lags read.
  bool fitted() const { return !zero_regressor && n_rows > 0; }
};

// Groups a pass item reads before it projects them, so that groups of one
// size pair among them.
constexpr int kGroupsPerItem = 8;

// Per-thread storage of the statistics pass: a pass item's groups.
struct PassWorkspace {
  LagBasis basis;
  Eigen::MatrixXd coefficients;
  GroupWorkspace groups[kGroupsPerItem];
  std::vector<DoublePair> paired_residual;  // two short groups' at once, a group to a lane
  // Workspaces of different threads sit side by side and their sizes and
  // pointers change with every group: keep them off each other's cache lines.
  char separation[64];
};

// Scale each column of `lag_matrix` by the power of two nearest its
// Euclidean norm (exactly, barring subnormal results), recording the
// exponents; a column of zeros or with a non-finite value is left as it is.
void equilibrate_columns(Eigen::MatrixXd& lag_matrix, std::vector<int>& exponent) {
  exponent.resize(lag_matrix.cols());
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
      exponent[l] = 0;
      continue;  // zeros, or a non-finite value that the factorisation reports
    }
    scale_values_by_two_to(column.data(), rows, -exponent[l]);
  }
}

// Reads a group's rows into `group`: its lag matrix (equilibrated under
// ColumnScaling::equilibrated) and its outcome and covariates, each column
// scaled by a power of two to magnitude about 1, so that its squares neither
// overflow nor underflow; its rows that read a missing value left out (and
// flagged in `omitted_rows`, when given).
void prepare_group(const PanelData& data, const LagDesign& design, ColumnScaling scaling,
                   const int* positions, int n_rows, double weight, int k, int m,
                   GroupWorkspace& group, char* omitted_rows) {
  const int lead = design.leading_observations();
  Eigen::MatrixXd& columns = group.columns;
  columns.resize(n_rows, m);
  read_values(data, positions + lead, n_rows, 1, columns);
  group.zero_regressor = design.zero_regressor_rule() && design.zero_regressor(data, positions, n_rows);
  if (group.zero_regressor) {
    group.lag_matrix.resize(n_rows, 0);  // no lag column is read
  } else {
    group.lag_matrix.setZero(n_rows, k);
    design.build(data, positions, n_rows, group.lag_matrix);
  }
  if (design.missing_rows == LagDesign::MissingRows::omit) {
    const int given = n_rows;
    n_rows = keep_complete_rows(group.lag_matrix, columns, group.complete);
    if (omitted_rows != nullptr && n_rows < given) {
      // each group flags its own rows: threads never write the same flag
      std::vector<int>::const_iterator kept = group.complete.begin();
      for (int j = 0; j < given; ++j) {
        if (kept != group.complete.end() && *kept == j) {
          ++kept;
        } else {
          omitted_rows[positions[lead + j]] = 1;
        }
      }
    }
  }
  group.n_rows = n_rows;

  std::vector<int>& column_exponent = group.column_exponent;
  column_exponent.resize(m);
  for (int s = 0; s < m; ++s) {
    column_exponent[s] = n_rows > 0 ? binary_exponent(columns.col(s).cwiseAbs().maxCoeff()) : 0;
    scale_values_by_two_to(columns.col(s).data(), n_rows, -column_exponent[s]);
  }
  // weight = scaled_weight * 4^weight_exponent, with scaled_weight about 1.
  group.weight_exponent = weight > 0 ? static_cast<int>(std::floor(binary_exponent(weight) / 2.0)) : 0;
  group.scaled_weight = times_two_to(weight, -2 * group.weight_exponent);
  if (group.fitted()) {
    if (scaling == ColumnScaling::equilibrated) equilibrate_columns(group.lag_matrix, group.lag_exponent);
    // residuals in storage sized once for groups of this size
    group.residual.resize(n_rows, m);
  }
}

// A group whose lag matrix has full rank, its map computed: every lag identified.
void record_full_rank(const StatisticsTarget& stats, std::ptrdiff_t i) {
  std::fill(stats.identified + i * stats.k, stats.identified + (i + 1) * stats.k, 1);
  stats.rank[i] = stats.k;
}

// The map of group i computed on its equilibrated lag matrix made that of
// its own: coefficients of the scaled column l, times 2^-exponent, are
// those of column l.
void unscale_map(const GroupWorkspace& group, ColumnScaling scaling, const StatisticsTarget& stats,
                 std::ptrdiff_t i) {
  if (scaling != ColumnScaling::equilibrated) return;
  const int k = stats.k;
  for (int l = 0; l < k; ++l) {
    // row l of the k x m map
    scale_by_two_to(Eigen::Map<Eigen::ArrayXd, 0, Eigen::InnerStride<>>(stats.map(i) + l, stats.m,
                                                                        Eigen::InnerStride<>(k)),
                    -group.lag_exponent[l]);
  }
}

// Group i's columns projected on its lag matrix alone: its map, identified
// lags and rank into `stats`, its residuals into group.residual.
void project_group(GroupWorkspace& group, ColumnScaling scaling, PassWorkspace& ws,
                   const StatisticsTarget& stats, std::ptrdiff_t i, const Interruption& interruption) {
  const int k = stats.k, m = stats.m;
  unsigned char* identified = stats.identified + i * k;
  double* map = stats.map(i);
  if (!group.fitted()) {
    // no fitted row identifies anything: a group without one is left out of
    // the pool as an exact fit
    group.residual = group.columns;
    std::fill(identified, identified + k, group.zero_regressor ? 1 : 0);
    std::fill(map, map + static_cast<std::ptrdiff_t>(k) * m, 0.0);
    stats.rank[i] = 0;
    return;
  }
  // a short group's coefficients go straight to the map
  const ShortGroupProjection short_group =
      project_short_group(group.lag_matrix, group.columns, group.residual.data(), map, identified);
  if (short_group.taken) {
    stats.rank[i] = short_group.rank;
  } else {
    ws.basis.compute(group.lag_matrix, &interruption);
    ws.basis.project(group.columns, group.residual, ws.coefficients);
    for (int l = 0; l < k; ++l) identified[l] = ws.basis.identified(l);
    stats.rank[i] = ws.basis.rank();
    std::copy(ws.coefficients.data(), ws.coefficients.data() + static_cast<std::ptrdiff_t>(k) * m, map);
  }
  unscale_map(group, scaling, stats, i);
}

// The Gram matrix of a group's weighted residuals (rows x m, column-major;
// two groups', a group to a lane, for T = DoublePair), its upper triangle (it
// is symmetric), entry by entry to write(entry, value), the sums in the
// order of Eigen's products.
template <typename T, typename Write>
void residual_gram(const T* residual, Eigen::Index rows, int m, Write&& write) {
  int entry = 0;
  for (int b = 0; b < m; ++b) {
    for (int a = 0; a <= b; ++a) {
      write(entry++, paired_sum_of_products(residual + a * rows, residual + b * rows, rows));
    }
  }
}

// Group i's statistics besides the Gram matrix of its residuals: each
// column's weighted sum of squares, the columns' and the weight's exponents,
// its rows and weight.
void write_group_totals(const GroupWorkspace& group, double weight, const StatisticsTarget& stats,
                        std::ptrdiff_t i) {
  const int m = stats.m;
  for (int s = 0; s < m; ++s) {
    const double* column = group.columns.col(s).data();
    stats.squares[i * m + s] = group.scaled_weight * paired_sum_of_products(column, column, group.n_rows);
    stats.exponents[i * m + s] = group.column_exponent[s];
  }
  stats.weight_exponents[i] = group.weight_exponent;
  stats.rows[i] = group.n_rows;
  stats.weight[i] = weight;
}

// Group i's statistics from its residuals in group.residual.
void finish_group(GroupWorkspace& group, double weight, const StatisticsTarget& stats,
                  std::ptrdiff_t i) {
  Eigen::MatrixXd& residual = group.residual;
  // (a weight of 1 leaves every residual as it is)
  if (group.scaled_weight != 1.0) residual *= std::sqrt(group.scaled_weight);
  // (columns by pointer: a group without a row has none to index)
  double* triangle = stats.gram(i);
  residual_gram(residual.data(), residual.rows(), stats.m, [triangle](int entry, double value) {
    triangle[entry] = value;
  });
  write_group_totals(group, weight, stats, i);
}

// Group i projected alone and its statistics written.
void pass_one(PassWorkspace& ws, GroupWorkspace& group, double weight, ColumnScaling scaling,
              const StatisticsTarget& stats, std::ptrdiff_t i, const Interruption& interruption) {
  project_group(group, scaling, ws, stats, i, interruption);
  finish_group(group, weight, stats, i);
}

// Two groups of one size (statistics at[0], at[1]) projected together where
// project_short_pair() takes them, each as it would be alone; a group it
// does not take is projected alone.
void pass_pair(PassWorkspace& ws, GroupWorkspace* const group[2], const double weight[2],
               ColumnScaling scaling, const StatisticsTarget& stats, const std::ptrdiff_t at[2],
               const Interruption& interruption) {
  GroupWorkspace& one = *group[0];
  GroupWorkspace& other = *group[1];
  const int m = stats.m;
  ws.paired_residual.resize(static_cast<std::size_t>(one.n_rows) * m);
  const ProjectedPair paired =
      project_short_pair({one.lag_matrix, one.columns, stats.map(at[0])},
                         {other.lag_matrix, other.columns, stats.map(at[1])}, ws.paired_residual.data());
  const bool projected[2] = {paired.first, paired.second};
  for (int g = 0; g < 2; ++g) {
    if (projected[g]) {
      record_full_rank(stats, at[g]);
      unscale_map(*group[g], scaling, stats, at[g]);
    } else {
      project_group(*group[g], scaling, ws, stats, at[g], interruption);
    }
  }
  if (paired.first && paired.second) {
    // both Gram matrices at once, from the residuals a group to a lane
    DoublePair* residual = ws.paired_residual.data();
    if (one.scaled_weight != 1.0 || other.scaled_weight != 1.0) {
      // (a lane's weight of 1 leaves its residuals as they are)
      const DoublePair root = {std::sqrt(one.scaled_weight), std::sqrt(other.scaled_weight)};
      for (std::size_t r = 0; r < ws.paired_residual.size(); ++r) residual[r] *= root;
    }
    double* triangle[2] = {stats.gram(at[0]), stats.gram(at[1])};
    residual_gram(residual, one.n_rows, m, [&triangle](int entry, DoublePair value) {
      triangle[0][entry] = value[0];
      triangle[1][entry] = value[1];
    });
    for (int g = 0; g < 2; ++g) write_group_totals(*group[g], weight[g], stats, at[g]);
    return;
  }
  for (int g = 0; g < 2; ++g) {
    if (projected[g]) {
      // the group's own lane of the residuals
      GroupWorkspace& own = *group[g];
      for (Eigen::Index r = 0; r < own.residual.size(); ++r) {
        own.residual.data()[r] = ws.paired_residual[r][g];
      }
    }
    finish_group(*group[g], weight[g], stats, at[g]);
  }
}

// The `count` groups of a pass item (statistics first, first + 1, ...),
// read into ws.groups, projected and their statistics written: each with
// the next one of its rows that is no wider than tall, as a pair, the rest
// alone. Which group goes with which changes no bit of either, so the
// groups a panel's holes leave of different sizes still pair.
void pass_groups(PassWorkspace& ws, int count, const double* weight, ColumnScaling scaling,
                 const StatisticsTarget& stats, std::ptrdiff_t first, const Interruption& interruption) {
  bool done[kGroupsPerItem] = {};
  for (int g = 0; g < count; ++g) {
    if (done[g]) continue;
    done[g] = true;
    GroupWorkspace& one = ws.groups[g];
    int partner = -1;
    if (one.fitted() && one.n_rows >= stats.k) {
      for (int h = g + 1; h < count && partner < 0; ++h) {
        if (!done[h] && ws.groups[h].fitted() && ws.groups[h].n_rows == one.n_rows) partner = h;
      }
    }
    if (partner < 0) {
      pass_one(ws, one, weight[g], scaling, stats, first + g, interruption);
      continue;
    }
    done[partner] = true;
    GroupWorkspace* const pair[2] = {&one, &ws.groups[partner]};
    const double pair_weight[2] = {weight[g], weight[partner]};
    const std::ptrdiff_t at[2] = {first + g, first + partner};
    pass_pair(ws, pair, pair_weight, scaling, stats, at, interruption);
  }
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
  // Groups go kGroupsPerItem at a time (the last item takes what is left).
  const std::ptrdiff_t n = processed.size();
  const std::ptrdiff_t items = (n + kGroupsPerItem - 1) / kGroupsPerItem;
  auto item_groups = [n](std::ptrdiff_t item) {
    return static_cast<int>(std::min<std::ptrdiff_t>(kGroupsPerItem, n - item * kGroupsPerItem));
  };
  auto work = [&](std::ptrdiff_t item) -> std::ptrdiff_t {
    std::ptrdiff_t rows = 0;
    for (int g = 0; g < item_groups(item); ++g) rows += processed.rows[item * kGroupsPerItem + g];
    return rows * width * width;
  };
  const int n_threads = std::max(threads, 1);
  std::vector<PassWorkspace> workspaces(n_threads);
  for_each_interruptible(
      items, n_threads, work,
      [&](std::ptrdiff_t item) {
        PassWorkspace& ws = workspaces[thread_number()];
        const std::ptrdiff_t first = item * kGroupsPerItem;
        const int count = item_groups(item);
        double weight[kGroupsPerItem];
        for (int g = 0; g < count; ++g) {
          const int group = processed.position[first + g];
          target.position[first + g] = group;
          weight[g] = data.group_weight[group];
          prepare_group(data, design, scaling, index.positions(group), processed.rows[first + g],
                        weight[g], target.k, target.m, ws.groups[g], omitted_rows);
        }
        pass_groups(ws, count, weight, scaling, target, first, interruption);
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

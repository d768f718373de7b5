// Whole-sample estimation: grouping, the per-group statistics pass, the
// common coefficients, per-group lag coefficients, pooling and the bootstrap.
#include "kernels.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <unordered_map>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace morvane {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Power of two near the magnitude of `value`, e with |value| = f 2^e and f
// in [0.5, 1) as std::frexp gives it: 0 for zero and non-finite values.
int binary_exponent(double value) {
  if (!std::isfinite(value) || value == 0.0) return 0;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0) {  // subnormal
    int exponent = 0;
    std::frexp(value, &exponent);
    return exponent;
  }
  return biased - 1022;
}

// 2^exponent for -1022 <= exponent <= 1023 (a normal double), from its bits.
double normal_power_of_two(int exponent) {
  const std::uint64_t bits = static_cast<std::uint64_t>(exponent + 1023) << 52;
  double power;
  std::memcpy(&power, &bits, sizeof power);
  return power;
}

// value * 2^exponent, rounded exactly as std::ldexp rounds it: while 2^exponent
// is a normal double, the product with it rounds once, as ldexp does, at a
// fraction of ldexp's cost.
double times_two_to(double value, int exponent) {
  if (exponent < -1022 || exponent > 1023) return std::ldexp(value, exponent);
  return value * normal_power_of_two(exponent);
}

// Runs body(i) for i in [0, n) on up to `threads` threads, each item
// reporting its `work(i)` to `interruption`. Items are handed out in blocks
// of consecutive ones; R's thread, once out of items, keeps asking for an
// interrupt while the others finish theirs. A failure in any item stops the others at their next
// report and is rethrown here (an interrupt as Interruption::Raised).
template <typename Work, typename Body>
void for_each_interruptible(std::ptrdiff_t n, int threads, const Work& work, const Body& body,
                            const Interruption& interruption) {
  std::atomic<std::ptrdiff_t> next(0), busy(0);
  std::exception_ptr failure;
  const bool parallel = threads > 1 && n > 1;
  // Consecutive items in blocks: fewer hand-outs, and threads write apart.
  const std::ptrdiff_t block = parallel ? std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(64, n / (16 * threads))) : n;
#ifdef _OPENMP
#pragma omp parallel num_threads(threads) if (parallel)
#endif
  {
    for (;;) {
      busy.fetch_add(1);
      const std::ptrdiff_t first = next.fetch_add(block);
      if (first >= n || interruption.raised()) {
        busy.fetch_sub(1);
        break;
      }
      try {
        for (std::ptrdiff_t i = first; i < std::min(first + block, n); ++i) {
          body(i);
          interruption.report(work(i));
        }
      } catch (...) {
#ifdef _OPENMP
#pragma omp critical(morvane_failure)
#endif
        if (!failure) failure = std::current_exception();
        interruption.raise();
      }
      busy.fetch_sub(1);
    }
    if (parallel && interruption.on_owner_thread()) {
      for (int wait = 0; busy.load() > 0; ++wait) {
        if (wait % 20 == 0) interruption.check_now();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  interruption.check_now();
  if (interruption.raised()) throw Interruption::Raised();
}

// The calling thread's number within a parallel region (0 outside one), to
// pick its own workspace.
int thread_number() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

// Per-thread storage of the statistics pass, reused across groups.
struct PassWorkspace {
  LagBasis basis;
  Eigen::MatrixXd lag_matrix, columns, residual, coefficients;
  std::vector<int> column_exponent;
  std::vector<int> lag_exponent;  // per lag column, under ColumnScaling::equilibrated
  // Workspaces of different threads sit side by side and their sizes and
  // pointers change with every group: keep them off each other's cache lines.
  char separation[64];
};

// Multiply `values` by 2^exponent, each rounded as std::ldexp rounds it: one
// vectorised product while 2^exponent is a normal double.
template <typename Values>
void scale_by_two_to(Values&& values, int exponent) {
  if (exponent == 0) return;
  if (exponent >= -1022 && exponent <= 1023) {
    values *= normal_power_of_two(exponent);
    return;
  }
  for (Eigen::Index i = 0; i < values.size(); ++i) values(i) = std::ldexp(values(i), exponent);
}

// Scale each column of `lag_matrix` by the power of two nearest its
// Euclidean norm (exactly, barring subnormal results), recording the
// exponents; a column of zeros or with a non-finite value is left as it is.
void equilibrate_columns(Eigen::MatrixXd& lag_matrix, std::vector<int>& exponent) {
  exponent.assign(lag_matrix.cols(), 0);
  for (Eigen::Index l = 0; l < lag_matrix.cols(); ++l) {
    auto column = lag_matrix.col(l);
    const double norm = column.norm();
    if (norm >= 0x1p-480 && norm <= 0x1p480) {
      // no square that matters to the norm left the range of normal doubles
      exponent[l] = binary_exponent(norm);
    } else if (norm > 0.0 && column.allFinite()) {
      // extreme values: the norm of the column brought near 1 first
      const int coarse = binary_exponent(column.cwiseAbs().maxCoeff());
      Eigen::VectorXd near_one = column;
      scale_by_two_to(near_one, -coarse);
      exponent[l] = coarse + binary_exponent(near_one.norm());
    } else {
      continue;  // zeros, or a non-finite value that the factorisation reports
    }
    scale_by_two_to(column, -exponent[l]);
  }
}

void one_group_statistics(const PanelData& data, const LagDesign& design, ColumnScaling scaling,
                          const int* positions, int n_rows, double weight, PassWorkspace& ws,
                          const StatisticsTarget& stats, std::ptrdiff_t i,
                          const Interruption& interruption) {
  const int k = stats.k, m = stats.m, q = data.q;
  const int lead = design.leading_observations();

  // (outcome, covariates), each column scaled by a power of two to magnitude
  // about 1, so that its squares neither overflow nor underflow.
  Eigen::MatrixXd& columns = ws.columns;
  columns.resize(n_rows, m);
  for (int j = 0; j < n_rows; ++j) {
    const std::ptrdiff_t obs = positions[lead + j];
    columns(j, 0) = data.y[obs];
    for (int s = 0; s < q; ++s) columns(j, 1 + s) = data.z[obs + s * data.z_rows];
  }
  std::vector<int>& column_exponent = ws.column_exponent;
  column_exponent.resize(m);
  for (int s = 0; s < m; ++s) {
    column_exponent[s] = binary_exponent(columns.col(s).cwiseAbs().maxCoeff());
    if (column_exponent[s] != 0) columns.col(s) *= std::ldexp(1.0, -column_exponent[s]);
  }
  // weight = scaled_weight * 4^weight_exponent, with scaled_weight about 1.
  const int weight_exponent = weight > 0 ? static_cast<int>(std::floor(binary_exponent(weight) / 2.0)) : 0;
  const double scaled_weight = std::ldexp(weight, -2 * weight_exponent);

  int* identified = stats.identified + i * k;
  double* map = stats.maps + i * k * m;
  Eigen::MatrixXd& residual = ws.residual;
  if (design.zero_regressor_rule() && design.zero_regressor(data, positions, n_rows)) {
    residual = columns;
    std::fill(identified, identified + k, 1);
    std::fill(map, map + static_cast<std::ptrdiff_t>(k) * m, 0.0);
    stats.rank[i] = 0;
  } else {
    ws.lag_matrix.setZero(n_rows, k);
    design.build(data, positions, n_rows, ws.lag_matrix);
    if (scaling == ColumnScaling::equilibrated) equilibrate_columns(ws.lag_matrix, ws.lag_exponent);
    ws.basis.compute(ws.lag_matrix, &interruption);
    ws.basis.project(columns, residual, ws.coefficients);
    if (scaling == ColumnScaling::equilibrated) {
      // coefficients of the scaled column l, times 2^-exponent, are those of column l
      for (int l = 0; l < k; ++l) scale_by_two_to(ws.coefficients.row(l), -ws.lag_exponent[l]);
    }
    for (int l = 0; l < k; ++l) identified[l] = ws.basis.identified(l);
    stats.rank[i] = ws.basis.rank();
    std::copy(ws.coefficients.data(), ws.coefficients.data() + static_cast<std::ptrdiff_t>(k) * m, map);
  }
  residual *= std::sqrt(scaled_weight);
  Eigen::Map<Eigen::MatrixXd>(stats.grams + i * m * m, m, m).noalias() =
      residual.transpose().lazyProduct(residual);
  for (int s = 0; s < m; ++s) {
    stats.squares[i * m + s] = scaled_weight * columns.col(s).squaredNorm();
    stats.exponents[i * m + s] = column_exponent[s];
  }
  stats.weight_exponents[i] = weight_exponent;
  stats.rows[i] = n_rows;
  stats.weight[i] = weight;
}

// Normal equations in the common scale, solved covariate by covariate in
// order (an LDL' factorisation without pivoting), leaving out each covariate
// whose remaining sum of squares is negligible.
void solve_scaled(const Eigen::MatrixXd& total, const Eigen::VectorXd& squares,
                  const std::vector<int>& exponent, SampleEstimate& out) {
  const int q = static_cast<int>(total.rows()) - 1;
  out.gamma = Eigen::VectorXd::Zero(q);
  out.aliased.assign(q, 0);
  if (q == 0) return;
  const Eigen::MatrixXd a = total.bottomRightCorner(q, q);
  const Eigen::VectorXd b = total.col(0).tail(q);
  if (!a.allFinite() || !b.allFinite()) {
    // Non-finite data give a NaN gamma, never a finite, meaningless one.
    out.gamma.setConstant(kNaN);
    return;
  }
  Eigen::MatrixXd lower = Eigen::MatrixXd::Zero(q, q);
  Eigen::VectorXd pivot = Eigen::VectorXd::Zero(q);
  for (int j = 0; j < q; ++j) {
    for (int l = 0; l < j; ++l) {
      if (out.aliased[l]) continue;
      double sum = a(j, l);
      for (int t = 0; t < l; ++t) sum -= lower(j, t) * lower(l, t) * pivot(t);
      lower(j, l) = sum / pivot(l);
    }
    double d = a(j, j);
    for (int t = 0; t < j; ++t) d -= lower(j, t) * lower(j, t) * pivot(t);
    if (!(d > kAliasTolerance * squares(1 + j))) {
      out.aliased[j] = 1;
      lower.row(j).setZero();
      continue;
    }
    pivot(j) = d;
    lower(j, j) = 1.0;
  }
  // Solve L D L' c = b over the retained covariates.
  Eigen::VectorXd c = Eigen::VectorXd::Zero(q);
  for (int j = 0; j < q; ++j) {
    if (out.aliased[j]) continue;
    double sum = b(j);
    for (int l = 0; l < j; ++l) sum -= lower(j, l) * c(l);
    c(j) = sum;
  }
  for (int j = 0; j < q; ++j) {
    if (!out.aliased[j]) c(j) /= pivot(j);
  }
  for (int j = q - 1; j >= 0; --j) {
    if (out.aliased[j]) continue;
    double sum = c(j);
    for (int l = j + 1; l < q; ++l) sum -= lower(l, j) * c(l);
    c(j) = sum;
  }
  for (int j = 0; j < q; ++j) out.gamma(j) = times_two_to(c(j), exponent[0] - exponent[1 + j]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Grouping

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

  // Observations usually come sorted by group: then each identifier's
  // observations form one run, found with one comparison per observation and
  // one lookup per run. Otherwise a counting sort by identifier keeps each
  // group's input order.
  struct Run {
    int slot, first, length;
  };
  std::vector<Run> runs;
  std::vector<char> seen(n_distinct, 0);
  bool one_run_each = true;
  for (int k = 0; k < n_obs && one_run_each;) {
    int end = k + 1;
    while (end < n_obs && obs_group[end] == obs_group[k]) ++end;
    const int slot = lookup(obs_group[k]);
    if (slot >= 0) {
      one_run_each = !seen[slot];
      seen[slot] = 1;
      runs.push_back({slot, k, end - k});
    }
    k = end;
  }
  offsets_.assign(n_distinct + 1, 0);
  if (one_run_each) {
    for (const Run& run : runs) offsets_[run.slot + 1] = run.length;
    for (int s = 0; s < n_distinct; ++s) offsets_[s + 1] += offsets_[s];
    positions_.resize(offsets_[n_distinct]);
    for (const Run& run : runs) {
      std::iota(positions_.begin() + offsets_[run.slot],
                positions_.begin() + offsets_[run.slot] + run.length, run.first);
    }
    return;
  }
  StatisticsArray<int> obs_slot(n_obs);  // every entry written below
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

bool in_panel_order(const PanelColumn& key_column, const PanelColumn& period_column,
                    std::ptrdiff_t n) {
  // local copies: the compiler then keeps their pointers in registers
  const PanelColumn key = key_column, period = period_column;
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    const double key_before = key[i - 1], key_now = key[i];
    if (key_now < key_before || (key_now == key_before && period[i] < period[i - 1])) return false;
  }
  return true;
}

PanelBreaks find_panel_breaks(const PanelColumn& key_column, const PanelColumn& period_column,
                              std::ptrdiff_t n, int* group, int* run, int* position) {
  // local copies: writes to the outputs cannot then alias the columns' pointers
  const PanelColumn key = key_column, period = period_column;
  PanelBreaks breaks;
  int current = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (i == 0 || key[i] != key[i - 1]) {
      ++current;
      breaks.first.push_back(i);
    }
    group[i] = current;
  }
  // The regular step: the greatest common divisor of the steps within groups.
  double step = 0.0;
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i) {
    if (group[i] != group[i + 1]) continue;
    double a = period[i + 1] - period[i], b = step;
    if (!(a > 0.0) || a == step) continue;  // the step of most rows leaves the divisor as it is
    while (b > 0.0) {
      const double r = std::fmod(a, b);
      a = b;
      b = r;
    }
    step = a;
  }
  breaks.step = step > 0.0 ? step : 1.0;
  int current_run = 0, at = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const bool same_group = i > 0 && group[i] == group[i - 1];
    const double difference = same_group ? period[i] - period[i - 1] : 0.0;
    if (same_group && difference == 0.0) breaks.repeated.push_back(i - 1);
    if (same_group && difference > breaks.step) breaks.gaps.push_back(i - 1);
    if (!same_group || difference > breaks.step) {
      ++current_run;
      at = 0;
    }
    run[i] = current_run;
    position[i] = at++;
  }
  return breaks;
}

// ---------------------------------------------------------------------------
// Designs

bool LagDesign::zero_regressor(const PanelData& data, const int* positions, int n_rows) const {
  const int length = n_rows + leading_observations();
  for (int j = 0; j < length; ++j) {
    if (data.regressors[positions[j]] != 0.0) return false;
  }
  return true;
}

namespace {
// The series of regressor r over a group's observations, leading ones included.
Eigen::VectorXd gather(const double* column, const int* positions, int length) {
  Eigen::VectorXd out(length);
  for (int j = 0; j < length; ++j) out(j) = column[positions[j]];
  return out;
}
CheckedSeries unchecked(const Eigen::VectorXd& v) {
  return CheckedSeries(v.data(), v.size(), 0.0, nullptr);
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
    const Eigen::VectorXd series =
        gather(data.regressors + r * data.regressor_rows, positions, n_rows + lead_);
    fill_lag_columns(unchecked(series), lags_[r].first, lead_, lag_matrix.middleCols(column, width));
    column += width;
  }
}

void InteractionLagDesign::build(const PanelData& data, const int* positions, int n_rows,
                                 Eigen::Ref<Eigen::MatrixXd> lag_matrix) const {
  const Eigen::VectorXd x_g = gather(data.regressors, positions, n_rows + p_ + 1);
  const Eigen::VectorXd interaction_g = gather(data.interaction_var, positions, n_rows + p_ + 1);
  const Eigen::Index first = intercept_ ? 1 : 0;
  if (intercept_) lag_matrix.col(0).setOnes();
  fill_interaction_lag_matrix(unchecked(x_g), unchecked(interaction_g), p_,
                              lag_matrix.rightCols(lag_matrix.cols() - first));
}

void FullLagDesign::build(const PanelData& data, const int* positions, int n_rows,
                          Eigen::Ref<Eigen::MatrixXd> lag_matrix) const {
  fill_full_lag_matrix(unchecked(gather(data.regressors, positions, n_rows + 1)), lag_matrix);
}

// ---------------------------------------------------------------------------
// The statistics pass

StatisticsView GroupStatistics::view() const {
  StatisticsView out;
  out.k = k;
  out.m = m;
  out.n = size();
  out.rows = rows.data();
  out.identified = identified.data();
  out.maps = maps.data();
  out.grams = grams.data();
  out.squares = squares.data();
  out.exponents = exponents.data();
  out.weight_exponents = weight_exponents.data();
  out.weight = weight.data();
  return out;
}

void GroupStatistics::resize(std::ptrdiff_t n) {
  position.resize(n);
  rows.resize(n);
  identified.resize(n * k);
  maps.resize(n * k * m);
  grams.resize(n * m * m);
  squares.resize(n * m);
  exponents.resize(n * m);
  weight_exponents.resize(n);
  weight.resize(n);
  rank.resize(n);
}

StatisticsTarget GroupStatistics::target() {
  StatisticsTarget out;
  out.k = k;
  out.m = m;
  out.rows = rows.data();
  out.rank = rank.data();
  out.identified = identified.data();
  out.maps = maps.data();
  out.grams = grams.data();
  out.squares = squares.data();
  out.exponents = exponents.data();
  out.weight_exponents = weight_exponents.data();
  out.weight = weight.data();
  return out;
}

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
                              int threads, const Interruption& interruption) {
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
        one_group_statistics(data, design, scaling, index.positions(g), processed.rows[i],
                             data.group_weight[g], ws, target, i, interruption);
      },
      interruption);
}

GroupStatistics compute_group_statistics(const PanelData& data, const GroupIndex& index,
                                         const LagDesign& design, ColumnScaling scaling,
                                         int threads, const Interruption& interruption) {
  ProcessedGroups processed = processed_groups(data, index, design);
  GroupStatistics stats;
  stats.k = design.coefficients();
  stats.m = 1 + data.q;
  stats.resize(processed.size());
  compute_group_statistics(data, index, design, scaling, processed, stats.target(), threads,
                           interruption);
  stats.position = std::move(processed.position);
  return stats;
}

// ---------------------------------------------------------------------------
// Estimation from statistics

namespace {

// What does not change between samples of the same groups, and the layout
// of a group's row (made by fill_rows()): its statistics in `width` numbers,
// brought to one common power of two per column so that a sample's sums are
// sums of rows. A row holds only what the estimate reads:
//  * the normal equations' entries on and below the diagonal of the
//    covariates' rows of the Gram matrix (covariate j: columns outcome, 1..j),
//    entry (a, b) times 2^(g_a + g_b - E_a - E_b), g = the group's column
//    exponents plus its weight exponent; then the covariates' sums of
//    squares, likewise; a sample adds these times the group's multiplicity;
//  * from `weighted` on, for a pooled group: per coefficient 1 where the group
//    identifies it, then its map (k x m) with entry (l, s) times
//    2^(c_s - C_s), c its column exponents; 0 for what it does not identify
//    and for groups not pooled. A sample adds these times the multiplicity
//    and the group's scaled weight.
struct SamplePlan {
  std::vector<int> exponent;           // E, per column
  std::vector<int> map_exponent;       // C, per column
  int weight_exponent = 0;             // weights enter relative to the largest
  std::vector<double> scaled_weight;   // weight * 2^-weight_exponent
  std::vector<char> valid;             // every coefficient identified, weight not 0 (NaN is not 0)
  std::vector<char> pooled;            // enters the pooling
  int k = 0;
  int width = 0;
  int weighted = 0;
};

SamplePlan plan_samples(const StatisticsView& stats, const PoolingRule& rule) {
  const int m = stats.m, k = stats.k;
  const std::ptrdiff_t n = stats.size();
  const int none = std::numeric_limits<int>::min();
  SamplePlan plan;
  plan.exponent.assign(m, none);
  plan.map_exponent.assign(m, none);
  int weight_exponent = none;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    for (int s = 0; s < m; ++s) {
      const int column = stats.exponents[i * m + s];
      plan.exponent[s] = std::max(plan.exponent[s], column + stats.weight_exponents[i]);
      plan.map_exponent[s] = std::max(plan.map_exponent[s], column);
    }
    const double w = stats.weight[i];
    if (std::isfinite(w) && w != 0.0) weight_exponent = std::max(weight_exponent, binary_exponent(w));
  }
  for (int s = 0; s < m; ++s) {
    if (plan.exponent[s] == none) plan.exponent[s] = 0;
    if (plan.map_exponent[s] == none) plan.map_exponent[s] = 0;
  }
  plan.weight_exponent = weight_exponent == none ? 0 : weight_exponent;

  const int q = m - 1;
  plan.k = k;
  plan.weighted = q * (q + 3) / 2 + q;
  plan.width = plan.weighted + k + k * m;
  plan.scaled_weight.resize(n);
  plan.valid.resize(n);
  plan.pooled.resize(n);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    plan.scaled_weight[i] = times_two_to(stats.weight[i], -plan.weight_exponent);
    const int* identified = stats.identified + i * k;
    const bool poolable = rule.pool_exact_fits || stats.rows[i] > k + rule.partialled_columns;
    bool valid = poolable && stats.weight[i] != 0.0;
    for (int l = 0; l < k && valid; ++l) valid = identified[l] == 1;
    plan.valid[i] = valid;
    plan.pooled[i] = rule.valid_groups_only ? valid : poolable;
  }
  return plan;
}

// The rows of groups [first, last) into `rows` (plan.width each, every entry
// written), and for each whether its row and weight are finite.
void fill_rows(const StatisticsView& stats, const SamplePlan& plan, std::ptrdiff_t first,
               std::ptrdiff_t last, double* rows, char* finite) {
  const int m = stats.m, k = stats.k, q = m - 1;
  std::vector<int> e(m);
  for (std::ptrdiff_t i = first; i < last; ++i) {
    const int* identified = stats.identified + i * k;
    double* row = rows + (i - first) * plan.width;
    const int* column = stats.exponents + i * m;
    for (int s = 0; s < m; ++s) e[s] = column[s] + stats.weight_exponents[i];
    const double* gram = stats.gram(i);
    double* normal = row;
    for (int a = 1; a < m; ++a) {
      const int shift_a = e[a] - plan.exponent[a];
      for (int b = 0; b <= a; ++b) {
        *normal++ = times_two_to(gram[a + b * m], shift_a + e[b] - plan.exponent[b]);
      }
      row[plan.weighted - q + a - 1] = times_two_to(stats.squares[i * m + a], 2 * shift_a);
    }
    double* indicator = row + plan.weighted;
    double* map = indicator + k;
    for (int l = 0; l < k; ++l) {
      const bool enters = plan.pooled[i] && identified[l] == 1;
      indicator[l] = enters ? 1.0 : 0.0;
      for (int s = 0; s < m; ++s) {
        map[l + s * k] = enters ? times_two_to(stats.map(i)[l + s * k], column[s] - plan.map_exponent[s]) : 0.0;
      }
    }
    finite[i - first] = std::isfinite(plan.scaled_weight[i]) &&
                        Eigen::Map<const Eigen::ArrayXd>(row, plan.width).isFinite().all();
  }
}

// Rows of a tile of groups, as a sample sum reads them.
struct TileRows {
  const double* rows;   // plan.width per group, from the tile's first group
  const char* finite;   // per group: row and weight finite
};

// gamma_s * 2^(exponent[s + 1] - exponent[0]): gamma in the units of maps
// scaled by `exponent`, where it is of ordinary size whatever the data's scale.
Eigen::VectorXd relative_to_outcome(const Eigen::VectorXd& gamma, const int* exponent) {
  Eigen::VectorXd out(gamma.size());
  for (Eigen::Index s = 0; s < gamma.size(); ++s) {
    out(s) = times_two_to(gamma(s), exponent[s + 1] - exponent[0]);
  }
  return out;
}

// Row of a k x m map (starting at `row`, stride k) applied to (1, -gamma);
// an aliased covariate's zero gamma never meets its map.
double apply_map(const double* row, int k, int m, const Eigen::VectorXd& gamma) {
  double value = row[0];
  for (int s = 1; s < m; ++s) {
    if (gamma(s - 1) != 0.0) value -= row[s * k] * gamma(s - 1);
  }
  return value;
}

// Groups per tile of a sample sum: their rows stay in cache while every pass
// over their columns reads them.
constexpr std::ptrdiff_t kGroupsPerTile = 256;

// Columns `column` and, when `pair`, `column + 1` of the sums of B samples
// over the groups [first, last), whose rows are finite, with `times` (B per
// group) the multipliers of their rows. The sums are held in registers and
// add their groups in order; a row is multiplied by its multiplier whatever
// it is: times 0 it adds a zero, which leaves any sum as it is (no sum is
// ever -0).
template <int B, bool pair>
void sum_finite_columns(const SamplePlan& plan, std::ptrdiff_t first, std::ptrdiff_t last,
                        const double* rows, int column, const double* times, double* sums) {
  using Sums = Eigen::Array<double, B, 1>;
  using Stride = Eigen::InnerStride<Eigen::Dynamic>;
  using Stored = Eigen::Map<Sums, 0, Stride>;
  Stored stored(sums + column, B, 1, Stride(plan.width));
  Stored stored_next(sums + column + pair, B, 1, Stride(plan.width));
  Sums acc = stored, acc_next = stored_next;
  const double* entry = rows + column;
  for (std::ptrdiff_t i = first; i < last; ++i, entry += plan.width) {
    const Sums t = Eigen::Map<const Sums>(times + (i - first) * B);
    acc += t * entry[0];
    if (pair) acc_next += t * entry[1];
  }
  stored = acc;
  if (pair) stored_next = acc_next;
}

// Columns [begin, end) of the sums of B samples over groups [first, last):
// two columns at a time when every row and weight is finite; otherwise a row
// enters only the samples that hold its group, and only with the
// coefficients it pools, so that a non-finite number reaches no other.
template <int B>
void sum_column_range(const SamplePlan& plan, std::ptrdiff_t first, std::ptrdiff_t last,
                      const double* rows, bool finite, int begin, int end, const double* times,
                      double* sums) {
  if (finite) {
    int column = begin;
    for (; column + 2 <= end; column += 2) {
      sum_finite_columns<B, true>(plan, first, last, rows, column, times, sums);
    }
    if (column < end) sum_finite_columns<B, false>(plan, first, last, rows, column, times, sums);
    return;
  }
  for (std::ptrdiff_t i = first; i < last; ++i) {
    const double* row = rows + (i - first) * plan.width;
    const double* indicator = row + plan.weighted;
    for (int b = 0; b < B; ++b) {
      const double t = times[(i - first) * B + b];
      if (t == 0.0) continue;
      for (int j = begin; j < end; ++j) {
        if (j >= plan.weighted && indicator[(j - plan.weighted) % plan.k] == 0.0) continue;
        sums[b * plan.width + j] += t * row[j];
      }
    }
  }
}

// The sums of B samples in one pass over the groups, tile by tile:
// `rows_of(first, last)` gives the TileRows of groups [first, last), and
// group i enters sample b `times(b, i)` times. A sample's sums do not depend
// on the other samples of the pass. `sums` receives plan.width numbers per
// sample, `any` whether a sample holds a group, `n_valid` its valid groups.
template <int B, typename Rows, typename Times>
void sum_samples(const SamplePlan& plan, const Rows& rows_of, const Times& times, double* sums,
                 char* any, int* n_valid) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(plan.valid.size());
  std::fill(sums, sums + static_cast<std::ptrdiff_t>(B) * plan.width, 0.0);
  std::fill(any, any + B, 0);
  std::fill(n_valid, n_valid + B, 0);
  // per group of a tile, B multiplicities, then B weighted ones
  std::vector<double> multiplicity(kGroupsPerTile * B), weighted(kGroupsPerTile * B);
  for (std::ptrdiff_t first = 0; first < n; first += kGroupsPerTile) {
    const std::ptrdiff_t last = std::min(n, first + kGroupsPerTile);
    const TileRows tile = rows_of(first, last);
    bool finite = true;
    for (std::ptrdiff_t i = first; i < last; ++i) {
      const bool valid = plan.valid[i], finite_row = tile.finite[i - first];
      finite = finite && finite_row;
      for (int b = 0; b < B; ++b) {
        const double t = times(b, i);
        multiplicity[(i - first) * B + b] = t;
        // a group that a sample does not hold adds nothing, whatever its weight
        weighted[(i - first) * B + b] = !finite_row && t == 0.0 ? 0.0 : t * plan.scaled_weight[i];
        any[b] |= t != 0.0;
        if (valid) n_valid[b] += static_cast<int>(t);
      }
    }
    sum_column_range<B>(plan, first, last, tile.rows, finite, 0, plan.weighted, multiplicity.data(),
                        sums);
    sum_column_range<B>(plan, first, last, tile.rows, finite, plan.weighted, plan.width,
                        weighted.data(), sums);
  }
}

// A sample's estimate from its sums: gamma from the summed Gram blocks, then
// per coefficient the pooled weight and the weighted sum of the maps
// applied to (1, -gamma).
SampleEstimate finish_sample(const SamplePlan& plan, int k, int m, const double* sums, bool any,
                             int n_valid, bool valid_groups_only) {
  // the normal equations (symmetric) and the sums of squares in full; the
  // outcome's own entries are never read
  Eigen::MatrixXd total = Eigen::MatrixXd::Zero(m, m);
  Eigen::VectorXd squares = Eigen::VectorXd::Zero(m);
  const double* normal = sums;
  for (int a = 1; a < m; ++a) {
    for (int b = 0; b <= a; ++b) total(a, b) = total(b, a) = *normal++;
    squares(a) = sums[plan.weighted - (m - 1) + a - 1];
  }
  const double* pooled_weight = sums + plan.weighted;
  const double* pooled_maps = pooled_weight + k;
  SampleEstimate out;
  out.n_valid_groups = valid_groups_only ? n_valid : 0;
  if (any) {
    solve_scaled(total, squares, plan.exponent, out);
  } else {  // no processed group: gamma stays zero, nothing is solved
    out.gamma = Eigen::VectorXd::Zero(m - 1);
    out.aliased.assign(m - 1, 0);
  }
  out.nobs = Eigen::VectorXd::Zero(k);
  out.b_hat = Eigen::VectorXd::Zero(k);
  const Eigen::VectorXd relative_gamma = relative_to_outcome(out.gamma, plan.map_exponent.data());
  for (int l = 0; l < k; ++l) {
    out.nobs(l) = times_two_to(pooled_weight[l], plan.weight_exponent);
    if (!(pooled_weight[l] > 0)) continue;
    const double weighted_sum = apply_map(pooled_maps + l, k, m, relative_gamma);
    out.b_hat(l) = times_two_to(weighted_sum / pooled_weight[l], plan.map_exponent[0]);
  }
  return out;
}

}  // namespace

PooledEstimate estimate_from_statistics(const StatisticsView& stats, const PoolingRule& rule) {
  const SamplePlan plan = plan_samples(stats, rule);
  const int k = stats.k, m = stats.m;
  std::vector<double> sums(plan.width);
  char any = 0;
  int n_valid = 0;
  // one sample: each tile's rows are made as it is summed
  StatisticsArray<double> tile_rows(static_cast<std::size_t>(kGroupsPerTile) * plan.width);
  std::vector<char> tile_finite(kGroupsPerTile);
  auto rows_of = [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    fill_rows(stats, plan, first, last, tile_rows.data(), tile_finite.data());
    return TileRows{tile_rows.data(), tile_finite.data()};
  };
  sum_samples<1>(plan, rows_of, [](int, std::ptrdiff_t) { return 1.0; }, sums.data(), &any, &n_valid);
  PooledEstimate estimate;
  estimate.sample = finish_sample(plan, k, m, sums.data(), any, n_valid, rule.valid_groups_only);
  const double* pooled_weight = sums.data() + plan.weighted;
  const double* pooled_maps = pooled_weight + k;
  estimate.slope.resize(k, m - 1);
  for (int s = 1; s < m; ++s) {
    for (int l = 0; l < k; ++l) {
      const double total = pooled_weight[l] > 0 ? pooled_weight[l] : 1.0;
      estimate.slope(l, s - 1) = -times_two_to(pooled_maps[l + s * k], plan.map_exponent[s]) / total;
    }
  }
  const Eigen::VectorXd& gamma = estimate.sample.gamma;
  const std::ptrdiff_t n = stats.size();
  estimate.beta.resize(k, n);
  estimate.valid = plan.valid;
  estimate.pooled = plan.pooled;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const int* exponent = stats.exponents + i * m;
    const Eigen::VectorXd relative_gamma = relative_to_outcome(gamma, exponent);
    for (int l = 0; l < k; ++l) {
      estimate.beta(l, i) = times_two_to(apply_map(stats.map(i) + l, k, m, relative_gamma), exponent[0]);
    }
  }
  return estimate;
}

void fitted_values(const PanelData& data, const GroupIndex& index, const LagDesign& design,
                   const Eigen::Ref<const Eigen::MatrixXd>& coefficients,
                   const Eigen::VectorXd& gamma, double* fitted) {
  const int k = design.coefficients();
  const int lead = design.leading_observations();
  Eigen::MatrixXd lag_matrix;
  for (int g = 0; g < data.n_groups; ++g) {
    const int n_rows = design.rows(g, index.size(g));
    if (n_rows <= 0) continue;
    const int* positions = index.positions(g);
    lag_matrix.setZero(n_rows, k);
    design.build(data, positions, n_rows, lag_matrix);
    const Eigen::VectorXd lag_part = lag_matrix * coefficients.row(g).transpose();
    for (int j = 0; j < n_rows; ++j) {
      const std::ptrdiff_t obs = positions[lead + j];
      double value = lag_part(j);
      for (int s = 0; s < data.q; ++s) {
        if (gamma(s) != 0.0) value += data.z[obs + s * data.z_rows] * gamma(s);
      }
      fitted[obs] = value;
    }
  }
}

CovariateScores covariate_scores(const StatisticsView& stats, const Eigen::VectorXd& gamma) {
  const int m = stats.m, q = m - 1;
  const std::ptrdiff_t n = stats.size();
  CovariateScores out;
  out.bread = Eigen::MatrixXd::Zero(q, q);
  out.scores = Eigen::MatrixXd::Zero(q, n);
  Eigen::MatrixXd gram(m, m);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const int* e = stats.exponents + i * m;
    const int twice_weight = 2 * stats.weight_exponents[i];
    for (int b = 0; b < m; ++b) {
      for (int a = 0; a < m; ++a) {
        gram(a, b) = times_two_to(stats.gram(i)[a + b * m], e[a] + e[b] + twice_weight);
      }
    }
    out.bread += gram.bottomRightCorner(q, q);
    out.scores.col(i) = gram.col(0).tail(q) - gram.bottomRightCorner(q, q) * gamma;
  }
  return out;
}

namespace {
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class Xoshiro256 {
 public:
  explicit Xoshiro256(std::uint64_t seed) {
    for (std::uint64_t& word : state_) word = splitmix64(seed);
  }
  std::uint64_t next() {
    const std::uint64_t result = rotate(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotate(state_[3], 45);
    return result;
  }
  // Uniform on 0..bound-1 without bias (Lemire's multiply-and-reject).
  std::uint32_t below(std::uint32_t bound) {
    std::uint64_t product = (next() >> 32) * bound;
    std::uint32_t low = static_cast<std::uint32_t>(product);
    if (low < bound) {
      const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
      while (low < threshold) {
        product = (next() >> 32) * bound;
        low = static_cast<std::uint32_t>(product);
      }
    }
    return static_cast<std::uint32_t>(product >> 32);
  }

 private:
  static std::uint64_t rotate(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};
}  // namespace

void draw_counts(std::uint64_t seed, int n_units, int* counts) {
  std::fill(counts, counts + n_units, 0);
  Xoshiro256 generator(seed);
  for (int j = 0; j < n_units; ++j) ++counts[generator.below(static_cast<std::uint32_t>(n_units))];
}

Eigen::MatrixXd bootstrap_statistics(const StatisticsView& stats, const std::vector<int>& unit,
                                     int n_units, const std::vector<std::uint64_t>& seeds,
                                     const PoolingRule& rule, int threads,
                                     const Interruption& interruption, Eigen::MatrixXi* counts) {
  const int k = stats.k, m = stats.m, q = m - 1;
  const std::ptrdiff_t n = stats.size();
  const std::ptrdiff_t n_draws = static_cast<std::ptrdiff_t>(seeds.size());
  const SamplePlan plan = plan_samples(stats, rule);
  // every draw reads every row: they are made once
  StatisticsArray<double> rows(static_cast<std::size_t>(n) * plan.width);
  std::vector<char> finite(n);
  fill_rows(stats, plan, 0, n, rows.data(), finite.data());
  auto rows_of = [&](std::ptrdiff_t first, std::ptrdiff_t) {
    return TileRows{rows.data() + first * plan.width, finite.data() + first};
  };
  Eigen::MatrixXd draws(q + 2 * k, n_draws);
  if (counts != nullptr) counts->resize(n_units, n_draws);
  // Draws go in blocks that share one pass over the groups' rows; a draw's
  // result does not depend on its block.
  constexpr int kDrawsPerBlock = 8;
  const std::ptrdiff_t n_blocks = (n_draws + kDrawsPerBlock - 1) / kDrawsPerBlock;
  auto work = [&](std::ptrdiff_t) -> std::ptrdiff_t {
    return kDrawsPerBlock * (n * plan.width + n_units);
  };
  const int n_threads = std::max(threads, 1);
  // per thread, the unit counts of its block's draws
  std::vector<std::vector<int>> workspaces(n_threads);
  for_each_interruptible(
      n_blocks, n_threads, work,
      [&](std::ptrdiff_t block) {
        const std::ptrdiff_t first = block * kDrawsPerBlock;
        const int size = static_cast<int>(std::min<std::ptrdiff_t>(kDrawsPerBlock, n_draws - first));
        std::vector<int>& drawn = workspaces[thread_number()];
        drawn.resize(static_cast<std::size_t>(kDrawsPerBlock) * n_units);
        // none drawn for the places of a short block
        std::fill(drawn.begin() + static_cast<std::ptrdiff_t>(size) * n_units, drawn.end(), 0);
        for (int b = 0; b < size; ++b) {
          int* one_draw = drawn.data() + static_cast<std::ptrdiff_t>(b) * n_units;
          draw_counts(seeds[first + b], n_units, one_draw);
          if (counts != nullptr) counts->col(first + b) = Eigen::Map<const Eigen::VectorXi>(one_draw, n_units);
        }
        std::vector<double> sums(static_cast<std::size_t>(kDrawsPerBlock) * plan.width);
        char any[kDrawsPerBlock];
        int n_valid[kDrawsPerBlock];
        const int* units = unit.data();
        const int* drawn_counts = drawn.data();
        sum_samples<kDrawsPerBlock>(
            plan, rows_of,
            [&](int b, std::ptrdiff_t i) {
              return static_cast<double>(drawn_counts[static_cast<std::ptrdiff_t>(b) * n_units + units[i]]);
            },
            sums.data(), any, n_valid);
        for (int b = 0; b < size; ++b) {
          const SampleEstimate sample = finish_sample(plan, k, m, sums.data() + static_cast<std::ptrdiff_t>(b) * plan.width,
                                                      any[b], n_valid[b], rule.valid_groups_only);
          const std::ptrdiff_t d = first + b;
          for (int j = 0; j < q; ++j) draws(j, d) = sample.aliased[j] ? kNaN : sample.gamma(j);
          draws.col(d).segment(q, k) = sample.b_hat;
          draws.col(d).segment(q + k, k) = sample.nobs;
        }
      },
      interruption);
  return draws;
}

}  // namespace morvane

// The whole-sample kernels: grouping a panel, the models' lag designs and
// the per-group statistics pass (estimation from the statistics is in
// estimation.h). Like the per-group kernels they see no R object and can run
// on worker threads.
#ifndef MORVANE_PANEL_ESTIMATION_H
#define MORVANE_PANEL_ESTIMATION_H

#include "lag_kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvane {

// ---------------------------------------------------------------------------
// Whole-sample estimation: grouping.

// Observation positions of every entry of `groups`, in input order, found in
// one pass over the identifiers. A repeated entry of `groups` sees the same
// observations again.
class GroupIndex {
 public:
  GroupIndex(const int* obs_group, int n_obs, const int* groups, int n_groups);
  // The same index of rows that come group after group, sizes[g] of groups[g]
  // in turn, made from the sizes, without each row's group.
  GroupIndex(const int* groups, const int* sizes, int n_groups);
  int size(int g) const { return offsets_[slot_[g] + 1] - offsets_[slot_[g]]; }
  const int* positions(int g) const { return positions_.data() + offsets_[slot_[g]]; }

 private:
  std::vector<int> slot_;       // per entry of groups: its distinct identifier
  std::vector<int> offsets_;    // per distinct identifier: start in positions_
  std::vector<int> positions_;  // observation positions grouped by identifier
};

// One column of a panel (group keys or periods) as the structure pass reads
// it, in place: whole numbers or doubles, taken at 1-based `rows` (the order
// that sorts the panel) or, without them, as they come. Entries are read as
// they are: the caller passes no missing values.
class PanelColumn {
 public:
  PanelColumn(const int* whole, const double* real, const int* rows)
      : whole_(whole), real_(real), rows_(rows) {}
  // Readers of a column of type T, entries read as doubles: in place, or at
  // 1-based rows.
  // (`whole`: every entry a whole number, exactly a double)
  template <typename T>
  struct InPlace {
    static constexpr bool whole = std::is_integral<T>::value;
    const T* values;
    double operator[](std::ptrdiff_t i) const { return static_cast<double>(values[i]); }
  };
  template <typename T>
  struct AtRows {
    static constexpr bool whole = std::is_integral<T>::value;
    const T* values;
    const int* rows;
    double operator[](std::ptrdiff_t i) const { return static_cast<double>(values[rows[i] - 1]); }
  };
  // Calls `f` with the reader of this column's own kind, so that loops over
  // its rows test neither its type nor its rows per entry.
  template <typename F>
  auto visit(F&& f) const -> decltype(f(std::declval<const InPlace<double>&>())) {
    if (whole_ != nullptr) {
      return rows_ == nullptr ? f(InPlace<int>{whole_}) : f(AtRows<int>{whole_, rows_});
    }
    return rows_ == nullptr ? f(InPlace<double>{real_}) : f(AtRows<double>{real_, rows_});
  }

 private:
  const int* whole_;
  const double* real_;
  const int* rows_;
};

// Whether any of n values is infinite (missing values are not), read in
// blocks on up to `threads` threads.
bool any_infinite(const double* values, std::ptrdiff_t n, int threads);

// The structure of a panel sorted by group key, then period (whole numbers):
// the first row of each group; the regular step (the greatest common divisor
// of the steps within groups, 1 when there is none); rows whose next row
// repeats their period, and rows followed by a gap of more than one step,
// within the same group (0-based). Each row's group, run and position follow
// from these (a new run at every group and every gap). With `check_order`,
// whether the rows are in order by key, then period (ties in either
// allowed), and nothing more when they are not (ordering them would
// otherwise leave them as they are). Read in blocks on up to `threads`
// threads.
struct PanelBreaks {
  bool in_order = true;
  double step = 1.0;
  std::vector<std::ptrdiff_t> first;
  std::vector<std::ptrdiff_t> repeated;
  std::vector<std::ptrdiff_t> gaps;
};
PanelBreaks find_panel_breaks(const PanelColumn& key, const PanelColumn& period, std::ptrdiff_t n,
                              bool check_order, int threads);

// The same panel (n rows, groups starting at `first`, periods increasing
// within each) with every missing period of a group put in, so that a
// group's rows are its periods first, first + step, ...: filled_sizes()
// writes each group's rows to `size` and returns their sum (infinity for a
// group of 2^31 rows or more; -1 for a group whose last period precedes its
// first, or is missing);
// fill_panel() writes, per row of the filled panel, the data row it holds
// (`rows[i]` for row i of the panel, i + 1 without `rows`) or `put_in` for
// a period put in, and each row put in to `inserted`. It returns false,
// having written only rows of the groups' own, when a group's periods do not
// increase step by step to its last (a period repeated or out of order).
struct PutInRow {
  std::ptrdiff_t row;  // 0-based, among the filled panel's rows
  int group;           // 0-based
  int position;        // within the group, 0-based
};
double filled_sizes(const std::vector<std::ptrdiff_t>& first, const PanelColumn& period, std::ptrdiff_t n,
                    double step, int* size);
bool fill_panel(const std::vector<std::ptrdiff_t>& first, const PanelColumn& period, std::ptrdiff_t n,
                double step, const int* size, const int* rows, int put_in, int* panel_row,
                std::vector<PutInRow>& inserted);

// In a filled panel (groups of `size` rows in turn, the rows put in at
// `inserted`, 0-based and increasing): the rows put in that lie past their
// group's first `lead` rows, and the other rows past those that lag a row
// put in by one of `lags` (each 1..lead) within their group, each counted
// once.
struct PutInReach {
  std::ptrdiff_t past_lead = 0;
  std::ptrdiff_t lagging = 0;
};
PutInReach put_in_reach(const int* size, std::ptrdiff_t n_groups, const std::vector<std::ptrdiff_t>& inserted,
                        const std::vector<int>& lags, int lead);

// Per-period values shared by every group (the cross-section averages),
// joined to the rows by period: a periods x columns matrix (column-major) and
// each row's period, 1-based as R's match() gives it; a row whose period
// number is 0 or less (NA) reads NaN, a missing value. Read in place.
struct PeriodAverages {
  const double* values = nullptr;
  int n_periods = 0;
  int n_columns = 0;
  const int* period = nullptr;  // one per row of the panel
};

// The caller's data, read in place and never written: every series and
// column holds at least n_obs values, wherever it lives (the columns of one
// matrix or vectors of their own). A design's lagged series are the
// regressors, then the averages' columns.
struct PanelData {
  const int* obs_group;
  int n_obs;
  const int* groups;
  int n_groups;
  const double* y;
  std::vector<const double*> regressors;  // the lagged series
  const double* interaction_series;  // the series whose products with the regressor's lags enter (interactions model)
  std::vector<const double*> z;  // the covariates
  const double* group_weight;
  PeriodAverages averages = PeriodAverages();
  // Row i of the panel lies at row source_row[i] of the columns (the
  // caller's own, with a panel's gaps filled), counted from 1 as the caller
  // gives them, nowhere if below 1 (a period put in, read as missing);
  // without source_row at i. In order: those not below 1 are 1, 2, 3, ...
  // in turn.
  const int* source_row = nullptr;
  bool source_rows_in_order = false;
  double at(const double* column, std::ptrdiff_t row) const {
    if (source_row == nullptr) return column[row];
    static const double missing = std::numeric_limits<double>::quiet_NaN();
    const int source = source_row[row];
    // which of the two addresses, chosen without a branch: periods put in
    // come at random among the rows
    const double* value = source < 1 ? &missing : column + (std::max(source, 1) - 1);
    return *value;
  }
  // The d that puts each of `length` increasing rows at positions[j] + d of
  // the columns, where one does (source rows in order and none put in
  // among the rows: fewer source rows than rows lie between first and last
  // otherwise); else kNoShift, and the rows are read through at().
  static constexpr std::ptrdiff_t kNoShift = std::numeric_limits<std::ptrdiff_t>::min();
  std::ptrdiff_t column_shift(const int* positions, int length) const {
    if (source_row == nullptr || length == 0) return 0;
    const int first = positions[0], last = positions[length - 1];
    const int from = source_row[first], to = source_row[last];
    if (!source_rows_in_order || from < 1 || to < 1 || to - from != last - first) return kNoShift;
    return static_cast<std::ptrdiff_t>(from) - 1 - first;
  }
  int q() const { return static_cast<int>(z.size()); }
  int n_series() const { return static_cast<int>(regressors.size()) + averages.n_columns; }
};

// What distinguishes the models: which observations of a group enter, and
// how its lag matrix is built.
class LagDesign {
 public:
  virtual ~LagDesign() = default;
  // Number of coefficients per group (columns of the lag matrix).
  virtual int coefficients() const = 0;
  // Observations that precede a group's first row (they enter only as lags).
  virtual int leading_observations() const = 0;
  // Rows the group at position g contributes given its observation count;
  // 0 or less when the group is skipped.
  virtual int rows(int g, int observations) const = 0;
  // Build the lag matrix of a group whose observations are at `positions`
  // (leading observations included).
  virtual void build(const PanelData& data, const int* positions, int n_rows,
                     Eigen::Ref<Eigen::MatrixXd> lag_matrix) const = 0;
  // A group whose regressor is zero throughout is stacked unprojected and
  // counts with its full weight and a zero coefficient for every lag.
  virtual bool zero_regressor_rule() const { return false; }
  // What a missing value (NaN) in a row's values or lags does: it carries
  // into the group's results (the registered estimators), or the row is left
  // out of the group's fit (fits of data frames and their chunks).
  enum class MissingRows { propagate, omit };
  MissingRows missing_rows = MissingRows::propagate;
  // Whether the group's regressor values (leading observations included) are all zero.
  bool zero_regressor(const PanelData& data, const int* positions, int n_rows) const;
};

// A contiguous range of lags of one regressor.
struct LagRange {
  int first;
  int last;
};

// Lags of one or more regressors, each with its own range of lags, and
// optionally a constant column (a group intercept) in front. With one
// regressor, lags 0..p and p + 1 leading observations, it is the design of
// the estimator with phase steps.
class DistributedLagDesign : public LagDesign {
 public:
  DistributedLagDesign(std::vector<LagRange> lags_by_regressor, int lead, bool intercept);
  int coefficients() const override { return n_coef_; }
  int leading_observations() const override { return lead_; }
  int rows(int, int observations) const override { return observations - lead_; }
  void build(const PanelData& data, const int* positions, int n_rows,
             Eigen::Ref<Eigen::MatrixXd> lag_matrix) const override;

 private:
  std::vector<LagRange> lags_;
  int lead_;
  bool intercept_;
  int n_coef_;
};

// Lags 0..p of the regressor and the interaction pairs of a second series
// (n_coef columns in all), optionally behind a constant column (a group
// intercept).
class InteractionLagDesign : public LagDesign {
 public:
  InteractionLagDesign(int p, int n_coef, bool intercept)
      : p_(p), n_coef_(n_coef), intercept_(intercept) {}
  int coefficients() const override { return n_coef_; }
  int leading_observations() const override { return p_ + 1; }
  int rows(int, int observations) const override { return observations - p_ - 1; }
  void build(const PanelData& data, const int* positions, int n_rows,
             Eigen::Ref<Eigen::MatrixXd> lag_matrix) const override;

 private:
  int p_;
  int n_coef_;
  bool intercept_;
};

// Every lag a balanced panel of n_periods periods allows; the caller's group
// sizes alone select the groups.
class FullLagDesign : public LagDesign {
 public:
  FullLagDesign(int n_periods, const int* group_size)
      : n_periods_(n_periods), group_size_(group_size) {}
  int coefficients() const override { return n_periods_ - 1; }
  int leading_observations() const override { return 1; }
  int rows(int g, int) const override { return group_size_[g] == n_periods_ ? n_periods_ - 1 : 0; }
  bool zero_regressor_rule() const override { return true; }
  void build(const PanelData& data, const int* positions, int n_rows,
             Eigen::Ref<Eigen::MatrixXd> lag_matrix) const override;

 private:
  int n_periods_;
  const int* group_size_;
};

// ---------------------------------------------------------------------------
// Storage whose elements start uninitialised: the statistics pass writes
// every element, on the thread that computes its group, so the memory is
// first touched there rather than zeroed by one thread beforehand.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <typename T>
using StatisticsArray = std::vector<T, UninitialisedAllocator<T>>;

// Per-group sufficient statistics: everything the estimate, its standard
// errors and the bootstrap need, from one pass over the data.
//
// Per processed group i (a group with at least one row, in the order of
// `groups`), with k coefficients and m = 1 + q columns (outcome, covariates):
//  * position(i): the group's position in `groups`; rows(i): its rows;
//    rank(i): the rank of its lag matrix (0 for a zero regressor);
//  * identified: k flags, which lags its data identify;
//  * maps: k x m, column-major: M+ applied to (outcome, covariates), so that
//    the group's lag coefficients are maps.col(0) - maps.rightCols(q) gamma;
//  * grams: m (m + 1) / 2, the upper triangle, column by column, of the
//    (symmetric) Gram matrix of the group's partialled-out, weighted
//    (outcome, covariates), the weight being the group's weight: entry
//    (a, b), a <= b, at b (b + 1) / 2 + a (gram_entry() reads either half);
//  * squares: m, the weighted sums of squares of (outcome, covariates) before
//    partialling out (the scale against which aliasing is judged);
//  * exponents: m, and weight_exponents: 1, powers of two that keep data
//    anywhere between 1e-300 and 1e300 from overflowing or underflowing when
//    squared: column s of the true map is maps(, s) * 2^exponents(s); entry
//    (a, b) of the true Gram matrix is
//    grams(a, b) * 2^(exponents(a) + exponents(b) + 2 weight_exponents), and
//    squares likewise;
//  * weight: the group's weight, in original units.
// Every field holds its groups one after the other, each group's entries
// together.

// How many entries a field holds per group.
enum class PerGroup { one, coefficients, maps, triangle, columns };
inline std::ptrdiff_t entries_per_group(PerGroup shape, int k, int m) {
  switch (shape) {
    case PerGroup::one: return 1;
    case PerGroup::coefficients: return k;
    case PerGroup::maps: return static_cast<std::ptrdiff_t>(k) * m;
    case PerGroup::triangle: return static_cast<std::ptrdiff_t>(m) * (m + 1) / 2;
    case PerGroup::columns: return m;
  }
  return 0;
}

// What a field's entries are: whole numbers, flags (1 or 0), doubles, or the
// group's position in `groups` (0-based here; R counts from 1). Whole numbers
// and positions are held as int, flags in a byte each (R's raw vectors),
// doubles as double.
enum class Entry { whole, flag, real, position };
template <Entry kind>
struct EntryType {
  using type = int;
};
template <>
struct EntryType<Entry::flag> {
  using type = unsigned char;
};
template <>
struct EntryType<Entry::real> {
  using type = double;
};

// The fields, one line each: FIELD(name, entry, entries per group), in the
// order R's list of them holds them (after "k" and "m"). Everything that
// holds, writes, reads, converts or merges the statistics goes through this
// list or for_each_statistics_field(): adding a field is one line here (and
// its computation in the pass). Chunks of a panel merge field by field,
// their groups joined in the merged panel's order, positions renumbered
// there; k and m are the same in every chunk.
#define MORVANE_STATISTICS_FIELDS(FIELD) \
  FIELD(position, position, one)         \
  FIELD(rows, whole, one)                \
  FIELD(rank, whole, one)                \
  FIELD(identified, flag, coefficients)  \
  FIELD(maps, real, maps)                \
  FIELD(grams, real, triangle)           \
  FIELD(squares, real, columns)          \
  FIELD(exponents, whole, columns)       \
  FIELD(weight_exponents, whole, one)    \
  FIELD(weight, real, one)

struct StatisticsField {
  const char* name;
  Entry entry;
  PerGroup per_group;
};

// Calls f(field, member) for every field of `fields`, which has a member of
// each field's name: storage, or pointers to it.
template <typename Fields, typename F>
void for_each_statistics_field(Fields& fields, F&& f) {
#define MORVANE_VISIT_FIELD(name, entry, shape) \
  f(StatisticsField{#name, Entry::entry, PerGroup::shape}, fields.name);
  MORVANE_STATISTICS_FIELDS(MORVANE_VISIT_FIELD)
#undef MORVANE_VISIT_FIELD
}

// The statistics of n processed groups wherever they are held (a
// GroupStatistics, or R's vectors of them), in place: StatisticsView, which
// estimation reads and never writes, and StatisticsTarget, where the pass
// writes each entry once, by the thread that computes its group.
template <bool writable>
struct StatisticsPointers {
  template <typename T>
  using Pointer = typename std::conditional<writable, T*, const T*>::type;
  int k = 0;
  int m = 1;
  std::ptrdiff_t n = 0;
#define MORVANE_FIELD_POINTER(name, entry, shape) \
  Pointer<typename EntryType<Entry::entry>::type> name = nullptr;
  MORVANE_STATISTICS_FIELDS(MORVANE_FIELD_POINTER)
#undef MORVANE_FIELD_POINTER

  std::ptrdiff_t size() const { return n; }
  Pointer<double> map(std::ptrdiff_t i) const { return maps + i * k * m; }
  Pointer<double> gram(std::ptrdiff_t i) const { return grams + i * (m * (m + 1) / 2); }
  // Entry (a, b) of group i's Gram matrix, from either half.
  double gram_entry(std::ptrdiff_t i, int a, int b) const {
    return a <= b ? gram(i)[b * (b + 1) / 2 + a] : gram(i)[a * (a + 1) / 2 + b];
  }
};
using StatisticsView = StatisticsPointers<false>;
using StatisticsTarget = StatisticsPointers<true>;

// The statistics in storage of their own.
struct GroupStatistics {
  int k = 0;
  int m = 1;
#define MORVANE_FIELD_ARRAY(name, entry, shape) \
  StatisticsArray<typename EntryType<Entry::entry>::type> name;
  MORVANE_STATISTICS_FIELDS(MORVANE_FIELD_ARRAY)
#undef MORVANE_FIELD_ARRAY

  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(position.size()); }
  void resize(std::ptrdiff_t n);
  StatisticsView view() const;
  StatisticsTarget target();
};

// How the statistics pass judges a group's lag matrix. `as_built`: the
// pseudo-inverse rule and the identification test see the matrix as the
// design builds it (the registered estimators, whose lag columns all hold one
// series in one unit). `equilibrated`: each column is first scaled by the
// power of two nearest its Euclidean norm, so that columns in different
// units (a constant beside a regressor in millions, two regressors in
// different currencies) are judged as the well-posed design they are; the
// coefficients are scaled back exactly. Whether a coefficient is identified
// then does not depend on the units of the data.
enum class ColumnScaling { as_built, equilibrated };

// The groups the pass processes, known from the index alone: those with at
// least one row under `design`, in the order of `groups`, with their rows.
struct ProcessedGroups {
  std::vector<int> position;
  std::vector<int> rows;
  std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(position.size()); }
};
ProcessedGroups processed_groups(const PanelData& data, const GroupIndex& index,
                                 const LagDesign& design);

// First pass: the statistics of the `processed` groups of `data` under
// `design` (their positions too), written to `target` (sized for them), on up to `threads` threads.
// Results are the same for any thread count. With `omitted_rows` (one flag
// per row of `data`, zeroed), the rows that the design's MissingRows::omit
// leaves out of a processed group are flagged 1.
void compute_group_statistics(const PanelData& data, const GroupIndex& index,
                              const LagDesign& design, ColumnScaling scaling,
                              const ProcessedGroups& processed, const StatisticsTarget& target,
                              int threads, const Interruption& interruption,
                              char* omitted_rows = nullptr);
// The same into storage of its own.
GroupStatistics compute_group_statistics(const PanelData& data, const GroupIndex& index,
                                         const LagDesign& design, ColumnScaling scaling,
                                         int threads, const Interruption& interruption);

// The outcome (unless `outcome` is 0) and covariates of a group's `n_rows`
// rows at `positions` into the columns of `values`.
void read_values(const PanelData& data, const int* positions, int n_rows, int outcome,
                 Eigen::MatrixXd& values);

// The rows of a group (rows of `lag_matrix` and of `values`, the row's own
// values) that read no missing value, moved to the top of both matrices in
// their order, which are then cut to them; `complete` receives their
// positions among the rows given. Returns their number.
int keep_complete_rows(Eigen::MatrixXd& lag_matrix, Eigen::MatrixXd& values,
                       std::vector<int>& complete);

// Fitted values of the rows of every group of `data` that has rows under
// `design`: its lag matrix times its row of `coefficients` (one row per
// entry of `groups`) plus its covariates times gamma, written at the rows'
// positions in `fitted` for the rows that read no missing value (their
// outcome too, when `data.y` is given); other positions are left as they are.
void fitted_values(const PanelData& data, const GroupIndex& index, const LagDesign& design,
                   const Eigen::Ref<const Eigen::MatrixXd>& coefficients,
                   const Eigen::VectorXd& gamma, double* fitted);

}  // namespace morvane

#endif  // MORVANE_PANEL_ESTIMATION_H

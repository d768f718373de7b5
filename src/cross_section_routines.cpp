// Internal routines of the cross-section averages: exact sums of a panel's
// columns by period, the averages from the merged sums of its chunks, and
// the averages as the statistics pass and the fitted values read them.
#include "boundary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {
// Doubles that one exact sum takes, for the size of a failed allocation.
constexpr double exact_sum_doubles = sizeof(morvane::ExactSum) / 8.0;
}  // namespace

morvane::PeriodAverages period_averages(SEXP averages, R_xlen_t rows) {
  morvane::PeriodAverages out;
  if (Rf_isNull(averages)) return out;
  const Rcpp::List list(averages);
  const SEXP values = list["values"], period = list["period"];
  if (TYPEOF(values) != REALSXP || !Rf_isMatrix(values)) {
    Rcpp::stop("'averages$values' must be a double matrix of periods x columns");
  }
  if (TYPEOF(period) != INTSXP || Rf_xlength(period) < rows) {
    Rcpp::stop("'averages$period' must be an integer vector with one entry per row");
  }
  out.values = REAL(values);
  out.n_periods = Rf_nrows(values);
  out.n_columns = Rf_ncols(values);
  out.period = INTEGER(period);
  for (R_xlen_t i = 0; i < rows; ++i) {
    if (out.period[i] != NA_INTEGER && (out.period[i] < 1 || out.period[i] > out.n_periods)) {
      Rcpp::stop("'averages$period' entries must be NA or lie in 1..%d", out.n_periods);
    }
  }
  return out;
}

namespace {
// A table of the distinct doubles seen, by their bits (open addressing):
// each one's number in the order first seen.
class DistinctValues {
 public:
  DistinctValues() : slots_(1024, -1) {}
  int number(double value) {
    value += 0.0;  // -0 as 0
    std::size_t slot = hash(value) & (slots_.size() - 1);
    while (slots_[slot] >= 0) {
      if (values_[slots_[slot]] == value) return slots_[slot];
      slot = (slot + 1) & (slots_.size() - 1);
    }
    slots_[slot] = static_cast<int>(values_.size());
    values_.push_back(value);
    if (2 * values_.size() > slots_.size()) grow();
    return static_cast<int>(values_.size()) - 1;
  }
  const std::vector<double>& values() const { return values_; }

 private:
  static std::size_t hash(double value) {  // every bit of the double moves the slot
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits ^= bits >> 33;
    bits *= 0xff51afd7ed558ccdULL;
    bits ^= bits >> 33;
    return static_cast<std::size_t>(bits);
  }
  void grow() {
    std::vector<int> slots(2 * slots_.size(), -1);
    for (std::size_t v = 0; v < values_.size(); ++v) {
      std::size_t slot = hash(values_[v]) & (slots.size() - 1);
      while (slots[slot] >= 0) slot = (slot + 1) & (slots.size() - 1);
      slots[slot] = static_cast<int>(v);
    }
    slots_.swap(slots);
  }
  std::vector<int> slots_;
  std::vector<double> values_;
};
}  // namespace

namespace {
// Keys that are whole numbers within a span of at most this many times the
// rows (and this many more) are numbered through a table of the span.
constexpr double kTableSpanPerRow = 1.0;
constexpr double kTableSpanExtra = 1024.0;

// A key as a whole number (false for a missing key, a fraction, or a
// magnitude of 2^53 or more), without std::floor, which is a call on
// processors without SSE4.1.
inline bool whole_key(int key, std::int64_t& whole) {
  whole = key;
  return key != NA_INTEGER;
}
inline bool whole_key(double key, std::int64_t& whole) {
  if (!(std::fabs(key) < 9007199254740992.0)) return false;
  whole = static_cast<std::int64_t>(key);
  return static_cast<double>(whole) == key;
}

// The numbering of period_index_cpp() through a table of every whole number
// from the least key to the greatest, when each key is one and the span is
// small (false, and nothing written, otherwise): a key's number is the count
// of distinct keys up to it, from the table's marks in order.
template <typename T>
bool number_through_table(const T* key, R_xlen_t n, Rcpp::IntegerVector& period,
                          std::vector<R_xlen_t>& first) {
  std::int64_t least = 0, greatest = 0, whole = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!whole_key(key[i], whole)) return false;
    least = i == 0 ? whole : std::min(least, whole);
    greatest = i == 0 ? whole : std::max(greatest, whole);
  }
  if (n == 0 || static_cast<double>(greatest - least) >
                    kTableSpanPerRow * static_cast<double>(n) + kTableSpanExtra) {
    return false;
  }
  const std::size_t span = static_cast<std::size_t>(greatest - least) + 1;
  std::vector<R_xlen_t> first_row(span, -1);
  for (R_xlen_t i = 0; i < n; ++i) {
    whole_key(key[i], whole);
    R_xlen_t& row = first_row[static_cast<std::size_t>(whole - least)];
    if (row < 0) row = i;
  }
  std::vector<int> number(span);
  int distinct = 0;
  for (std::size_t v = 0; v < span; ++v) {
    if (first_row[v] < 0) continue;
    number[v] = ++distinct;
    first.push_back(first_row[v]);
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    whole_key(key[i], whole);
    period[i] = number[static_cast<std::size_t>(whole - least)];
  }
  return true;
}
}  // namespace

// The periods of a panel's rows: `key` (a double or integer vector without
// missing values) numbered by its distinct values in increasing order, as
// match(key, sort(unique(key))) numbers them, in one pass (whole numbers of a
// small span, the usual periods, through a table of the span). Returned:
// each row's `period` (1, 2, ...) and the `first` row (1-based) holding each
// distinct value, in that order, so that key[first] are the sorted keys.
Rcpp::List period_index_cpp(SEXP key) {
  if (TYPEOF(key) != REALSXP && TYPEOF(key) != INTSXP) {
    Rcpp::stop("'key' must be a double or integer vector");
  }
  const R_xlen_t n = Rf_xlength(key);
  const bool whole = TYPEOF(key) == INTSXP;
  const double* real = whole ? nullptr : REAL(key);
  const int* integer = whole ? INTEGER(key) : nullptr;
  const morvane::Building building(static_cast<double>(n) / 2.0,
                                   tfm::format("the periods of %.0f rows", static_cast<double>(n)));
  Rcpp::IntegerVector period(Rcpp::no_init(n));
  std::vector<R_xlen_t> first;
  if (whole ? number_through_table(integer, n, period, first)
            : number_through_table(real, n, period, first)) {
    Rcpp::NumericVector first_rows(first.begin(), first.end());
    for (double& row : first_rows) row += 1.0;
    return Rcpp::List::create(Rcpp::Named("period") = period, Rcpp::Named("first") = first_rows);
  }
  DistinctValues distinct;
  double last = 0.0;
  int last_number = -1;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (whole ? integer[i] == NA_INTEGER : std::isnan(real[i])) {
      Rcpp::stop("'key' must hold no missing value");
    }
    const double value = whole ? static_cast<double>(integer[i]) : real[i];
    if (last_number < 0 || value != last) {  // rows of a period often follow each other
      last_number = distinct.number(value);
      last = value;
      if (static_cast<std::size_t>(last_number) == first.size()) first.push_back(i);
    }
    period[i] = last_number;
  }
  const std::vector<double>& values = distinct.values();
  std::vector<int> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&values](int a, int b) { return values[a] < values[b]; });
  std::vector<int> rank(values.size());
  Rcpp::NumericVector first_rows(Rcpp::no_init(static_cast<R_xlen_t>(values.size())));
  for (std::size_t r = 0; r < order.size(); ++r) {
    rank[order[r]] = static_cast<int>(r) + 1;
    first_rows[r] = static_cast<double>(first[order[r]]) + 1.0;
  }
  for (R_xlen_t i = 0; i < n; ++i) period[i] = rank[period[i]];
  return Rcpp::List::create(Rcpp::Named("period") = period, Rcpp::Named("first") = first_rows);
}

// Exact sums by period of each column of `values` (one row per panel row;
// a double matrix or a list of double vectors, read in place);
// `period` gives each row's period, 1 .. n_periods. Missing and infinite
// values are left out. Returned: `count`, the values summed per period and
// column (n_periods x columns), and every sum's non-zero limbs as triplets:
// `cell` (period + n_periods (column - 1)), `limb` (1-based) and `value`
// (whole numbers below 2^32 in magnitude). The sums of several chunks merge
// by adding their counts and the values of equal (cell, limb) pairs, which is
// exact in any order.
Rcpp::List period_sums_cpp(Rcpp::IntegerVector period, SEXP values, int n_periods) {
  morvane::require_at_least(n_periods, 0, "n_periods");
  const R_xlen_t n = period.size();
  const std::vector<const double*> columns = series_columns(values, n, "values");
  const morvane::Building building(static_cast<double>(n) / 2.0,
                                   tfm::format("the periods of %.0f rows", static_cast<double>(n)));
  std::vector<int> at(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (period[i] == NA_INTEGER || period[i] < 1 || period[i] > n_periods) {
      Rcpp::stop("'period' entries must lie in 1..n_periods = %d", n_periods);
    }
    at[i] = period[i] - 1;
  }
  const int n_columns = static_cast<int>(columns.size());
  Rcpp::NumericMatrix count(n_periods, n_columns);
  std::vector<double> cells, limbs, amounts;
  morvane::ExactSums sums;
  std::vector<double> counts;
  // a column's sums and counts, and the limbs kept, which grow column by column
  const double column_doubles = static_cast<double>(n_periods) * (exact_sum_doubles + 1.0);
  morvane::require_allocatable(
      column_doubles, tfm::format("'n_periods' = %d asks for the exact sums of %d periods", n_periods,
                                  n_periods));
  for (int c = 0; c < n_columns; ++c) {
    const morvane::Building building(
        column_doubles + 6.0 * static_cast<double>(cells.size()),
        tfm::format("the exact sums by period of column %d of %d (%d periods, %.0f rows; %.0f limbs "
                    "kept so far)", c + 1, n_columns, n_periods, static_cast<double>(n),
                    static_cast<double>(cells.size())));
    sums.assign(n_periods, morvane::ExactSum());
    morvane::sum_by_period(at.data(), columns[c], n, sums, counts);
    for (int p = 0; p < n_periods; ++p) {
      count(p, c) = counts[p];
      sums[p].normalize();
      for (int j = 0; j < morvane::ExactSum::kLimbs; ++j) {
        if (sums[p].limb(j) == 0) continue;
        cells.push_back(p + 1.0 + static_cast<double>(n_periods) * c);
        limbs.push_back(j + 1.0);
        amounts.push_back(static_cast<double>(sums[p].limb(j)));
      }
    }
  }
  return Rcpp::List::create(Rcpp::Named("count") = count,
                            Rcpp::Named("cell") = Rcpp::wrap(cells),
                            Rcpp::Named("limb") = Rcpp::wrap(limbs),
                            Rcpp::Named("value") = Rcpp::wrap(amounts));
}

// The averages of merged sums: for every cell of `count` (periods x
// columns), the double nearest its exact sum, divided by its count; NaN
// where the count is 0. `cell`, `limb` and `value` are triplets as
// period_sums_cpp() gives them, equal pairs possibly summed.
Rcpp::NumericMatrix period_means_cpp(Rcpp::NumericVector cell, Rcpp::NumericVector limb,
                                     Rcpp::NumericVector value, Rcpp::NumericMatrix count) {
  const R_xlen_t n = cell.size();
  if (limb.size() != n || value.size() != n) {
    Rcpp::stop("'cell', 'limb' and 'value' must have one length");
  }
  const R_xlen_t n_cells = static_cast<R_xlen_t>(count.nrow()) * count.ncol();
  const double sums_doubles = static_cast<double>(n_cells) * exact_sum_doubles;
  const std::string what = tfm::format("the exact sums of %d periods x %d columns", count.nrow(),
                                       count.ncol());
  morvane::require_allocatable(sums_doubles, "'count' asks for " + what);
  const morvane::Building building(sums_doubles, what);
  morvane::ExactSums sums(n_cells);
  for (R_xlen_t i = 0; i < n; ++i) {
    const double c = cell[i], j = limb[i], v = value[i];
    if (!(c >= 1 && c <= n_cells && c == std::floor(c))) Rcpp::stop("'cell' entries must lie in 1..%d", n_cells);
    if (!(j >= 1 && j <= morvane::ExactSum::kLimbs && j == std::floor(j))) {
      Rcpp::stop("'limb' entries must lie in 1..%d", morvane::ExactSum::kLimbs);
    }
    if (!(std::fabs(v) < 9007199254740992.0 && v == std::floor(v))) {
      Rcpp::stop("'value' entries must be whole numbers below 2^53 in magnitude");
    }
    sums[static_cast<R_xlen_t>(c) - 1].add_limb(static_cast<int>(j) - 1, static_cast<std::int64_t>(v));
  }
  Rcpp::NumericMatrix means(Rcpp::no_init(count.nrow(), count.ncol()));
  for (R_xlen_t i = 0; i < n_cells; ++i) {
    means[i] = count[i] > 0 ? sums[i].rounded() / count[i] : R_NaN;
  }
  return means;
}

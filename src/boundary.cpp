// The library's boundary with R: argument checks, conversions between R
// objects and the kernels' types, result lists, warnings and interrupt
// checks, shared by the registered routines (routines.cpp, fit_routines.cpp).
#include "boundary.h"

#include <Rinternals.h>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#ifndef _WIN32
#include <unistd.h>
#endif
#ifdef _OPENMP
#include <omp.h>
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

int max_threads() {
#ifdef _OPENMP
  return std::max(1, std::min(omp_get_num_procs(), omp_get_thread_limit()));
#else
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
#endif
}

namespace {
// What the routine running now is building (empty `what`: nothing named).
struct BuildingState {
  double count = 0.0;
  std::string what;
};

BuildingState& current_building() {
  static BuildingState state;
  return state;
}

// Gibibytes of `count` doubles, with two significant digits below 0.1.
std::string gibibytes(double count) {
  const double gib = 8.0 * count / 1073741824.0;
  return gib >= 0.1 ? tfm::format("%.1f", gib) : tfm::format("%.2g", gib);
}
}  // namespace

Building::Building(double count, std::string what) {
  BuildingState& state = current_building();
  outer_count_ = state.count;
  outer_what_ = std::move(state.what);
  state.count = count;
  state.what = std::move(what);
}

Building::~Building() {
  // An exception on its way out leaves the description to the routine's
  // handler, which reports a failed allocation with it.
#if __cplusplus >= 201703L
  if (std::uncaught_exceptions() > 0) return;
#else
  if (std::uncaught_exception()) return;
#endif
  BuildingState& state = current_building();
  state.count = outer_count_;
  state.what = std::move(outer_what_);
}

void Building::forget_all() { current_building() = BuildingState(); }

void stop_on_failed_allocation(const char* routine) {
  const BuildingState& building = current_building();
  if (building.what.empty()) Rcpp::stop("cannot allocate the memory that %s() needs", routine);
  Rcpp::stop("cannot allocate %s GiB for %s", gibibytes(building.count), building.what);
}

void ask_for_huge_pages(SEXP vector) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHugePage = std::uintptr_t(1) << 21;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(DATAPTR(vector));
  const std::size_t entry = TYPEOF(vector) == RAWSXP    ? sizeof(Rbyte)
                            : TYPEOF(vector) == REALSXP ? sizeof(double)
                                                        : sizeof(int);
  const std::uintptr_t end = start + static_cast<std::uintptr_t>(Rf_xlength(vector)) * entry;
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = end & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)vector;
#endif
}

}  // namespace morvane

// Whether the user asked R to interrupt, without letting R jump out of C++.
bool user_interrupted() {
  return R_ToplevelExec([](void*) { R_CheckUserInterrupt(); }, nullptr) == FALSE;
}

// Checks shared by the estimators and the read-only view of the caller's
// data. `regressors` holds the lagged series and `z` the covariates, one
// column each (see series_columns()).
morvane::PanelData panel_data(const Rcpp::IntegerVector& obs_group, const Rcpp::IntegerVector& groups,
                              const Rcpp::NumericVector& y, std::vector<const double*> regressors,
                              const Rcpp::NumericVector* interaction_series,
                              std::vector<const double*> z, const Rcpp::NumericVector& group_weight) {
  return panel_data(obs_group.begin(), obs_group.size(), groups, y, std::move(regressors),
                    interaction_series, std::move(z), group_weight);
}

morvane::PanelData panel_data(const int* obs_group, R_xlen_t rows, const Rcpp::IntegerVector& groups,
                              const Rcpp::NumericVector& y, std::vector<const double*> regressors,
                              const Rcpp::NumericVector* interaction_series,
                              std::vector<const double*> z, const Rcpp::NumericVector& group_weight,
                              R_xlen_t column_rows) {
  morvane::require_count_fits(rows, "observations (length of 'obs_group')");
  morvane::require_count_fits(groups.size(), "groups (length of 'groups')");
  const int n_obs = static_cast<int>(rows);
  const int n_groups = static_cast<int>(groups.size());
  const R_xlen_t n_values = column_rows < 0 ? rows : column_rows;
  morvane::require_length_at_least(y.size(), n_values, "y", "length(obs_group)");
  if (interaction_series != nullptr) {
    morvane::require_length_at_least(interaction_series->size(), n_values, "interaction_var", "length(obs_group)");
  }
  morvane::require_length_at_least(group_weight.size(), n_groups, "group_weight", "length(groups)");
  return morvane::PanelData{obs_group, n_obs, groups.begin(), n_groups, y.begin(),
                            std::move(regressors),
                            interaction_series != nullptr ? interaction_series->begin() : nullptr,
                            std::move(z), group_weight.begin()};
}

// The columns of `columns`, a double matrix or a list of double vectors
// (the caller's own vectors, read where they are), each checked to hold at
// least `rows` values. `what` names the argument.
std::vector<const double*> series_columns(SEXP columns, R_xlen_t rows, const char* what) {
  std::vector<const double*> out;
  if (TYPEOF(columns) == VECSXP) {
    const R_xlen_t n_columns = Rf_xlength(columns);
    out.reserve(n_columns);
    for (R_xlen_t c = 0; c < n_columns; ++c) {
      const SEXP column = VECTOR_ELT(columns, c);
      if (TYPEOF(column) != REALSXP) {
        Rcpp::stop("'%s' must be a double matrix or a list of double vectors; element %d is not double",
                   what, static_cast<long long>(c + 1));
      }
      if (Rf_xlength(column) < rows) {
        Rcpp::stop("'%s' element %d must have at least length(obs_group) = %d values, got %d", what,
                   static_cast<long long>(c + 1), static_cast<long long>(rows),
                   static_cast<long long>(Rf_xlength(column)));
      }
      out.push_back(REAL(column));
    }
    return out;
  }
  if (TYPEOF(columns) != REALSXP || !Rf_isMatrix(columns)) {
    Rcpp::stop("'%s' must be a double matrix or a list of double vectors", what);
  }
  return matrix_columns(Rcpp::NumericMatrix(columns), rows, what);
}

std::vector<const double*> matrix_columns(const Rcpp::NumericMatrix& columns, R_xlen_t rows,
                                          const char* what) {
  if (columns.nrow() < rows) {
    Rcpp::stop("'%s' must have at least length(obs_group) = %d rows, got %d", what,
               static_cast<long long>(rows), columns.nrow());
  }
  std::vector<const double*> out(columns.ncol());
  for (int c = 0; c < columns.ncol(); ++c) out[c] = columns.begin() + static_cast<R_xlen_t>(c) * columns.nrow();
  return out;
}

Rcpp::NumericVector to_vector(const Eigen::VectorXd& v) {
  return Rcpp::NumericVector(v.data(), v.data() + v.size());
}

Rcpp::NumericMatrix to_matrix(const Eigen::MatrixXd& a) {
  Rcpp::NumericMatrix out(Rcpp::no_init(a.rows(), a.cols()));
  std::copy(a.data(), a.data() + a.size(), out.begin());
  return out;
}

morvane::GroupIndex group_index(const morvane::PanelData& data) {
  const morvane::Building building(
      data.n_obs + data.n_groups,
      tfm::format("the index of %d observations by group", data.n_obs));
  return morvane::GroupIndex(data.obs_group, data.n_obs, data.groups, data.n_groups);
}

morvane::GroupIndex group_index_in_turn(const morvane::PanelData& data,
                                        const Rcpp::IntegerVector& group_size) {
  const morvane::Building building(
      data.n_obs + data.n_groups,
      tfm::format("the index of %d observations by group", data.n_obs));
  return morvane::GroupIndex(data.groups, group_size.begin(), data.n_groups);
}

std::string estimation_what(const EstimationSize& size, const morvane::LagDesign& design) {
  return tfm::format("the statistics of %.0f group(s) with %d coefficients each", size.groups,
                     design.coefficients());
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
// allocatable. `request` names the argument that sets the sizes. Returns
// the groups processed and the doubles of the pass: the statistics and
// estimate of every group, and the lag matrix, columns and decomposition
// each of `threads` threads holds for the largest group.
EstimationSize check_estimation_size(const morvane::LagDesign& design, const morvane::GroupIndex& index,
                                     int n_groups, int m, const std::string& request, int threads) {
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
  const double per_group = k * m + static_cast<double>(m) * m + 2.0 * m + 3.0 * k + 4.0;
  const double workspace = 3.0 * largest_rows * (k + m);
  return EstimationSize{processed, processed * per_group + threads * workspace};
}

long long checked_interaction_columns(int p) {
  morvane::require_at_least(p, 0, "p");
  const long long n_coef = morvane::interaction_column_count(p);
  if (n_coef < 0) {
    Rcpp::stop("'p' is too large: (p + 1)(p + 2) must fit in a 32-bit integer, got p = %d", p);
  }
  return n_coef;
}


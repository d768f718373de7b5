// The boundary layer's shared pieces: checks of R arguments, conversions
// between R objects and the kernels' types, warnings and interrupt checks
// (boundary.cpp), and the list of the registered routines, which
// registration.cpp registers.
#ifndef MORVANE_BOUNDARY_H
#define MORVANE_BOUNDARY_H

#include <RcppEigen.h>

#include "kernels.h"

#include <new>
#include <string>
#include <utility>

namespace morvane {

void warn(const std::string& message);
std::string out_of_range_message(const OutOfRangeRead& miss);
void warn_unreported_out_of_range(const OutOfRangeLog& misses);
void warn_out_of_range(const OutOfRangeLog& misses);
CheckedSeries checked_series(const Rcpp::NumericVector& v, OutOfRangeLog* misses);

void require_at_least(long long value, long long minimum, const char* name);
void require_length_at_least(R_xlen_t length, R_xlen_t minimum, const char* name, const char* what);
void require_count_fits(long long count, const char* what);
void require_allocatable(double count, const std::string& request);

// A large R vector about to be written once, on fresh pages: the kernel is
// asked for huge pages for it, each taken at one fault rather than 512
// (where the kernel gives them on request; nothing is asked elsewhere).
void ask_for_huge_pages(SEXP vector);

// The most threads a compiled pass runs: the processors this process may use
// (within OpenMP's thread limit). More would only cost thread stacks, and
// enough of them end the process. The one owner of that limit: R's
// thread_count() reads it (max_threads_cpp) and caps a request with a
// message; the routines that take `threads` cap it again, silently, for a
// caller that went around R's check.
int max_threads();

// While it lives, names what the running routine is building and how many
// doubles that takes, so that a failed allocation meanwhile (a std::bad_alloc,
// on any thread) reaches R as "cannot allocate N GiB for <what>". The
// innermost one counts, and stays named while an exception unwinds it. Only
// R's thread makes them.
class Building {
 public:
  Building(double count, std::string what);
  ~Building();
  Building(const Building&) = delete;
  Building& operator=(const Building&) = delete;
  // At the start of a routine: an R error that jumped over the destructors
  // of an earlier call leaves nothing named.
  static void forget_all();

 private:
  double outer_count_;
  std::string outer_what_;
};

// R's error for a failed allocation in `routine`: what was being built.
[[noreturn]] void stop_on_failed_allocation(const char* routine);

}  // namespace morvane

// The body of a registered routine's call wrapper runs between these:
// Rcpp's BEGIN_RCPP / END_RCPP, with a failed allocation reported as what
// was being built.
#define BEGIN_ROUTINE \
  BEGIN_RCPP          \
  morvane::Building::forget_all(); \
  try {
#define END_ROUTINE(routine)                    \
  }                                             \
  catch (const std::bad_alloc&) {               \
    morvane::stop_on_failed_allocation(routine); \
  }                                             \
  END_RCPP

// Whether the user asked R to interrupt, without letting R jump out of C++.
bool user_interrupted();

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

morvane::PanelData panel_data(const Rcpp::IntegerVector& obs_group, const Rcpp::IntegerVector& groups,
                              const Rcpp::NumericVector& y, std::vector<const double*> regressors,
                              const Rcpp::NumericVector* interaction_series,
                              std::vector<const double*> z, const Rcpp::NumericVector& group_weight);
// The same with each of the `rows` rows' group read at `obs_group`; the
// columns hold `column_rows` values (the rows, when negative), the data's
// rows that a panel with its gaps filled reads through its source rows.
morvane::PanelData panel_data(const int* obs_group, R_xlen_t rows, const Rcpp::IntegerVector& groups,
                              const Rcpp::NumericVector& y, std::vector<const double*> regressors,
                              const Rcpp::NumericVector* interaction_series,
                              std::vector<const double*> z, const Rcpp::NumericVector& group_weight,
                              R_xlen_t column_rows = -1);
// The columns of a double matrix, or of a list of double vectors, with at
// least `rows` values each; `what` names the argument in errors.
std::vector<const double*> series_columns(SEXP columns, R_xlen_t rows, const char* what);
std::vector<const double*> matrix_columns(const Rcpp::NumericMatrix& columns, R_xlen_t rows,
                                          const char* what);
// The cross-section averages a design reads by period (src/cross_section_routines.cpp):
// none for NULL, else the list `values` (a periods x columns double matrix)
// and `period` (each of the `rows` rows' period, 1-based, NA where none),
// read in place.
morvane::PeriodAverages period_averages(SEXP averages, R_xlen_t rows);
// The index of the observations of every group; of rows that come group
// after group, group_size[g] of group g in turn (data.obs_group unread).
morvane::GroupIndex group_index(const morvane::PanelData& data);
morvane::GroupIndex group_index_in_turn(const morvane::PanelData& data,
                                        const Rcpp::IntegerVector& group_size);
Rcpp::NumericVector to_vector(const Eigen::VectorXd& v);
Rcpp::NumericMatrix to_matrix(const Eigen::MatrixXd& a);
void check_full_lag_groups(const morvane::GroupIndex& index, const Rcpp::IntegerVector& groups,
                           const Rcpp::IntegerVector& group_size, int n_periods);
struct EstimationSize {
  double groups;   // groups with a row to estimate from
  double doubles;  // what the pass holds at most
};
EstimationSize check_estimation_size(const morvane::LagDesign& design, const morvane::GroupIndex& index,
                                     int n_groups, int m, const std::string& request, int threads);
// What an estimation of that size builds, for a failed allocation's message.
std::string estimation_what(const EstimationSize& size, const morvane::LagDesign& design);
long long checked_interaction_columns(int p);

// The registered routines, one line each, in the order of R's routine table:
// ROUTINE(result, name, (parameters), random numbers). The line declares the
// routine, and registration.cpp registers it under "_Morvane_<name>" with a
// call wrapper that converts the arguments (see there); `scoped` runs it
// inside Rcpp's random-number scope, `untouched` leaves R's random numbers
// alone (a routine that draws none and may run before any was drawn). The
// ten public routines (public_routines.cpp) come first, then the internal
// ones of the R functions: the preparation's (panel_routines.cpp), the
// fit's (fit_routines.cpp) and the cross-section averages'
// (cross_section_routines.cpp).
#define MORVANE_ROUTINES(ROUTINE)                                                                  \
  ROUTINE(Rcpp::NumericMatrix, build_M_matrix_cpp, (Rcpp::NumericVector series, int n_rows, int p), \
          scoped)                                                                                   \
  ROUTINE(Eigen::MatrixXd, compute_projection_cpp, (Eigen::Map<Eigen::MatrixXd> X), scoped)         \
  ROUTINE(Rcpp::NumericVector, extract_by_indices_cpp,                                              \
          (Rcpp::NumericVector values, Rcpp::IntegerVector indices), scoped)                        \
  ROUTINE(Rcpp::List, phase1_group_cpp,                                                             \
          (Rcpp::NumericVector y_g, Rcpp::NumericMatrix Z_g, Rcpp::NumericVector x_g, int n_eff_g,  \
           int p, double sqrt_w_g),                                                                 \
          scoped)                                                                                   \
  ROUTINE(Rcpp::List, phase2_group_cpp,                                                             \
          (Rcpp::NumericMatrix M_g, Rcpp::NumericVector resid_g, int p, double w_g), scoped)        \
  ROUTINE(Rcpp::List, estim_RC_model_cpp_full,                                                      \
          (int p, Rcpp::IntegerVector obs_group, Rcpp::IntegerVector groups, Rcpp::NumericVector y, \
           Rcpp::NumericVector x, Rcpp::NumericVector interaction_var, Rcpp::NumericMatrix Z,       \
           Rcpp::NumericVector group_weight, bool valid_groups_only),                               \
          scoped)                                                                                   \
  ROUTINE(Rcpp::NumericMatrix, build_M_matrix_full_cpp, (Rcpp::NumericVector series, int n_periods), \
          scoped)                                                                                   \
  ROUTINE(Rcpp::List, estim_RC_model_full_cpp,                                                      \
          (int n_periods, Rcpp::IntegerVector obs_group, Rcpp::IntegerVector groups,                \
           Rcpp::NumericVector y, Rcpp::NumericVector x, Rcpp::NumericMatrix Z,                     \
           Rcpp::NumericVector group_weight, Rcpp::IntegerVector group_size,                        \
           bool valid_groups_only),                                                                 \
          scoped)                                                                                   \
  ROUTINE(Rcpp::NumericMatrix, build_M_matrix_interactions_cpp,                                     \
          (Rcpp::NumericVector series, Rcpp::NumericVector interaction_series, int n_rows, int p),  \
          scoped)                                                                                   \
  ROUTINE(Rcpp::List, estim_RC_model_interactions_cpp,                                              \
          (int p, Rcpp::IntegerVector obs_group, Rcpp::IntegerVector groups, Rcpp::NumericVector y, \
           Rcpp::NumericVector x, Rcpp::NumericVector interaction_var, Rcpp::NumericMatrix Z,       \
           Rcpp::NumericVector group_weight, bool valid_groups_only),                               \
          scoped)                                                                                   \
  /* the internal routines of the R functions */                                                   \
  ROUTINE(SEXP, panel_breaks_cpp, (SEXP key, SEXP period, SEXP rows, int threads), scoped)          \
  ROUTINE(SEXP, filled_panel_cpp, (SEXP first, SEXP period, SEXP rows, double step), scoped)         \
  ROUTINE(SEXP, put_in_reach_cpp, (SEXP size, SEXP inserted, SEXP lags, int lead), scoped)           \
  ROUTINE(Rcpp::List, group_statistics_cpp,                                                         \
          (Rcpp::List design, SEXP obs_group, Rcpp::IntegerVector groups, Rcpp::NumericVector y,    \
           SEXP regressors, Rcpp::NumericVector interaction_series, SEXP Z,                         \
           Rcpp::NumericVector group_weight, Rcpp::IntegerVector group_size, int threads,           \
           SEXP averages, SEXP rows),                                                               \
          scoped)                                                                                   \
  ROUTINE(Rcpp::List, estimate_statistics_cpp,                                                      \
          (Rcpp::List statistics, Rcpp::List pooling, SEXP unit, int n_units,                       \
           bool gamma_influence, int threads), scoped)                                              \
  ROUTINE(Rcpp::NumericMatrix, with_partialled_coefficients_cpp,                                    \
          (Rcpp::List statistics, Rcpp::NumericMatrix least_squares, Rcpp::NumericVector gamma,     \
           int partialled_columns),                                                                 \
          scoped)                                                                                   \
  ROUTINE(Rcpp::NumericVector, fitted_values_cpp,                                                   \
          (Rcpp::List design, Rcpp::IntegerVector obs_group, Rcpp::IntegerVector groups,            \
           SEXP regressors, Rcpp::NumericVector interaction_series, SEXP Z,                         \
           Rcpp::IntegerVector group_size, Rcpp::NumericMatrix coefficients,                        \
           Rcpp::NumericVector gamma, SEXP y, SEXP averages),                                       \
          scoped)                                                                                   \
  ROUTINE(SEXP, bootstrap_statistics_cpp,                                                           \
          (Rcpp::List statistics, Rcpp::IntegerVector unit, int n_units, int n_boot,                \
           Rcpp::List pooling, int threads, bool keep_counts),                                      \
          scoped)                                                                                   \
  ROUTINE(SEXP, sorted_columns_cpp, (SEXP columns, SEXP rows), scoped)                              \
  ROUTINE(SEXP, data_order_cpp, (SEXP values, SEXP row, int n_data), scoped)                      \
  ROUTINE(SEXP, fitted_row_units_cpp,                                                               \
          (SEXP unit, SEXP obs_group, SEXP size, int lead, SEXP processed, SEXP omitted,           \
           SEXP row, int n_data),                                                                   \
          scoped)                                                                                   \
  ROUTINE(SEXP, infinite_columns_cpp, (SEXP columns, int threads), scoped)                          \
  ROUTINE(SEXP, max_threads_cpp, (), untouched)                                                     \
  ROUTINE(SEXP, require_allocatable_cpp, (double count, std::string request), untouched)            \
  ROUTINE(Rcpp::List, period_index_cpp, (SEXP key), scoped)                                          \
  ROUTINE(Rcpp::List, period_sums_cpp,                                                              \
          (Rcpp::IntegerVector period, SEXP values, int n_periods), scoped)                         \
  ROUTINE(Rcpp::NumericMatrix, period_means_cpp,                                                    \
          (Rcpp::NumericVector cell, Rcpp::NumericVector limb, Rcpp::NumericVector value,           \
           Rcpp::NumericMatrix count),                                                              \
          scoped)                                                                                   \
  ROUTINE(SEXP, statistics_fields_cpp, (), untouched)                                               \
  ROUTINE(SEXP, runs_cpp, (SEXP start, SEXP count, int step), untouched)

// The class of the whole numbers that runs_cpp() holds as runs (see
// src/fit_routines.cpp), registered when R loads the package.
void register_runs_class(DllInfo* dll);

#define MORVANE_DECLARE_ROUTINE(result, name, parameters, random_numbers) result name parameters;
MORVANE_ROUTINES(MORVANE_DECLARE_ROUTINE)
#undef MORVANE_DECLARE_ROUTINE

#endif  // MORVANE_BOUNDARY_H

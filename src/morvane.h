// Morvane: distributed-lag regressions on panel data with group-specific lag
// coefficients and common covariate coefficients.
//
// Two layers meet in this header.
//  * Numerical kernels (namespace morvane) take Eigen objects, raw pointers and
//    plain integers. They never touch an R object or call into R, so they can
//    be tested on their own and run off R's thread.
//  * Routines (the *_cpp functions) are the R boundary: they check arguments,
//    map R storage read-only, call the kernels and build the R results.
#ifndef MORVANE_MORVANE_H
#define MORVANE_MORVANE_H

#include <RcppEigen.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace morvane {

// Fixed numerical thresholds of the system.
constexpr double kSingularValueCutoff = 1e-10;  // relative to the largest singular value
constexpr double kIdentificationBound = 1e-8;   // absolute bound of the lag identification test

// ---------------------------------------------------------------------------
// Checked reads of a series (lag-matrix builders, index extraction).

// One read at a position at or past the end of a series.
struct OutOfRangeRead {
  std::ptrdiff_t index;
  std::ptrdiff_t size;
};

// Read-only view of a series. A read at or past the end touches no memory,
// returns `fill` and is recorded in `misses` (when given), in read order.
class CheckedSeries {
 public:
  CheckedSeries(const double* data, std::ptrdiff_t size, double fill,
                std::vector<OutOfRangeRead>* misses)
      : data_(data), size_(size), fill_(fill), misses_(misses) {}

  double operator[](std::ptrdiff_t index) const {
    if (index >= 0 && index < size_) return data_[index];
    if (misses_ != nullptr) misses_->push_back(OutOfRangeRead{index, size_});
    return fill_;
  }
  std::ptrdiff_t size() const { return size_; }

 private:
  const double* data_;
  std::ptrdiff_t size_;
  double fill_;
  std::vector<OutOfRangeRead>* misses_;
};

// ---------------------------------------------------------------------------
// Lag-matrix builders. `out` must already have its final shape; every element
// the builder does not write is left as it is (callers pass a zeroed matrix).

// Lags 0..p: out(t, k) = series[t + p + 1 - k].
void fill_lag_matrix(const CheckedSeries& series, int p, Eigen::Ref<Eigen::MatrixXd> out);
// Full lower-triangular lag matrix: out(i, c) = series[i + 1 - c] for c <= i.
void fill_full_lag_matrix(const CheckedSeries& series, Eigen::Ref<Eigen::MatrixXd> out);
// Lags 0..p of `series`, then, for every pair of lags alpha < beta, the first
// difference of the product of `interaction` at those two lags.
void fill_interaction_lag_matrix(const CheckedSeries& series, const CheckedSeries& interaction,
                                 int p, Eigen::Ref<Eigen::MatrixXd> out);
// Number of columns of the interaction lag matrix, (p + 1)(p + 2) / 2, or -1
// when (p + 1)(p + 2) does not fit in a 32-bit signed integer.
long long interaction_column_count(int p);

// ---------------------------------------------------------------------------
// Pseudo-inverse and residual maker.

// I - X X+ (n x n), X+ by the pseudo-inverse rule of LagBasis: the identity
// when X has no columns, all NaN when X holds a non-finite entry.
Eigen::MatrixXd residual_maker(const Eigen::Ref<const Eigen::MatrixXd>& x);

// ---------------------------------------------------------------------------
// Per-group kernel shared by the phase steps, the three estimators and the
// residual maker: the library's one pseudo-inverse rule.
//
// A group's lag matrix M (n x k), rescaled by a power of two when its
// magnitude is extreme so that no norm over- or underflows, is factored once
// as M = Q [R; 0] (Householder QR). When R is so well conditioned that the pseudo-inverse rule keeps every
// singular value and every lag provably passes the identification test, R^-1
// serves as pseudo-inverse. Otherwise M' = U S V' (Jacobi SVD) gives the
// retained singular directions and the identification test as defined. The
// residual maker I - M M+ is applied in the coordinates of Q without ever
// forming an n x n matrix.
class LagBasis {
 public:
  // Factor `lag_matrix` and test every lag; reuses this object's storage
  // across groups.
  void compute(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix);

  int rows() const { return rows_; }
  int lags() const { return lags_; }
  // False when the lag matrix holds a non-finite value: the pseudo-inverse
  // rule then gives NaN throughout and no lag is identified.
  bool finite() const { return finite_; }

  // Lag identification test: with a_i column i of the pseudo-inverse of M',
  // lag i is identified when |M' a_i - e_i|, computed in floating point, is
  // below kIdentificationBound.
  bool identified(int lag) const;

  // Project columns (n rows each) on the lag matrix. `residual` receives the
  // coordinates, in the orthonormal basis Q, of (I - M M+) columns, so its
  // Gram matrix is that of the residuals; `coefficients` receives M+ columns
  // (k x c), the minimum-norm least-squares lag coefficients of each column.
  void project(const Eigen::Ref<const Eigen::MatrixXd>& columns, Eigen::MatrixXd& residual,
               Eigen::MatrixXd& coefficients) const;
  // Turn coordinates from `project` back into observation space: (I - M M+) columns.
  Eigen::MatrixXd to_observations(const Eigen::MatrixXd& residual) const;

 private:
  // Apply the Householder reflector of column j of the factor to one column
  // of n values. Written out because Eigen's general routines cost more in
  // dispatch than in arithmetic at the sizes of typical groups.
  void apply_reflector(Eigen::Index j, double* column) const;
  // Whether R is so well conditioned that every lag provably passes the
  // identification test; computes R^-1 on the way.
  bool certify_full_rank();
  // Below the certified bound: SVD of M' by the pseudo-inverse rule, the
  // retained directions, and the identification test of every lag.
  void decompose_transpose(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix);

  int rows_ = 0;
  int lags_ = 0;
  bool finite_ = true;
  bool full_rank_ = false;               // well conditioned: R^-1 serves as pseudo-inverse
  int exponent_ = 0;                     // the factor is that of M 2^-exponent_
  std::vector<char> identified_;         // per lag: the identification decision
  Eigen::MatrixXd factor_;               // R on and above the diagonal, reflectors below
  Eigen::VectorXd tau_;                  // reflector scale factors
  Eigen::JacobiSVD<Eigen::MatrixXd> svd_;
  Eigen::MatrixXd inverse_r_;
  Eigen::MatrixXd left_;                 // retained left singular vectors of M, in Q coordinates
  Eigen::MatrixXd right_;                // retained right singular vectors of M
  Eigen::VectorXd inverse_singular_;     // 1 / retained singular values
};

// ---------------------------------------------------------------------------
// Whole-sample estimation.

// Observation positions of every entry of `groups`, in input order, found in
// one pass over the identifiers. A repeated entry of `groups` sees the same
// observations again.
class GroupIndex {
 public:
  GroupIndex(const int* obs_group, int n_obs, const int* groups, int n_groups);
  int size(int g) const { return offsets_[slot_[g] + 1] - offsets_[slot_[g]]; }
  const int* positions(int g) const { return positions_.data() + offsets_[slot_[g]]; }

 private:
  std::vector<int> slot_;       // per entry of groups: its distinct identifier
  std::vector<int> offsets_;    // per distinct identifier: start in positions_
  std::vector<int> positions_;  // observation positions grouped by identifier
};

// The caller's data, read in place and never written.
struct PanelData {
  const int* obs_group;
  int n_obs;
  const int* groups;
  int n_groups;
  const double* y;
  const double* x;
  const double* interaction_var;
  const double* z;   // column-major, z_rows x q
  int z_rows;
  int q;
  const double* group_weight;
};

// What distinguishes the three estimators: which observations of a group
// enter, and how its lag matrix is built.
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
  // Build the lag matrix from the group's series (leading observations included).
  virtual void build(const Eigen::VectorXd& x_g, const Eigen::VectorXd& interaction_g,
                     Eigen::MatrixXd& lag_matrix) const = 0;
  // Whether the design reads the interaction series.
  virtual bool uses_interaction() const { return false; }
  // A group whose regressor is zero throughout is stacked unprojected and
  // counts with its full weight and a zero coefficient for every lag.
  virtual bool zero_regressor_rule() const { return false; }
};

struct PooledEstimate {
  Eigen::VectorXd gamma;
  Eigen::VectorXd nobs;
  Eigen::VectorXd b_hat;
  int n_valid_groups = 0;
};

// Stack, solve for the common coefficients, estimate every group's lag
// coefficients and pool them. `poll` runs between groups (interrupt checks).
PooledEstimate estimate_pooled(const PanelData& data, const GroupIndex& index,
                               const LagDesign& design, bool valid_groups_only,
                               const std::function<void()>& poll);

}  // namespace morvane

// ---------------------------------------------------------------------------
// Registered routines (R boundary).

Rcpp::NumericMatrix build_M_matrix_cpp(Rcpp::NumericVector series, int n_rows, int p);
Rcpp::NumericMatrix build_M_matrix_full_cpp(Rcpp::NumericVector series, int n_periods);
Rcpp::NumericMatrix build_M_matrix_interactions_cpp(Rcpp::NumericVector series,
                                                    Rcpp::NumericVector interaction_series,
                                                    int n_rows, int p);
Rcpp::NumericVector extract_by_indices_cpp(Rcpp::NumericVector values, Rcpp::IntegerVector indices);
Eigen::MatrixXd compute_projection_cpp(Eigen::Map<Eigen::MatrixXd> X);
Rcpp::List phase1_group_cpp(Rcpp::NumericVector y_g, Rcpp::NumericMatrix Z_g,
                            Rcpp::NumericVector x_g, int n_eff_g, int p, double sqrt_w_g);
Rcpp::List phase2_group_cpp(Rcpp::NumericMatrix M_g, Rcpp::NumericVector resid_g, int p,
                            double w_g);
Rcpp::List estim_RC_model_cpp_full(int p, Rcpp::IntegerVector obs_group, Rcpp::IntegerVector groups,
                                   Rcpp::NumericVector y, Rcpp::NumericVector x,
                                   Rcpp::NumericVector interaction_var, Rcpp::NumericMatrix Z,
                                   Rcpp::NumericVector group_weight, bool valid_groups_only);
Rcpp::List estim_RC_model_full_cpp(int n_periods, Rcpp::IntegerVector obs_group,
                                   Rcpp::IntegerVector groups, Rcpp::NumericVector y,
                                   Rcpp::NumericVector x, Rcpp::NumericMatrix Z,
                                   Rcpp::NumericVector group_weight, Rcpp::IntegerVector group_size,
                                   bool valid_groups_only);
Rcpp::List estim_RC_model_interactions_cpp(int p, Rcpp::IntegerVector obs_group,
                                           Rcpp::IntegerVector groups, Rcpp::NumericVector y,
                                           Rcpp::NumericVector x, Rcpp::NumericVector interaction_var,
                                           Rcpp::NumericMatrix Z, Rcpp::NumericVector group_weight,
                                           bool valid_groups_only);

// Boundary helpers shared by the routines.
namespace morvane {
// Raise the checked-access warning for each recorded out-of-range read.
void warn_out_of_range(const std::vector<OutOfRangeRead>& misses);
// Raise an R warning with a message of the system's own.
void warn(const std::string& message);
// Checked views of R vectors for kernels: a read-only series over R storage.
CheckedSeries checked_series(const Rcpp::NumericVector& v, std::vector<OutOfRangeRead>* misses);
// Argument checks, each failing with an R error that names the argument.
void require_at_least(long long value, long long minimum, const char* name);
void require_length_at_least(R_xlen_t length, R_xlen_t minimum, const char* name,
                             const char* what);
void require_count_fits(long long count, const char* what);
}  // namespace morvane

#endif  // MORVANE_MORVANE_H

// The per-group kernels: cooperative interruption, checked reads of a series,
// the lag-matrix builders and the one pseudo-inverse rule (LagBasis).
//
// This header includes Eigen and the standard library only. The kernels take
// Eigen objects, raw pointers and plain integers, never see an R object and
// never call into R, so they can run on worker threads. Everything that
// converts, checks or builds R objects lives in the boundary layer
// (boundary.h and the files that include it).
#ifndef MORVANE_LAG_KERNELS_H
#define MORVANE_LAG_KERNELS_H

#include <Eigen/Dense>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace morvane {

// Fixed numerical thresholds of the system.
constexpr double kSingularValueCutoff = 1e-10;  // relative to the largest singular value
constexpr double kIdentificationBound = 1e-8;   // absolute bound of the lag identification test
// A covariate is aliased when the part of it that neither the groups' lags nor
// the earlier covariates explain has a sum of squares not above this fraction
// of its own sum of squares: lm()'s default tolerance of 1e-7 on norms.
constexpr double kAliasTolerance = 1e-14;

// ---------------------------------------------------------------------------
// Cooperative interruption of long computations.
//
// Kernels report the work they do, from any thread. On the thread that created
// the Interruption (R's), about every kWorkPerCheck units of reported work it
// asks `user_interrupted` (which must not jump); once that says yes, every
// thread's next report throws Interruption::Raised, and the computation
// unwinds normally.
class Interruption {
 public:
  struct Raised : std::exception {
    const char* what() const noexcept override { return "computation interrupted"; }
  };
  static constexpr std::ptrdiff_t kWorkPerCheck = std::ptrdiff_t(1) << 22;

  explicit Interruption(std::function<bool()> user_interrupted)
      : user_interrupted_(std::move(user_interrupted)), owner_(std::this_thread::get_id()) {}

  // Count `work` units done on this thread; throws Raised once interrupted.
  void report(std::ptrdiff_t work) const;
  // On the owner's thread: ask now. Elsewhere: nothing.
  void check_now() const;
  bool raised() const { return raised_.load(std::memory_order_relaxed); }
  // Stop every thread at its next report (after a failure elsewhere).
  void raise() const { raised_.store(true, std::memory_order_relaxed); }
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::function<bool()> user_interrupted_;
  std::thread::id owner_;
  mutable std::atomic<bool> raised_{false};
};

// ---------------------------------------------------------------------------
// Checked reads of a series (lag-matrix builders, index extraction).

// One read at a position at or past the end of a series.
struct OutOfRangeRead {
  std::ptrdiff_t index;
  std::ptrdiff_t size;
};

// Warnings of one kind (out-of-range reads, invalid positions) are raised one
// by one up to this many per call, then counted in one more: R itself keeps
// no more than 50 warnings, and a call whose every read misses must cost no
// more than its result.
constexpr std::ptrdiff_t kReportedWarnings = 50;

// The out-of-range reads of one call: the first kReportedWarnings in read
// order, then a count and the distinct sizes of the series they missed.
class OutOfRangeLog {
 public:
  void record(std::ptrdiff_t index, std::ptrdiff_t size) {
    if (static_cast<std::ptrdiff_t>(reported_.size()) < kReportedWarnings) {
      reported_.push_back(OutOfRangeRead{index, size});
      return;
    }
    ++unreported_;
    // a log serves at most the few series of one call: the scan stays short
    for (std::ptrdiff_t known : unreported_sizes_) {
      if (known == size) return;
    }
    unreported_sizes_.push_back(size);
  }
  const std::vector<OutOfRangeRead>& reported() const { return reported_; }
  std::ptrdiff_t unreported() const { return unreported_; }
  const std::vector<std::ptrdiff_t>& unreported_sizes() const { return unreported_sizes_; }

 private:
  std::vector<OutOfRangeRead> reported_;
  std::ptrdiff_t unreported_ = 0;
  std::vector<std::ptrdiff_t> unreported_sizes_;
};

// Read-only view of a series. A read at or past the end touches no memory,
// returns `fill` and is recorded in `misses` (when given).
class CheckedSeries {
 public:
  CheckedSeries(const double* data, std::ptrdiff_t size, double fill, OutOfRangeLog* misses)
      : data_(data), size_(size), fill_(fill), misses_(misses) {}

  double operator[](std::ptrdiff_t index) const {
    if (index >= 0 && index < size_) return data_[index];
    if (misses_ != nullptr) misses_->record(index, size_);
    return fill_;
  }
  std::ptrdiff_t size() const { return size_; }
  // The `count` values from `first` on where they all lie in the series
  // (read them there, no read misses), else nullptr.
  const double* values_at(std::ptrdiff_t first, std::ptrdiff_t count) const {
    return first >= 0 && first + count <= size_ ? data_ + first : nullptr;
  }

 private:
  const double* data_;
  std::ptrdiff_t size_;
  double fill_;
  OutOfRangeLog* misses_;
};

// ---------------------------------------------------------------------------
// Lag-matrix builders. `out` must already have its final shape; every element
// the builder does not write is left as it is (callers pass a zeroed matrix).

// Lags first_lag, first_lag + 1, ... of a series, one per column of `out`,
// for rows that start `lead` observations into the series:
// out(t, c) = series[t + lead - first_lag - c].
void fill_lag_columns(const CheckedSeries& series, int first_lag, int lead,
                      Eigen::Ref<Eigen::MatrixXd> out);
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
Eigen::MatrixXd residual_maker(const Eigen::Ref<const Eigen::MatrixXd>& x,
                               const Interruption* interruption = nullptr);

// ---------------------------------------------------------------------------
// Per-group kernel shared by the phase steps, the three estimators and the
// residual maker: the library's one pseudo-inverse rule (singular values
// not above kSingularValueCutoff times the largest count as zero).
//
// A group's lag matrix M (n x k), rescaled by a power of two when its
// magnitude is extreme so that no norm over- or underflows, is factored once
// as M = Q [R; 0] (Householder QR). When R is so well conditioned that the
// pseudo-inverse rule keeps every singular value and every lag provably
// passes the identification test, R^-1 serves as pseudo-inverse. Otherwise
// the SVD of R (one-sided Jacobi, which reports its work and so can be
// interrupted) gives the retained singular directions of M, and the
// identification test is computed as defined on M'. The residual maker I - M M+ is applied in
// the coordinates of Q without ever forming an n x n matrix.
class LagBasis {
 public:
  // Factor `lag_matrix` and test every lag; reuses this object's storage
  // across groups. Work is reported to `interruption` when given.
  void compute(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
               const Interruption* interruption = nullptr);

  int rows() const { return rows_; }
  int lags() const { return lags_; }
  // False when the lag matrix holds a non-finite value: the pseudo-inverse
  // rule then gives NaN throughout and no lag is identified.
  bool finite() const { return finite_; }
  // Number of singular directions the pseudo-inverse rule retains.
  int rank() const;

  // Lag identification test: with a_i column i of the pseudo-inverse of M',
  // lag i is identified when |M' a_i - e_i|, computed in floating point, is
  // below kIdentificationBound.
  bool identified(int lag) const;

  // Project columns (n rows each) on the lag matrix. `residual` receives the
  // coordinates, in the orthonormal basis Q, of (I - M M+) columns, so its
  // Gram matrix is that of the residuals; `coefficients` receives M+ columns
  // (k x c), the minimum-norm least-squares lag coefficients of each column.
  // Work is reported to `interruption` per column when given.
  void project(const Eigen::Ref<const Eigen::MatrixXd>& columns, Eigen::MatrixXd& residual,
               Eigen::MatrixXd& coefficients, const Interruption* interruption = nullptr) const;
  // Turn coordinates from `project` back into observation space, in place:
  // (I - M M+) columns.
  void to_observations(Eigen::MatrixXd& residual,
                       const Interruption* interruption = nullptr) const;

 private:
  // Apply the Householder reflector of column j of the factor to one column
  // of n values (apply_reflector() of householder.h).
  void apply_reflector(Eigen::Index j, double* column) const;
  // Below the certified bound: SVD of M' by the pseudo-inverse rule, the
  // retained directions, and the identification test of every lag
  // (retained_directions() of singular_directions.h).
  void decompose_transpose(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                           const Interruption* interruption);

  int rows_ = 0;
  int lags_ = 0;
  bool finite_ = true;
  bool full_rank_ = false;               // well conditioned: R^-1 serves as pseudo-inverse
  int exponent_ = 0;                     // the factor is that of M 2^-exponent_
  int kept_ = 0;                         // retained singular directions, when not full rank
  std::vector<char> identified_;         // per lag: the identification decision
  Eigen::MatrixXd factor_;               // R on and above the diagonal, reflectors below
  Eigen::VectorXd tau_;                  // reflector scale factors
  Eigen::MatrixXd inverse_r_;
  // Storage of the SVD path (DirectionsStorage of singular_directions.h:
  // the retained directions and the SVD's and the test's work), kept from
  // group to group so that a panel of many small rank-deficient groups
  // allocates nothing per group: the buffers only grow.
  std::vector<double> rotated_, rotations_, norms_, right_, left_, inverse_singular_,
      left_observed_, transpose_pseudo_inverse_, scaled_lags_, test_residual_;
  std::vector<int> order_;
};

}  // namespace morvane

#endif  // MORVANE_LAG_KERNELS_H

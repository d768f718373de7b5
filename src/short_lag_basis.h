// The factorisations of a statistics pass's short groups, held in place
// (nothing is allocated): FixedLagBasis, one group at K lag columns known
// when compiling up to 8, where the loops over columns unroll, and at any
// count of 9 to 16 columns (the designs with cross-section averages) in one
// instantiation, whose factor a group that fails the certificate of full
// rank keeps for the pseudo-inverse; PairedLagBasis, two groups of one size
// at once, a group to a lane. Both run householder.h's arithmetic and give
// LagBasis's bits.
#ifndef MORVANE_SHORT_LAG_BASIS_H
#define MORVANE_SHORT_LAG_BASIS_H

#include "householder.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

namespace morvane {

// Groups of at most this many rows take FixedLagBasis when their lag columns
// are few (1 to kMaxFixedLags): their factor is held in place.
constexpr int kMaxFixedRows = 32;
constexpr int kMaxFixedLags = 16;

// The factorisation of LagBasis for a lag matrix of K columns (K =
// Eigen::Dynamic: as many as given, up to MaxK) and as many to kMaxFixedRows
// rows, held in place, with its full-rank projection: a lag matrix that is
// not finite is left to LagBasis (factor() says false); one whose factor the
// certificate does not pass (certify() says false, always when it is wide)
// keeps its factor for the pseudo-inverse (singular_directions.h), so that
// every decision on rank and identification is LagBasis's own.
template <int K, int MaxK = K>
class FixedLagBasis {
 public:
  typedef Eigen::Matrix<double, Eigen::Dynamic, K, Eigen::ColMajor, kMaxFixedRows, MaxK> Factor;
  typedef Eigen::Matrix<double, K, 1, Eigen::ColMajor, MaxK, 1> Tau;

  bool factor(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix) {
    // One pass copies the matrix, finds its largest magnitude and whether
    // it is finite (a product with zero is NaN for an infinity or a NaN).
    const Eigen::Index k = lag_matrix.cols();
    factor_.resize(lag_matrix.rows(), k);
    tau_.resize(k);
    double largest = 0.0;
    double not_finite = 0.0;
    for (Eigen::Index c = 0; c < k; ++c) {
      const double* from = lag_matrix.col(c).data();
      double* to = factor_.col(c).data();
      for (Eigen::Index i = 0; i < lag_matrix.rows(); ++i) {
        to[i] = from[i];
        largest = std::max(largest, std::abs(from[i]));
        not_finite += 0.0 * from[i];
      }
    }
    if (std::isnan(not_finite)) return false;
    exponent_ = rescaling_exponent_of_largest(largest);
    scale_values_by_two_to(factor_.data(), factor_.size(), -exponent_);
    householder_triangularise(factor_, tau_, nullptr);
    return true;
  }

  // After factor(): whether the certificate of full rank passes (R^-1 is
  // then kept for project()).
  bool certify() {
    if (factor_.rows() < factor_.cols()) return false;
    inverse_r_.resize(factor_.cols(), factor_.cols());
    return certify_full_rank(factor_, inverse_r_);
  }

  // After certify() said true: `residual` and `coefficients` as
  // project_columns() fills them.
  void project(const Eigen::Ref<const Eigen::MatrixXd>& columns, double* residual,
               double* coefficients) const {
    project_columns(factor_, tau_, exponent_, columns, residual, coefficients,
                    [this](double* top, double* coefficient) {
                      solve_with_inverse(inverse_r_, top, coefficient);
                    },
                    nullptr);
  }

  // Q and R (reflectors below the diagonal) of M 2^-exponent().
  const Factor& triangular_factor() const { return factor_; }
  const Tau& reflector_scales() const { return tau_; }
  int exponent() const { return exponent_; }

 private:
  Factor factor_;
  Tau tau_;
  Eigen::Matrix<double, K, K, Eigen::ColMajor, MaxK, MaxK> inverse_r_;
  int exponent_ = 0;
};

// Two short groups of one size (rows x K lag matrices, K = Eigen::Dynamic:
// as many columns as given, up to MaxK) factored and projected at once, a
// group to a lane of each value: each group gets the bits FixedLagBasis
// gives it alone. The pair goes together only where neither group needs
// rescaling, as the statistics pass's groups, scaled near 1, do not: lag
// matrices and projected columns finite, with magnitudes within 2^-480 ..
// 2^480. Where it does not, compute() and project() say false, and each
// group is the caller's to take alone.
template <int K, int MaxK = K>
class PairedLagBasis {
 public:
  // Factors both lag matrices (of one size); certified(lane) says then
  // whether the certificate of full rank passes for that group.
  bool compute(const Eigen::Ref<const Eigen::MatrixXd>& first,
               const Eigen::Ref<const Eigen::MatrixXd>& second) {
    rows_ = first.rows();
    lags_ = first.cols();
    if (!interleave(first, second, 0, lags_, factor_)) return false;
    if (!triangularise<K>(factor_, rows_, lags_, tau_, nullptr)) return false;
    const DoublePair certificate = full_rank_certificate<K>(factor_, rows_, lags_, inverse_r_);
    certified_[0] = certificate[0] < kCertifiedSizeTimesCondition;
    certified_[1] = certificate[1] < kCertifiedSizeTimesCondition;
    return true;
  }
  bool certified(int lane) const { return certified_[lane]; }

  // Both groups' columns (rows x n each) projected: their residuals, a
  // group to a lane, into `residual` (rows x n, column-major), each group's
  // coefficients (lags x n, column-major) into its own `coefficients`, as
  // project_columns() gives them. False, with what was written to be
  // discarded, where a column needs rescaling.
  bool project(const Eigen::Ref<const Eigen::MatrixXd>& first,
               const Eigen::Ref<const Eigen::MatrixXd>& second, DoublePair* residual,
               double* const coefficients[2]) const {
    const Eigen::Index m = std::min(rows_, lags_);
    if (!interleave(first, second, 0, first.cols(), residual)) return false;
    for (Eigen::Index j = 0; j < m; ++j) {
      apply_reflector_at(factor_, rows_, tau_, j, residual, first.cols(), rows_);
    }
    const Eigen::Index lags = K == Eigen::Dynamic ? lags_ : K;
    for (Eigen::Index c = 0; c < first.cols(); ++c) {
      DoublePair coefficient[MaxK];
      solve_with_inverse_at<K>(inverse_r_, lags, residual + c * rows_, coefficient);
      for (int lane = 0; lane < 2; ++lane) {
        double* to = coefficients[lane] + c * lags;
        for (Eigen::Index l = 0; l < lags; ++l) to[l] = coefficient[l][lane];
      }
    }
    return true;
  }

 private:
  // Columns start .. start + count - 1 of both matrices, a group to a lane,
  // into `to`; false where a value is not finite or the magnitudes of a
  // group's values would be rescaled.
  bool interleave(const Eigen::Ref<const Eigen::MatrixXd>& first,
                  const Eigen::Ref<const Eigen::MatrixXd>& second, Eigen::Index start,
                  Eigen::Index count, DoublePair* to) const {
    DoublePair largest = {0.0, 0.0};
    DoublePair not_finite = {0.0, 0.0};  // a product with zero is NaN for an infinity or a NaN
    for (Eigen::Index c = 0; c < count; ++c, to += rows_) {
      const double* a = first.col(start + c).data();
      const double* b = second.col(start + c).data();
      for (Eigen::Index i = 0; i < rows_; ++i) {
        const DoublePair value = {a[i], b[i]};
        to[i] = value;
        largest = lane_max(largest, lane_abs(value));
        not_finite += 0.0 * value;
      }
    }
    return !std::isnan(not_finite[0]) && !std::isnan(not_finite[1]) &&
           rescaling_exponent_of_largest(largest[0]) == 0 &&
           rescaling_exponent_of_largest(largest[1]) == 0;
  }

  DoublePair factor_[kMaxFixedRows * MaxK];
  DoublePair tau_[MaxK];
  DoublePair inverse_r_[MaxK * MaxK];
  Eigen::Index rows_ = 0, lags_ = 0;
  bool certified_[2] = {false, false};
};

// A short group's lag matrix factored by FixedLagBasis and `columns`
// projected on it, as LagBasis::compute() and project() would (the same
// bits), when the matrix has 1 to kMaxFixedLags columns and up to
// kMaxFixedRows rows and is finite: with R^-1 where the certificate of full
// rank passes, else, on the same factor, with the retained directions of its
// SVD (singular_directions.h). `residual` (rows x columns) and `coefficients`
// (lags x columns), column-major, receive what LagBasis::project() gives;
// `identified` (one flag per lag) and the rank returned are LagBasis's
// decisions. Not taken, for LagBasis to take the group, otherwise. Its work
// is the caller's to report: at most 32 x 16 values, it is done before an
// interrupt could be noticed.
struct ShortGroupProjection {
  bool taken;
  int rank;  // of the lag matrix, when taken
};
ShortGroupProjection project_short_group(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                                         const Eigen::Ref<const Eigen::MatrixXd>& columns,
                                         double* residual, double* coefficients,
                                         unsigned char* identified);

// A short group of the statistics pass: its lag matrix, the columns
// projected on it, and where their residuals and coefficients go.
struct ShortGroup {
  const Eigen::MatrixXd& lag_matrix;
  const Eigen::MatrixXd& columns;
  double* coefficients;  // lags x columns, column-major
};
// Which of two short groups project_short_pair() projected.
struct ProjectedPair {
  bool first, second;
};

// Two short groups of one size projected at once by PairedLagBasis, each as
// project_short_group() would project it (the same bits), where the pair can
// go together, the groups are no wider than tall and the certificate of full
// rank passes: their residuals, a group to a lane, into `residual` (rows x
// columns, column-major). A group not projected is the caller's to take
// alone.
ProjectedPair project_short_pair(const ShortGroup& first, const ShortGroup& second,
                                 DoublePair* residual);

}  // namespace morvane

#endif  // MORVANE_SHORT_LAG_BASIS_H

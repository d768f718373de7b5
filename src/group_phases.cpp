// The per-group kernel: QR and SVD of a group's lag matrix, identification of
// its lags and projection of columns on it.
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

inline void LagBasis::apply_reflector(Eigen::Index j, double* column) const {
  const double tau = tau_(j);
  if (tau == 0.0) return;
  const Eigen::Index tail_length = rows_ - j - 1;
  const Eigen::Map<const Eigen::VectorXd> v(&factor_(j + 1, j), tail_length);
  Eigen::Map<Eigen::VectorXd> x(column + j + 1, tail_length);
  const double w = tau * (column[j] + v.dot(x));
  column[j] -= w;
  x -= w * v;
}

void LagBasis::compute(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix) {
  rows_ = static_cast<int>(lag_matrix.rows());
  lags_ = static_cast<int>(lag_matrix.cols());
  const Eigen::Index m = std::min(lag_matrix.rows(), lag_matrix.cols());
  finite_ = lag_matrix.allFinite();
  full_rank_ = false;
  inverse_singular_.resize(0);
  left_.resize(m, 0);
  right_.resize(lags_, 0);
  if (!finite_ || m == 0) {
    row_space_projector_.setZero(lags_, lags_);  // nothing retained, nothing identified
    return;
  }

  // Householder QR, M = Q [R; 0] with Q = H_0 H_1 ... H_{m-1}. Each reflector
  // H_j = I - tau_j v_j v_j' has v_j(j) = 1 and its tail stored below the diagonal.
  factor_ = lag_matrix;
  tau_.resize(m);
  for (Eigen::Index j = 0; j < m; ++j) {
    double* column = &factor_(0, j);
    const Eigen::Index tail_length = rows_ - j - 1;
    Eigen::Map<Eigen::VectorXd> tail(column + j + 1, tail_length);
    const double alpha = column[j];
    const double tail_norm2 = tail.squaredNorm();
    if (tail_norm2 == 0.0) {  // already triangular in this column
      tau_(j) = 0.0;
      continue;
    }
    const double norm = std::sqrt(alpha * alpha + tail_norm2);
    const double beta = alpha >= 0.0 ? -norm : norm;
    tau_(j) = (beta - alpha) / beta;
    tail *= 1.0 / (alpha - beta);
    column[j] = beta;
    for (Eigen::Index c = j + 1; c < lags_; ++c) apply_reflector(j, &factor_(0, c));
  }
  // R (m x k) carries M's singular values and right singular vectors.
  const auto r = factor_.topRows(m).triangularView<Eigen::Upper>();
  if (!factor_.topRows(m).allFinite()) {  // overflow of huge finite entries
    finite_ = false;
    return;
  }
  if (m == lags_ && certify_full_rank()) {
    full_rank_ = true;
    return;
  }
  svd_.compute(Eigen::MatrixXd(r), Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd_.singularValues();
  const double tol = kSingularValueCutoff * s(0);
  // Singular values come in decreasing order, so the retained ones lead.
  Eigen::Index kept = 0;
  while (kept < m && tol < s(kept)) ++kept;
  left_ = svd_.matrixU().leftCols(kept);
  right_ = svd_.matrixV().leftCols(kept);
  inverse_singular_ = s.head(kept).cwiseInverse();
  row_space_projector_.noalias() = right_ * right_.transpose();
}

bool LagBasis::certify_full_rank() {
  // cond(R) <= |R|_F |R^-1|_F. Far below the cut-off, every singular value
  // is retained, M+ = R^-1 Q1' and every lag is identified: the SVD would
  // only reproduce that up to rounding. R^-1 by back substitution.
  const Eigen::Index k = lags_;
  inverse_r_.setZero(k, k);
  double r_norm2 = 0.0;
  for (Eigen::Index c = k - 1; c >= 0; --c) {
    r_norm2 += factor_.col(c).head(c + 1).squaredNorm();
    inverse_r_(c, c) = 1.0 / factor_(c, c);
    for (Eigen::Index i = c - 1; i >= 0; --i) {
      double sum = 0.0;
      for (Eigen::Index j = i + 1; j <= c; ++j) sum += factor_(i, j) * inverse_r_(j, c);
      inverse_r_(i, c) = -sum / factor_(i, i);
    }
  }
  return inverse_r_.allFinite() && std::sqrt(r_norm2) * inverse_r_.norm() < kCertifiedCondition;
}

int LagBasis::rank() const {
  if (!finite_) return 0;
  if (full_rank_) return lags_;
  return static_cast<int>(inverse_singular_.size());
}

bool LagBasis::identified(int lag) const {
  if (!finite_) return false;
  if (full_rank_) return true;
  Eigen::VectorXd d = row_space_projector_.col(lag);
  d(lag) -= 1.0;
  return d.norm() < kIdentificationBound;
}

void LagBasis::project(const Eigen::Ref<const Eigen::MatrixXd>& columns, Eigen::MatrixXd& residual,
                       Eigen::MatrixXd& coefficients) const {
  const Eigen::Index m = std::min(rows_, lags_);
  if (!finite_) {
    residual.setConstant(columns.rows(), columns.cols(), kNaN);
    coefficients.setConstant(lags_, columns.cols(), kNaN);
    return;
  }
  residual = columns;
  if (m == 0) {  // no lag directions: the residual maker is the identity
    coefficients.setZero(lags_, columns.cols());
    return;
  }
  for (Eigen::Index c = 0; c < residual.cols(); ++c) {
    for (Eigen::Index j = 0; j < m; ++j) apply_reflector(j, &residual(0, c));
  }
  if (full_rank_) {
    coefficients.noalias() = inverse_r_.lazyProduct(residual.topRows(m));
    residual.topRows(m).setZero();
    return;
  }
  // Coordinates along the retained left singular vectors of M.
  const Eigen::MatrixXd along = left_.transpose() * residual.topRows(m);
  residual.topRows(m).noalias() -= left_ * along;
  coefficients.noalias() = right_ * (inverse_singular_.asDiagonal() * along);
}

Eigen::MatrixXd LagBasis::to_observations(const Eigen::MatrixXd& residual) const {
  if (!finite_) return Eigen::MatrixXd::Constant(residual.rows(), residual.cols(), kNaN);
  Eigen::MatrixXd out = residual;
  const Eigen::Index m = std::min(rows_, lags_);
  for (Eigen::Index c = 0; c < out.cols(); ++c) {
    for (Eigen::Index j = m - 1; j >= 0; --j) apply_reflector(j, &out(0, c));
  }
  return out;
}


}  // namespace morvane

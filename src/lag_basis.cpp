// LagBasis, the per-group kernel: QR and SVD of a group's lag matrix,
// identification of its lags and projection of columns on it.
#include "householder.h"
#include "kernels.h"
#include "powers_of_two.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

template <int K>
bool project_fixed(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                   const Eigen::Ref<const Eigen::MatrixXd>& columns, Eigen::MatrixXd& residual,
                   Eigen::MatrixXd& coefficients, const Interruption* interruption) {
  FixedLagBasis<K> basis;
  if (!basis.compute(lag_matrix, interruption)) return false;
  basis.project(columns, residual, coefficients);
  return true;
}
}  // namespace

bool project_short_full_rank(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                             const Eigen::Ref<const Eigen::MatrixXd>& columns,
                             Eigen::MatrixXd& residual, Eigen::MatrixXd& coefficients,
                             const Interruption* interruption) {
  static_assert(kMaxFixedLags == 8, "one case below per column count");
  if (lag_matrix.rows() > kMaxFixedRows || lag_matrix.rows() < lag_matrix.cols()) return false;
  switch (lag_matrix.cols()) {
    case 1: return project_fixed<1>(lag_matrix, columns, residual, coefficients, interruption);
    case 2: return project_fixed<2>(lag_matrix, columns, residual, coefficients, interruption);
    case 3: return project_fixed<3>(lag_matrix, columns, residual, coefficients, interruption);
    case 4: return project_fixed<4>(lag_matrix, columns, residual, coefficients, interruption);
    case 5: return project_fixed<5>(lag_matrix, columns, residual, coefficients, interruption);
    case 6: return project_fixed<6>(lag_matrix, columns, residual, coefficients, interruption);
    case 7: return project_fixed<7>(lag_matrix, columns, residual, coefficients, interruption);
    case 8: return project_fixed<8>(lag_matrix, columns, residual, coefficients, interruption);
    default: return false;
  }
}

inline void LagBasis::apply_reflector(Eigen::Index j, double* column) const {
  morvane::apply_reflector(factor_, tau_, j, column);
}

void LagBasis::compute(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                       const Interruption* interruption) {
  rows_ = static_cast<int>(lag_matrix.rows());
  lags_ = static_cast<int>(lag_matrix.cols());
  const Eigen::Index m = std::min(lag_matrix.rows(), lag_matrix.cols());
  full_rank_ = false;
  identified_.assign(lags_, 0);
  inverse_singular_.resize(0);
  left_.resize(m, 0);
  right_.resize(lags_, 0);
  factor_ = lag_matrix;
  finite_ = factor_.allFinite();
  if (!finite_ || m == 0) return;  // nothing retained, nothing identified

  // An extreme M is factored as M 2^-e, with its largest magnitude in
  // [0.5, 1): squared norms neither overflow nor underflow for any finite
  // input, and the power-of-two factor makes every result exactly that of
  // the rescaled matrix, scaled back.
  exponent_ = rescaling_exponent(factor_.data(), factor_.size());
  scale_values_by_two_to(factor_.data(), factor_.size(), -exponent_);
  tau_.resize(m);
  householder_triangularise(factor_, tau_, interruption);
  inverse_r_.resize(lags_, lags_);
  if (m == lags_ && certify_full_rank(factor_, inverse_r_)) {
    full_rank_ = true;
    identified_.assign(lags_, 1);
    return;
  }

  decompose_transpose(lag_matrix, interruption);
}

void LagBasis::decompose_transpose(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                                   const Interruption* interruption) {
  // M 2^-e = Q [R; 0] and R = U S V' give M 2^-e = (Q [U; 0]) S V': the SVD of
  // the m x k factor R yields M's singular values, its right singular vectors
  // V and its left ones in the coordinates of Q.
  const Eigen::Index m = std::min(rows_, lags_);
  Eigen::VectorXd& s = svd_.singular;
  Eigen::MatrixXd& u = svd_.left;
  Eigen::MatrixXd& v = svd_.right;
  singular_value_decomposition(m, s, u, v, interruption);
  // The pseudo-inverse rule: singular values not above kSingularValueCutoff
  // times the largest count as zero. They come in decreasing order, so the
  // retained ones lead; an all-zero matrix retains none.
  const double tol = kSingularValueCutoff * s(0);
  Eigen::Index kept = 0;
  while (kept < s.size() && tol < s(kept)) ++kept;
  right_ = v.leftCols(kept);
  left_ = u.leftCols(kept);
  inverse_singular_ = s.head(kept).cwiseInverse();

  // Identification test: with Mt = M' 2^-e and Mt_pinv = V_M diag(1 / S
  // retained) V', whose column c is a_c (V_M: M's retained left singular
  // vectors in observation space), lag c is identified when |Mt a_c - e_c| is
  // below kIdentificationBound. Computed as it reads: its rounding, about
  // eps * cond(M), is part of the test, so that a lag whose coefficient
  // cannot be computed to that accuracy is not identified.
  Eigen::MatrixXd& left_observed = svd_.left_observed;
  left_observed.setZero(rows_, kept);
  left_observed.topRows(m) = left_;
  for (Eigen::Index c = 0; c < kept; ++c) {
    for (Eigen::Index j = m - 1; j >= 0; --j) apply_reflector(j, &left_observed(0, c));
    if (interruption != nullptr) interruption->report(rows_ * m);
  }
  Eigen::MatrixXd& transpose = svd_.transpose;
  transpose = lag_matrix.transpose();
  scale_values_by_two_to(transpose.data(), transpose.size(), -exponent_);
  Eigen::MatrixXd& mt_pinv = svd_.transpose_pseudo_inverse;
  mt_pinv.noalias() = left_observed * inverse_singular_.asDiagonal() * right_.transpose();
  if (interruption != nullptr) interruption->report(rows_ * kept * lags_);
  Eigen::VectorXd& d = svd_.test;
  for (Eigen::Index c = 0; c < lags_; ++c) {
    d.noalias() = transpose * mt_pinv.col(c);
    d(c) -= 1.0;
    identified_[c] = d.norm() < kIdentificationBound;
    if (interruption != nullptr) interruption->report(rows_ * lags_);
  }
}

void LagBasis::singular_value_decomposition(Eigen::Index m, Eigen::VectorXd& singular,
                                            Eigen::MatrixXd& left, Eigen::MatrixXd& right,
                                            const Interruption* interruption) {
  // One-sided Jacobi: rotate pairs of columns of A = R until all are
  // orthogonal, accumulating the rotations in V, so that A V = U S with the
  // column norms as S. Written here rather than taken from Eigen's JacobiSVD
  // so that the sweeps, cubic in the number of lags, can report their work
  // and stop on an interrupt. Orthogonality is judged relative to the two
  // columns' norms, which keeps the relative accuracy of Jacobi methods.
  Eigen::MatrixXd& a = svd_.rotated;
  a = factor_.topRows(m).triangularView<Eigen::Upper>();
  Eigen::MatrixXd& v = svd_.rotations;
  v.setIdentity(lags_, lags_);
  const double eps = std::numeric_limits<double>::epsilon();
  const double orthogonal = eps;
  // A column whose norm is within rounding of the largest (the factor's
  // largest magnitude is at most 1 after rescaling, its squares are normal)
  // is left as it is: rotations only shrink the shorter column of a pair,
  // so it ends far below the pseudo-inverse cut-off either way.
  const double negligible2 = eps * eps * a.colwise().squaredNorm().maxCoeff();
  Eigen::JacobiRotation<double> rotation;
  constexpr int kMaxSweeps = 60;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (Eigen::Index i = 0; i + 1 < lags_; ++i) {
      for (Eigen::Index j = i + 1; j < lags_; ++j) {
        const double alpha = a.col(i).squaredNorm();
        const double beta = a.col(j).squaredNorm();
        if (std::min(alpha, beta) <= negligible2) continue;
        const double gamma = a.col(i).dot(a.col(j));
        if (std::abs(gamma) <= orthogonal * std::sqrt(alpha) * std::sqrt(beta)) continue;
        // The rotation that diagonalises the pair's Gram matrix
        // [alpha gamma; gamma beta] makes the two columns orthogonal.
        rotation.makeJacobi(alpha, gamma, beta);
        a.applyOnTheRight(i, j, rotation);
        v.applyOnTheRight(i, j, rotation);
        rotated = true;
      }
      if (interruption != nullptr) interruption->report((lags_ - i) * (m + lags_));
    }
    if (!rotated) break;
  }
  // Singular values in decreasing order, with their vectors.
  Eigen::VectorXd& norms = svd_.norms;
  norms = a.colwise().norm();
  std::vector<Eigen::Index>& order = svd_.order;
  order.resize(lags_);
  for (Eigen::Index c = 0; c < lags_; ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(),
                   [&norms](Eigen::Index p, Eigen::Index q) { return norms(p) > norms(q); });
  singular.resize(m);
  left.resize(m, m);
  right.resize(lags_, m);
  for (Eigen::Index c = 0; c < m; ++c) {
    const Eigen::Index from = order[c];
    singular(c) = norms(from);
    right.col(c) = v.col(from);
    if (norms(from) > 0.0) {
      left.col(c) = a.col(from) / norms(from);
    } else {
      left.col(c).setZero();
    }
  }
}

int LagBasis::rank() const {
  if (!finite_) return 0;
  if (full_rank_) return lags_;
  return static_cast<int>(inverse_singular_.size());
}

bool LagBasis::identified(int lag) const { return identified_[lag] != 0; }

void LagBasis::project(const Eigen::Ref<const Eigen::MatrixXd>& columns, Eigen::MatrixXd& residual,
                       Eigen::MatrixXd& coefficients, const Interruption* interruption) const {
  const Eigen::Index m = std::min(rows_, lags_);
  if (!finite_) {
    residual.setConstant(columns.rows(), columns.cols(), kNaN);
    coefficients.setConstant(lags_, columns.cols(), kNaN);
    return;
  }
  if (m == 0) {  // no lag directions: the residual maker is the identity
    residual = columns;
    coefficients.setZero(lags_, columns.cols());
    return;
  }
  Eigen::VectorXd along;
  project_columns(
      factor_, tau_, exponent_, columns, residual, coefficients,
      [&](double* column, double* coefficient) {
        if (full_rank_) {
          solve_with_inverse(inverse_r_, column, coefficient);
          return;
        }
        // Coordinates along the retained left singular vectors of M.
        Eigen::Map<Eigen::VectorXd> top(column, m);
        along.noalias() = left_.transpose() * top;
        top.noalias() -= left_ * along;
        Eigen::Map<Eigen::VectorXd>(coefficient, lags_).noalias() =
            right_ * inverse_singular_.cwiseProduct(along);
      },
      interruption);
}

void LagBasis::to_observations(Eigen::MatrixXd& residual, const Interruption* interruption) const {
  if (!finite_) {
    residual.setConstant(kNaN);
    return;
  }
  const Eigen::Index m = std::min(rows_, lags_);
  for (Eigen::Index c = 0; c < residual.cols(); ++c) {
    double* column = &residual(0, c);
    const int exponent = rescaling_exponent(column, rows_);
    scale_values_by_two_to(column, rows_, -exponent);
    for (Eigen::Index j = m - 1; j >= 0; --j) apply_reflector(j, column);
    scale_values_by_two_to(column, rows_, exponent);
    if (interruption != nullptr) interruption->report(rows_ * m);
  }
}

}  // namespace morvane

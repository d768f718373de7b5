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

// Columns x and y (n values each) times the plane rotation [c s; -s c] of
// `rotation`: the pair's own loop, which at a group's few rows costs less
// than Eigen's general one.
void rotate_pair(double* x, double* y, Eigen::Index n, const Eigen::JacobiRotation<double>& rotation) {
  const double c = rotation.c(), s = rotation.s();
  for (Eigen::Index r = 0; r < n; ++r) {
    const double xr = x[r], yr = y[r];
    x[r] = c * xr - s * yr;
    y[r] = s * xr + c * yr;
  }
}

}  // namespace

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
  // V and its left ones in the coordinates of Q. The loops below run over
  // the workspace's buffers, which only grow: of a panel of many small
  // groups, only the retained vectors are sized group by group.
  const Eigen::Index m = std::min(rows_, lags_);
  const Eigen::Index k = lags_, n = rows_;
  singular_value_decomposition(m, interruption);
  const double* s = svd_.norms.data();
  const std::vector<int>& order = svd_.order;
  // The pseudo-inverse rule: singular values not above kSingularValueCutoff
  // times the largest count as zero. They come in decreasing order, so the
  // retained ones lead; an all-zero matrix retains none.
  const double tol = kSingularValueCutoff * s[order[0]];
  Eigen::Index kept = 0;
  while (kept < m && tol < s[order[kept]]) ++kept;
  right_.resize(k, kept);
  left_.resize(m, kept);
  inverse_singular_.resize(kept);
  for (Eigen::Index c = 0; c < kept; ++c) {
    const int from = order[c];
    inverse_singular_(c) = 1.0 / s[from];
    for (Eigen::Index r = 0; r < k; ++r) right_(r, c) = svd_.right_vector(from, r);
    for (Eigen::Index r = 0; r < m; ++r) left_(r, c) = svd_.left_vector(from, r);
  }

  // Identification test: with Mt = M' 2^-e and Mt_pinv = V_M diag(1 / S
  // retained) V', whose column c is a_c (V_M: M's retained left singular
  // vectors in observation space), lag c is identified when |Mt a_c - e_c| is
  // below kIdentificationBound. Computed as it reads: its rounding, about
  // eps * cond(M), is part of the test, so that a lag whose coefficient
  // cannot be computed to that accuracy is not identified.
  std::vector<double>& left_observed = svd_.left_observed;  // n x kept, scaled by 1 / S
  left_observed.assign(n * kept, 0.0);
  for (Eigen::Index c = 0; c < kept; ++c) {
    double* column = &left_observed[c * n];
    for (Eigen::Index r = 0; r < m; ++r) column[r] = left_(r, c);
    for (Eigen::Index j = m - 1; j >= 0; --j) apply_reflector(j, column);
    for (Eigen::Index r = 0; r < n; ++r) column[r] *= inverse_singular_(c);
    if (interruption != nullptr) interruption->report(n * m);
  }
  std::vector<double>& mt_pinv = svd_.transpose_pseudo_inverse;  // n x k
  mt_pinv.assign(n * k, 0.0);
  for (Eigen::Index c = 0; c < k; ++c) {
    double* column = &mt_pinv[c * n];
    for (Eigen::Index j = 0; j < kept; ++j) {
      const double along = right_(c, j);
      const double* from = &left_observed[j * n];
      for (Eigen::Index r = 0; r < n; ++r) column[r] += from[r] * along;
    }
  }
  if (interruption != nullptr) interruption->report(n * kept * k);
  std::vector<double>& scaled = svd_.scaled_lags;  // M 2^-e, n x k
  scaled.resize(n * k);
  for (Eigen::Index c = 0; c < k; ++c) {
    for (Eigen::Index r = 0; r < n; ++r) scaled[c * n + r] = lag_matrix(r, c);
  }
  scale_values_by_two_to(scaled.data(), n * k, -exponent_);
  for (Eigen::Index c = 0; c < k; ++c) {
    const double* a = &mt_pinv[c * n];
    double norm2 = 0.0;
    for (Eigen::Index l = 0; l < k; ++l) {
      const double* lag = &scaled[l * n];
      double d = 0.0;
      for (Eigen::Index r = 0; r < n; ++r) d += lag[r] * a[r];
      if (l == c) d -= 1.0;
      norm2 += d * d;
    }
    identified_[c] = std::sqrt(norm2) < kIdentificationBound;
    if (interruption != nullptr) interruption->report(n * k);
  }
}

void LagBasis::singular_value_decomposition(Eigen::Index m, const Interruption* interruption) {
  // One-sided Jacobi: rotate pairs of columns of A until all are orthogonal,
  // accumulating the rotations in W, so that A W = U S with the column norms
  // as S. A is R when R is square and R' when it is wide (fewer rows than
  // lags, m < k): then R' W = U S gives R = W S U', and only m columns, not
  // k, are to be made orthogonal, where k - m of the k would have to shrink
  // to nothing, sweep after sweep. Written here rather than taken from
  // Eigen's JacobiSVD so that the sweeps, cubic in the number of lags, can
  // report their work and stop on an interrupt. Orthogonality is judged
  // relative to the two columns' norms, which keeps the relative accuracy of
  // Jacobi methods.
  const bool wide = m < lags_;
  const Eigen::Index length = wide ? lags_ : m;  // rows of A
  const Eigen::Index columns = m;                // columns of A (m = k when square)
  svd_.wide = wide;
  svd_.length = length;
  std::vector<double>& a = svd_.rotated;
  a.assign(length * columns, 0.0);
  for (Eigen::Index c = 0; c < lags_; ++c) {
    for (Eigen::Index r = 0; r <= std::min(c, m - 1); ++r) {
      (wide ? a[r * length + c] : a[c * length + r]) = factor_(r, c);
    }
  }
  std::vector<double>& w = svd_.rotations;
  w.assign(columns * columns, 0.0);
  for (Eigen::Index c = 0; c < columns; ++c) w[c * columns + c] = 1.0;
  std::vector<double>& norms = svd_.norms;
  norms.resize(columns);
  const auto squared_norm = [&a, length](Eigen::Index c) {
    double sum = 0.0;
    for (Eigen::Index r = 0; r < length; ++r) sum += a[c * length + r] * a[c * length + r];
    return sum;
  };
  double largest2 = 0.0;
  for (Eigen::Index c = 0; c < columns; ++c) largest2 = std::max(largest2, squared_norm(c));
  const double eps = std::numeric_limits<double>::epsilon();
  const double orthogonal = eps;
  // A column whose norm is within rounding of the largest (the factor's
  // largest magnitude is at most 1 after rescaling, its squares are normal)
  // is left as it is: rotations only shrink the shorter column of a pair,
  // so it ends far below the pseudo-inverse cut-off either way.
  const double negligible2 = eps * eps * largest2;
  Eigen::JacobiRotation<double> rotation;
  constexpr int kMaxSweeps = 60;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool rotated = false;
    for (Eigen::Index i = 0; i + 1 < columns; ++i) {
      for (Eigen::Index j = i + 1; j < columns; ++j) {
        const double* x = &a[i * length];
        const double* y = &a[j * length];
        double alpha = 0.0, beta = 0.0, gamma = 0.0;
        for (Eigen::Index r = 0; r < length; ++r) {
          alpha += x[r] * x[r];
          beta += y[r] * y[r];
          gamma += x[r] * y[r];
        }
        if (std::min(alpha, beta) <= negligible2) continue;
        if (std::abs(gamma) <= orthogonal * std::sqrt(alpha) * std::sqrt(beta)) continue;
        // The rotation that diagonalises the pair's Gram matrix
        // [alpha gamma; gamma beta] makes the two columns orthogonal.
        rotation.makeJacobi(alpha, gamma, beta);
        rotate_pair(&a[i * length], &a[j * length], length, rotation);
        rotate_pair(&w[i * columns], &w[j * columns], columns, rotation);
        rotated = true;
      }
      if (interruption != nullptr) interruption->report((columns - i) * (length + columns));
    }
    if (!rotated) break;
  }
  // Singular values, the column norms, in decreasing order (a stable
  // insertion sort of the few columns), and each column normalised.
  std::vector<int>& order = svd_.order;
  order.resize(columns);
  for (Eigen::Index c = 0; c < columns; ++c) {
    norms[c] = std::sqrt(squared_norm(c));
    Eigen::Index at = c;
    while (at > 0 && norms[order[at - 1]] < norms[c]) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = static_cast<int>(c);
    double* column = &a[c * length];
    if (norms[c] > 0.0) {
      for (Eigen::Index r = 0; r < length; ++r) column[r] /= norms[c];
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

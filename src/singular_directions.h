// The rank-deficient arithmetic of LagBasis, written once for any storage:
// the SVD of a group's factor R (one-sided Jacobi), the pseudo-inverse rule's
// retained directions, the identification test of every lag and the
// coefficients along the retained directions. LagBasis runs it on its
// workspace at run-time sizes; the short groups of a panel
// (project_short_group(), short_lag_basis.cpp) on buffers of bounded size
// held in place, after the factorisation of FixedLagBasis, so that a group
// that fails the certificate of full rank allocates nothing. Both give the
// same bits: every function below is the one definition of its operations.
#ifndef MORVANE_SINGULAR_DIRECTIONS_H
#define MORVANE_SINGULAR_DIRECTIONS_H

#include "householder.h"
#include "lag_kernels.h"
#include "powers_of_two.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane {

// Columns x and y (N values each; N = Eigen::Dynamic: the n given) times the
// plane rotation [c s; -s c] of `rotation`: the pair's own loop, which at a
// group's few rows costs less than Eigen's general one, two rows to a
// register (each lane's operations those of its row).
template <int N = Eigen::Dynamic>
inline void rotate_pair(double* x, double* y, Eigen::Index length,
                        const Eigen::JacobiRotation<double>& rotation) {
  const Eigen::Index n = N == Eigen::Dynamic ? length : N;
  const double c = rotation.c(), s = rotation.s();
  const DoublePair cc = {c, c}, ss = {s, s};
  Eigen::Index r = 0;
  MORVANE_UNROLL
  for (; r + 1 < n; r += 2) {
    const DoublePair xr = load_pair(x + r), yr = load_pair(y + r);
    store_pair(x + r, cc * xr - ss * yr);
    store_pair(y + r, ss * xr + cc * yr);
  }
  if (r < n) {
    const double xr = x[r], yr = y[r];
    x[r] = c * xr - s * yr;
    y[r] = s * xr + c * yr;
  }
}

// The SVD of the m x k factor R (m = min(rows, lags)) by one-sided Jacobi:
// rotate pairs of columns of A until all are orthogonal, accumulating the
// rotations in W, so that A W = U S with the column norms as S. A is R when
// R is square and R' when it is wide (fewer rows than lags, m < k): then
// R' W = U S gives R = W S U', and only m columns, not k, are to be made
// orthogonal, where k - m of the k would have to shrink to nothing, sweep
// after sweep. Written here rather than taken from Eigen's JacobiSVD so that
// the sweeps, cubic in the number of lags, can report their work and stop on
// an interrupt. Orthogonality is judged relative to the two columns' norms,
// which keeps the relative accuracy of Jacobi methods.
struct JacobiSvd {
  // Storage given by the caller: `rotated` (A, k x m), `rotations`
  // (W, m x m), `norms` and `order` (m each).
  double* rotated;
  double* rotations;
  double* norms;
  int* order;
  bool wide = false;
  Eigen::Index length = 0;   // rows of A: k (m = k when R is square)
  Eigen::Index columns = 0;  // columns of A, m

  // Entry r of the left (m values) or right (k values) singular vector of
  // singular value `norms[from]`.
  double left_vector(int from, Eigen::Index r) const {
    return wide ? rotations[from * columns + r] : rotated[from * length + r];
  }
  double right_vector(int from, Eigen::Index r) const {
    return wide ? rotated[from * length + r] : rotations[from * columns + r];
  }

  // Decompose R, on and above the diagonal of `factor` (`factor_rows` rows,
  // `lags` columns, m = min(factor_rows, lags)): singular values in `norms`,
  // in decreasing order at `order`, A's columns normalised. A's columns
  // have k values either way (m = k when R is square): K = lags known when
  // compiling (Eigen::Dynamic: the lags given) makes their loops straight
  // code, the same operations in the same order.
  template <int K = Eigen::Dynamic>
  void compute(const double* factor, Eigen::Index factor_rows, Eigen::Index m, Eigen::Index lags,
               const Interruption* interruption) {
    const Eigen::Index n = K == Eigen::Dynamic ? lags : K;  // rows of A
    wide = m < lags;
    length = n;
    columns = m;
    double* a = rotated;
    std::fill(a, a + n * columns, 0.0);
    for (Eigen::Index c = 0; c < lags; ++c) {
      for (Eigen::Index r = 0; r <= std::min(c, m - 1); ++r) {
        (wide ? a[r * n + c] : a[c * n + r]) = factor[c * factor_rows + r];
      }
    }
    double* w = rotations;
    std::fill(w, w + columns * columns, 0.0);
    for (Eigen::Index c = 0; c < columns; ++c) w[c * columns + c] = 1.0;
    const auto squared_norm = [a, n](Eigen::Index c) {
      double sum = 0.0;
      MORVANE_UNROLL
      for (Eigen::Index r = 0; r < n; ++r) sum += a[c * n + r] * a[c * n + r];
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
      bool any_rotated = false;
      for (Eigen::Index i = 0; i + 1 < columns; ++i) {
        for (Eigen::Index j = i + 1; j < columns; ++j) {
          const double* x = &a[i * n];
          const double* y = &a[j * n];
          // the two squared norms side by side in a register, each lane's
          // sum over the rows in order
          DoublePair squares = {0.0, 0.0};
          double gamma = 0.0;
          MORVANE_UNROLL
          for (Eigen::Index r = 0; r < n; ++r) {
            const DoublePair xy = {x[r], y[r]};
            squares += xy * xy;
            gamma += x[r] * y[r];
          }
          const double alpha = squares[0], beta = squares[1];
          if (std::min(alpha, beta) <= negligible2) continue;
          if (std::abs(gamma) <= orthogonal * std::sqrt(alpha) * std::sqrt(beta)) continue;
          // The rotation that diagonalises the pair's Gram matrix
          // [alpha gamma; gamma beta] makes the two columns orthogonal.
          rotation.makeJacobi(alpha, gamma, beta);
          rotate_pair<K>(&a[i * n], &a[j * n], n, rotation);
          rotate_pair(&w[i * columns], &w[j * columns], columns, rotation);
          any_rotated = true;
        }
        if (interruption != nullptr) interruption->report((columns - i) * (n + columns));
      }
      if (!any_rotated) break;
    }
    // Singular values, the column norms, in decreasing order (a stable
    // insertion sort of the few columns), and each column normalised.
    for (Eigen::Index c = 0; c < columns; ++c) {
      norms[c] = std::sqrt(squared_norm(c));
      Eigen::Index at = c;
      while (at > 0 && norms[order[at - 1]] < norms[c]) {
        order[at] = order[at - 1];
        --at;
      }
      order[at] = static_cast<int>(c);
      double* column = &a[c * n];
      if (norms[c] > 0.0) {
        for (Eigen::Index r = 0; r < n; ++r) column[r] /= norms[c];
      }
    }
  }

  // The pseudo-inverse rule: singular values not above kSingularValueCutoff
  // times the largest count as zero. They come in decreasing order, so the
  // retained ones lead; an all-zero matrix retains none.
  Eigen::Index retained() const {
    const double tol = kSingularValueCutoff * norms[order[0]];
    Eigen::Index kept = 0;
    while (kept < columns && tol < norms[order[kept]]) ++kept;
    return kept;
  }

  // The `kept` leading directions: right singular vectors into `right`
  // (lags x kept), left ones, in the coordinates of Q, into `left`
  // (m x kept), the reciprocals of their singular values into
  // `inverse_singular`.
  void retain(Eigen::Index kept, Eigen::Index lags, double* right, double* left,
              double* inverse_singular) const {
    const Eigen::Index m = columns;
    for (Eigen::Index c = 0; c < kept; ++c) {
      const int from = order[c];
      inverse_singular[c] = 1.0 / norms[from];
      for (Eigen::Index r = 0; r < lags; ++r) right[c * lags + r] = right_vector(from, r);
      for (Eigen::Index r = 0; r < m; ++r) left[c * m + r] = left_vector(from, r);
    }
  }
};

// Storage of the rank-deficient path for a lag matrix of n rows and k lags
// (m = min(n, k)), given by the caller: the SVD's (`rotated`, k x m;
// `rotations`, m x m; `norms` and `order`, m each), the retained directions
// (`right`, k x m; `left`, m x m; `inverse_singular`, m) and the
// identification test's (`left_observed`, n x m; `transpose_pseudo_inverse`,
// n x k; `scaled_lags`, n x k, used only when the lag matrix is rescaled;
// `test_residual`, k).
struct DirectionsStorage {
  double* rotated;
  double* rotations;
  double* norms;
  int* order;
  double* right;
  double* left;
  double* inverse_singular;
  double* left_observed;
  double* transpose_pseudo_inverse;
  double* scaled_lags;
  double* test_residual;
};

// Identification test: with Mt = M' 2^-e and Mt_pinv = V_M diag(1 / S
// retained) V', whose column c is a_c (V_M: M's retained left singular
// vectors in observation space), lag c is identified when |Mt a_c - e_c| is
// below kIdentificationBound. Computed as it reads: its rounding, about
// eps * cond(M), is part of the test, so that a lag whose coefficient
// cannot be computed to that accuracy is not identified. `factor` and `tau`
// hold the reflectors of M 2^-exponent = Q [R; 0] (n rows); `storage` the
// `kept` retained directions (JacobiSvd::retain()).
template <typename Factor, typename Tau, typename Flag>
void identify_lags(const Factor& factor, const Tau& tau, int exponent,
                   const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix, Eigen::Index kept,
                   const DirectionsStorage& storage, Flag* identified,
                   const Interruption* interruption) {
  // k known when compiling where the factor's columns are
  const Eigen::Index k =
      Factor::ColsAtCompileTime == Eigen::Dynamic ? lag_matrix.cols() : Factor::ColsAtCompileTime;
  const Eigen::Index n = lag_matrix.rows();
  const Eigen::Index m = std::min(n, k);
  const double* left = storage.left;
  const double* right = storage.right;
  double* left_observed = storage.left_observed;  // scaled by 1 / S
  std::fill(left_observed, left_observed + n * kept, 0.0);
  for (Eigen::Index c = 0; c < kept; ++c) {
    double* column = &left_observed[c * n];
    for (Eigen::Index r = 0; r < m; ++r) column[r] = left[c * m + r];
    for (Eigen::Index j = m - 1; j >= 0; --j) apply_reflector(factor, tau, j, column);
    for (Eigen::Index r = 0; r < n; ++r) column[r] *= storage.inverse_singular[c];
    if (interruption != nullptr) interruption->report(n * m);
  }
  // Each entry of Mt_pinv and of Mt a_c is a sum over its terms in order;
  // the loops over the k lags, innermost, are straight code where k is
  // known when compiling.
  double* mt_pinv = storage.transpose_pseudo_inverse;
  std::fill(mt_pinv, mt_pinv + n * k, 0.0);
  for (Eigen::Index j = 0; j < kept; ++j) {
    const double* from = &left_observed[j * n];
    MORVANE_UNROLL
    for (Eigen::Index c = 0; c < k; ++c) {
      const double along = right[j * k + c];
      const DoublePair along2 = {along, along};
      double* column = &mt_pinv[c * n];
      Eigen::Index r = 0;
      for (; r + 1 < n; r += 2) store_pair(column + r, load_pair(column + r) + load_pair(from + r) * along2);
      if (r < n) column[r] += from[r] * along;
    }
  }
  if (interruption != nullptr) interruption->report(n * kept * k);
  // M 2^-e: the lag matrix itself unless it is rescaled
  const double* scaled = lag_matrix.data();
  Eigen::Index stride = lag_matrix.outerStride();
  if (exponent != 0) {
    for (Eigen::Index c = 0; c < k; ++c) {
      for (Eigen::Index r = 0; r < n; ++r) storage.scaled_lags[c * n + r] = lag_matrix(r, c);
    }
    scale_values_by_two_to(storage.scaled_lags, n * k, -exponent);
    scaled = storage.scaled_lags;
    stride = n;
  }
  double* d = storage.test_residual;  // Mt a_c - e_c
  for (Eigen::Index c = 0; c < k; ++c) {
    const double* a = &mt_pinv[c * n];
    // two lags to a register, each lane's sum over the rows in order
    Eigen::Index l = 0;
    MORVANE_UNROLL
    for (; l + 1 < k; l += 2) {
      const double* lag = &scaled[l * stride];
      const double* next = lag + stride;
      DoublePair sum = {0.0, 0.0};
      for (Eigen::Index r = 0; r < n; ++r) sum += DoublePair{lag[r], next[r]} * DoublePair{a[r], a[r]};
      d[l] = sum[0];
      d[l + 1] = sum[1];
    }
    if (l < k) {
      const double* lag = &scaled[l * stride];
      double sum = 0.0;
      for (Eigen::Index r = 0; r < n; ++r) sum += lag[r] * a[r];
      d[l] = sum;
    }
    d[c] -= 1.0;
    double norm2 = 0.0;
    for (Eigen::Index l = 0; l < k; ++l) norm2 += d[l] * d[l];
    identified[c] = std::sqrt(norm2) < kIdentificationBound;
    if (interruption != nullptr) interruption->report(n * k);
  }
}

// M 2^-e = Q [R; 0] and R = U S V' give M 2^-e = (Q [U; 0]) S V': the SVD of
// the m x k factor R yields M's singular values, its right singular vectors
// V and its left ones in the coordinates of Q. The directions the
// pseudo-inverse rule retains go to `storage` (`right`, `left`,
// `inverse_singular`), each lag's identification to `identified`; returns
// how many are retained, the rank.
template <typename Factor, typename Tau, typename Flag>
Eigen::Index retained_directions(const Factor& factor, const Tau& tau, int exponent,
                                 const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                                 const DirectionsStorage& storage, Flag* identified,
                                 const Interruption* interruption) {
  const Eigen::Index k = lag_matrix.cols();
  const Eigen::Index m = std::min(lag_matrix.rows(), k);
  JacobiSvd svd{storage.rotated, storage.rotations, storage.norms, storage.order};
  svd.compute<Factor::ColsAtCompileTime>(factor.data(), factor.rows(), m, k, interruption);
  const Eigen::Index kept = svd.retained();
  svd.retain(kept, k, storage.right, storage.left, storage.inverse_singular);
  identify_lags(factor, tau, exponent, lag_matrix, kept, storage, identified, interruption);
  return kept;
}

// Project columns on the factored lag matrix by the `kept` retained
// directions (`right`, `left` and `inverse_singular` of DirectionsStorage):
// project_columns() with the coefficients along them, Eigen's products of
// run-time size whichever storage holds them; `along` is storage of 2 kept +
// lags + 1 values, aligned as Eigen's own storage is. A column's
// coefficients are formed there at the alignment that column has in an Eigen
// matrix of lags x columns, and copied to `coefficients`: Eigen's product
// takes its path over the entries, and so gives its bits, by the alignment
// of what it writes, and `coefficients` may be anywhere.
template <typename Factor, typename Tau>
void project_on_directions(const Factor& factor, const Tau& tau, int exponent, const double* right,
                           const double* left, const double* inverse_singular, Eigen::Index kept,
                           const Eigen::Ref<const Eigen::MatrixXd>& columns, double* residual,
                           double* coefficients, double* along, const Interruption* interruption) {
  const Eigen::Index k = factor.cols();
  const Eigen::Index m = std::min(factor.rows(), k);
  const Eigen::Map<const Eigen::MatrixXd> left_vectors(left, m, kept);
  const Eigen::Map<const Eigen::MatrixXd> right_vectors(right, k, kept);
  double* scaled_along = along + kept;
  double* formed_base = along + 2 * kept;
  project_columns(
      factor, tau, exponent, columns, residual, coefficients,
      [&](double* column, double* coefficient) {
        // coordinates along the retained left singular vectors of M
        Eigen::Map<Eigen::VectorXd> top(column, m), along_map(along, kept);
        along_map.noalias() = left_vectors.transpose() * top;
        top.noalias() -= left_vectors * along_map;
        for (Eigen::Index c = 0; c < kept; ++c) scaled_along[c] = inverse_singular[c] * along[c];
        double* formed = formed_base + (coefficient - coefficients) % 2;
        Eigen::Map<Eigen::VectorXd>(formed, k).noalias() =
            right_vectors * Eigen::Map<const Eigen::VectorXd>(scaled_along, kept);
        std::copy(formed, formed + k, coefficient);
      },
      interruption);
}

}  // namespace morvane

#endif  // MORVANE_SINGULAR_DIRECTIONS_H

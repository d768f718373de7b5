// The full-rank arithmetic of LagBasis, written once for any column count
// and for one group's values or two groups' side by side: Householder QR of
// a (rescaled) lag matrix, the certificate of full rank and the projection
// of columns with R^-1. LagBasis instantiates it at run-time sizes; the short
// groups' factorisations (short_lag_basis.h) at sizes known when compiling.
// All give the same bits.
#ifndef MORVANE_HOUSEHOLDER_H
#define MORVANE_HOUSEHOLDER_H

#include "lag_kernels.h"
#include "powers_of_two.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Loops over the lag columns unrolled where GCC compiles them: at -O2 it
// leaves loops of a few iterations as they are, and the certificate's back
// substitution of a short group is mostly loop control then.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 8
#define MORVANE_UNROLL _Pragma("GCC unroll 8")
#else
#define MORVANE_UNROLL
#endif

namespace morvane {

// Full-rank shortcut: rows * lags * |R|_F |R^-1|_F below this bound. The
// computed identification residual M' a_c - e_c is then at most a small
// multiple of rows * lags * eps * cond(M) < 2.2e-9 (backward error of the
// Householder QR and the factor's inverse, rounding of the n-term products),
// a wide margin below the identification bound 1e-8: the test as defined
// passes for every lag, so computing it would change nothing. For a group of
// 20 rows and 5 lags the shortcut holds up to a condition number of 1e5.
constexpr double kCertifiedSizeTimesCondition = 1e7;

// Power-of-two exponent by which to rescale `size` values before a
// factorisation or a projection: e with the largest magnitude f 2^e, f in
// [0.5, 1), or 0 when that magnitude is within 2^-480 .. 2^480, where no
// rescaling is needed: the squared norms of the Householder steps (at most n
// times 2^960) cannot overflow, entries that matter to double precision (down
// to 2^-26 of the largest) have squares in the normal range, and applying
// reflectors or the inverse factor squares nothing. 0 also when the values
// are all zero or one is not finite (results are then non-finite at any scale).
// rescaling_exponent_of_largest() gives it from the largest magnitude.
inline int rescaling_exponent_of_largest(double largest) {
  if (!(largest > 0.0) || !std::isfinite(largest)) return 0;
  return extreme_exponent(binary_exponent(largest), kFactorisationExponentBound);
}
inline int rescaling_exponent(const double* values, Eigen::Index size) {
  if (size == 0) return 0;
  return rescaling_exponent_of_largest(
      Eigen::Map<const Eigen::ArrayXd>(values, size).abs().maxCoeff());
}

// Two doubles in one register (the vector extension of GCC and clang): each
// operation is that of the two lanes' doubles, rounded as they are, so that
// sums in pairs of lanes give the bits of the same sums lane by lane, in
// half the instructions.
typedef double DoublePair __attribute__((vector_size(2 * sizeof(double))));
EIGEN_ALWAYS_INLINE DoublePair load_pair(const double* values) {
  DoublePair pair;
  std::memcpy(&pair, values, sizeof pair);
  return pair;
}
EIGEN_ALWAYS_INLINE void store_pair(double* values, DoublePair pair) {
  std::memcpy(values, &pair, sizeof pair);
}

// Multiply `size` values by 2^exponent in place, as scale_by_two_to() does:
// a normal power of two, two products in one register a step.
inline void scale_values_by_two_to(double* values, Eigen::Index size, int exponent) {
  if (exponent == 0 || !is_normal_power(exponent)) {
    return scale_by_two_to(Eigen::Map<Eigen::ArrayXd>(values, size), exponent);
  }
  const double power = normal_power_of_two(exponent);
  Eigen::Index i = 0;
  for (; i + 1 < size; i += 2) store_pair(values + i, load_pair(values + i) * DoublePair{power, power});
  if (i < size) values[i] *= power;
}

// The factorisation's arithmetic runs on the values of one group (T =
// double) or of two groups of one size side by side (T = DoublePair, a group
// to a lane): each lane sees the operations its group alone would, rounded
// as they are, so that both give the same bits, while the two groups'
// chains of square roots and divisions, whose latency bounds a short group's
// time, overlap. The few operations that differ between the two:
EIGEN_ALWAYS_INLINE double lane_sqrt(double value) { return std::sqrt(value); }
EIGEN_ALWAYS_INLINE DoublePair lane_sqrt(DoublePair value) {
#if defined(__SSE2__)
  return (DoublePair)_mm_sqrt_pd((__m128d)value);
#else
  return DoublePair{std::sqrt(value[0]), std::sqrt(value[1])};
#endif
}
EIGEN_ALWAYS_INLINE bool any_lane_zero(double value) { return value == 0.0; }
EIGEN_ALWAYS_INLINE bool any_lane_zero(DoublePair value) { return value[0] == 0.0 || value[1] == 0.0; }
EIGEN_ALWAYS_INLINE bool every_lane_zero(double value) { return value == 0.0; }
EIGEN_ALWAYS_INLINE bool every_lane_zero(DoublePair value) { return value[0] == 0.0 && value[1] == 0.0; }
// |value| and the larger of two values (neither NaN), lane by lane.
typedef long long LaneMask __attribute__((vector_size(2 * sizeof(long long))));
EIGEN_ALWAYS_INLINE DoublePair lane_abs(DoublePair value) {
  return (DoublePair)((LaneMask)value & ~(LaneMask)DoublePair{-0.0, -0.0});
}
EIGEN_ALWAYS_INLINE DoublePair lane_max(DoublePair a, DoublePair b) { return a < b ? b : a; }
// -magnitude where `sign` is at least 0, else magnitude, lane by lane.
EIGEN_ALWAYS_INLINE double opposite_in_sign(double sign, double magnitude) {
  return sign >= 0.0 ? -magnitude : magnitude;
}
EIGEN_ALWAYS_INLINE DoublePair opposite_in_sign(DoublePair sign, DoublePair magnitude) {
  return DoublePair{opposite_in_sign(sign[0], magnitude[0]), opposite_in_sign(sign[1], magnitude[1])};
}

// Two consecutive terms of a sum, one to each of two lanes: a DoublePair of
// one group's terms, or two of them (a group to a lane of each) for two
// groups'.
template <typename T>
struct TermPair;
template <>
struct TermPair<double> {
  DoublePair lanes;
  static EIGEN_ALWAYS_INLINE TermPair product(const double* a, const double* b) {
    return {load_pair(a) * load_pair(b)};
  }
  EIGEN_ALWAYS_INLINE void add(const TermPair& other) { lanes += other.lanes; }
  EIGEN_ALWAYS_INLINE double total() const { return lanes[0] + lanes[1]; }
};
template <>
struct TermPair<DoublePair> {
  DoublePair first, second;
  static EIGEN_ALWAYS_INLINE TermPair product(const DoublePair* a, const DoublePair* b) {
    return {a[0] * b[0], a[1] * b[1]};
  }
  EIGEN_ALWAYS_INLINE void add(const TermPair& other) {
    first += other.first;
    second += other.second;
  }
  EIGEN_ALWAYS_INLINE DoublePair total() const { return first + second; }
};

// sum_i a_i b_i over N terms (N = Eigen::Dynamic: the n given) in the order
// of Eigen's sums of run-time length (two lanes of pairs, a second pair of
// lanes from four terms on, then the odd last term), which the factorisation
// has always used: written out, any size of storage gives the same bits, and
// an N known when compiling makes the sum straight code.
template <int N, typename T>
EIGEN_ALWAYS_INLINE T paired_sum(const T* a, const T* b, Eigen::Index length = N) {
  const Eigen::Index n = N == Eigen::Dynamic ? length : N;
  if (n < 2) return n == 1 ? T(a[0] * b[0]) : T{};
  const Eigen::Index pairs_end = n & ~Eigen::Index(1);
  const Eigen::Index quads_end = n & ~Eigen::Index(3);
  TermPair<T> lanes01 = TermPair<T>::product(a, b);
  if (pairs_end > 2) {
    TermPair<T> lanes23 = TermPair<T>::product(a + 2, b + 2);
    for (Eigen::Index i = 4; i < quads_end; i += 4) {
      lanes01.add(TermPair<T>::product(a + i, b + i));
      lanes23.add(TermPair<T>::product(a + i + 2, b + i + 2));
    }
    lanes01.add(lanes23);
    if (pairs_end > quads_end) lanes01.add(TermPair<T>::product(a + quads_end, b + quads_end));
  }
  T sum = lanes01.total();
  if (n > pairs_end) sum += a[n - 1] * b[n - 1];
  return sum;
}

// paired_sum() of n terms, sums of up to 16 terms as straight code.
template <typename T>
inline T paired_sum_of_products(const T* a, const T* b, Eigen::Index n) {
  switch (n) {
    case 0: return T{};
    case 1: return paired_sum<1>(a, b);
    case 2: return paired_sum<2>(a, b);
    case 3: return paired_sum<3>(a, b);
    case 4: return paired_sum<4>(a, b);
    case 5: return paired_sum<5>(a, b);
    case 6: return paired_sum<6>(a, b);
    case 7: return paired_sum<7>(a, b);
    case 8: return paired_sum<8>(a, b);
    case 9: return paired_sum<9>(a, b);
    case 10: return paired_sum<10>(a, b);
    case 11: return paired_sum<11>(a, b);
    case 12: return paired_sum<12>(a, b);
    case 13: return paired_sum<13>(a, b);
    case 14: return paired_sum<14>(a, b);
    case 15: return paired_sum<15>(a, b);
    case 16: return paired_sum<16>(a, b);
    default: return paired_sum<Eigen::Dynamic>(a, b, n);
  }
}

// x[i] -= w v[i] for i < N, as straight code, two values at a time.
template <int N, bool Odd = N % 2 == 1>
struct SubtractMultiple;
template <int N>
struct SubtractMultiple<N, true> {
  static EIGEN_ALWAYS_INLINE void run(double* x, const double* v, double w) {
    SubtractMultiple<N - 1>::run(x, v, w);
    x[N - 1] -= w * v[N - 1];
  }
};
template <int N>
struct SubtractMultiple<N, false> {
  static EIGEN_ALWAYS_INLINE void run(double* x, const double* v, double w) {
    SubtractMultiple<N - 2>::run(x, v, w);
    const DoublePair ww = {w, w};
    store_pair(x + N - 2, load_pair(x + N - 2) - ww * load_pair(v + N - 2));
  }
};
template <>
struct SubtractMultiple<0, false> {
  static EIGEN_ALWAYS_INLINE void run(double*, const double*, double) {}
};

// x[i] -= w v[i] for i < N (N = Eigen::Dynamic: the n given; one group's
// values then in Eigen's vectorised loop), the same operations in the same
// order whatever the code.
template <int N>
EIGEN_ALWAYS_INLINE void subtract_multiple(double* x, const double* v, double w, Eigen::Index n) {
  if (N == Eigen::Dynamic) {
    Eigen::Map<Eigen::VectorXd>(x, n) -= w * Eigen::Map<const Eigen::VectorXd>(v, n);
  } else {
    SubtractMultiple<N == Eigen::Dynamic ? 0 : N>::run(x, v, w);
  }
}
template <int N>
EIGEN_ALWAYS_INLINE void subtract_multiple(DoublePair* x, const DoublePair* v, DoublePair w,
                                           Eigen::Index n) {
  MORVANE_UNROLL
  for (Eigen::Index i = 0; i < (N == Eigen::Dynamic ? n : N); ++i) x[i] -= w * v[i];
}

// The reflector with scale factor t and tail v (of `length` values) applied
// to `count` columns `stride` apart, each from its diagonal entry on (`x`,
// length + 1 values). A length N known when compiling makes the loops of a
// few terms straight code (N = Eigen::Dynamic: the length given); the
// operations are the same, in the same order.
template <int N, typename T>
void reflect_columns(const T* v, T t, T* x, Eigen::Index count, Eigen::Index stride,
                     Eigen::Index length = N) {
  const Eigen::Index n = N == Eigen::Dynamic ? length : N;
  for (Eigen::Index c = 0; c < count; ++c, x += stride) {
    const T w = t * (x[0] + paired_sum<N>(v, x + 1, n));
    x[0] -= w;
    subtract_multiple<N>(x + 1, v, w, n);
  }
}

// Apply the Householder reflector H_j = I - tau_j v_j v_j' stored in column j
// of `factor` (`rows` values a column; v_j(j) = 1, its tail below the
// diagonal) to `count` columns of `rows` values, `stride` apart from
// `columns`. The tails of short groups (up to 15 values) take code of their
// own length. (Two groups' reflectors are applied together only where
// neither has a scale factor of 0, see triangularise().)
template <typename T>
EIGEN_ALWAYS_INLINE void apply_reflector_at(const T* factor, Eigen::Index rows, const T* tau,
                                            Eigen::Index j, T* columns, Eigen::Index count = 1,
                                            Eigen::Index stride = 0) {
  const T t = tau[j];
  if (every_lane_zero(t)) return;
  const T* v = factor + j * rows + j + 1;
  T* x = columns + j;
  switch (rows - j - 1) {
    case 1: return reflect_columns<1>(v, t, x, count, stride);
    case 2: return reflect_columns<2>(v, t, x, count, stride);
    case 3: return reflect_columns<3>(v, t, x, count, stride);
    case 4: return reflect_columns<4>(v, t, x, count, stride);
    case 5: return reflect_columns<5>(v, t, x, count, stride);
    case 6: return reflect_columns<6>(v, t, x, count, stride);
    case 7: return reflect_columns<7>(v, t, x, count, stride);
    case 8: return reflect_columns<8>(v, t, x, count, stride);
    case 9: return reflect_columns<9>(v, t, x, count, stride);
    case 10: return reflect_columns<10>(v, t, x, count, stride);
    case 11: return reflect_columns<11>(v, t, x, count, stride);
    case 12: return reflect_columns<12>(v, t, x, count, stride);
    case 13: return reflect_columns<13>(v, t, x, count, stride);
    case 14: return reflect_columns<14>(v, t, x, count, stride);
    case 15: return reflect_columns<15>(v, t, x, count, stride);
    default: return reflect_columns<Eigen::Dynamic>(v, t, x, count, stride, rows - j - 1);
  }
}
template <typename Factor, typename Tau>
EIGEN_ALWAYS_INLINE void apply_reflector(const Factor& factor, const Tau& tau, Eigen::Index j,
                                         double* columns, Eigen::Index count = 1,
                                         Eigen::Index stride = 0) {
  apply_reflector_at(factor.data(), factor.rows(), tau.data(), j, columns, count, stride);
}

// Householder QR in place of a factor of `rows` x Lags values, column-major
// (Lags = Eigen::Dynamic: the `lags` given), M = Q [R; 0] with Q = H_0 H_1
// ... H_{m-1}, m = min(rows, lags): R on and above the diagonal, the
// reflectors' tails below it, their scale factors in `tau` (m of them).
// Work is reported to `interruption` step by step when given. False, with
// the factor left part done, where two groups part: a column already
// triangular in one of them only.
template <int Lags, typename T>
bool triangularise(T* factor, Eigen::Index rows, Eigen::Index lags_given, T* tau,
                   const Interruption* interruption) {
  const Eigen::Index lags = Lags == Eigen::Dynamic ? lags_given : Lags;
  const Eigen::Index m = std::min(rows, lags);
  for (Eigen::Index j = 0; j < m; ++j) {
    T* column = factor + j * rows;
    const Eigen::Index tail_length = rows - j - 1;
    T* tail = column + j + 1;
    const T alpha = column[j];
    const T tail_norm2 = paired_sum_of_products(tail, tail, tail_length);
    if (any_lane_zero(tail_norm2)) {  // already triangular in this column
      if (!every_lane_zero(tail_norm2)) return false;
      tau[j] = T{};
      continue;
    }
    const T norm = lane_sqrt(alpha * alpha + tail_norm2);
    const T beta = opposite_in_sign(alpha, norm);
    tau[j] = (beta - alpha) / beta;
    const T scale = 1.0 / (alpha - beta);
    for (Eigen::Index i = 0; i < tail_length; ++i) tail[i] *= scale;
    column[j] = beta;
    apply_reflector_at(factor, rows, tau, j, factor + (j + 1) * rows, lags - j - 1, rows);
    if (interruption != nullptr) interruption->report((rows - j) * (lags - j));
  }
  return true;
}
template <typename Factor, typename Tau>
void householder_triangularise(Factor& factor, Tau& tau, const Interruption* interruption) {
  triangularise<Factor::ColsAtCompileTime>(factor.data(), factor.rows(), factor.cols(), tau.data(),
                                           interruption);
}

// rows * lags * |R|_F |R^-1|_F of the square factor R (the first `lags` rows
// of `r`, `rows` a column, lags <= rows), with R^-1 (lags x lags) into
// `inverse` by back substitution: below kCertifiedSizeTimesCondition, every
// singular value is retained and M+ = R^-1 Q1'. An entry of R^-1 that is not
// finite makes it so.
template <int Lags, typename T>
T full_rank_certificate(const T* r, Eigen::Index rows, Eigen::Index lags_given, T* inverse) {
  const Eigen::Index k = Lags == Eigen::Dynamic ? lags_given : Lags;
  std::fill(inverse, inverse + k * k, T{});
  T r_norm2 = T{};
  // The columns of R^-1 from the last, two at a time (c and c - 1), each
  // entry's sum over the same terms in the same order as the column's own
  // back substitution; an odd first column alone.
  Eigen::Index c = k - 1;
  MORVANE_UNROLL
  for (; c >= 1; c -= 2) {
    const T* column = r + c * rows;
    const T* previous = column - rows;
    T* inverse_column = inverse + c * k;
    T* inverse_previous = inverse_column - k;
    r_norm2 += paired_sum_of_products(column, column, c + 1);
    r_norm2 += paired_sum_of_products(previous, previous, c);
    inverse_column[c] = 1.0 / column[c];
    inverse_previous[c - 1] = 1.0 / previous[c - 1];
    inverse_column[c - 1] = -(0.0 + column[c - 1] * inverse_column[c]) / previous[c - 1];
    MORVANE_UNROLL
    for (Eigen::Index i = c - 2; i >= 0; --i) {
      T sum_column = T{}, sum_previous = T{};
      MORVANE_UNROLL
      for (Eigen::Index j = i + 1; j < c; ++j) {
        const T entry = r[j * rows + i];
        sum_column += entry * inverse_column[j];
        sum_previous += entry * inverse_previous[j];
      }
      const T diagonal = r[i * rows + i];
      inverse_column[i] = -(sum_column + column[i] * inverse_column[c]) / diagonal;
      inverse_previous[i] = -sum_previous / diagonal;
    }
  }
  if (c == 0) {
    r_norm2 += r[0] * r[0];
    inverse[0] = 1.0 / r[0];
  }
  const double size = static_cast<double>(rows) * static_cast<double>(k);
  const T inverse_norm = lane_sqrt(paired_sum_of_products(inverse, inverse, k * k));
  return size * lane_sqrt(r_norm2) * inverse_norm;
}

// Whether the square factor R (the first lags rows of `factor`, lags <= rows)
// is so well conditioned that every lag provably passes the identification
// test: cond(R) <= |R|_F |R^-1|_F below the certified bound (see
// kCertifiedSizeTimesCondition). `inverse_r` (k x k, sized by the caller)
// receives R^-1.
template <typename Factor, typename Inverse>
bool certify_full_rank(const Factor& factor, Inverse& inverse_r) {
  return full_rank_certificate<Factor::ColsAtCompileTime>(factor.data(), factor.rows(), factor.cols(),
                                                          inverse_r.data()) <
         kCertifiedSizeTimesCondition;
}

// The coefficients R^-1 top of a column's leading coordinates (k of them,
// R^-1 k x k in `inverse`), each a sum over the k terms of its row in order,
// and those coordinates set to zero: what is left of the column is its
// residual's coordinates.
template <int Lags, typename T>
EIGEN_ALWAYS_INLINE void solve_with_inverse_at(const T* inverse, Eigen::Index lags_given, T* top,
                                               T* coefficients) {
  const Eigen::Index k = Lags == Eigen::Dynamic ? lags_given : Lags;
  Eigen::Index i = 0;
  MORVANE_UNROLL
  for (; i + 1 < k; i += 2) {
    T sum = inverse[i] * top[0], next = inverse[i + 1] * top[0];
    MORVANE_UNROLL
    for (Eigen::Index j = 1; j < k; ++j) {
      sum += inverse[j * k + i] * top[j];
      next += inverse[j * k + i + 1] * top[j];
    }
    coefficients[i] = sum;
    coefficients[i + 1] = next;
  }
  if (i < k) {
    T sum = inverse[i] * top[0];
    MORVANE_UNROLL
    for (Eigen::Index j = 1; j < k; ++j) sum += inverse[j * k + i] * top[j];
    coefficients[i] = sum;
  }
  std::fill(top, top + k, T{});
}
template <typename Inverse>
EIGEN_ALWAYS_INLINE void solve_with_inverse(const Inverse& inverse_r, double* top, double* coefficients) {
  solve_with_inverse_at<Inverse::ColsAtCompileTime>(inverse_r.data(), inverse_r.cols(), top, coefficients);
}

// Project columns (factor.rows() rows each) on the factored lag matrix, the
// factor being that of M 2^-factor_exponent: `residual` (factor.rows() x
// columns, column-major) receives the columns' coordinates in Q with their
// components along M removed, `coefficients` (factor.cols() x columns) their
// least-squares coefficients. `solve(top, coefficients)` turns a column's
// first min(rows, lags) coordinates into its coefficients (of the rescaled
// factor) and removes them. Each column works at its own power-of-two scale,
// as M does. Work is reported per block of columns to `interruption` when
// given.
template <typename Factor, typename Tau, typename Solve>
void project_columns(const Factor& factor, const Tau& tau, int factor_exponent,
                     const Eigen::Ref<const Eigen::MatrixXd>& columns, double* residual,
                     double* coefficients, Solve&& solve, const Interruption* interruption) {
  const Eigen::Index rows = factor.rows();
  const Eigen::Index lags = factor.cols();
  const Eigen::Index m = std::min(rows, lags);
  // Columns go in blocks that stay in the first-level cache (one column of
  // a long group), each copied as it is projected, so that copying a large
  // matrix is work reported like the rest; a reflector is applied to a whole
  // block at once, each column seeing the same operations in the same order.
  constexpr Eigen::Index kMaxBlock = 64;
  constexpr Eigen::Index kBlockValues = 4096;
  const Eigen::Index n_columns = columns.cols();
  const Eigen::Index block =
      std::max<Eigen::Index>(1, std::min(kMaxBlock, kBlockValues / std::max<Eigen::Index>(rows, 1)));
  int exponents[kMaxBlock];
  for (Eigen::Index first = 0; first < n_columns; first += block) {
    const Eigen::Index count = std::min(block, n_columns - first);
    double* block_residual = residual + first * rows;
    for (Eigen::Index c = 0; c < count; ++c) {
      const double* given = columns.col(first + c).data();
      double* column = block_residual + c * rows;
      std::copy(given, given + rows, column);
      exponents[c] = rescaling_exponent(column, rows);
      scale_values_by_two_to(column, rows, -exponents[c]);
    }
    for (Eigen::Index j = 0; j < m; ++j) apply_reflector(factor, tau, j, block_residual, count, rows);
    for (Eigen::Index c = 0; c < count; ++c) {
      double* column = block_residual + c * rows;
      double* coefficient = coefficients + (first + c) * lags;
      solve(column, coefficient);
      scale_values_by_two_to(column, rows, exponents[c]);
      scale_values_by_two_to(coefficient, lags, exponents[c] - factor_exponent);
    }
    if (interruption != nullptr) interruption->report(rows * m * count);
  }
}

template <typename Factor, typename Tau, typename Solve>
void project_columns(const Factor& factor, const Tau& tau, int factor_exponent,
                     const Eigen::Ref<const Eigen::MatrixXd>& columns, Eigen::MatrixXd& residual,
                     Eigen::MatrixXd& coefficients, Solve&& solve,
                     const Interruption* interruption) {
  residual.resize(columns.rows(), columns.cols());
  coefficients.resize(factor.cols(), columns.cols());
  project_columns(factor, tau, factor_exponent, columns, residual.data(), coefficients.data(),
                  std::forward<Solve>(solve), interruption);
}

}  // namespace morvane

#endif  // MORVANE_HOUSEHOLDER_H

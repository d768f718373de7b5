// Powers of two that rescale values exactly, the one place that computes
// them: the factorisations of LagBasis, the statistics pass, the estimate and
// the bootstrap keep data of any magnitude between 1e-300 and 1e300 away from
// overflow and underflow with them.
#ifndef MORVANE_POWERS_OF_TWO_H
#define MORVANE_POWERS_OF_TWO_H

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace morvane {

// Power of two near the magnitude of `value`, e with |value| = f 2^e and f
// in [0.5, 1) as std::frexp gives it: 0 for zero and non-finite values.
inline int binary_exponent(double value) {
  if (!std::isfinite(value) || value == 0.0) return 0;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0) {  // subnormal
    int exponent = 0;
    std::frexp(value, &exponent);
    return exponent;
  }
  return biased - 1022;
}

// Whether 2^exponent is a normal double: -1022 <= exponent <= 1023.
inline bool is_normal_power(int exponent) { return exponent >= -1022 && exponent <= 1023; }

// 2^exponent for -1022 <= exponent <= 1023 (a normal double), from its bits.
inline double normal_power_of_two(int exponent) {
  const std::uint64_t bits = static_cast<std::uint64_t>(exponent + 1023) << 52;
  double power;
  std::memcpy(&power, &bits, sizeof power);
  return power;
}

// value * 2^exponent, rounded exactly as std::ldexp rounds it: while 2^exponent
// is a normal double, the product with it rounds once, as ldexp does, at a
// fraction of ldexp's cost.
inline double times_two_to(double value, int exponent) {
  if (!is_normal_power(exponent)) return std::ldexp(value, exponent);
  return value * normal_power_of_two(exponent);
}

// Multiply `values` by 2^exponent, each rounded as std::ldexp rounds it: one
// product per value while 2^exponent is a normal double (a plain loop,
// inlined where it is called: the values are often a few, where Eigen's
// vectorised product costs more in setting up than in arithmetic), ldexp
// itself beyond (scale_by_ldexp()).
template <typename Values>
void scale_by_ldexp(Values&& values, int exponent) {
  for (Eigen::Index i = 0; i < values.size(); ++i) values(i) = std::ldexp(values(i), exponent);
}
template <typename Values>
EIGEN_ALWAYS_INLINE void scale_by_two_to(Values&& values, int exponent) {
  if (exponent == 0) return;
  if (!is_normal_power(exponent)) return scale_by_ldexp(values, exponent);
  const double power = normal_power_of_two(exponent);
  // two products a step, which the compiler makes one where the values lie side by side
  Eigen::Index i = 0;
  for (; i + 1 < values.size(); i += 2) {
    values(i) *= power;
    values(i + 1) *= power;
  }
  if (i < values.size()) values(i) *= power;
}

// The power of two by which values of magnitude 2^exponent are scaled: 0
// while it is within 2^-bound .. 2^bound, where nothing needs scaling, else
// the exponent itself. Before products of values are summed the bound is
// kProductExponentBound (sums of many squares stay normal doubles); a lag
// matrix is factored unscaled up to kFactorisationExponentBound (see
// rescaling_exponent() in lag_basis.cpp).
constexpr int kProductExponentBound = 400;
constexpr int kFactorisationExponentBound = 480;
inline int extreme_exponent(int exponent, int bound = kProductExponentBound) {
  return exponent >= -bound && exponent <= bound ? 0 : exponent;
}

// The same for values of largest magnitude `largest`.
inline int extreme_exponent(double largest) { return extreme_exponent(binary_exponent(largest)); }

}  // namespace morvane

#endif  // MORVANE_POWERS_OF_TWO_H

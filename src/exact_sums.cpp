// Exact sums of doubles in fixed point, for cross-section averages that are
// the same to the last bit however a panel is split into chunks.
#include "exact_sums.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace morvane {

constexpr int ExactSum::kLimbs;
constexpr int ExactSum::kLimbBits;
constexpr std::uint64_t ExactSum::kLimbMask;
constexpr std::uint64_t ExactSum::kLimbCapacity;

namespace {
constexpr std::int64_t kLimbBase = std::int64_t(1) << ExactSum::kLimbBits;
// The exponent of the smallest subnormal double: one unit of the sum.
constexpr int kUnitExponent = -1074;

int bit_length(std::uint64_t value) {
  int length = 0;
  while (value != 0) {
    ++length;
    value >>= 1;
  }
  return length;
}
}  // namespace

void ExactSum::add_limb(int j, std::int64_t amount) {
  reserve(static_cast<std::uint64_t>(amount < 0 ? -amount : amount));
  limbs_[j] += amount;
}

void ExactSum::normalize() {
  for (int j = 0; j + 1 < kLimbs; ++j) {
    // the residue modulo 2^32 in [0, 2^32) and the carry, floor division
    const std::int64_t residue = static_cast<std::int64_t>(static_cast<std::uint64_t>(limbs_[j]) & kLimbMask);
    limbs_[j + 1] += (limbs_[j] - residue) / kLimbBase;
    limbs_[j] = residue;
  }
  const std::int64_t top = limbs_[kLimbs - 1];
  bound_ = std::max<std::uint64_t>(kLimbMask, static_cast<std::uint64_t>(top < 0 ? -top : top));
}

double ExactSum::rounded() const {
  ExactSum magnitude = *this;
  magnitude.normalize();
  const bool negative = magnitude.limbs_[kLimbs - 1] < 0;
  if (negative) {
    for (std::int64_t& limb : magnitude.limbs_) limb = -limb;
    magnitude.normalize();
  }
  const std::array<std::int64_t, kLimbs>& limbs = magnitude.limbs_;
  int top = kLimbs - 1;
  while (top >= 0 && limbs[top] == 0) --top;
  if (top < 0) return 0.0;
  // the magnitude is an integer of `length` bits, in units of 2^-1074
  const int length = top * kLimbBits + bit_length(static_cast<std::uint64_t>(limbs[top]));
  auto bit = [&limbs](int position) -> std::uint64_t {
    return (static_cast<std::uint64_t>(limbs[position / kLimbBits]) >> (position % kLimbBits)) & 1U;
  };
  std::uint64_t mantissa = 0;
  int shift = 0;
  if (length <= 53) {
    for (int position = length - 1; position >= 0; --position) mantissa = (mantissa << 1) | bit(position);
  } else {
    // the leading 53 bits, rounded to nearest with ties to even on the bits below
    shift = length - 53;
    for (int position = length - 1; position >= shift; --position) mantissa = (mantissa << 1) | bit(position);
    const bool half = bit(shift - 1) != 0;
    bool below_half = false;
    for (int position = shift - 2; position >= 0 && !below_half; --position) {
      if (position % kLimbBits == kLimbBits - 1 && limbs[position / kLimbBits] == 0) {
        position -= kLimbBits - 1;  // a whole limb of zeros
        continue;
      }
      below_half = bit(position) != 0;
    }
    if (half && (below_half || (mantissa & 1U) != 0)) ++mantissa;
  }
  const double value = std::ldexp(static_cast<double>(mantissa), shift + kUnitExponent);
  return negative ? -value : value;
}

namespace {
// Sums by period of each value's parts on grids of powers of two (Rump, Ogita
// and Oishi's extraction): with sigma = 2^k and |x| <= 2^(k - 1), q = (sigma
// + x) - sigma is x rounded to a multiple of 2^(k - 53) and r = x - q, |r| <=
// 2^(k - 53), both exactly; and when every |x| is below 2^(k - c), sums of up
// to 2^(c - 1) such q in doubles stay within 2^k on that grid, so they too
// are exact (doubles rounded to nearest, without extended precision). Each
// level takes the residuals of the one before; what is left after the last
// (parts of values far smaller than the largest) is added to the exact sum
// itself.
constexpr int kExtractionLevels = 2;
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 8
#define MORVANE_EXTRACTION_UNROLL _Pragma("GCC unroll 2")
#else
#define MORVANE_EXTRACTION_UNROLL
#endif

// |value|, or 0 for a value that is not finite.
inline double finite_magnitude(double value) {
  const double magnitude = std::fabs(value);
  return magnitude <= std::numeric_limits<double>::max() ? magnitude : 0.0;
}

template <int Levels>
void sum_by_period_on_grids(const int* period, const double* values, std::ptrdiff_t n,
                            const double* sigma, ExactSums& sums, std::vector<double>& counts) {
  const std::ptrdiff_t n_periods = static_cast<std::ptrdiff_t>(sums.size());
  constexpr int kWidth = Levels > 0 ? Levels : 1;
  std::vector<double> level(static_cast<std::size_t>(n_periods) * kWidth, 0.0);  // a period's together
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const int p = period[i];
    double r = values[i];
    if (p < 0 || !(std::fabs(r) <= std::numeric_limits<double>::max())) continue;
    counts[p] += 1.0;
    double* sum = level.data() + static_cast<std::ptrdiff_t>(p) * kWidth;
    MORVANE_EXTRACTION_UNROLL
    for (int l = 0; l < Levels; ++l) {
      const double q = (sigma[l] + r) - sigma[l];
      r -= q;
      sum[l] += q;
    }
    if (r != 0.0) sums[p].add(r);
  }
  for (std::ptrdiff_t p = 0; p < n_periods; ++p) {
    for (int l = 0; l < Levels; ++l) sums[p].add(level[p * kWidth + l]);
  }
}
}  // namespace

void sum_by_period(const int* period, const double* values, std::ptrdiff_t n,
                   ExactSums& sums, std::vector<double>& counts) {
  counts.assign(sums.size(), 0.0);
  // the largest finite magnitude, of rows left out too (a bound all the
  // same), over the values alone in four lanes without branches
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int j = 0; j < 4; ++j) lane[j] = std::max(lane[j], finite_magnitude(values[i + j]));
  }
  for (; i < n; ++i) lane[0] = std::max(lane[0], finite_magnitude(values[i]));
  const double largest = std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
  // the grids: the values below 2^exponent, at most n <= 2^(slack - 1) of
  // them, and each level's sigma a normal double whose grid 2^(k - 53) is
  // one too
  int exponent = 0;
  std::frexp(largest, &exponent);  // largest < 2^exponent
  int slack = 1;
  while ((std::ptrdiff_t(1) << (slack - 1)) < n) ++slack;
  double sigma[kExtractionLevels];
  int levels = 0;
  for (int k = exponent + slack; levels < kExtractionLevels && largest > 0.0 && slack <= 52; ++levels) {
    if (k > 1023 || k - 53 < -1022) break;
    sigma[levels] = std::ldexp(1.0, k);
    k = k - 52 + slack;  // the residuals are below 2^(k - 52)
  }
  switch (levels) {
    case 2: return sum_by_period_on_grids<2>(period, values, n, sigma, sums, counts);
    case 1: return sum_by_period_on_grids<1>(period, values, n, sigma, sums, counts);
    default: return sum_by_period_on_grids<0>(period, values, n, sigma, sums, counts);
  }
}

}  // namespace morvane

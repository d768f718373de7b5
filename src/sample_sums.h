// Sums of many samples of the same groups, each group counted as often as a
// sample holds it: the estimate (one sample, every group once) and the
// bootstrap (a block of draws at a time) make each group's statistics a row
// of numbers in common units (SamplePlan, fill_rows()), sum the rows times
// the samples' multiplicities tile by tile (sum_samples()) and finish each
// sample's estimate from its sums (finish_sample()). Standard library and
// Eigen only, like the kernels.
#ifndef MORVANE_SAMPLE_SUMS_H
#define MORVANE_SAMPLE_SUMS_H

#include "kernels.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvane {
namespace samples {

// What does not change between samples of the same groups, and the layout
// of a group's row (made by fill_rows()): its statistics in `width` numbers,
// brought to one common power of two per column so that a sample's sums are
// sums of rows. A row holds only what the estimate reads:
//  * the normal equations' entries on and below the diagonal of the
//    covariates' rows of the Gram matrix (covariate j: columns outcome, 1..j),
//    entry (a, b) times 2^(g_a + g_b - E_a - E_b), g = the group's column
//    exponents plus its weight exponent; then the covariates' sums of
//    squares, likewise; a sample adds these times the group's multiplicity;
//  * from `weighted` on, for a pooled group: per coefficient 1 where the group
//    identifies it, then its map (k x m) with entry (l, s) times
//    2^(c_s - C_s), c its column exponents; 0 for what it does not identify
//    and for groups not pooled. A sample adds these times the multiplicity
//    and the group's scaled weight.
struct SamplePlan {
  std::vector<int> exponent;           // E, per column
  std::vector<int> map_exponent;       // C, per column
  int weight_exponent = 0;             // weights enter relative to the largest
  std::vector<double> scaled_weight;   // weight * 2^-weight_exponent
  std::vector<char> valid;             // every coefficient identified, weight not 0 (NaN is not 0)
  std::vector<char> pooled;            // enters the pooling
  std::vector<char> exact_fit;         // left out of the pool as an exact fit
  int k = 0;
  int width = 0;
  int weighted = 0;
};

SamplePlan plan_samples(const StatisticsView& stats, const PoolingRule& rule, int threads);

// The rows of groups [first, last) into `rows` (plan.width each, every entry
// written), and for each whether its row and weight are finite.
void fill_rows(const StatisticsView& stats, const SamplePlan& plan, std::ptrdiff_t first,
               std::ptrdiff_t last, double* rows, char* finite);

// A sample's estimate from its sums: gamma from the summed Gram blocks, then
// per coefficient the pooled weight and the weighted sum of the maps
// applied to (1, -gamma).
SampleEstimate finish_sample(const SamplePlan& plan, int k, int m, const double* sums, bool any,
                             int n_valid, bool valid_groups_only);

// Rows of a tile of groups, as a sample sum reads them.
struct TileRows {
  const double* rows;   // plan.width per group, from the tile's first group
  const char* finite;   // per group: row and weight finite
};

// Groups per tile of a sample sum: their rows stay in cache while every pass
// over their columns reads them.
constexpr std::ptrdiff_t kGroupsPerTile = 256;

// Four samples' multipliers of a group, or four samples' sums of a column:
// the lanes of the sums' kernel. With GCC and Clang a vector the compiler
// keeps in the widest registers of the function's target (aligned like a
// double, so that it is read from anywhere); elsewhere four doubles.
#if defined(__GNUC__)
typedef double Lanes __attribute__((vector_size(32), aligned(8)));
#else
struct Lanes {
  double lane[4];
  double& operator[](int l) { return lane[l]; }
  double operator[](int l) const { return lane[l]; }
  Lanes& operator+=(const Lanes& other) {
    for (int l = 0; l < 4; ++l) lane[l] += other.lane[l];
    return *this;
  }
  friend Lanes operator*(const Lanes& times, double entry) {
    Lanes out;
    for (int l = 0; l < 4; ++l) out.lane[l] = times.lane[l] * entry;
    return out;
  }
};
#endif
constexpr int kLanes = 4;

#if defined(__GNUC__)
#define MORVANE_INLINE inline __attribute__((always_inline))
#else
#define MORVANE_INLINE inline
#endif

// The lanes of a vector of multipliers or sums.
template <typename V>
constexpr int lanes_of() {
  return static_cast<int>(sizeof(V) / sizeof(double));
}

// sum += times * entry, lane by lane: a product rounded, then a sum.
MORVANE_INLINE void add_product(Lanes& sum, const Lanes& times, double entry) { sum += times * entry; }

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define MORVANE_AVX_SUMS 1
// Eight samples' multipliers or sums, where AVX-512 runs them.
typedef double EightLanes __attribute__((vector_size(64), aligned(8)));
// The product is held in a register of its own, so that no compiler fuses
// it with its sum (AVX-512 has FMA).
MORVANE_INLINE void add_product(EightLanes& sum, const EightLanes& times, double entry) {
  EightLanes product = times * entry;
  __asm__("" : "+v"(product));
  sum += product;
}
#endif

// f(0), f(1), ..., f(N - 1) with each index a constant, so that arrays
// indexed by it stay in registers.
template <typename F, std::size_t... I>
MORVANE_INLINE void unrolled(std::index_sequence<I...>, const F& f) {
  const int expand[] = {0, (f(std::integral_constant<std::size_t, I>{}), 0)...};
  (void)expand;
}

// Columns [column, column + C) of the sums of Q vectors V of samples (sums:
// plan.width per sample) over n groups whose rows (`width` apart) are
// finite, `times` holding each group's multipliers in Q vectors. The C x Q
// sums are held in registers and add their groups in order; a row is
// multiplied by its multiplier whatever it is: times 0 it adds a zero, which
// leaves any sum as it is (no sum is ever -0). Every sum is a sum of
// products in the same order for any V, C and Q and any target, so the
// choice of either never changes a result.
template <typename V, int Q, int C>
MORVANE_INLINE void sum_finite_block(std::ptrdiff_t n, int width, const double* rows, int column,
                                     const V* times, int stride, double* sums) {
  constexpr int kV = lanes_of<V>();
  V acc[C * Q];
  auto at = [&](std::size_t j, int l) -> double& {
    return sums[static_cast<std::ptrdiff_t>(kV * (j % Q) + l) * width + column + j / Q];
  };
  unrolled(std::make_index_sequence<C * Q>{}, [&](std::size_t j) {
    for (int l = 0; l < kV; ++l) acc[j][l] = at(j, l);
  });
  const double* entry = rows + column;
  for (std::ptrdiff_t i = 0; i < n; ++i, entry += width, times += stride) {
    unrolled(std::make_index_sequence<C * Q>{}, [&](auto j) {
      add_product(acc[j], times[decltype(j)::value % Q], entry[decltype(j)::value / Q]);
    });
  }
  unrolled(std::make_index_sequence<C * Q>{}, [&](std::size_t j) {
    for (int l = 0; l < kV; ++l) at(j, l) = acc[j][l];
  });
}

// Columns [begin, end) in blocks of C, then the rest (fewer than C) in one
// block of their own.
template <typename V, int Q>
MORVANE_INLINE void sum_finite_rest(std::ptrdiff_t, int, const double*, int, int, const V*, int,
                                    double*, std::integral_constant<int, 0>) {}
template <typename V, int Q, int C>
MORVANE_INLINE void sum_finite_rest(std::ptrdiff_t n, int width, const double* rows, int column,
                                    int rest, const V* times, int stride, double* sums,
                                    std::integral_constant<int, C>) {
  if (rest == C) return sum_finite_block<V, Q, C>(n, width, rows, column, times, stride, sums);
  sum_finite_rest<V, Q>(n, width, rows, column, rest, times, stride, sums,
                        std::integral_constant<int, C - 1>());
}
template <typename V, int Q, int C>
MORVANE_INLINE void sum_finite_range(std::ptrdiff_t n, int width, const double* rows, int begin,
                                     int end, const V* times, int stride, double* sums) {
  int column = begin;
  for (; column + C <= end; column += C) {
    sum_finite_block<V, Q, C>(n, width, rows, column, times, stride, sums);
  }
  sum_finite_rest<V, Q>(n, width, rows, column, end - column, times, stride, sums,
                        std::integral_constant<int, C - 1>());
}

// The sums of the Q vectors of each group's multipliers (`times`, Q per
// group), S vectors of samples at a time (S divides Q; the kernel holds
// them in registers) while the tile's rows stay in cache.
template <typename V, int Q, int S, int C>
MORVANE_INLINE void sum_finite_lanes(std::ptrdiff_t n, int width, const double* rows, int begin,
                                     int end, const V* times, double* sums) {
  for (int first = 0; first < Q; first += S) {
    sum_finite_range<V, S, C>(n, width, rows, begin, end, times + first, Q,
                              sums + static_cast<std::ptrdiff_t>(first) * lanes_of<V>() * width);
  }
}

// The finite columns' sums as the machine runs them fastest: where the
// processor has AVX-512 and the samples come in eights, in its 32 registers
// of eight doubles, 24 sums at a time; else where it has AVX, in its 16
// registers of four doubles, 12 / Q columns at a time; otherwise two
// columns at a time, which the 16 registers of two doubles hold. Never with
// FMA: a product and a sum, rounded as everywhere else.
#ifdef MORVANE_AVX_SUMS
template <int Q>
__attribute__((target("avx"))) void sum_finite_avx(std::ptrdiff_t n, int width, const double* rows,
                                                   int begin, int end, const Lanes* times,
                                                   double* sums) {
  constexpr int S = Q < 2 ? Q : 2;
  sum_finite_lanes<Lanes, Q, S, 12 / S>(n, width, rows, begin, end, times, sums);
}
template <int Q>
__attribute__((target("avx512f"))) void sum_finite_avx512(std::ptrdiff_t n, int width,
                                                          const double* rows, int begin, int end,
                                                          const EightLanes* times, double* sums) {
  constexpr int S = Q % 4 == 0 ? 4 : 1;
  sum_finite_lanes<EightLanes, Q, S, (S == 4 ? 6 : 12)>(n, width, rows, begin, end, times, sums);
}
inline bool has_avx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}
inline bool has_avx512() {
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  return avx512;
}
// Q vectors of four lanes as Q / 2 of eight, where AVX-512 runs them.
template <int Q>
bool sum_finite_eights(std::ptrdiff_t n, int width, const double* rows, int begin, int end,
                       const Lanes* times, double* sums, std::true_type) {
  if (!has_avx512()) return false;
  sum_finite_avx512<Q / 2>(n, width, rows, begin, end, reinterpret_cast<const EightLanes*>(times), sums);
  return true;
}
template <int Q>
bool sum_finite_eights(std::ptrdiff_t, int, const double*, int, int, const Lanes*, double*,
                       std::false_type) {
  return false;
}
#endif
template <int Q>
void sum_finite_columns(std::ptrdiff_t n, int width, const double* rows, int begin, int end,
                        const Lanes* times, double* sums) {
#ifdef MORVANE_AVX_SUMS
  if (sum_finite_eights<Q>(n, width, rows, begin, end, times, sums,
                           std::integral_constant<bool, Q % 2 == 0>())) {
    return;
  }
  if (has_avx()) return sum_finite_avx<Q>(n, width, rows, begin, end, times, sums);
#endif
  sum_finite_lanes<Lanes, Q, (Q < 2 ? Q : 2), 2>(n, width, rows, begin, end, times, sums);
}

// Columns [begin, end) of the sums of Q x kLanes samples over groups [first, last):
// by sum_finite_columns() when every row and weight is finite; otherwise a row
// enters only the samples that hold its group, and only with the
// coefficients it pools, so that a non-finite number reaches no other.
template <int Q>
void sum_column_range(const SamplePlan& plan, std::ptrdiff_t first, std::ptrdiff_t last,
                      const double* rows, bool finite, int begin, int end, const Lanes* times,
                      double* sums) {
  if (finite) return sum_finite_columns<Q>(last - first, plan.width, rows, begin, end, times, sums);
  for (std::ptrdiff_t i = first; i < last; ++i) {
    const double* row = rows + (i - first) * plan.width;
    const double* indicator = row + plan.weighted;
    for (int b = 0; b < Q * kLanes; ++b) {
      const double t = times[(i - first) * Q + b / kLanes][b % kLanes];  // lane b of group i
      if (t == 0.0) continue;
      for (int j = begin; j < end; ++j) {
        if (j >= plan.weighted && indicator[(j - plan.weighted) % plan.k] == 0.0) continue;
        sums[b * plan.width + j] += t * row[j];
      }
    }
  }
}

// The multipliers a sum of B samples keeps per group: B, rounded up to
// whole Lanes.
template <int B>
constexpr int multipliers_per_group() {
  return (B + kLanes - 1) / kLanes * kLanes;
}

// The sums of B samples (B a multiple of kLanes, or 1) in one pass over the
// groups, tile by tile: `rows_of(first, last)` gives the TileRows of groups
// [first, last), and `times(first, last, t)` writes how often group i enters
// sample b into t[(i - first) * multipliers_per_group<B>() + b], b < B. A
// sample's sums do not depend on the other samples of the pass. `sums`
// receives plan.width numbers per sample.
template <int B, typename Rows, typename Times>
void sum_samples(const SamplePlan& plan, const Rows& rows_of, const Times& times, double* sums) {
  constexpr int Q = multipliers_per_group<B>() / kLanes;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(plan.valid.size());
  std::vector<double> lane_sums(static_cast<std::size_t>(Q) * kLanes * plan.width, 0.0);
  // per group of a tile, Q x kLanes multiplicities, then as many weighted
  // ones, read by the kernel as Lanes; the lanes beyond B hold zeros
  std::vector<double> multiplicity(kGroupsPerTile * Q * kLanes, 0.0), weighted(kGroupsPerTile * Q * kLanes);
  for (std::ptrdiff_t first = 0; first < n; first += kGroupsPerTile) {
    const std::ptrdiff_t last = std::min(n, first + kGroupsPerTile);
    const TileRows tile = rows_of(first, last);
    times(first, last, multiplicity.data());
    bool finite = true;
    for (std::ptrdiff_t i = first; i < last; ++i) {
      const bool finite_row = tile.finite[i - first];
      finite = finite && finite_row;
      const double* t = multiplicity.data() + (i - first) * Q * kLanes;
      double* v = weighted.data() + (i - first) * Q * kLanes;
      const double w = plan.scaled_weight[i];
      for (int b = 0; b < Q * kLanes; ++b) v[b] = t[b] * w;
      // a group that a sample does not hold adds nothing, whatever its weight
      if (!finite_row) {
        for (int b = 0; b < Q * kLanes; ++b) v[b] = t[b] == 0.0 ? 0.0 : v[b];
      }
    }
    sum_column_range<Q>(plan, first, last, tile.rows, finite, 0, plan.weighted,
                        reinterpret_cast<const Lanes*>(multiplicity.data()), lane_sums.data());
    sum_column_range<Q>(plan, first, last, tile.rows, finite, plan.weighted, plan.width,
                        reinterpret_cast<const Lanes*>(weighted.data()), lane_sums.data());
  }
  std::copy(lane_sums.begin(), lane_sums.begin() + static_cast<std::ptrdiff_t>(B) * plan.width, sums);
}

}  // namespace samples
}  // namespace morvane

#endif  // MORVANE_SAMPLE_SUMS_H

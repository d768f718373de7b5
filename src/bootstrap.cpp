// The group bootstrap from the per-group statistics: each draw's units
// drawn from its own seed, and the draws' estimates summed block by block
// (sample_sums.h).
#include "parallel_loop.h"
#include "sample_sums.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#ifdef MORVANE_AVX_SUMS
#include <immintrin.h>
#endif

namespace morvane {

using samples::finish_sample;
using samples::fill_rows;
using samples::plan_samples;
using samples::SamplePlan;
using samples::sum_samples;
using samples::TileRows;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

class Xoshiro256 {
 public:
  explicit Xoshiro256(std::uint64_t seed) {
    for (std::uint64_t& word : state_) word = splitmix64(seed);
  }
  // The generator at a given state (its four words).
  static Xoshiro256 at_state(const std::uint64_t (&words)[4]) {
    Xoshiro256 generator(0);
    std::copy(words, words + 4, generator.state_);
    return generator;
  }
  std::uint64_t word(int w) const { return state_[w]; }
  std::uint64_t next() {
    const std::uint64_t result = rotate(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotate(state_[3], 45);
    return result;
  }
  // Uniform on 0..bound-1 without bias (Lemire's multiply-and-reject).
  std::uint32_t below(std::uint32_t bound) {
    return static_cast<std::uint32_t>(accepted((next() >> 32) * bound, bound) >> 32);
  }
  // The product of a draw that is accepted, from the first one's: where its
  // low half is below 2^32 mod bound, the next draw's, and so on.
  std::uint64_t accepted(std::uint64_t product, std::uint32_t bound) {
    std::uint32_t low = static_cast<std::uint32_t>(product);
    if (low < bound) {
      const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
      while (low < threshold) {
        product = (next() >> 32) * bound;
        low = static_cast<std::uint32_t>(product);
      }
    }
    return product;
  }

 private:
  static std::uint64_t rotate(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

#ifdef MORVANE_AVX_SUMS
// draw_counts() of eight seeds at once (counts of seed d from
// counts + d * stride), their generators side by side in the lanes of
// AVX-512 registers: each lane steps as Xoshiro256::next() does, and the
// rare draw that a lane must reject is redrawn by its own generator.
__attribute__((target("avx512f"))) void draw_eight_counts(const std::uint64_t* seeds, int n_units,
                                                         int* counts, std::ptrdiff_t stride) {
  std::uint64_t words[4][8];
  for (int d = 0; d < 8; ++d) {
    Xoshiro256 generator(seeds[d]);
    for (int w = 0; w < 4; ++w) words[w][d] = generator.word(w);
    std::fill(counts + d * stride, counts + d * stride + n_units, 0);
  }
  __m512i s0 = _mm512_loadu_si512(words[0]), s1 = _mm512_loadu_si512(words[1]);
  __m512i s2 = _mm512_loadu_si512(words[2]), s3 = _mm512_loadu_si512(words[3]);
  const std::uint32_t bound = static_cast<std::uint32_t>(n_units);
  const __m512i bound_lanes = _mm512_set1_epi64(bound), low_half = _mm512_set1_epi64(0xffffffffULL);
  alignas(64) std::uint64_t drawn[8];
  for (int j = 0; j < n_units; ++j) {
    __m512i x = _mm512_add_epi64(s1, _mm512_slli_epi64(s1, 2));  // * 5
    x = _mm512_rol_epi64(x, 7);
    const __m512i result = _mm512_add_epi64(x, _mm512_slli_epi64(x, 3));  // * 9
    const __m512i t = _mm512_slli_epi64(s1, 17);
    s2 = _mm512_xor_si512(s2, s0);
    s3 = _mm512_xor_si512(s3, s1);
    s1 = _mm512_xor_si512(s1, s2);
    s0 = _mm512_xor_si512(s0, s3);
    s2 = _mm512_xor_si512(s2, t);
    s3 = _mm512_rol_epi64(s3, 45);
    __m512i product = _mm512_mul_epu32(_mm512_srli_epi64(result, 32), bound_lanes);
    const __mmask8 low = _mm512_cmplt_epu64_mask(_mm512_and_si512(product, low_half), bound_lanes);
    if (low != 0) {
      _mm512_store_si512(drawn, product);
      _mm512_storeu_si512(words[0], s0);
      _mm512_storeu_si512(words[1], s1);
      _mm512_storeu_si512(words[2], s2);
      _mm512_storeu_si512(words[3], s3);
      for (int d = 0; d < 8; ++d) {
        if (!(low >> d & 1)) continue;
        Xoshiro256 generator = Xoshiro256::at_state({words[0][d], words[1][d], words[2][d], words[3][d]});
        drawn[d] = generator.accepted(drawn[d], bound);
        for (int w = 0; w < 4; ++w) words[w][d] = generator.word(w);
      }
      s0 = _mm512_loadu_si512(words[0]);
      s1 = _mm512_loadu_si512(words[1]);
      s2 = _mm512_loadu_si512(words[2]);
      s3 = _mm512_loadu_si512(words[3]);
      product = _mm512_load_si512(drawn);
    }
    _mm512_store_si512(drawn, _mm512_srli_epi64(product, 32));
    for (int d = 0; d < 8; ++d) ++counts[d * stride + static_cast<std::ptrdiff_t>(drawn[d])];
  }
}
#endif
}  // namespace

void draw_counts(std::uint64_t seed, int n_units, int* counts) {
  std::fill(counts, counts + n_units, 0);
  Xoshiro256 generator(seed);
  for (int j = 0; j < n_units; ++j) ++counts[generator.below(static_cast<std::uint32_t>(n_units))];
}

Eigen::MatrixXd bootstrap_statistics(const StatisticsView& stats, const std::vector<int>& unit,
                                     int n_units, const std::vector<std::uint64_t>& seeds,
                                     const PoolingRule& rule, int threads,
                                     const Interruption& interruption, Eigen::MatrixXi* counts) {
  const int k = stats.k, m = stats.m, q = m - 1;
  const std::ptrdiff_t n = stats.size();
  const std::ptrdiff_t n_draws = static_cast<std::ptrdiff_t>(seeds.size());
  const SamplePlan plan = plan_samples(stats, rule, threads);
  // every draw reads every row: they are made once, tile by tile on the threads
  StatisticsArray<double> rows(static_cast<std::size_t>(n) * plan.width);
  std::vector<char> finite(n);
  for_each_block(n, samples::kGroupsPerTile, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    fill_rows(stats, plan, first, last, rows.data() + first * plan.width, finite.data() + first);
  });
  auto rows_of = [&](std::ptrdiff_t first, std::ptrdiff_t) {
    return TileRows{rows.data() + first * plan.width, finite.data() + first};
  };
  Eigen::MatrixXd draws(q + 2 * k, n_draws);
  if (counts != nullptr) counts->resize(n_units, n_draws);
  // per unit, its processed groups: a draw holds a group when it draws a
  // unit with one, which it always does when no unit lacks a group
  std::vector<int> unit_groups(n_units, 0);
  for (std::ptrdiff_t i = 0; i < n; ++i) ++unit_groups[unit[i]];
  const bool some_unit_empty = std::find(unit_groups.begin(), unit_groups.end(), 0) != unit_groups.end();
  // per tile of groups, whether its groups' units follow each other (one
  // group per unit, in order)
  std::vector<char> consecutive_units((n + samples::kGroupsPerTile - 1) / samples::kGroupsPerTile, 1);
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    if (i % samples::kGroupsPerTile != 0 && unit[i] != unit[i - 1] + 1) {
      consecutive_units[i / samples::kGroupsPerTile] = 0;
    }
  }
  const int n_threads = std::max(threads, 1);
  // Draws go in blocks that share one pass over the groups' rows, each tile
  // of rows summed for all the block's draws while it is in cache: 32 draws
  // while their unit counts take at most 16 MiB, else 8. A draw's result
  // does not depend on its block.
  auto run_blocks = [&](auto per_block) {
    constexpr int kDrawsPerBlock = decltype(per_block)::value;
    const std::ptrdiff_t n_blocks = (n_draws + kDrawsPerBlock - 1) / kDrawsPerBlock;
    auto work = [&](std::ptrdiff_t) -> std::ptrdiff_t {
      return kDrawsPerBlock * (n * plan.width + n_units);
    };
    // per thread, the unit counts of its block's draws, draw after draw
    // (n_units each, zeros in the places of a short block): each draw's
    // counts stay in cache while its units are drawn at random
    std::vector<std::vector<int>> workspaces(n_threads);
    for_each_interruptible(
        n_blocks, n_threads, work,
        [&](std::ptrdiff_t block) {
          const std::ptrdiff_t first = block * kDrawsPerBlock;
          const int size = static_cast<int>(std::min<std::ptrdiff_t>(kDrawsPerBlock, n_draws - first));
          std::vector<int>& drawn = workspaces[thread_number()];
          drawn.resize(static_cast<std::size_t>(kDrawsPerBlock) * n_units);
          auto draw_of = [&](int b) { return drawn.data() + static_cast<std::ptrdiff_t>(b) * n_units; };
          int b = 0;
#ifdef MORVANE_AVX_SUMS
          if (samples::has_avx512()) {
            for (; b + 8 <= size; b += 8) draw_eight_counts(&seeds[first + b], n_units, draw_of(b), n_units);
          }
#endif
          for (; b < size; ++b) draw_counts(seeds[first + b], n_units, draw_of(b));
          if (counts != nullptr) {
            for (int d = 0; d < size; ++d) {
              counts->col(first + d) = Eigen::Map<const Eigen::VectorXi>(draw_of(d), n_units);
            }
          }
          std::fill(draw_of(size), draw_of(kDrawsPerBlock), 0);
          std::vector<double> sums(static_cast<std::size_t>(kDrawsPerBlock) * plan.width);
          char any[kDrawsPerBlock];
          for (int d = 0; d < size; ++d) {
            const int* c = draw_of(d);
            bool holds = !some_unit_empty;
            for (int u = 0; u < n_units && !holds; ++u) holds = c[u] > 0 && unit_groups[u] > 0;
            any[d] = holds;
          }
          sum_samples<kDrawsPerBlock>(
              plan, rows_of,
              [&](std::ptrdiff_t tile_first, std::ptrdiff_t tile_last, double* t) {
                // draw by draw, the counts of the tile's units, in order where
                // they follow each other
                const std::ptrdiff_t tile_size = tile_last - tile_first;
                const int* units = unit.data() + tile_first;
                const bool consecutive = consecutive_units[tile_first / samples::kGroupsPerTile];
                constexpr int kGroupsAtOnce = 8;  // their multipliers stay in cache
                std::ptrdiff_t i = 0;
                if (consecutive) {
                  for (; i + kGroupsAtOnce <= tile_size; i += kGroupsAtOnce) {
                    for (int b = 0; b < kDrawsPerBlock; ++b) {
                      const int* c = draw_of(b) + units[i];
                      for (int g = 0; g < kGroupsAtOnce; ++g) t[(i + g) * kDrawsPerBlock + b] = c[g];
                    }
                  }
                }
                for (; i < tile_size; ++i) {
                  for (int b = 0; b < kDrawsPerBlock; ++b) t[i * kDrawsPerBlock + b] = draw_of(b)[units[i]];
                }
              },
              sums.data());
          // a draw keeps no count of its valid groups
          for (int b = 0; b < size; ++b) {
            const SampleEstimate sample =
                finish_sample(plan, k, m, sums.data() + static_cast<std::ptrdiff_t>(b) * plan.width,
                              any[b], 0, false);
            const std::ptrdiff_t d = first + b;
            for (int j = 0; j < q; ++j) draws(j, d) = sample.aliased[j] ? kNaN : sample.gamma(j);
            draws.col(d).segment(q, k) = sample.b_hat;
            draws.col(d).segment(q + k, k) = sample.pooled_weight;
          }
        },
        interruption);
  };
  if (static_cast<double>(n_units) * 32 * sizeof(int) <= 16.0 * 1024 * 1024) {
    run_blocks(std::integral_constant<int, 32>());
  } else {
    run_blocks(std::integral_constant<int, 8>());
  }
  return draws;
}

}  // namespace morvane

// Estimation from the per-group statistics: the common coefficients, the
// per-group and pooled lag coefficients of a sample of groups (the samples'
// rows and their finish, see sample_sums.h) and the covariate sandwich pieces.
#include "parallel_loop.h"
#include "powers_of_two.h"
#include "sample_sums.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace morvane {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Normal equations in the common scale, solved covariate by covariate in
// order (an LDL' factorisation without pivoting), leaving out each covariate
// whose remaining sum of squares is negligible.
void solve_scaled(const Eigen::MatrixXd& total, const Eigen::VectorXd& squares,
                  const std::vector<int>& exponent, SampleEstimate& out) {
  const int q = static_cast<int>(total.rows()) - 1;
  out.gamma = Eigen::VectorXd::Zero(q);
  out.aliased.assign(q, 0);
  if (q == 0) return;
  const Eigen::MatrixXd a = total.bottomRightCorner(q, q);
  const Eigen::VectorXd b = total.col(0).tail(q);
  if (!a.allFinite() || !b.allFinite()) {
    // Non-finite data give a NaN gamma, never a finite, meaningless one.
    out.gamma.setConstant(kNaN);
    return;
  }
  Eigen::MatrixXd lower = Eigen::MatrixXd::Zero(q, q);
  Eigen::VectorXd pivot = Eigen::VectorXd::Zero(q);
  for (int j = 0; j < q; ++j) {
    for (int l = 0; l < j; ++l) {
      if (out.aliased[l]) continue;
      double sum = a(j, l);
      for (int t = 0; t < l; ++t) sum -= lower(j, t) * lower(l, t) * pivot(t);
      lower(j, l) = sum / pivot(l);
    }
    double d = a(j, j);
    for (int t = 0; t < j; ++t) d -= lower(j, t) * lower(j, t) * pivot(t);
    if (!(d > kAliasTolerance * squares(1 + j))) {
      out.aliased[j] = 1;
      lower.row(j).setZero();
      continue;
    }
    pivot(j) = d;
    lower(j, j) = 1.0;
  }
  // Solve L D L' c = b over the retained covariates.
  Eigen::VectorXd c = Eigen::VectorXd::Zero(q);
  for (int j = 0; j < q; ++j) {
    if (out.aliased[j]) continue;
    double sum = b(j);
    for (int l = 0; l < j; ++l) sum -= lower(j, l) * c(l);
    c(j) = sum;
  }
  for (int j = 0; j < q; ++j) {
    if (!out.aliased[j]) c(j) /= pivot(j);
  }
  for (int j = q - 1; j >= 0; --j) {
    if (out.aliased[j]) continue;
    double sum = c(j);
    for (int l = j + 1; l < q; ++l) sum -= lower(l, j) * c(l);
    c(j) = sum;
  }
  for (int j = 0; j < q; ++j) out.gamma(j) = times_two_to(c(j), exponent[0] - exponent[1 + j]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Estimation from statistics

namespace {

// gamma_s * 2^(exponent[s + 1] - exponent[0]), into `out` (gamma's size):
// gamma in the units of maps scaled by `exponent`, where it is of ordinary
// size whatever the data's scale.
void relative_to_outcome(const Eigen::VectorXd& gamma, const int* exponent, Eigen::VectorXd& out) {
  for (Eigen::Index s = 0; s < gamma.size(); ++s) {
    out(s) = times_two_to(gamma(s), exponent[s + 1] - exponent[0]);
  }
}

// Row of a k x m map (starting at `row`, stride k) applied to (1, -gamma);
// an aliased covariate's zero gamma never meets its map.
double apply_map(const double* row, int k, int m, const Eigen::VectorXd& gamma) {
  double value = row[0];
  for (int s = 1; s < m; ++s) {
    if (gamma(s - 1) != 0.0) value -= row[s * k] * gamma(s - 1);
  }
  return value;
}

}  // namespace

namespace samples {

SamplePlan plan_samples(const StatisticsView& stats, const PoolingRule& rule, int threads) {
  const int m = stats.m, k = stats.k;
  const std::ptrdiff_t n = stats.size();
  const int none = std::numeric_limits<int>::min();
  // the largest exponents of each block of groups, then of all blocks: a
  // maximum does not depend on the order it is taken in
  const std::ptrdiff_t n_blocks = (n + kGroupsPerBlock - 1) / kGroupsPerBlock;
  std::vector<int> largest(static_cast<std::size_t>(n_blocks) * (2 * m + 1), none);
  for_each_block(n, kGroupsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    std::vector<int> block(2 * m + 1, none);  // the block's own, written back once
    int* exponent = block.data();
    int* map_exponent = exponent + m;
    int& weight_exponent = map_exponent[m];
    for (std::ptrdiff_t i = first; i < last; ++i) {
      for (int s = 0; s < m; ++s) {
        const int column = stats.exponents[i * m + s];
        exponent[s] = std::max(exponent[s], column + stats.weight_exponents[i]);
        map_exponent[s] = std::max(map_exponent[s], column);
      }
      const double w = stats.weight[i];
      if (std::isfinite(w) && w != 0.0) weight_exponent = std::max(weight_exponent, binary_exponent(w));
    }
    std::copy(block.begin(), block.end(), largest.begin() + first / kGroupsPerBlock * (2 * m + 1));
  });
  SamplePlan plan;
  plan.exponent.assign(m, none);
  plan.map_exponent.assign(m, none);
  int weight_exponent = none;
  for (std::ptrdiff_t b = 0; b < n_blocks; ++b) {
    const int* block = largest.data() + b * (2 * m + 1);
    for (int s = 0; s < m; ++s) {
      plan.exponent[s] = std::max(plan.exponent[s], block[s]);
      plan.map_exponent[s] = std::max(plan.map_exponent[s], block[m + s]);
    }
    weight_exponent = std::max(weight_exponent, block[2 * m]);
  }
  for (int s = 0; s < m; ++s) {
    if (plan.exponent[s] == none) plan.exponent[s] = 0;
    if (plan.map_exponent[s] == none) plan.map_exponent[s] = 0;
  }
  plan.weight_exponent = weight_exponent == none ? 0 : weight_exponent;

  const int q = m - 1;
  plan.k = k;
  plan.weighted = q * (q + 3) / 2 + q;
  plan.width = plan.weighted + k + k * m;
  plan.scaled_weight.resize(n);
  plan.valid.resize(n);
  plan.pooled.resize(n);
  plan.exact_fit.resize(n);
  for_each_block(n, kGroupsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    for (std::ptrdiff_t i = first; i < last; ++i) {
      plan.scaled_weight[i] = times_two_to(stats.weight[i], -plan.weight_exponent);
      const unsigned char* identified = stats.identified + i * k;
      const bool poolable = rule.pool_exact_fits || stats.rows[i] > k + rule.partialled_columns;
      bool valid = poolable && stats.weight[i] != 0.0;
      for (int l = 0; l < k && valid; ++l) valid = identified[l] == 1;
      plan.valid[i] = valid;
      plan.pooled[i] = rule.valid_groups_only ? valid : poolable;
      plan.exact_fit[i] = !poolable;
    }
  });
  return plan;
}

void fill_rows(const StatisticsView& stats, const SamplePlan& plan, std::ptrdiff_t first,
               std::ptrdiff_t last, double* rows, char* finite) {
  const int m = stats.m, k = stats.k, q = m - 1;
  std::vector<int> e(m);
  for (std::ptrdiff_t i = first; i < last; ++i) {
    const unsigned char* identified = stats.identified + i * k;
    double* row = rows + (i - first) * plan.width;
    const int* column = stats.exponents + i * m;
    for (int s = 0; s < m; ++s) e[s] = column[s] + stats.weight_exponents[i];
    double* normal = row;
    for (int a = 1; a < m; ++a) {
      const int shift_a = e[a] - plan.exponent[a];
      // entries (b, a), b <= a: the triangle's column a, in order
      const double* gram_column = stats.gram(i) + a * (a + 1) / 2;
      for (int b = 0; b <= a; ++b) {
        *normal++ = times_two_to(gram_column[b], shift_a + e[b] - plan.exponent[b]);
      }
      row[plan.weighted - q + a - 1] = times_two_to(stats.squares[i * m + a], 2 * shift_a);
    }
    double* indicator = row + plan.weighted;
    double* map = indicator + k;
    // read once: the row's stores could otherwise change them, as far as
    // the compiler knows
    const bool pooled = plan.pooled[i];
    const double* group_map = stats.map(i);
    for (int l = 0; l < k; ++l) indicator[l] = pooled && identified[l] == 1 ? 1.0 : 0.0;
    // the map's columns in common units, times_two_to() of each entry that
    // enters, its power of two made once a column
    for (int s = 0; s < m; ++s) {
      const int shift = column[s] - plan.map_exponent[s];
      const double* from = group_map + s * k;
      double* to = map + s * k;
      if (is_normal_power(shift)) {
        const double power = normal_power_of_two(shift);
        for (int l = 0; l < k; ++l) to[l] = indicator[l] != 0.0 ? from[l] * power : 0.0;
      } else {
        for (int l = 0; l < k; ++l) to[l] = indicator[l] != 0.0 ? std::ldexp(from[l], shift) : 0.0;
      }
    }
    // an infinite or missing entry makes its product with zero NaN
    // (four sums, which need no order)
    double zeros[4] = {0.0, 0.0, 0.0, 0.0};
    int c = 0;
    for (; c + 4 <= plan.width; c += 4) {
      for (int j = 0; j < 4; ++j) zeros[j] += row[c + j] * 0.0;
    }
    for (; c < plan.width; ++c) zeros[0] += row[c] * 0.0;
    finite[i - first] = std::isfinite(plan.scaled_weight[i]) && zeros[0] + zeros[1] + zeros[2] + zeros[3] == 0.0;
  }
}

SampleEstimate finish_sample(const SamplePlan& plan, int k, int m, const double* sums, bool any,
                             int n_valid, bool valid_groups_only) {
  // the normal equations (symmetric) and the sums of squares in full; the
  // outcome's own entries are never read
  Eigen::MatrixXd total = Eigen::MatrixXd::Zero(m, m);
  Eigen::VectorXd squares = Eigen::VectorXd::Zero(m);
  const double* normal = sums;
  for (int a = 1; a < m; ++a) {
    for (int b = 0; b <= a; ++b) total(a, b) = total(b, a) = *normal++;
    squares(a) = sums[plan.weighted - (m - 1) + a - 1];
  }
  const double* pooled_weight = sums + plan.weighted;
  const double* pooled_maps = pooled_weight + k;
  SampleEstimate out;
  out.n_valid_groups = valid_groups_only ? n_valid : 0;
  if (any) {
    solve_scaled(total, squares, plan.exponent, out);
  } else {  // no processed group: gamma stays zero, nothing is solved
    out.gamma = Eigen::VectorXd::Zero(m - 1);
    out.aliased.assign(m - 1, 0);
  }
  out.pooled_weight = Eigen::VectorXd::Zero(k);
  out.b_hat = Eigen::VectorXd::Zero(k);
  Eigen::VectorXd relative_gamma(m - 1);
  relative_to_outcome(out.gamma, plan.map_exponent.data(), relative_gamma);
  for (int l = 0; l < k; ++l) {
    out.pooled_weight(l) = times_two_to(pooled_weight[l], plan.weight_exponent);
    if (!(pooled_weight[l] > 0)) continue;
    const double weighted_sum = apply_map(pooled_maps + l, k, m, relative_gamma);
    out.b_hat(l) = times_two_to(weighted_sum / pooled_weight[l], plan.map_exponent[0]);
  }
  return out;
}

}  // namespace samples

using samples::finish_sample;
using samples::fill_rows;
using samples::kGroupsPerTile;
using samples::plan_samples;
using samples::SamplePlan;
using samples::sum_samples;
using samples::TileRows;

PooledEstimate estimate_from_statistics(const StatisticsView& stats, const PoolingRule& rule,
                                        int threads, double* beta) {
  SamplePlan plan = plan_samples(stats, rule, threads);
  const int k = stats.k, m = stats.m;
  const std::ptrdiff_t n = stats.size();
  std::vector<double> sums(plan.width);
  // one sample: the rows of a batch of tiles, eight per thread, are made on
  // the threads while they stay in cache, then summed tile by tile, in the
  // groups' order, as one thread sums them
  const std::ptrdiff_t batch = std::min(n, kGroupsPerTile * 8 * std::max(threads, 1));
  StatisticsArray<double> batch_rows(static_cast<std::size_t>(batch) * plan.width);
  std::vector<char> batch_finite(batch);
  std::ptrdiff_t batch_first = -1;
  auto rows_of = [&](std::ptrdiff_t first, std::ptrdiff_t) {
    const std::ptrdiff_t start = first - first % batch;  // tiles never straddle batches
    if (start != batch_first) {
      batch_first = start;
      for_each_block(std::min(batch, n - start), kGroupsPerTile, threads,
                     [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
                       fill_rows(stats, plan, start + begin, start + end,
                                 batch_rows.data() + begin * plan.width, batch_finite.data() + begin);
                     });
    }
    return TileRows{batch_rows.data() + (first - start) * plan.width, batch_finite.data() + (first - start)};
  };
  sum_samples<1>(
      plan, rows_of,
      [](std::ptrdiff_t first, std::ptrdiff_t last, double* t) {
        for (std::ptrdiff_t i = first; i < last; ++i) t[(i - first) * samples::multipliers_per_group<1>()] = 1.0;
      },
      sums.data());
  const char any = n > 0;
  const int n_valid = static_cast<int>(std::count(plan.valid.begin(), plan.valid.end(), 1));
  PooledEstimate estimate;
  estimate.sample = finish_sample(plan, k, m, sums.data(), any, n_valid, rule.valid_groups_only);
  const double* pooled_weight = sums.data() + plan.weighted;
  const double* pooled_maps = pooled_weight + k;
  estimate.slope.resize(k, m - 1);
  for (int s = 1; s < m; ++s) {
    for (int l = 0; l < k; ++l) {
      const double total = pooled_weight[l] > 0 ? pooled_weight[l] : 1.0;
      estimate.slope(l, s - 1) = -times_two_to(pooled_maps[l + s * k], plan.map_exponent[s]) / total;
    }
  }
  // the plan's flags are the estimate's: the plan is done with
  estimate.valid = std::move(plan.valid);
  estimate.pooled = std::move(plan.pooled);
  estimate.exact_fit = std::move(plan.exact_fit);
  estimate.beta = beta;
  if (beta == nullptr) return estimate;
  // each block's groups written where they are held, on its own thread, so
  // that the thread first touches their pages
  const Eigen::VectorXd& gamma = estimate.sample.gamma;
  for_each_block(n, kGroupsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    Eigen::VectorXd relative_gamma(m - 1);
    for (std::ptrdiff_t i = first; i < last; ++i) {
      const int* exponent = stats.exponents + i * m;
      relative_to_outcome(gamma, exponent, relative_gamma);
      for (int l = 0; l < k; ++l) {
        beta[l * n + i] = times_two_to(apply_map(stats.map(i) + l, k, m, relative_gamma), exponent[0]);
      }
    }
  });
  return estimate;
}

void partialled_coefficients(const StatisticsView& stats, int n_out, const Eigen::VectorXd& gamma,
                             double* out) {
  const int k = stats.k, m = stats.m;
  const std::ptrdiff_t n = stats.size();
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double* map = stats.map(i);
    const int* exponent = stats.exponents + i * m;
    for (int c = 0; c < n_out; ++c) {
      const double* row = map + (k - n_out + c);
      double value = times_two_to(row[0], exponent[0]);
      for (int s = 1; s < m; ++s) {
        if (gamma(s - 1) != 0.0) value = value - times_two_to(row[s * k], exponent[s]) * gamma(s - 1);
      }
      out[c * n + i] = value;
    }
  }
}

std::vector<int> identifying_groups(const StatisticsView& stats, const PooledEstimate& estimate) {
  const int k = stats.k;
  std::vector<int> out(k, 0);
  for (std::ptrdiff_t i = 0; i < stats.size(); ++i) {
    if (!estimate.pooled[i] || stats.weight[i] == 0.0) continue;
    for (int l = 0; l < k; ++l) out[l] += stats.identified[i * k + l] == 1;
  }
  return out;
}

CovariateScores covariate_scores(const StatisticsView& stats, const Eigen::VectorXd& gamma,
                                 const std::vector<int>& unit_of, int n_units, int threads) {
  const int m = stats.m, q = m - 1;
  const std::ptrdiff_t n = stats.size();
  CovariateScores out;
  // Units per column: the largest exponent of the groups' scaled columns,
  // when extreme (see extreme_exponent()); block by block, then over the
  // blocks.
  constexpr int none = std::numeric_limits<int>::min();
  const std::ptrdiff_t n_blocks = (n + kGroupsPerBlock - 1) / kGroupsPerBlock;
  std::vector<int> largest(static_cast<std::size_t>(n_blocks) * m, none);
  for_each_block(n, kGroupsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    std::vector<int> block(m, none);  // the block's own, written back once
    for (std::ptrdiff_t i = first; i < last; ++i) {
      for (int s = 0; s < m; ++s) {
        block[s] = std::max(block[s], stats.exponents[i * m + s] + stats.weight_exponents[i]);
      }
    }
    std::copy(block.begin(), block.end(), largest.begin() + first / kGroupsPerBlock * m);
  });
  std::vector<int> unit(m, none);
  for (std::ptrdiff_t b = 0; b < n_blocks; ++b) {
    for (int s = 0; s < m; ++s) unit[s] = std::max(unit[s], largest[b * m + s]);
  }
  for (int s = 0; s < m; ++s) unit[s] = unit[s] == none ? 0 : extreme_exponent(unit[s]);
  out.outcome_exponent = unit[0];
  out.exponent.assign(unit.begin() + 1, unit.end());
  Eigen::VectorXd scaled_gamma(q);
  for (int s = 0; s < q; ++s) scaled_gamma(s) = times_two_to(gamma(s), unit[1 + s] - unit[0]);
  out.bread = Eigen::MatrixXd::Zero(q, q);
  out.scores = Eigen::MatrixXd::Zero(q, n_units);
  // Each group's covariate block and score, made on the threads a batch at
  // a time, then added in the groups' order.
  const std::ptrdiff_t batch = std::min<std::ptrdiff_t>(n, 4 * kGroupsPerBlock);
  const std::ptrdiff_t per_group = static_cast<std::ptrdiff_t>(q) * q + q;
  StatisticsArray<double> made(static_cast<std::size_t>(batch) * per_group);
  auto made_for = [&](std::ptrdiff_t i) { return made.data() + i % batch * per_group; };
  make_then_take_in_order(
      n, batch, kGroupsPerBlock, threads,
      [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        Eigen::MatrixXd gram(m, m);
        for (std::ptrdiff_t i = first; i < last; ++i) {
          const int* e = stats.exponents + i * m;
          const int twice_weight = 2 * stats.weight_exponents[i];
          // entry (a, b), a <= b, of the Gram matrix in the common units
          const double* triangle = stats.gram(i);
          auto entry = [&](int a, int b) {
            return times_two_to(triangle[b * (b + 1) / 2 + a], e[a] + e[b] + twice_weight - unit[a] - unit[b]);
          };
          double* block = made_for(i);
          double* score = block + q * q;
          for (int b = 0; b < q; ++b) {
            for (int a = 0; a <= b; ++a) block[b * q + a] = block[a * q + b] = entry(1 + a, 1 + b);
          }
          if (q < 4) {
            // the block's products subtracted column by column, as Eigen's
            // matrix-vector product subtracts so few columns, without its
            // cost of setting up
            for (int a = 0; a < q; ++a) score[a] = entry(0, 1 + a);
            for (int b = 0; b < q; ++b) {
              for (int a = 0; a < q; ++a) score[a] -= block[b * q + a] * scaled_gamma(b);
            }
          } else {
            for (int a = 1; a < m; ++a) gram(a, 0) = entry(0, a);
            gram.bottomRightCorner(q, q) = Eigen::Map<const Eigen::MatrixXd>(block, q, q);
            Eigen::Map<Eigen::VectorXd>(score, q) =
                gram.col(0).tail(q) - gram.bottomRightCorner(q, q) * scaled_gamma;
          }
        }
      },
      [&](std::ptrdiff_t first, std::ptrdiff_t last) {
        double* bread = out.bread.data();
        for (std::ptrdiff_t i = first; i < last; ++i) {
          const double* from = made_for(i);
          for (int a = 0; a < q * q; ++a) bread[a] += from[a];
          double* score = out.scores.col(unit_of[i]).data();
          for (int a = 0; a < q; ++a) score[a] += from[q * q + a];
        }
      });
  return out;
}

}  // namespace morvane

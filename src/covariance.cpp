// The mean-group covariance of a fit's pooled and common coefficients, from
// the per-group statistics and the estimate: each original group's influence
// on the coefficients, clustered by original group.
#include "kernels.h"
#include "parallel_loop.h"
#include "powers_of_two.h"

#include <cmath>
#include <limits>
#include <utility>

namespace morvane {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// n / (n - 1), the small-sample factor of n clusters; NaN below two.
double small_sample_factor(int n) { return n > 1 ? static_cast<double>(n) / (n - 1) : kNaN; }

// Where blocks of about kGroupsPerBlock groups start (then the number of
// groups), each unit's groups within one block, so that a unit's sums over
// its block are its sums over all its groups in their order; one block when
// some unit's groups are not consecutive.
std::vector<std::ptrdiff_t> unit_blocks(const std::vector<int>& unit, int n_units) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(unit.size());
  std::vector<char> seen(n_units, 0);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (i > 0 && unit[i] == unit[i - 1]) continue;
    if (seen[unit[i]]) return {0, n};
    seen[unit[i]] = 1;
  }
  std::vector<std::ptrdiff_t> starts = {0};
  for (std::ptrdiff_t at = kGroupsPerBlock; at < n; at += kGroupsPerBlock) {
    std::ptrdiff_t start = std::max(at, starts.back() + 1);
    while (start < n && unit[start] == unit[start - 1]) ++start;
    if (start < n) starts.push_back(start);
  }
  starts.push_back(n);
  return starts;
}
}  // namespace

ScaledCovariance mean_group_covariance(const StatisticsView& stats, const PooledEstimate& estimate,
                                       const std::vector<int>& unit,
                                       int n_units, int threads, Eigen::MatrixXd* gamma_influence) {
  const int k = stats.k, q = stats.m - 1;
  const std::ptrdiff_t n = stats.size();
  ScaledCovariance out;
  out.scaled = Eigen::MatrixXd::Constant(k + q, k + q, kNaN);
  out.exponent.assign(k + q, 0);

  // Which groups enter each pooled coefficient, their total weight and mean.
  // (a pooled group of non-zero weight, for the coefficients it identifies)
  auto pools = [&](std::ptrdiff_t i) { return estimate.pooled[i] && stats.weight[i] != 0.0; };
  Eigen::VectorXd total = Eigen::VectorXd::Zero(k), mean = Eigen::VectorXd::Zero(k);
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (!pools(i)) continue;
    const unsigned char* identified = stats.identified + i * k;
    const double weight = stats.weight[i];
    for (int j = 0; j < k; ++j) {
      if (identified[j] != 1) continue;
      total(j) += weight;
      mean(j) += weight * estimate.coefficient(i, j);
    }
  }
  mean = mean.cwiseQuotient(total);

  // The identified covariates' bread and each unit's score.
  std::vector<int> kept;
  for (int s = 0; s < q; ++s) {
    if (!estimate.sample.aliased[s]) kept.push_back(s);
  }
  const int q_kept = static_cast<int>(kept.size());
  CovariateScores sandwich = covariate_scores(stats, estimate.sample.gamma, unit, n_units, threads);
  Eigen::MatrixXd bread(q_kept, q_kept);
  for (int a = 0; a < q_kept; ++a) {
    for (int b = 0; b < q_kept; ++b) bread(a, b) = sandwich.bread(kept[a], kept[b]);
  }

  // the identified covariates' scores: all of them as they are, without a copy
  Eigen::MatrixXd unit_scores;
  if (q_kept == q) {
    unit_scores = std::move(sandwich.scores);
  } else {
    unit_scores.resize(q_kept, n_units);
    for (int a = 0; a < q_kept; ++a) unit_scores.row(a) = sandwich.scores.row(kept[a]);
  }
  sandwich.scores.resize(0, 0);

  // Influence of each unit: the lag coefficients' dispersion, then gamma's.
  // zeroed block by block on the threads, which take its fresh pages in turn
  Eigen::MatrixXd influence(n_units, k + q_kept);
  for_each_block(n_units, kGroupsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    influence.middleRows(first, last - first).setZero();
  });
  // Each unit's influence is a sum over its groups in their order: blocks
  // of whole units run on the threads.
  std::vector<char> pooled_unit(static_cast<std::size_t>(n_units) * k, 0), in_cluster(n_units, 0);
  const std::vector<std::ptrdiff_t> starts = unit_blocks(unit, n_units);
  for_each_block(static_cast<std::ptrdiff_t>(starts.size()) - 1, 1, threads, [&](std::ptrdiff_t b, std::ptrdiff_t) {
    for (std::ptrdiff_t i = starts[b]; i < starts[b + 1]; ++i) {
      const int u = unit[i];
      if (pools(i)) {
        const unsigned char* identified = stats.identified + i * k;
        const double weight = stats.weight[i];
        for (int j = 0; j < k; ++j) {
          if (identified[j] != 1) continue;
          influence(u, j) += weight * (estimate.coefficient(i, j) - mean(j)) / total(j);
          pooled_unit[static_cast<std::size_t>(u) * k + j] = 1;
        }
      }
      // a group left out of the pool as an exact fit (as the estimate decided it,
      // its partialled averages counted) has no residual to give
      if (stats.weight[i] != 0.0 && !estimate.exact_fit[i]) in_cluster[u] = 1;
    }
  });
  if (q_kept > 0) {
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(bread);
    if (!(lu.rcond() >= std::numeric_limits<double>::epsilon())) {
      if (gamma_influence != nullptr) gamma_influence->resize(n_units, 0);
      return out;
    }
    // phi in the units of the data: gamma_a's are 2^(outcome - covariate a);
    // each unit's own, in blocks of units on the threads (large ones: each
    // solve has its cost)
    Eigen::MatrixXd slope(k, q_kept);
    for (int a = 0; a < q_kept; ++a) slope.col(a) = estimate.slope.col(kept[a]);
    // phi is gamma's influence, the last columns of `influence`
    for_each_block(n_units, 4 * kGroupsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
      const Eigen::Index units = last - first;
      auto block = influence.middleRows(first, units).rightCols(q_kept);
      block = lu.solve(unit_scores.middleCols(first, units)).transpose();
      for (int a = 0; a < q_kept; ++a) {
        const int exponent = sandwich.outcome_exponent - sandwich.exponent[kept[a]];
        for (Eigen::Index u = 0; u < units; ++u) block(u, a) = times_two_to(block(u, a), exponent);
      }
      influence.middleRows(first, units).leftCols(k).noalias() += block * slope.transpose();
    });
    unit_scores.resize(0, 0);
    if (gamma_influence != nullptr) *gamma_influence = influence.rightCols(q_kept);
  }

  if (q_kept == 0 && gamma_influence != nullptr) gamma_influence->resize(n_units, 0);

  // D (Psi' Psi) D, into the rows and columns of the kept coefficients.
  Eigen::VectorXd factor(k + q_kept);
  for (int j = 0; j < k; ++j) {
    int units = 0;
    for (int u = 0; u < n_units; ++u) units += pooled_unit[static_cast<std::size_t>(u) * k + j];
    factor(j) = std::sqrt(small_sample_factor(units));
  }
  int clusters = 0;
  for (int u = 0; u < n_units; ++u) clusters += in_cluster[u];
  factor.tail(q_kept).setConstant(std::sqrt(small_sample_factor(clusters)));
  // Each coefficient's influences scaled to ordinary magnitude when extreme,
  // so that their products neither overflow nor underflow.
  std::vector<int> exponent(k + q_kept);
  for (int j = 0; j < k + q_kept; ++j) {
    exponent[j] = n_units > 0 ? extreme_exponent(influence.col(j).cwiseAbs().maxCoeff()) : 0;
    scale_by_two_to(influence.col(j), -exponent[j]);
  }
  const Eigen::MatrixXd product = factor.asDiagonal() * (influence.transpose() * influence) *
                                  factor.asDiagonal();
  std::vector<int> position(k + q_kept);
  for (int j = 0; j < k; ++j) position[j] = j;
  for (int a = 0; a < q_kept; ++a) position[k + a] = k + kept[a];
  for (int a = 0; a < k + q_kept; ++a) {
    out.exponent[position[a]] = exponent[a];
    for (int b = 0; b < k + q_kept; ++b) out.scaled(position[a], position[b]) = product(a, b);
  }
  return out;
}

}  // namespace morvane

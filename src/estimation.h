// Estimation from the per-group statistics: the estimate of a sample of
// groups, its mean-group covariance and the bootstrap, all functions of the
// statistics that the pass (panel_estimation.h) makes.
#ifndef MORVANE_ESTIMATION_H
#define MORVANE_ESTIMATION_H

#include "panel_estimation.h"

#include <cstdint>
#include <vector>

namespace morvane {

// The estimate of one sample of groups, processed group i counted as often
// as the sample holds it (every group once for the whole sample).
//  * gamma: the normal equations of the summed Gram blocks, solved covariate
//    by covariate in order; a covariate whose remaining sum of squares is not
//    above kAliasTolerance times its own sum of squares is aliased, left out,
//    and its gamma is 0. Non-finite normal equations give a NaN gamma.
//  * pooled_weight, b_hat: per coefficient, the total weight of the pooled groups that
//    identify it and their weighted mean coefficient, from the weighted sums
//    of the groups' maps applied to (1, -gamma). Which groups are pooled is
//    the PoolingRule's.
// Which groups enter the pooled coefficients. A group with no more rows than
// coefficients is fitted exactly, so nothing in its data measures its
// coefficients' error: it is pooled only under `pool_exact_fits`. A group is
// valid when it identifies every coefficient, its weight is not 0 and it may
// be pooled; under `valid_groups_only` only valid groups are pooled. The
// `partialled_columns` a group's design holds beyond the k pooled ones
// (partialled out, never pooled) count among its coefficients here.
struct PoolingRule {
  bool valid_groups_only = false;
  bool pool_exact_fits = true;
  int partialled_columns = 0;
};

struct SampleEstimate {
  Eigen::VectorXd gamma;
  std::vector<char> aliased;
  Eigen::VectorXd pooled_weight;  // R reads it as "Nobs"
  Eigen::VectorXd b_hat;
  int n_valid_groups = 0;  // counted with multiplicity
};

// The whole-sample estimate with its per-group detail, its loops over groups
// on up to `threads` threads (the same estimate for any number).
struct PooledEstimate {
  SampleEstimate sample;
  // n x k, held by column in the caller's memory: each group's minimum-norm
  // least-squares coefficients given gamma, its estimates where identified
  const double* beta = nullptr;
  double coefficient(std::ptrdiff_t group, int l) const {
    return beta[l * static_cast<std::ptrdiff_t>(valid.size()) + group];
  }
  std::vector<char> valid;   // per processed group
  std::vector<char> pooled;  // per processed group: enters the pooling
  std::vector<char> exact_fit;  // per processed group: left out as an exact fit
  Eigen::MatrixXd slope;     // k x q: dB/dgamma, minus the weighted mean of the covariate
                             // maps of the groups pooled for each coefficient (0 without any)
};
// The per-group coefficients are written to `beta` (n x k, held by column),
// each block of groups on the thread that computes it; the caller keeps that
// memory while it reads the estimate. Without `beta` they are not computed.
PooledEstimate estimate_from_statistics(const StatisticsView& stats, const PoolingRule& rule,
                                        int threads, double* beta = nullptr);

// Each processed group's least-squares coefficients of the last
// `n_out` columns of its design (the averages', partialled out and never
// pooled) given gamma: those rows of its map applied to (1, -gamma), each
// column in the data's units first, times_two_to(map_s, exponent_s), then
// minus gamma_s times it, covariate by covariate in order (a zero gamma
// never meets its map). Written to `out`, n x n_out held by column.
void partialled_coefficients(const StatisticsView& stats, int n_out, const Eigen::VectorXd& gamma,
                             double* out);

// Per coefficient, how many groups of non-zero weight that `estimate` pools
// identify it.
std::vector<int> identifying_groups(const StatisticsView& stats, const PooledEstimate& estimate);

// Covariate sandwich pieces: bread = sum of the groups' covariate Gram blocks,
// score of unit u = the sum, in the groups' order, of its groups' covariate-
// outcome blocks minus their covariate blocks times gamma (q x n_units;
// processed group i belongs to unit unit_of[i], 0-based). They are held in
// units of powers of two, so that they
// neither overflow nor underflow at any scale of the data: in the data's
// units, bread(a, b) 2^(exponent[a] + exponent[b]) and scores(a, u)
// 2^(exponent[a] + outcome_exponent). An exponent is 0 unless its column's
// statistics are of extreme magnitude (beyond 2^+-400). Its loops over groups
// run on up to `threads` threads, the sums in the groups' order.
struct CovariateScores {
  Eigen::MatrixXd bread;
  Eigen::MatrixXd scores;
  std::vector<int> exponent;
  int outcome_exponent = 0;
};
CovariateScores covariate_scores(const StatisticsView& stats, const Eigen::VectorXd& gamma,
                                 const std::vector<int>& unit_of, int n_units, int threads);

// Covariance of the pooled coefficients B (k) and the common coefficients
// gamma (q) of `estimate`, from each original group's influence, clustered by
// original group: processed group i belongs to unit `unit[i]` (0-based, of
// n_units; the runs of a split group share one). A group's coefficients are
// b_g = map_y,g - map_Z,g gamma, so B_j, the weighted mean over the total
// weight S_j of the groups pooled for j, moves with gamma by the estimate's
// `slope`. Unit c contributes
//   psi_cj = sum over its groups pooled for j of w_g (b_gj - B_j) / S_j
//            + slope_j' phi_c,    phi_c = bread^-1 score_c,
// the bread and scores being those of covariate_scores() over the identified
// covariates, and V = D (Psi' Psi) D with D^2 = n_j / (n_j - 1): n_j the
// units pooled for coefficient j, and for gamma the units with a group of
// non-zero weight that may be pooled under `rule`. Entries are NaN for an
// aliased covariate, for a coefficient pooled from fewer than two units, and
// throughout when the identified covariates' bread is singular. With
// `gamma_influence`, it receives phi (n_units x identified covariates; no
// columns when the bread is singular), from which the influence of any
// smooth function of the per-group coefficients follows.
// The covariance is held as `scaled` with one power of two per coefficient,
// V(a, b) = scaled(a, b) 2^(exponent(a) + exponent(b)), so that standard
// errors are right where V itself overflows or underflows; an exponent is 0
// unless that coefficient's influences are of extreme magnitude. Its loops
// over groups and units run on up to `threads` threads, the same covariance
// for any number.
struct ScaledCovariance {
  Eigen::MatrixXd scaled;
  std::vector<int> exponent;
};
ScaledCovariance mean_group_covariance(const StatisticsView& stats, const PooledEstimate& estimate,
                                       const std::vector<int>& unit, int n_units, int threads,
                                       Eigen::MatrixXd* gamma_influence = nullptr);

// Resampling of `n_units` original groups with replacement for one bootstrap
// draw: counts[u] (n_units entries) is how often unit u is drawn. A draw is fixed by its seed
// (xoshiro256** seeded through splitmix64, unbiased bounded integers), so
// draws are reproducible on any platform and for any number of threads.
void draw_counts(std::uint64_t seed, int n_units, int* counts);

// Bootstrap: draw d resamples the units with seed `seeds[d]`; processed group
// i then enters as often as its unit `unit[i]` (0-based) was drawn (the runs
// of one original group share a unit). Each column of the result stacks the
// draw's gamma (aliased entries NaN), B_hat and pooled weight ("Nobs"); `counts`, when given,
// receives each draw's unit counts (n_units x draws).
Eigen::MatrixXd bootstrap_statistics(const StatisticsView& stats, const std::vector<int>& unit,
                                     int n_units, const std::vector<std::uint64_t>& seeds,
                                     const PoolingRule& rule, int threads,
                                     const Interruption& interruption,
                                     Eigen::MatrixXi* counts);

}  // namespace morvane

#endif  // MORVANE_ESTIMATION_H

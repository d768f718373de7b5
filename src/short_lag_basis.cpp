// The short groups' factorisations called at the lag count of each group:
// one group alone (FixedLagBasis) or two of one size at once
// (PairedLagBasis), each with the bits LagBasis gives it.
#include "short_lag_basis.h"

namespace morvane {

namespace {

// Lag counts known when compiling, up to MaxK columns (K = Eigen::Dynamic:
// any count up to MaxK).
template <int K, int MaxK = K>
struct FixedLags {
  static constexpr int count = K;
  static constexpr int max_count = MaxK;
};

// run(FixedLags<...>()) at the count of `lags` (1 to kMaxFixedLags).
template <typename Run>
auto with_fixed_lags(Eigen::Index lags, Run&& run) -> decltype(run(FixedLags<1>())) {
  switch (lags) {
    case 1: return run(FixedLags<1>());
    case 2: return run(FixedLags<2>());
    case 3: return run(FixedLags<3>());
    case 4: return run(FixedLags<4>());
    case 5: return run(FixedLags<5>());
    case 6: return run(FixedLags<6>());
    case 7: return run(FixedLags<7>());
    case 8: return run(FixedLags<8>());
    // the wider designs of cross-section averages share one instantiation:
    // one per width would save some 5% more of their time for 15% more code
    default: return run(FixedLags<Eigen::Dynamic, kMaxFixedLags>());
  }
}

// Whether a lag matrix has a shape that FixedLagBasis and PairedLagBasis take.
bool fixed_shape(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix) {
  return lag_matrix.rows() <= kMaxFixedRows && lag_matrix.rows() >= lag_matrix.cols() &&
         lag_matrix.cols() >= 1 && lag_matrix.cols() <= kMaxFixedLags;
}

}  // namespace

bool project_short_full_rank(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                             const Eigen::Ref<const Eigen::MatrixXd>& columns, double* residual,
                             double* coefficients) {
  if (!fixed_shape(lag_matrix)) return false;
  return with_fixed_lags(lag_matrix.cols(), [&](auto lags) {
    FixedLagBasis<decltype(lags)::count, decltype(lags)::max_count> basis;
    if (!basis.compute(lag_matrix)) return false;
    basis.project(columns, residual, coefficients);
    return true;
  });
}

ProjectedPair project_short_pair(const ShortGroup& first, const ShortGroup& second,
                                 DoublePair* residual) {
  const ProjectedPair none = {false, false};
  if (!fixed_shape(first.lag_matrix) || first.lag_matrix.rows() != second.lag_matrix.rows() ||
      first.lag_matrix.cols() != second.lag_matrix.cols() ||
      first.columns.cols() != second.columns.cols()) {
    return none;
  }
  return with_fixed_lags(first.lag_matrix.cols(), [&](auto lags) {
    PairedLagBasis<decltype(lags)::count, decltype(lags)::max_count> basis;
    if (!basis.compute(first.lag_matrix, second.lag_matrix)) return none;
    const ProjectedPair certified = {basis.certified(0), basis.certified(1)};
    if (!certified.first && !certified.second) return none;
    double* const coefficients[2] = {first.coefficients, second.coefficients};
    return basis.project(first.columns, second.columns, residual, coefficients) ? certified : none;
  });
}

}  // namespace morvane

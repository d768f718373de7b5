// The residual maker of a design matrix, built on the per-group kernel, whose
// decomposition holds the library's one pseudo-inverse rule.
#include "kernels.h"

namespace morvane {

Eigen::MatrixXd residual_maker(const Eigen::Ref<const Eigen::MatrixXd>& x,
                               const Interruption* interruption) {
  LagBasis basis;
  basis.compute(x, interruption);
  const Eigen::Index n = x.rows();
  Eigen::MatrixXd residual, coefficients;
  {  // at most two n x n matrices at a time
    Eigen::MatrixXd identity(n, n);
    for (Eigen::Index c = 0; c < n; ++c) {  // column by column, reporting the work
      identity.col(c).setZero();
      identity(c, c) = 1.0;
      if (interruption != nullptr) interruption->report(n);
    }
    basis.project(identity, residual, coefficients, interruption);
  }
  basis.to_observations(residual, interruption);
  return residual;
}

}  // namespace morvane

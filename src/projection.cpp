// The residual maker of a design matrix, built on the per-group kernel, whose
// decomposition holds the library's one pseudo-inverse rule.
#include "kernels.h"

namespace morvane {

Eigen::MatrixXd residual_maker(const Eigen::Ref<const Eigen::MatrixXd>& x,
                               const Interruption* interruption) {
  LagBasis basis;
  basis.compute(x, interruption);
  Eigen::MatrixXd residual, coefficients;
  {  // at most two n x n matrices at a time
    const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(x.rows(), x.rows());
    basis.project(identity, residual, coefficients, interruption);
  }
  return basis.to_observations(residual, interruption);
}

}  // namespace morvane

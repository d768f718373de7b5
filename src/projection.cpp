// The pseudo-inverse rule and the residual maker built on it. Both use the
// per-group kernel's decomposition, so the whole library has one rule.
#include "morvane.h"

namespace morvane {

Eigen::MatrixXd pseudo_inverse(const Eigen::Ref<const Eigen::MatrixXd>& a) {
  LagBasis basis;
  basis.compute(a);
  Eigen::MatrixXd residual, inverse;
  basis.project(Eigen::MatrixXd::Identity(a.rows(), a.rows()), residual, inverse);
  return inverse;
}

Eigen::MatrixXd residual_maker(const Eigen::Ref<const Eigen::MatrixXd>& x) {
  LagBasis basis;
  basis.compute(x);
  Eigen::MatrixXd residual, coefficients;
  basis.project(Eigen::MatrixXd::Identity(x.rows(), x.rows()), residual, coefficients);
  return basis.to_observations(residual);
}

}  // namespace morvane

Eigen::MatrixXd compute_projection_cpp(Eigen::Map<Eigen::MatrixXd> X) {
  return morvane::residual_maker(X);
}

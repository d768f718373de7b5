// The pseudo-inverse rule and the residual maker built on it.
#include "kernels.h"

#include <limits>

namespace morvane {

Eigen::MatrixXd pseudo_inverse(const Eigen::Ref<const Eigen::MatrixXd>& a) {
  const Eigen::Index m = a.rows();
  const Eigen::Index k = a.cols();
  if (m == 0 || k == 0) return Eigen::MatrixXd::Zero(k, m);
  // The decomposition computes nothing useful for non-finite input.
  if (!a.allFinite()) return Eigen::MatrixXd::Constant(k, m, std::numeric_limits<double>::quiet_NaN());

  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd.singularValues();
  const double tol = kSingularValueCutoff * s(0);
  Eigen::VectorXd d(s.size());
  for (Eigen::Index j = 0; j < s.size(); ++j) d(j) = tol < s(j) ? 1.0 / s(j) : 0.0;
  return (svd.matrixV() * d.asDiagonal()) * svd.matrixU().transpose();
}

Eigen::MatrixXd residual_maker(const Eigen::Ref<const Eigen::MatrixXd>& x) {
  const Eigen::Index n = x.rows();
  Eigen::MatrixXd p = Eigen::MatrixXd::Identity(n, n);
  if (n == 0 || x.cols() == 0) return p;
  if (!x.allFinite()) return Eigen::MatrixXd::Constant(n, n, std::numeric_limits<double>::quiet_NaN());
  p.noalias() -= x * pseudo_inverse(x);
  return p;
}

}  // namespace morvane

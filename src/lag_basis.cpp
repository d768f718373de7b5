// LagBasis, the per-group kernel: QR and SVD of a group's lag matrix,
// identification of its lags and projection of columns on it.
#include "householder.h"
#include "singular_directions.h"
#include "kernels.h"
#include "powers_of_two.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

inline void LagBasis::apply_reflector(Eigen::Index j, double* column) const {
  morvane::apply_reflector(factor_, tau_, j, column);
}

void LagBasis::compute(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                       const Interruption* interruption) {
  rows_ = static_cast<int>(lag_matrix.rows());
  lags_ = static_cast<int>(lag_matrix.cols());
  const Eigen::Index m = std::min(lag_matrix.rows(), lag_matrix.cols());
  full_rank_ = false;
  identified_.assign(lags_, 0);
  kept_ = 0;
  factor_ = lag_matrix;
  finite_ = factor_.allFinite();
  if (!finite_ || m == 0) return;  // nothing retained, nothing identified

  // An extreme M is factored as M 2^-e, with its largest magnitude in
  // [0.5, 1): squared norms neither overflow nor underflow for any finite
  // input, and the power-of-two factor makes every result exactly that of
  // the rescaled matrix, scaled back.
  exponent_ = rescaling_exponent(factor_.data(), factor_.size());
  scale_values_by_two_to(factor_.data(), factor_.size(), -exponent_);
  tau_.resize(m);
  householder_triangularise(factor_, tau_, interruption);
  inverse_r_.resize(lags_, lags_);
  if (m == lags_ && certify_full_rank(factor_, inverse_r_)) {
    full_rank_ = true;
    identified_.assign(lags_, 1);
    return;
  }

  decompose_transpose(lag_matrix, interruption);
}

void LagBasis::decompose_transpose(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                                   const Interruption* interruption) {
  const std::size_t n = rows_, k = lags_, m = std::min(n, k);
  rotated_.resize(k * m);
  rotations_.resize(m * m);
  norms_.resize(m);
  order_.resize(m);
  right_.resize(k * m);
  left_.resize(m * m);
  inverse_singular_.resize(m);
  left_observed_.resize(n * m);
  transpose_pseudo_inverse_.resize(n * k);
  scaled_lags_.resize(n * k);
  test_residual_.resize(k);
  const DirectionsStorage storage = {
      rotated_.data(), rotations_.data(), norms_.data(), order_.data(),
      right_.data(), left_.data(), inverse_singular_.data(), left_observed_.data(),
      transpose_pseudo_inverse_.data(), scaled_lags_.data(), test_residual_.data()};
  kept_ = static_cast<int>(retained_directions(factor_, tau_, exponent_, lag_matrix, storage,
                                               identified_.data(), interruption));
}

int LagBasis::rank() const {
  if (!finite_) return 0;
  if (full_rank_) return lags_;
  return kept_;
}

bool LagBasis::identified(int lag) const { return identified_[lag] != 0; }

void LagBasis::project(const Eigen::Ref<const Eigen::MatrixXd>& columns, Eigen::MatrixXd& residual,
                       Eigen::MatrixXd& coefficients, const Interruption* interruption) const {
  const Eigen::Index m = std::min(rows_, lags_);
  if (!finite_) {
    residual.setConstant(columns.rows(), columns.cols(), kNaN);
    coefficients.setConstant(lags_, columns.cols(), kNaN);
    return;
  }
  if (m == 0) {  // no lag directions: the residual maker is the identity
    residual = columns;
    coefficients.setZero(lags_, columns.cols());
    return;
  }
  if (full_rank_) {
    project_columns(
        factor_, tau_, exponent_, columns, residual, coefficients,
        [&](double* column, double* coefficient) { solve_with_inverse(inverse_r_, column, coefficient); },
        interruption);
    return;
  }
  residual.resize(columns.rows(), columns.cols());
  coefficients.resize(lags_, columns.cols());
  std::vector<double> along(2 * static_cast<std::size_t>(kept_) + lags_ + 1);
  project_on_directions(factor_, tau_, exponent_, right_.data(), left_.data(),
                        inverse_singular_.data(), kept_, columns, residual.data(),
                        coefficients.data(), along.data(), interruption);
}

void LagBasis::to_observations(Eigen::MatrixXd& residual, const Interruption* interruption) const {
  if (!finite_) {
    residual.setConstant(kNaN);
    return;
  }
  const Eigen::Index m = std::min(rows_, lags_);
  for (Eigen::Index c = 0; c < residual.cols(); ++c) {
    double* column = &residual(0, c);
    const int exponent = rescaling_exponent(column, rows_);
    scale_values_by_two_to(column, rows_, -exponent);
    for (Eigen::Index j = m - 1; j >= 0; --j) apply_reflector(j, column);
    scale_values_by_two_to(column, rows_, exponent);
    if (interruption != nullptr) interruption->report(rows_ * m);
  }
}

}  // namespace morvane

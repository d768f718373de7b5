// LagBasis, the per-group kernel: QR and SVD of a group's lag matrix,
// identification of its lags and projection of columns on it; and the short
// groups' path to the same results on storage held in place
// (project_short_group()).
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

// The pseudo-inverse of a short group whose factor the certificate does not
// pass, on the same factor, its work reported at once: that of an
// identification test, which bounds the SVD's sweeps of a few lags. A
// function of its own, so that its storage does not weigh on the frame of
// the full-rank groups.
template <int K, int MaxK>
EIGEN_DONT_INLINE int project_rank_deficient(const FixedLagBasis<K, MaxK>& basis,
                                             const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                                             const Eigen::Ref<const Eigen::MatrixXd>& columns,
                                             Eigen::MatrixXd& residual, Eigen::MatrixXd& coefficients,
                                             unsigned char* identified, const Interruption* interruption) {
  ShortDirectionsStorage<MaxK> storage;
  const Eigen::Index kept =
      retained_directions(basis.triangular_factor(), basis.reflector_scales(), basis.exponent(),
                          lag_matrix, storage.view(), identified, nullptr);
  project_on_directions(basis.triangular_factor(), basis.reflector_scales(), basis.exponent(),
                        storage.right(), storage.left(), storage.inverse_singular(), kept, columns,
                        residual, coefficients, storage.along(), nullptr);
  const Eigen::Index k = lag_matrix.cols();
  if (interruption != nullptr) interruption->report(lag_matrix.rows() * k * (k + columns.cols()));
  return static_cast<int>(kept);
}

template <int K, int MaxK = K>
ShortGroupProjection project_short(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                                   const Eigen::Ref<const Eigen::MatrixXd>& columns,
                                   Eigen::MatrixXd& residual, Eigen::MatrixXd& coefficients,
                                   unsigned char* identified, const Interruption* interruption) {
  FixedLagBasis<K, MaxK> basis;
  if (!basis.factor(lag_matrix, interruption)) return {false, 0};
  if (!basis.certify()) {
    return {true, project_rank_deficient(basis, lag_matrix, columns, residual, coefficients,
                                         identified, interruption)};
  }
  basis.project(columns, residual, coefficients);
  std::fill(identified, identified + lag_matrix.cols(), 1);
  return {true, static_cast<int>(lag_matrix.cols())};
}

}  // namespace

ShortGroupProjection project_short_group(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                                         const Eigen::Ref<const Eigen::MatrixXd>& columns,
                                         Eigen::MatrixXd& residual, Eigen::MatrixXd& coefficients,
                                         unsigned char* identified, const Interruption* interruption) {
  if (lag_matrix.rows() > kMaxFixedRows || lag_matrix.rows() == 0 || lag_matrix.cols() == 0 ||
      lag_matrix.cols() > kMaxFixedLags) {
    return {false, 0};
  }
  switch (lag_matrix.cols()) {
#define MORVANE_PROJECT_SHORT(...) \
  project_short<__VA_ARGS__>(lag_matrix, columns, residual, coefficients, identified, interruption)
    case 1: return MORVANE_PROJECT_SHORT(1);
    case 2: return MORVANE_PROJECT_SHORT(2);
    case 3: return MORVANE_PROJECT_SHORT(3);
    case 4: return MORVANE_PROJECT_SHORT(4);
    case 5: return MORVANE_PROJECT_SHORT(5);
    case 6: return MORVANE_PROJECT_SHORT(6);
    case 7: return MORVANE_PROJECT_SHORT(7);
    case 8: return MORVANE_PROJECT_SHORT(8);
    // the wider designs of cross-section averages share one instantiation:
    // one per width runs 8% fewer instructions in them but takes 6% more
    // time (measured at 13 columns), for 14% more code
    default: return MORVANE_PROJECT_SHORT(Eigen::Dynamic, kMaxFixedLags);
#undef MORVANE_PROJECT_SHORT
  }
}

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
  std::vector<double> along(2 * static_cast<std::size_t>(kept_));
  project_on_directions(factor_, tau_, exponent_, right_.data(), left_.data(),
                        inverse_singular_.data(), kept_, columns, residual, coefficients,
                        along.data(), interruption);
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

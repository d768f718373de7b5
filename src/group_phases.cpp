// The per-group kernel and the two per-group estimation steps.
#include "morvane.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace morvane {

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

inline void LagBasis::apply_reflector(Eigen::Index j, double* column) const {
  const double tau = tau_(j);
  if (tau == 0.0) return;
  const Eigen::Index tail_length = rows_ - j - 1;
  const Eigen::Map<const Eigen::VectorXd> v(&factor_(j + 1, j), tail_length);
  Eigen::Map<Eigen::VectorXd> x(column + j + 1, tail_length);
  const double w = tau * (column[j] + v.dot(x));
  column[j] -= w;
  x -= w * v;
}

void LagBasis::compute(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix) {
  rows_ = static_cast<int>(lag_matrix.rows());
  lags_ = static_cast<int>(lag_matrix.cols());
  const Eigen::Index m = std::min(lag_matrix.rows(), lag_matrix.cols());
  finite_ = lag_matrix.allFinite();
  full_rank_ = false;
  inverse_singular_.resize(0);
  left_.resize(m, 0);
  right_.resize(lags_, 0);
  if (!finite_ || m == 0) {
    row_space_projector_.setZero(lags_, lags_);  // nothing retained, nothing identified
    return;
  }

  // Householder QR, M = Q [R; 0] with Q = H_0 H_1 ... H_{m-1}. Each reflector
  // H_j = I - tau_j v_j v_j' has v_j(j) = 1 and its tail stored below the diagonal.
  factor_ = lag_matrix;
  tau_.resize(m);
  for (Eigen::Index j = 0; j < m; ++j) {
    double* column = &factor_(0, j);
    const Eigen::Index tail_length = rows_ - j - 1;
    Eigen::Map<Eigen::VectorXd> tail(column + j + 1, tail_length);
    const double alpha = column[j];
    const double tail_norm2 = tail.squaredNorm();
    if (tail_norm2 == 0.0) {  // already triangular in this column
      tau_(j) = 0.0;
      continue;
    }
    const double norm = std::sqrt(alpha * alpha + tail_norm2);
    const double beta = alpha >= 0.0 ? -norm : norm;
    tau_(j) = (beta - alpha) / beta;
    tail *= 1.0 / (alpha - beta);
    column[j] = beta;
    for (Eigen::Index c = j + 1; c < lags_; ++c) apply_reflector(j, &factor_(0, c));
  }
  // R (m x k) carries M's singular values and right singular vectors.
  const auto r = factor_.topRows(m).triangularView<Eigen::Upper>();
  if (!factor_.topRows(m).allFinite()) {  // overflow of huge finite entries
    finite_ = false;
    return;
  }
  if (m == lags_ && certify_full_rank()) {
    full_rank_ = true;
    return;
  }
  svd_.compute(Eigen::MatrixXd(r), Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& s = svd_.singularValues();
  const double tol = kSingularValueCutoff * s(0);
  // Singular values come in decreasing order, so the retained ones lead.
  Eigen::Index kept = 0;
  while (kept < m && tol < s(kept)) ++kept;
  left_ = svd_.matrixU().leftCols(kept);
  right_ = svd_.matrixV().leftCols(kept);
  inverse_singular_ = s.head(kept).cwiseInverse();
  row_space_projector_.noalias() = right_ * right_.transpose();
}

bool LagBasis::certify_full_rank() {
  // cond(R) <= |R|_F |R^-1|_F. Far below the cut-off, every singular value
  // is retained, M+ = R^-1 Q1' and every lag is identified: the SVD would
  // only reproduce that up to rounding. R^-1 by back substitution.
  const Eigen::Index k = lags_;
  inverse_r_.setZero(k, k);
  double r_norm2 = 0.0;
  for (Eigen::Index c = k - 1; c >= 0; --c) {
    r_norm2 += factor_.col(c).head(c + 1).squaredNorm();
    inverse_r_(c, c) = 1.0 / factor_(c, c);
    for (Eigen::Index i = c - 1; i >= 0; --i) {
      double sum = 0.0;
      for (Eigen::Index j = i + 1; j <= c; ++j) sum += factor_(i, j) * inverse_r_(j, c);
      inverse_r_(i, c) = -sum / factor_(i, i);
    }
  }
  return inverse_r_.allFinite() && std::sqrt(r_norm2) * inverse_r_.norm() < kCertifiedCondition;
}

bool LagBasis::identified(int lag) const {
  if (!finite_) return false;
  if (full_rank_) return true;
  Eigen::VectorXd d = row_space_projector_.col(lag);
  d(lag) -= 1.0;
  return d.norm() < kIdentificationBound;
}

void LagBasis::project(const Eigen::Ref<const Eigen::MatrixXd>& columns, Eigen::MatrixXd& residual,
                       Eigen::MatrixXd& coefficients) const {
  const Eigen::Index m = std::min(rows_, lags_);
  if (!finite_) {
    residual.setConstant(columns.rows(), columns.cols(), kNaN);
    coefficients.setConstant(lags_, columns.cols(), kNaN);
    return;
  }
  residual = columns;
  if (m == 0) {  // no lag directions: the residual maker is the identity
    coefficients.setZero(lags_, columns.cols());
    return;
  }
  for (Eigen::Index c = 0; c < residual.cols(); ++c) {
    for (Eigen::Index j = 0; j < m; ++j) apply_reflector(j, &residual(0, c));
  }
  if (full_rank_) {
    coefficients.noalias() = inverse_r_.lazyProduct(residual.topRows(m));
    residual.topRows(m).setZero();
    return;
  }
  // Coordinates along the retained left singular vectors of M.
  const Eigen::MatrixXd along = left_.transpose() * residual.topRows(m);
  residual.topRows(m).noalias() -= left_ * along;
  coefficients.noalias() = right_ * (inverse_singular_.asDiagonal() * along);
}

Eigen::MatrixXd LagBasis::to_observations(const Eigen::MatrixXd& residual) const {
  if (!finite_) return Eigen::MatrixXd::Constant(residual.rows(), residual.cols(), kNaN);
  Eigen::MatrixXd out = residual;
  const Eigen::Index m = std::min(rows_, lags_);
  for (Eigen::Index c = 0; c < out.cols(); ++c) {
    for (Eigen::Index j = m - 1; j >= 0; --j) apply_reflector(j, &out(0, c));
  }
  return out;
}


}  // namespace morvane

Rcpp::List phase1_group_cpp(Rcpp::NumericVector y_g, Rcpp::NumericMatrix Z_g,
                            Rcpp::NumericVector x_g, int n_eff_g, int p, double sqrt_w_g) {
  morvane::require_at_least(p, 0, "p");
  morvane::require_at_least(n_eff_g, 0, "n_eff_g");
  if (y_g.size() != n_eff_g) {
    Rcpp::stop("'y_g' must have n_eff_g = %d elements, got %d", n_eff_g, y_g.size());
  }
  if (Z_g.nrow() != n_eff_g) {
    Rcpp::stop("'Z_g' must have n_eff_g = %d rows, got %d", n_eff_g, Z_g.nrow());
  }
  const long long series_needed = static_cast<long long>(n_eff_g) + p + 1;
  morvane::require_length_at_least(x_g.size(), series_needed, "x_g", "n_eff_g + p + 1");
  morvane::require_count_fits(static_cast<long long>(p) + 1, "lag columns (p + 1)");

  const int q = Z_g.ncol();
  Rcpp::NumericMatrix M_g(n_eff_g, p + 1);
  Eigen::Map<Eigen::MatrixXd> lag_matrix(M_g.begin(), n_eff_g, p + 1);
  morvane::fill_lag_matrix(morvane::checked_series(x_g, nullptr), p, lag_matrix);

  Eigen::MatrixXd columns(n_eff_g, 1 + q);
  columns.col(0) = Eigen::Map<const Eigen::VectorXd>(y_g.begin(), n_eff_g);
  columns.rightCols(q) = Eigen::Map<const Eigen::MatrixXd>(Z_g.begin(), n_eff_g, q);

  morvane::LagBasis basis;
  basis.compute(lag_matrix);
  Eigen::MatrixXd residual, coefficients;
  basis.project(columns, residual, coefficients);
  const Eigen::MatrixXd projected = basis.to_observations(residual);

  Rcpp::NumericVector newY_g(n_eff_g);
  Eigen::Map<Eigen::VectorXd>(newY_g.begin(), n_eff_g) = sqrt_w_g * projected.col(0);
  // Without covariates the transformed covariates are an empty 0 x 0 matrix.
  const int newX_rows = q > 0 ? n_eff_g : 0;
  Rcpp::NumericMatrix newX_g(newX_rows, q);
  if (q > 0) Eigen::Map<Eigen::MatrixXd>(newX_g.begin(), n_eff_g, q) = sqrt_w_g * projected.rightCols(q);

  return Rcpp::List::create(Rcpp::Named("M_g") = M_g, Rcpp::Named("newY_g") = newY_g,
                            Rcpp::Named("newX_g") = newX_g);
}

Rcpp::List phase2_group_cpp(Rcpp::NumericMatrix M_g, Rcpp::NumericVector resid_g, int p, double w_g) {
  morvane::require_at_least(p, 0, "p");
  morvane::require_count_fits(static_cast<long long>(p) + 1, "lag columns (p + 1)");
  if (M_g.ncol() != p + 1) {
    Rcpp::stop("'M_g' must have p + 1 = %d columns, got %d", p + 1, M_g.ncol());
  }
  const int n = M_g.nrow();
  // A longer residual has its tail ignored; a shorter one cannot be aligned.
  morvane::require_length_at_least(resid_g.size(), n, "resid_g", "nrow(M_g)");

  morvane::LagBasis basis;
  basis.compute(Eigen::Map<const Eigen::MatrixXd>(M_g.begin(), n, p + 1));
  Eigen::MatrixXd residual, coefficients;
  basis.project(Eigen::Map<const Eigen::VectorXd>(resid_g.begin(), n), residual, coefficients);

  Rcpp::NumericVector ind_avg(p + 1), beta_hat(p + 1);
  for (int lag = 0; lag <= p; ++lag) {
    if (!basis.identified(lag)) continue;
    ind_avg[lag] = w_g;
    beta_hat[lag] = coefficients(lag, 0);
  }
  return Rcpp::List::create(Rcpp::Named("ind_avg") = ind_avg, Rcpp::Named("beta_hat") = beta_hat);
}

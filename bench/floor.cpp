// The least work any exact estimator must do: one pass that groups the rows
// and forms each group's cross-products of its lag, covariate and outcome
// columns. The benchmark reports the estimator's time against this floor.
// [[Rcpp::depends(RcppEigen)]]
#include <RcppEigen.h>
#include <vector>

// [[Rcpp::export]]
double cross_products_floor(Rcpp::IntegerVector obs_group, Rcpp::IntegerVector groups,
                            Rcpp::NumericVector y, Rcpp::NumericVector x, Rcpp::NumericMatrix Z,
                            int p) {
  const int n_obs = obs_group.size(), n_groups = groups.size(), q = Z.ncol();
  const int width = p + 1 + q + 1;
  const double* xs = x.begin();
  const double* ys = y.begin();
  const double* zs = Z.begin();
  // Group rows by identifier (identifiers are 1..n_groups here).
  std::vector<int> start(n_groups + 2, 0), rows(n_obs);
  for (int k = 0; k < n_obs; ++k) ++start[obs_group[k] + 1];
  for (int g = 0; g <= n_groups; ++g) start[g + 1] += start[g];
  std::vector<int> cursor(start.begin(), start.end());
  for (int k = 0; k < n_obs; ++k) rows[cursor[obs_group[k]]++] = k;

  Eigen::MatrixXd block, gram(width, width);
  double checksum = 0.0;
  for (int g = 0; g < n_groups; ++g) {
    const int id = groups[g];
    const int* r = rows.data() + start[id];
    const int n_rows = start[id + 1] - start[id] - p - 1;
    if (n_rows <= 0) continue;
    block.resize(n_rows, width);
    for (int l = 0; l <= p; ++l)
      for (int t = 0; t < n_rows; ++t) block(t, l) = xs[r[t + p + 1 - l]];
    for (int s = 0; s < q; ++s)
      for (int t = 0; t < n_rows; ++t) block(t, p + 1 + s) = zs[r[t + p + 1] + static_cast<long>(s) * n_obs];
    for (int t = 0; t < n_rows; ++t) block(t, width - 1) = ys[r[t + p + 1]];
    gram.noalias() = block.transpose().lazyProduct(block);
    checksum += gram(0, 0);
  }
  return checksum;
}

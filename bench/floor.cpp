// The least work any exact estimator must do: one pass that groups the rows
// and forms each group's cross-products of its lag, covariate and outcome
// columns. The benchmark reports the estimator's time against this floor.
#include <Rcpp.h>
#include <vector>

// [[Rcpp::export]]
double cross_products_floor(Rcpp::IntegerVector obs_group, Rcpp::IntegerVector groups,
                            Rcpp::NumericVector y, Rcpp::NumericVector x, Rcpp::NumericMatrix Z,
                            int p) {
  const int n_obs = obs_group.size(), n_groups = groups.size(), q = Z.ncol();
  const int width = p + 1 + q + 1;
  // Group rows by identifier (identifiers are 1..n_groups here).
  std::vector<int> start(n_groups + 2, 0), rows(n_obs);
  for (int k = 0; k < n_obs; ++k) ++start[obs_group[k] + 1];
  for (int g = 0; g <= n_groups; ++g) start[g + 1] += start[g];
  std::vector<int> cursor(start.begin(), start.end());
  for (int k = 0; k < n_obs; ++k) rows[cursor[obs_group[k]]++] = k;

  std::vector<double> row(width), gram(width * width);
  double checksum = 0.0;
  for (int g = 0; g < n_groups; ++g) {
    const int id = groups[g];
    const int* r = rows.data() + start[id];
    const int size = start[id + 1] - start[id];
    std::fill(gram.begin(), gram.end(), 0.0);
    for (int t = p + 1; t < size; ++t) {
      for (int l = 0; l <= p; ++l) row[l] = x[r[t - l]];
      for (int s = 0; s < q; ++s) row[p + 1 + s] = Z(r[t], s);
      row[width - 1] = y[r[t]];
      for (int a = 0; a < width; ++a)
        for (int b = 0; b <= a; ++b) gram[a * width + b] += row[a] * row[b];
    }
    checksum += gram[0];
  }
  return checksum;
}

// Lag-matrix builders and index extraction.
#include "morvane.h"

#include <climits>

namespace morvane {

void fill_lag_matrix(const CheckedSeries& series, int p, Eigen::Ref<Eigen::MatrixXd> out) {
  const Eigen::Index n_rows = out.rows();
  // Column by column: lag k of row t is the series at position t + p + 1 - k.
  for (int k = 0; k <= p; ++k) {
    for (Eigen::Index t = 0; t < n_rows; ++t) out(t, k) = series[p + 1 - k + t];
  }
}

void fill_full_lag_matrix(const CheckedSeries& series, Eigen::Ref<Eigen::MatrixXd> out) {
  const Eigen::Index m = out.rows();
  // Row i belongs to period i + 1 and holds every lag back to period 1.
  for (Eigen::Index i = 0; i < m; ++i) {
    for (Eigen::Index c = 0; c <= i; ++c) out(i, c) = series[i + 1 - c];
  }
}

void fill_interaction_lag_matrix(const CheckedSeries& series, const CheckedSeries& interaction,
                                 int p, Eigen::Ref<Eigen::MatrixXd> out) {
  if (p < 0) return;
  fill_lag_matrix(series, p, out.leftCols(p + 1));
  const Eigen::Index n_rows = out.rows();
  Eigen::Index column = p + 1;
  // Pair (alpha, beta) = (a - 1, b): the change from period tau - 1 to tau of
  // the product of the interaction series at lags alpha and beta.
  for (int a = 1; a <= p; ++a) {
    for (int b = a; b <= p; ++b, ++column) {
      for (Eigen::Index t = 0; t < n_rows; ++t) {
        const Eigen::Index i = p - a + 1 + t;
        const Eigen::Index j = p - b + t;
        const double zi1 = interaction[i + 1];
        const double zj1 = interaction[j + 1];
        const double zi = interaction[i];
        const double zj = interaction[j];
        out(t, column) = zi1 * zj1 - zj * zi;
      }
    }
  }
}

long long interaction_column_count(int p) {
  const long long product = (static_cast<long long>(p) + 1) * (static_cast<long long>(p) + 2);
  if (product > INT_MAX) return -1;
  return product / 2;
}

}  // namespace morvane

using morvane::OutOfRangeRead;

Rcpp::NumericMatrix build_M_matrix_cpp(Rcpp::NumericVector series, int n_rows, int p) {
  morvane::require_at_least(n_rows, 0, "n_rows");
  morvane::require_at_least(p, -1, "p");
  if (p == INT_MAX) Rcpp::stop("'p' is too large: the lag matrix would need more than 2^31 - 1 columns");
  Rcpp::NumericMatrix lag_matrix(n_rows, p + 1);
  std::vector<OutOfRangeRead> misses;
  Eigen::Map<Eigen::MatrixXd> out(lag_matrix.begin(), n_rows, p + 1);
  morvane::fill_lag_matrix(morvane::checked_series(series, &misses), p, out);
  morvane::warn_out_of_range(misses);
  return lag_matrix;
}

Rcpp::NumericMatrix build_M_matrix_full_cpp(Rcpp::NumericVector series, int n_periods) {
  morvane::require_at_least(n_periods, 1, "n_periods");
  const int m = n_periods - 1;
  Rcpp::NumericMatrix lag_matrix(m, m);
  std::vector<OutOfRangeRead> misses;
  Eigen::Map<Eigen::MatrixXd> out(lag_matrix.begin(), m, m);
  morvane::fill_full_lag_matrix(morvane::checked_series(series, &misses), out);
  morvane::warn_out_of_range(misses);
  return lag_matrix;
}

Rcpp::NumericMatrix build_M_matrix_interactions_cpp(Rcpp::NumericVector series,
                                                    Rcpp::NumericVector interaction_series,
                                                    int n_rows, int p) {
  morvane::require_at_least(n_rows, 0, "n_rows");
  const long long n_cols = morvane::interaction_column_count(p);
  if (n_cols < 0) {
    Rcpp::stop("'p' is too large in magnitude: (p + 1)(p + 2) must fit in a 32-bit integer, got p = %d", p);
  }
  Rcpp::NumericMatrix lag_matrix(n_rows, static_cast<int>(n_cols));
  std::vector<OutOfRangeRead> misses;
  Eigen::Map<Eigen::MatrixXd> out(lag_matrix.begin(), n_rows, n_cols);
  morvane::fill_interaction_lag_matrix(morvane::checked_series(series, &misses),
                                       morvane::checked_series(interaction_series, &misses), p, out);
  morvane::warn_out_of_range(misses);
  return lag_matrix;
}

Rcpp::NumericVector extract_by_indices_cpp(Rcpp::NumericVector values, Rcpp::IntegerVector indices) {
  const R_xlen_t n = indices.size();
  Rcpp::NumericVector result(n);
  std::vector<OutOfRangeRead> misses;
  const morvane::CheckedSeries source = morvane::checked_series(values, &misses);
  for (R_xlen_t i = 0; i < n; ++i) {
    const int position = indices[i];
    if (position == NA_INTEGER || position < 1) {
      // Positions are 1-based: zero, negative and missing ones name no element.
      result[i] = NA_REAL;
      morvane::warn(tfm::format("'indices' entry %d is %s, not a position in 'values'; NA returned",
                                i + 1, position == NA_INTEGER ? std::string("NA")
                                                              : std::to_string(position)));
      continue;
    }
    result[i] = source[static_cast<R_xlen_t>(position) - 1];
    morvane::warn_out_of_range(misses);
    misses.clear();
  }
  return result;
}

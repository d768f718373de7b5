// Lag-matrix builders.
#include "kernels.h"

#include <algorithm>
#include <climits>

namespace morvane {

void fill_lag_columns(const CheckedSeries& series, int first_lag, int lead,
                      Eigen::Ref<Eigen::MatrixXd> out) {
  const Eigen::Index n_rows = out.rows();
  // Column by column: lag first_lag + c of row t is the series at position
  // t + lead - first_lag - c.
  for (Eigen::Index c = 0; c < out.cols(); ++c) {
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(lead) - first_lag - c;
    if (const double* values = series.values_at(offset, n_rows)) {
      std::copy(values, values + n_rows, out.col(c).data());
      continue;
    }
    for (Eigen::Index t = 0; t < n_rows; ++t) out(t, c) = series[offset + t];
  }
}

void fill_lag_matrix(const CheckedSeries& series, int p, Eigen::Ref<Eigen::MatrixXd> out) {
  fill_lag_columns(series, 0, p + 1, out.leftCols(p + 1));
}

void fill_full_lag_matrix(const CheckedSeries& series, Eigen::Ref<Eigen::MatrixXd> out) {
  const Eigen::Index m = out.rows();
  // Row i belongs to position i + 1 of the series and holds its lags back to
  // position 1; position 0 enters no row.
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

// The short groups' factorisations called at the lag count of each group:
// one group alone (FixedLagBasis, and where it is not of full rank the
// pseudo-inverse on its factor) or two of one size at once (PairedLagBasis),
// each with the bits LagBasis gives it.
#include "short_lag_basis.h"
#include "singular_directions.h"

#include <algorithm>

namespace morvane {

namespace {

// Lag counts known when compiling, up to MaxK columns (K = Eigen::Dynamic:
// any count up to MaxK).
template <int K, int MaxK = K>
struct FixedLags {
  static constexpr int count = K;
  static constexpr int max_count = MaxK;
};

// run(FixedLags<...>()) at the count of `lags` (1 to kMaxFixedLags).
template <typename Run>
auto with_fixed_lags(Eigen::Index lags, Run&& run) -> decltype(run(FixedLags<1>())) {
  switch (lags) {
    case 1: return run(FixedLags<1>());
    case 2: return run(FixedLags<2>());
    case 3: return run(FixedLags<3>());
    case 4: return run(FixedLags<4>());
    case 5: return run(FixedLags<5>());
    case 6: return run(FixedLags<6>());
    case 7: return run(FixedLags<7>());
    case 8: return run(FixedLags<8>());
    // the wider designs of cross-section averages share one instantiation:
    // one per width runs 8% fewer instructions in them but takes 6% more
    // time (measured at 13 columns), for 14% more code
    default: return run(FixedLags<Eigen::Dynamic, kMaxFixedLags>());
  }
}

// Whether a lag matrix has a shape that FixedLagBasis takes: wide ones
// (fewer rows than lags) never pass the certificate of full rank.
bool fixed_shape(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix) {
  return lag_matrix.rows() >= 1 && lag_matrix.rows() <= kMaxFixedRows && lag_matrix.cols() >= 1 &&
         lag_matrix.cols() <= kMaxFixedLags;
}

// Storage of the rank-deficient path for a short group (up to kMaxFixedRows
// rows and MaxK lags), held in place.
template <int MaxK>
class ShortDirectionsStorage {
 public:
  DirectionsStorage view() {
    return {rotated_, rotations_, norms_, order_, right_, left_, inverse_singular_,
            left_observed_, transpose_pseudo_inverse_, scaled_lags_, test_residual_};
  }
  // after retained_directions() on view(): the directions, and storage for
  // project_on_directions()
  const double* right() const { return right_; }
  const double* left() const { return left_; }
  const double* inverse_singular() const { return inverse_singular_; }
  double* along() { return along_; }

 private:
  // aligned as Eigen's own storage is, so that its products take the same
  // paths over the directions
  alignas(16) double rotated_[MaxK * MaxK];
  alignas(16) double rotations_[MaxK * MaxK];
  alignas(16) double norms_[MaxK];
  int order_[MaxK];
  alignas(16) double right_[MaxK * MaxK];
  alignas(16) double left_[MaxK * MaxK];
  alignas(16) double inverse_singular_[MaxK];
  alignas(16) double along_[3 * MaxK + 1];
  alignas(16) double left_observed_[kMaxFixedRows * MaxK];
  alignas(16) double transpose_pseudo_inverse_[kMaxFixedRows * MaxK];
  alignas(16) double scaled_lags_[kMaxFixedRows * MaxK];
  alignas(16) double test_residual_[MaxK];
};

// The pseudo-inverse of a short group whose factor the certificate does not
// pass, on the same factor. A function of its own, so that its storage does
// not weigh on the frame of the full-rank groups.
template <int K, int MaxK>
EIGEN_DONT_INLINE int project_rank_deficient(const FixedLagBasis<K, MaxK>& basis,
                                             const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                                             const Eigen::Ref<const Eigen::MatrixXd>& columns,
                                             double* residual, double* coefficients,
                                             unsigned char* identified) {
  ShortDirectionsStorage<MaxK> storage;
  const Eigen::Index kept =
      retained_directions(basis.triangular_factor(), basis.reflector_scales(), basis.exponent(),
                          lag_matrix, storage.view(), identified, nullptr);
  project_on_directions(basis.triangular_factor(), basis.reflector_scales(), basis.exponent(),
                        storage.right(), storage.left(), storage.inverse_singular(), kept, columns,
                        residual, coefficients, storage.along(), nullptr);
  return static_cast<int>(kept);
}

}  // namespace

ShortGroupProjection project_short_group(const Eigen::Ref<const Eigen::MatrixXd>& lag_matrix,
                                         const Eigen::Ref<const Eigen::MatrixXd>& columns,
                                         double* residual, double* coefficients,
                                         unsigned char* identified) {
  if (!fixed_shape(lag_matrix)) return {false, 0};
  return with_fixed_lags(lag_matrix.cols(), [&](auto lags) -> ShortGroupProjection {
    FixedLagBasis<decltype(lags)::count, decltype(lags)::max_count> basis;
    if (!basis.factor(lag_matrix)) return {false, 0};
    if (!basis.certify()) {
      return {true, project_rank_deficient(basis, lag_matrix, columns, residual, coefficients,
                                           identified)};
    }
    basis.project(columns, residual, coefficients);
    std::fill(identified, identified + lag_matrix.cols(), 1);
    return {true, static_cast<int>(lag_matrix.cols())};
  });
}

ProjectedPair project_short_pair(const ShortGroup& first, const ShortGroup& second,
                                 DoublePair* residual) {
  const ProjectedPair none = {false, false};
  if (!fixed_shape(first.lag_matrix) || first.lag_matrix.rows() < first.lag_matrix.cols() ||
      first.lag_matrix.rows() != second.lag_matrix.rows() ||
      first.lag_matrix.cols() != second.lag_matrix.cols() ||
      first.columns.cols() != second.columns.cols()) {
    return none;
  }
  return with_fixed_lags(first.lag_matrix.cols(), [&](auto lags) {
    PairedLagBasis<decltype(lags)::count, decltype(lags)::max_count> basis;
    if (!basis.compute(first.lag_matrix, second.lag_matrix)) return none;
    const ProjectedPair certified = {basis.certified(0), basis.certified(1)};
    if (!certified.first && !certified.second) return none;
    double* const coefficients[2] = {first.coefficients, second.coefficients};
    return basis.project(first.columns, second.columns, residual, coefficients) ? certified : none;
  });
}

}  // namespace morvane

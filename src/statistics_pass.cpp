// The per-group statistics pass: each group's statistics from one
// factorisation of the design its rows give (group_rows.cpp).
#include "householder.h"
#include "kernels.h"
#include "parallel_loop.h"
#include "powers_of_two.h"
#include "short_lag_basis.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace morvane {

namespace {

// One group's data between the stages of the pass, in storage reused
// across groups: read and scaled by prepare_group(), projected by
// project_group() or, with another group of its size, by
// project_short_pair(), its statistics written by finish_group().
struct GroupWorkspace {
  Eigen::MatrixXd lag_matrix, columns, residual;
  std::vector<int> column_exponent;
  std::vector<int> lag_exponent;  // per lag column, under ColumnScaling::equilibrated
  std::vector<int> complete;      // the group's rows that enter the fit
  int n_rows = 0;                 // those rows' count
  bool zero_regressor = false;
  int weight_exponent = 0;
  double scaled_weight = 1.0;
  // Whether the group has a lag matrix to project on: a row, and lags read.
  bool fitted() const { return !zero_regressor && n_rows > 0; }
};

// Groups a pass item reads before it projects them, so that groups of one
// size pair among them.
constexpr int kGroupsPerItem = 8;

// Per-thread storage of the statistics pass: a pass item's groups.
struct PassWorkspace {
  LagBasis basis;
  Eigen::MatrixXd coefficients;
  GroupWorkspace groups[kGroupsPerItem];
  std::vector<DoublePair> paired_residual;  // two short groups' at once, a group to a lane
  // Workspaces of different threads sit side by side and their sizes and
  // pointers change with every group: keep them off each other's cache lines.
  char separation[64];
};

// Scale each column of `lag_matrix` by the power of two nearest its
// Euclidean norm (exactly, barring subnormal results), recording the
// exponents; a column of zeros or with a non-finite value is left as it is.
void equilibrate_columns(Eigen::MatrixXd& lag_matrix, std::vector<int>& exponent) {
  exponent.resize(lag_matrix.cols());
  const Eigen::Index rows = lag_matrix.rows();
  for (Eigen::Index l = 0; l < lag_matrix.cols(); ++l) {
    auto column = lag_matrix.col(l);
    const double norm = std::sqrt(paired_sum_of_products(column.data(), column.data(), rows));
    if (norm >= 0x1p-480 && norm <= 0x1p480) {
      // no square that matters to the norm left the range of normal doubles
      exponent[l] = binary_exponent(norm);
    } else if (column.allFinite() && column.cwiseAbs().maxCoeff() > 0.0) {
      // extreme values, whose squares may overflow or vanish (a norm of 0
      // does not mean a column of zeros): the norm of the column brought
      // near 1 first
      const int coarse = binary_exponent(column.cwiseAbs().maxCoeff());
      Eigen::VectorXd near_one = column;
      scale_by_two_to(near_one, -coarse);
      exponent[l] = coarse + binary_exponent(near_one.norm());
    } else {
      exponent[l] = 0;
      continue;  // zeros, or a non-finite value that the factorisation reports
    }
    scale_values_by_two_to(column.data(), rows, -exponent[l]);
  }
}

// Reads a group's rows into `group`: its lag matrix (equilibrated under
// ColumnScaling::equilibrated) and its outcome and covariates, each column
// scaled by a power of two to magnitude about 1, so that its squares neither
// overflow nor underflow; its rows that read a missing value left out (and
// flagged in `omitted_rows`, when given).
void prepare_group(const PanelData& data, const LagDesign& design, ColumnScaling scaling,
                   const int* positions, int n_rows, double weight, int k, int m,
                   GroupWorkspace& group, char* omitted_rows) {
  const int lead = design.leading_observations();
  Eigen::MatrixXd& columns = group.columns;
  columns.resize(n_rows, m);
  read_values(data, positions + lead, n_rows, 1, columns);
  group.zero_regressor = design.zero_regressor_rule() && design.zero_regressor(data, positions, n_rows);
  if (group.zero_regressor) {
    group.lag_matrix.resize(n_rows, 0);  // no lag column is read
  } else {
    group.lag_matrix.setZero(n_rows, k);
    design.build(data, positions, n_rows, group.lag_matrix);
  }
  if (design.missing_rows == LagDesign::MissingRows::omit) {
    const int given = n_rows;
    n_rows = keep_complete_rows(group.lag_matrix, columns, group.complete);
    if (omitted_rows != nullptr && n_rows < given) {
      // each group flags its own rows: threads never write the same flag
      std::vector<int>::const_iterator kept = group.complete.begin();
      for (int j = 0; j < given; ++j) {
        if (kept != group.complete.end() && *kept == j) {
          ++kept;
        } else {
          omitted_rows[positions[lead + j]] = 1;
        }
      }
    }
  }
  group.n_rows = n_rows;

  std::vector<int>& column_exponent = group.column_exponent;
  column_exponent.resize(m);
  for (int s = 0; s < m; ++s) {
    column_exponent[s] = n_rows > 0 ? binary_exponent(columns.col(s).cwiseAbs().maxCoeff()) : 0;
    scale_values_by_two_to(columns.col(s).data(), n_rows, -column_exponent[s]);
  }
  // weight = scaled_weight * 4^weight_exponent, with scaled_weight about 1.
  group.weight_exponent = weight > 0 ? static_cast<int>(std::floor(binary_exponent(weight) / 2.0)) : 0;
  group.scaled_weight = times_two_to(weight, -2 * group.weight_exponent);
  if (group.fitted()) {
    if (scaling == ColumnScaling::equilibrated) equilibrate_columns(group.lag_matrix, group.lag_exponent);
    // residuals in storage sized once for groups of this size
    group.residual.resize(n_rows, m);
  }
}

// A group whose lag matrix has full rank, its map computed: every lag identified.
void record_full_rank(const StatisticsTarget& stats, std::ptrdiff_t i) {
  std::fill(stats.identified + i * stats.k, stats.identified + (i + 1) * stats.k, 1);
  stats.rank[i] = stats.k;
}

// The map of group i computed on its equilibrated lag matrix made that of
// its own: coefficients of the scaled column l, times 2^-exponent, are
// those of column l.
void unscale_map(const GroupWorkspace& group, ColumnScaling scaling, const StatisticsTarget& stats,
                 std::ptrdiff_t i) {
  if (scaling != ColumnScaling::equilibrated) return;
  const int k = stats.k;
  for (int l = 0; l < k; ++l) {
    // row l of the k x m map
    scale_by_two_to(Eigen::Map<Eigen::ArrayXd, 0, Eigen::InnerStride<>>(stats.map(i) + l, stats.m,
                                                                        Eigen::InnerStride<>(k)),
                    -group.lag_exponent[l]);
  }
}

// Group i's columns projected on its lag matrix alone: its map, identified
// lags and rank into `stats`, its residuals into group.residual.
void project_group(GroupWorkspace& group, ColumnScaling scaling, PassWorkspace& ws,
                   const StatisticsTarget& stats, std::ptrdiff_t i, const Interruption& interruption) {
  const int k = stats.k, m = stats.m;
  unsigned char* identified = stats.identified + i * k;
  double* map = stats.map(i);
  if (!group.fitted()) {
    // no fitted row identifies anything: a group without one is left out of
    // the pool as an exact fit
    group.residual = group.columns;
    std::fill(identified, identified + k, group.zero_regressor ? 1 : 0);
    std::fill(map, map + static_cast<std::ptrdiff_t>(k) * m, 0.0);
    stats.rank[i] = 0;
    return;
  }
  // a short group's coefficients go straight to the map
  const ShortGroupProjection short_group =
      project_short_group(group.lag_matrix, group.columns, group.residual.data(), map, identified);
  if (short_group.taken) {
    stats.rank[i] = short_group.rank;
  } else {
    ws.basis.compute(group.lag_matrix, &interruption);
    ws.basis.project(group.columns, group.residual, ws.coefficients);
    for (int l = 0; l < k; ++l) identified[l] = ws.basis.identified(l);
    stats.rank[i] = ws.basis.rank();
    std::copy(ws.coefficients.data(), ws.coefficients.data() + static_cast<std::ptrdiff_t>(k) * m, map);
  }
  unscale_map(group, scaling, stats, i);
}

// The Gram matrix of a group's weighted residuals (rows x m, column-major;
// two groups', a group to a lane, for T = DoublePair), its upper triangle (it
// is symmetric), entry by entry to write(entry, value), the sums in the
// order of Eigen's products.
template <typename T, typename Write>
void residual_gram(const T* residual, Eigen::Index rows, int m, Write&& write) {
  int entry = 0;
  for (int b = 0; b < m; ++b) {
    for (int a = 0; a <= b; ++a) {
      write(entry++, paired_sum_of_products(residual + a * rows, residual + b * rows, rows));
    }
  }
}

// Group i's statistics besides the Gram matrix of its residuals: each
// column's weighted sum of squares, the columns' and the weight's exponents,
// its rows and weight.
void write_group_totals(const GroupWorkspace& group, double weight, const StatisticsTarget& stats,
                        std::ptrdiff_t i) {
  const int m = stats.m;
  for (int s = 0; s < m; ++s) {
    const double* column = group.columns.col(s).data();
    stats.squares[i * m + s] = group.scaled_weight * paired_sum_of_products(column, column, group.n_rows);
    stats.exponents[i * m + s] = group.column_exponent[s];
  }
  stats.weight_exponents[i] = group.weight_exponent;
  stats.rows[i] = group.n_rows;
  stats.weight[i] = weight;
}

// Group i's statistics from its residuals in group.residual.
void finish_group(GroupWorkspace& group, double weight, const StatisticsTarget& stats,
                  std::ptrdiff_t i) {
  Eigen::MatrixXd& residual = group.residual;
  // (a weight of 1 leaves every residual as it is)
  if (group.scaled_weight != 1.0) residual *= std::sqrt(group.scaled_weight);
  // (columns by pointer: a group without a row has none to index)
  double* triangle = stats.gram(i);
  residual_gram(residual.data(), residual.rows(), stats.m, [triangle](int entry, double value) {
    triangle[entry] = value;
  });
  write_group_totals(group, weight, stats, i);
}

// Group i projected alone and its statistics written.
void pass_one(PassWorkspace& ws, GroupWorkspace& group, double weight, ColumnScaling scaling,
              const StatisticsTarget& stats, std::ptrdiff_t i, const Interruption& interruption) {
  project_group(group, scaling, ws, stats, i, interruption);
  finish_group(group, weight, stats, i);
}

// Two groups of one size (statistics at[0], at[1]) projected together where
// project_short_pair() takes them, each as it would be alone; a group it
// does not take is projected alone.
void pass_pair(PassWorkspace& ws, GroupWorkspace* const group[2], const double weight[2],
               ColumnScaling scaling, const StatisticsTarget& stats, const std::ptrdiff_t at[2],
               const Interruption& interruption) {
  GroupWorkspace& one = *group[0];
  GroupWorkspace& other = *group[1];
  const int m = stats.m;
  ws.paired_residual.resize(static_cast<std::size_t>(one.n_rows) * m);
  const ProjectedPair paired =
      project_short_pair({one.lag_matrix, one.columns, stats.map(at[0])},
                         {other.lag_matrix, other.columns, stats.map(at[1])}, ws.paired_residual.data());
  const bool projected[2] = {paired.first, paired.second};
  for (int g = 0; g < 2; ++g) {
    if (projected[g]) {
      record_full_rank(stats, at[g]);
      unscale_map(*group[g], scaling, stats, at[g]);
    } else {
      project_group(*group[g], scaling, ws, stats, at[g], interruption);
    }
  }
  if (paired.first && paired.second) {
    // both Gram matrices at once, from the residuals a group to a lane
    DoublePair* residual = ws.paired_residual.data();
    if (one.scaled_weight != 1.0 || other.scaled_weight != 1.0) {
      // (a lane's weight of 1 leaves its residuals as they are)
      const DoublePair root = {std::sqrt(one.scaled_weight), std::sqrt(other.scaled_weight)};
      for (std::size_t r = 0; r < ws.paired_residual.size(); ++r) residual[r] *= root;
    }
    double* triangle[2] = {stats.gram(at[0]), stats.gram(at[1])};
    residual_gram(residual, one.n_rows, m, [&triangle](int entry, DoublePair value) {
      triangle[0][entry] = value[0];
      triangle[1][entry] = value[1];
    });
    for (int g = 0; g < 2; ++g) write_group_totals(*group[g], weight[g], stats, at[g]);
    return;
  }
  for (int g = 0; g < 2; ++g) {
    if (projected[g]) {
      // the group's own lane of the residuals
      GroupWorkspace& own = *group[g];
      for (Eigen::Index r = 0; r < own.residual.size(); ++r) {
        own.residual.data()[r] = ws.paired_residual[r][g];
      }
    }
    finish_group(*group[g], weight[g], stats, at[g]);
  }
}

// The `count` groups of a pass item (statistics first, first + 1, ...),
// read into ws.groups, projected and their statistics written: each with
// the next one of its rows that is no wider than tall, as a pair, the rest
// alone. Which group goes with which changes no bit of either, so the
// groups a panel's holes leave of different sizes still pair.
void pass_groups(PassWorkspace& ws, int count, const double* weight, ColumnScaling scaling,
                 const StatisticsTarget& stats, std::ptrdiff_t first, const Interruption& interruption) {
  bool done[kGroupsPerItem] = {};
  for (int g = 0; g < count; ++g) {
    if (done[g]) continue;
    done[g] = true;
    GroupWorkspace& one = ws.groups[g];
    int partner = -1;
    if (one.fitted() && one.n_rows >= stats.k) {
      for (int h = g + 1; h < count && partner < 0; ++h) {
        if (!done[h] && ws.groups[h].fitted() && ws.groups[h].n_rows == one.n_rows) partner = h;
      }
    }
    if (partner < 0) {
      pass_one(ws, one, weight[g], scaling, stats, first + g, interruption);
      continue;
    }
    done[partner] = true;
    GroupWorkspace* const pair[2] = {&one, &ws.groups[partner]};
    const double pair_weight[2] = {weight[g], weight[partner]};
    const std::ptrdiff_t at[2] = {first + g, first + partner};
    pass_pair(ws, pair, pair_weight, scaling, stats, at, interruption);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The statistics pass

void GroupStatistics::resize(std::ptrdiff_t n) {
  for_each_statistics_field(*this, [&](const StatisticsField& field, auto& array) {
    array.resize(n * entries_per_group(field.per_group, k, m));
  });
}

namespace {
// Pointers to every field of `storage`.
template <typename Pointers, typename Storage>
Pointers pointers_to(Storage& storage) {
  Pointers out;
  out.k = storage.k;
  out.m = storage.m;
  out.n = storage.size();
#define MORVANE_POINT_AT(name, entry, shape) out.name = storage.name.data();
  MORVANE_STATISTICS_FIELDS(MORVANE_POINT_AT)
#undef MORVANE_POINT_AT
  return out;
}
}  // namespace

StatisticsView GroupStatistics::view() const { return pointers_to<StatisticsView>(*this); }

StatisticsTarget GroupStatistics::target() { return pointers_to<StatisticsTarget>(*this); }

ProcessedGroups processed_groups(const PanelData& data, const GroupIndex& index,
                                 const LagDesign& design) {
  ProcessedGroups processed;
  for (int g = 0; g < data.n_groups; ++g) {
    const int rows = design.rows(g, index.size(g));
    if (rows <= 0) continue;
    processed.position.push_back(g);
    processed.rows.push_back(rows);
  }
  return processed;
}

void compute_group_statistics(const PanelData& data, const GroupIndex& index,
                              const LagDesign& design, ColumnScaling scaling,
                              const ProcessedGroups& processed, const StatisticsTarget& target,
                              int threads, const Interruption& interruption, char* omitted_rows) {
  const std::ptrdiff_t width = std::max(target.k, 1) + target.m;
  // Groups go kGroupsPerItem at a time (the last item takes what is left).
  const std::ptrdiff_t n = processed.size();
  const std::ptrdiff_t items = (n + kGroupsPerItem - 1) / kGroupsPerItem;
  auto item_groups = [n](std::ptrdiff_t item) {
    return static_cast<int>(std::min<std::ptrdiff_t>(kGroupsPerItem, n - item * kGroupsPerItem));
  };
  auto work = [&](std::ptrdiff_t item) -> std::ptrdiff_t {
    std::ptrdiff_t rows = 0;
    for (int g = 0; g < item_groups(item); ++g) rows += processed.rows[item * kGroupsPerItem + g];
    return rows * width * width;
  };
  const int n_threads = std::max(threads, 1);
  std::vector<PassWorkspace> workspaces(n_threads);
  for_each_interruptible(
      items, n_threads, work,
      [&](std::ptrdiff_t item) {
        PassWorkspace& ws = workspaces[thread_number()];
        const std::ptrdiff_t first = item * kGroupsPerItem;
        const int count = item_groups(item);
        double weight[kGroupsPerItem];
        for (int g = 0; g < count; ++g) {
          const int group = processed.position[first + g];
          target.position[first + g] = group;
          weight[g] = data.group_weight[group];
          prepare_group(data, design, scaling, index.positions(group), processed.rows[first + g],
                        weight[g], target.k, target.m, ws.groups[g], omitted_rows);
        }
        pass_groups(ws, count, weight, scaling, target, first, interruption);
      },
      interruption);
}

GroupStatistics compute_group_statistics(const PanelData& data, const GroupIndex& index,
                                         const LagDesign& design, ColumnScaling scaling,
                                         int threads, const Interruption& interruption) {
  const ProcessedGroups processed = processed_groups(data, index, design);
  GroupStatistics stats;
  stats.k = design.coefficients();
  stats.m = 1 + data.q();
  stats.resize(processed.size());
  compute_group_statistics(data, index, design, scaling, processed, stats.target(), threads,
                           interruption);
  return stats;
}

}  // namespace morvane

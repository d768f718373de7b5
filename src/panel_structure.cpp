// The structure of a panel: the observations of each group, whether rows
// come in order, and the groups, runs and breaks of the sorted panel.
#include "kernels.h"
#include "parallel_loop.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <numeric>
#include <unordered_map>

namespace morvane {

// ---------------------------------------------------------------------------
// Grouping

namespace {

// The distinct identifiers of `groups` numbered in order of first
// appearance, `slot` receiving each entry's number. Identifiers usually form
// a compact range: a direct table then beats hashing.
class IdentifierSlots {
 public:
  IdentifierSlots(const int* groups, int n_groups, long long n_obs, std::vector<int>& slot) {
    for (int g = 0; g < n_groups; ++g) {
      if (g == 0 || groups[g] < min_id_) min_id_ = groups[g];
      if (g == 0 || groups[g] > max_id_) max_id_ = groups[g];
    }
    direct_ = n_groups > 0 && max_id_ - min_id_ < 4LL * (n_obs + n_groups) + 1024;
    table_.assign(direct_ ? static_cast<std::size_t>(max_id_ - min_id_ + 1) : 0, -1);
    for (int g = 0; g < n_groups; ++g) {
      int found = lookup(groups[g]);
      if (found < 0) {
        found = count_++;
        if (direct_) table_[groups[g] - min_id_] = found;
        else hashed_.emplace(groups[g], found);
      }
      slot[g] = found;
    }
  }
  // The number of identifier `id`; -1 for one not in `groups`.
  int lookup(int id) const {
    if (direct_) return id < min_id_ || id > max_id_ ? -1 : table_[id - min_id_];
    const auto found = hashed_.find(id);
    return found == hashed_.end() ? -1 : found->second;
  }
  int count() const { return count_; }

 private:
  long long min_id_ = 0, max_id_ = -1;
  bool direct_ = false;
  std::vector<int> table_;
  std::unordered_map<int, int> hashed_;
  int count_ = 0;
};

}  // namespace

GroupIndex::GroupIndex(const int* obs_group, int n_obs, const int* groups, int n_groups)
    : slot_(n_groups) {
  const IdentifierSlots slots(groups, n_groups, n_obs, slot_);
  const int n_distinct = slots.count();
  auto lookup = [&slots](int id) { return slots.lookup(id); };

  // Observations usually come sorted by group: then each identifier's
  // observations form one run, found with one comparison per observation and
  // one lookup per run. Otherwise a counting sort by identifier keeps each
  // group's input order.
  struct Run {
    int slot, first, length;
  };
  std::vector<Run> runs;
  std::vector<char> seen(n_distinct, 0);
  bool one_run_each = true;
  for (int k = 0; k < n_obs && one_run_each;) {
    int end = k + 1;
    while (end < n_obs && obs_group[end] == obs_group[k]) ++end;
    const int slot = lookup(obs_group[k]);
    if (slot >= 0) {
      one_run_each = !seen[slot];
      seen[slot] = 1;
      runs.push_back({slot, k, end - k});
    }
    k = end;
  }
  offsets_.assign(n_distinct + 1, 0);
  if (one_run_each) {
    for (const Run& run : runs) offsets_[run.slot + 1] = run.length;
    for (int s = 0; s < n_distinct; ++s) offsets_[s + 1] += offsets_[s];
    positions_.resize(offsets_[n_distinct]);
    for (const Run& run : runs) {
      std::iota(positions_.begin() + offsets_[run.slot],
                positions_.begin() + offsets_[run.slot] + run.length, run.first);
    }
    return;
  }
  StatisticsArray<int> obs_slot(n_obs);  // every entry written below
  for (int k = 0; k < n_obs; ++k) {
    obs_slot[k] = lookup(obs_group[k]);
    if (obs_slot[k] >= 0) ++offsets_[obs_slot[k] + 1];
  }
  for (int s = 0; s < n_distinct; ++s) offsets_[s + 1] += offsets_[s];
  positions_.resize(offsets_[n_distinct]);
  std::vector<int> cursor(offsets_.begin(), offsets_.end() - 1);
  for (int k = 0; k < n_obs; ++k) {
    if (obs_slot[k] >= 0) positions_[cursor[obs_slot[k]]++] = k;
  }
}

GroupIndex::GroupIndex(const int* groups, const int* sizes, int n_groups) : slot_(n_groups) {
  long long n_obs = 0;
  for (int g = 0; g < n_groups; ++g) n_obs += sizes[g];
  const IdentifierSlots slots(groups, n_groups, n_obs, slot_);
  const int n_distinct = slots.count();
  // an identifier's rows: those of each of its entries, in turn
  offsets_.assign(n_distinct + 1, 0);
  for (int g = 0; g < n_groups; ++g) offsets_[slot_[g] + 1] += sizes[g];
  for (int s = 0; s < n_distinct; ++s) offsets_[s + 1] += offsets_[s];
  positions_.resize(offsets_[n_distinct]);
  std::vector<int> cursor(offsets_.begin(), offsets_.end() - 1);
  int first = 0;
  for (int g = 0; g < n_groups; ++g) {
    std::iota(positions_.begin() + cursor[slot_[g]], positions_.begin() + cursor[slot_[g]] + sizes[g], first);
    cursor[slot_[g]] += sizes[g];
    first += sizes[g];
  }
}

namespace {

// Rows per block of the passes over a panel's rows: the blocks, and so what
// each finds, do not depend on the number of threads.
constexpr std::ptrdiff_t kRowsPerBlock = std::ptrdiff_t(1) << 16;

template <typename Key, typename Period>
bool rows_in_order(const Key& key, const Period& period, std::ptrdiff_t n, int threads) {
  std::atomic<bool> out_of_order(false);
  for_each_block(n, kRowsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(first, 1); i < last && !out_of_order.load(std::memory_order_relaxed); ++i) {
      const double key_before = key[i - 1], key_now = key[i];
      if (key_now < key_before || (key_now == key_before && period[i] < period[i - 1])) {
        out_of_order.store(true, std::memory_order_relaxed);
      }
    }
  });
  return !out_of_order.load();
}

// The greatest common divisor of `step` (0 for none yet) and a step `a`
// between periods (whole numbers), by Euclid's algorithm: exact, so that
// the divisor of all steps does not depend on the order they come in.
double common_step(double step, double a) {
  double b = step;
  if (!(a > 0.0) || a == step) return step;  // the step of most rows leaves the divisor as it is
  while (b > 0.0) {
    const double r = std::fmod(a, b);
    a = b;
    b = r;
  }
  return a;
}

// What a block of rows finds, and what the blocks before it carry into it.
struct RowBlock {
  std::vector<std::ptrdiff_t> first, repeated, gaps;
  double step = 0.0;                    // the divisor of the block's steps within groups
  std::ptrdiff_t runs = 0;              // runs starting in the block
  std::ptrdiff_t last_run_start = -1;   // the block's last row starting a run
  int groups_before = 0, runs_before = 0;
  std::ptrdiff_t run_start_before = 0;  // the start of the run its first row continues
};

template <typename Key, typename Period>
PanelBreaks breaks_of(const Key& key, const Period& period, std::ptrdiff_t n, int* group, int* run,
                      int* position, int threads) {
  const std::ptrdiff_t n_blocks = (n + kRowsPerBlock - 1) / kRowsPerBlock;
  std::vector<RowBlock> blocks(n_blocks);
  auto same_group = [&](std::ptrdiff_t i) { return i > 0 && key[i] == key[i - 1]; };
  // The groups' first rows and the regular step: the greatest common divisor
  // of the steps within groups.
  for_each_block(n, kRowsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    RowBlock& block = blocks[first / kRowsPerBlock];
    for (std::ptrdiff_t i = first; i < last; ++i) {
      if (same_group(i)) {
        block.step = common_step(block.step, period[i] - period[i - 1]);
      } else {
        block.first.push_back(i);
      }
    }
  });
  PanelBreaks breaks;
  double step = 0.0;
  for (const RowBlock& block : blocks) step = common_step(step, block.step);
  breaks.step = step > 0.0 ? step : 1.0;
  // Runs (a new one at every group and every gap), repeated periods and gaps.
  for_each_block(n, kRowsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    RowBlock& block = blocks[first / kRowsPerBlock];
    for (std::ptrdiff_t i = first; i < last; ++i) {
      const bool within = same_group(i);
      const double difference = within ? period[i] - period[i - 1] : 0.0;
      if (within && difference == 0.0) block.repeated.push_back(i - 1);
      if (within && difference > breaks.step) block.gaps.push_back(i - 1);
      if (!within || difference > breaks.step) {
        ++block.runs;
        block.last_run_start = i;
      }
    }
  });
  int groups = 0, runs = 0;
  std::ptrdiff_t run_start = 0;
  for (RowBlock& block : blocks) {
    block.groups_before = groups;
    block.runs_before = runs;
    block.run_start_before = run_start;
    groups += static_cast<int>(block.first.size());
    runs += static_cast<int>(block.runs);
    if (block.last_run_start >= 0) run_start = block.last_run_start;
  }
  // Each row's group, run and position within its run, from what the blocks
  // before its own carry.
  for_each_block(n, kRowsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    const RowBlock& block = blocks[first / kRowsPerBlock];
    int current_group = block.groups_before, current_run = block.runs_before;
    std::ptrdiff_t start = block.run_start_before;
    for (std::ptrdiff_t i = first; i < last; ++i) {
      const bool within = same_group(i);
      if (!within) ++current_group;
      if (!within || period[i] - period[i - 1] > breaks.step) {
        ++current_run;
        start = i;
      }
      group[i] = current_group;
      run[i] = current_run;
      position[i] = static_cast<int>(i - start);
    }
  });
  for (const RowBlock& block : blocks) {
    breaks.first.insert(breaks.first.end(), block.first.begin(), block.first.end());
    breaks.repeated.insert(breaks.repeated.end(), block.repeated.begin(), block.repeated.end());
    breaks.gaps.insert(breaks.gaps.end(), block.gaps.begin(), block.gaps.end());
  }
  return breaks;
}

}  // namespace

bool any_infinite(const double* values, std::ptrdiff_t n, int threads) {
  std::atomic<bool> found(false);
  for_each_block(n, kRowsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    if (found.load(std::memory_order_relaxed)) return;
    bool infinite = false;
    for (std::ptrdiff_t i = first; i < last; ++i) infinite |= std::fabs(values[i]) == HUGE_VAL;
    if (infinite) found.store(true, std::memory_order_relaxed);
  });
  return found.load();
}

bool in_panel_order(const PanelColumn& key_column, const PanelColumn& period_column,
                    std::ptrdiff_t n, int threads) {
  return key_column.visit([&](const auto& key) {
    return period_column.visit([&](const auto& period) { return rows_in_order(key, period, n, threads); });
  });
}

PanelBreaks find_panel_breaks(const PanelColumn& key_column, const PanelColumn& period_column,
                              std::ptrdiff_t n, int* group, int* run, int* position, int threads) {
  return key_column.visit([&](const auto& key) {
    return period_column.visit(
        [&](const auto& period) { return breaks_of(key, period, n, group, run, position, threads); });
  });
}

namespace {
// Calls f(i, offset) for each row i of the panel, `offset` its period's
// steps since its group's first period. A whole number of steps, as with
// periods counted one by one, is taken as it is, sparing the division by
// a step of 1 and the call of llround().
template <typename Period, typename F>
void for_each_offset(const int* group, const Period& period, std::ptrdiff_t n, double step, F&& f) {
  double first = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (i == 0 || group[i] != group[i - 1]) first = period[i];
    const double steps = step == 1.0 ? period[i] - first : (period[i] - first) / step;
    const bool small = std::abs(steps) < 0x1p52;
    const std::ptrdiff_t whole = small ? static_cast<std::ptrdiff_t>(steps) : 0;
    f(i, small && static_cast<double>(whole) == steps ? whole
                                                      : static_cast<std::ptrdiff_t>(std::llround(steps)));
  }
}
}  // namespace

std::ptrdiff_t filled_length(const int* group, const PanelColumn& period_column, std::ptrdiff_t n,
                             double step) {
  return period_column.visit([&](const auto& period) {
    std::ptrdiff_t total = 0;
    for_each_offset(group, period, n, step, [&](std::ptrdiff_t i, std::ptrdiff_t offset) {
      if (i + 1 == n || group[i + 1] != group[i]) total += offset + 1;  // a group's last row
    });
    return total > INT_MAX ? std::ptrdiff_t(-1) : total;
  });
}

void fill_panel(const int* group, const PanelColumn& period_column, std::ptrdiff_t n, double step,
                int* panel_row, int* filled_group, int* filled_position) {
  period_column.visit([&](const auto& period) {
    std::ptrdiff_t begin = 0, next = 0;  // the group's first filled row; the next one to write
    for_each_offset(group, period, n, step, [&](std::ptrdiff_t i, std::ptrdiff_t offset) {
      if (i > 0 && group[i] != group[i - 1]) begin = next;
      for (; next < begin + offset; ++next) {  // the periods missing before this row
        panel_row[next] = -1;
        filled_group[next] = group[i];
        filled_position[next] = static_cast<int>(next - begin);
      }
      panel_row[next] = static_cast<int>(i);
      filled_group[next] = group[i];
      filled_position[next] = static_cast<int>(offset);
      ++next;
    });
  });
}

}  // namespace morvane

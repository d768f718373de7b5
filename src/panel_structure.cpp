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

GroupIndex::GroupIndex(const int* obs_group, int n_obs, const int* groups, int n_groups)
    : slot_(n_groups) {
  // Identifiers usually form a compact range: a direct table then beats hashing.
  long long min_id = 0, max_id = -1;
  for (int g = 0; g < n_groups; ++g) {
    if (g == 0 || groups[g] < min_id) min_id = groups[g];
    if (g == 0 || groups[g] > max_id) max_id = groups[g];
  }
  const bool direct = n_groups > 0 && max_id - min_id < 4LL * (n_obs + n_groups) + 1024;
  std::vector<int> table(direct ? static_cast<std::size_t>(max_id - min_id + 1) : 0, -1);
  std::unordered_map<int, int> hashed;
  auto lookup = [&](int id) -> int {
    if (direct) return id < min_id || id > max_id ? -1 : table[id - min_id];
    const auto found = hashed.find(id);
    return found == hashed.end() ? -1 : found->second;
  };

  int n_distinct = 0;
  for (int g = 0; g < n_groups; ++g) {
    int slot = lookup(groups[g]);
    if (slot < 0) {
      slot = n_distinct++;
      if (direct) table[groups[g] - min_id] = slot;
      else hashed.emplace(groups[g], slot);
    }
    slot_[g] = slot;
  }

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

namespace {

template <typename Key, typename Period>
bool rows_in_order(const Key& key, const Period& period, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 1; i < n; ++i) {
    const double key_before = key[i - 1], key_now = key[i];
    if (key_now < key_before || (key_now == key_before && period[i] < period[i - 1])) return false;
  }
  return true;
}

template <typename Key, typename Period>
PanelBreaks breaks_of(const Key& key, const Period& period, std::ptrdiff_t n, int* group, int* run,
                      int* position) {
  PanelBreaks breaks;
  int current = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (i == 0 || key[i] != key[i - 1]) {
      ++current;
      breaks.first.push_back(i);
    }
    group[i] = current;
  }
  // The regular step: the greatest common divisor of the steps within groups.
  double step = 0.0;
  for (std::ptrdiff_t i = 0; i + 1 < n; ++i) {
    if (group[i] != group[i + 1]) continue;
    double a = period[i + 1] - period[i], b = step;
    if (!(a > 0.0) || a == step) continue;  // the step of most rows leaves the divisor as it is
    while (b > 0.0) {
      const double r = std::fmod(a, b);
      a = b;
      b = r;
    }
    step = a;
  }
  breaks.step = step > 0.0 ? step : 1.0;
  int current_run = 0, at = 0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const bool same_group = i > 0 && group[i] == group[i - 1];
    const double difference = same_group ? period[i] - period[i - 1] : 0.0;
    if (same_group && difference == 0.0) breaks.repeated.push_back(i - 1);
    if (same_group && difference > breaks.step) breaks.gaps.push_back(i - 1);
    if (!same_group || difference > breaks.step) {
      ++current_run;
      at = 0;
    }
    run[i] = current_run;
    position[i] = at++;
  }
  return breaks;
}

}  // namespace

bool any_infinite(const double* values, std::ptrdiff_t n, int threads) {
  constexpr std::ptrdiff_t kValuesPerBlock = std::ptrdiff_t(1) << 16;
  std::atomic<bool> found(false);
  for_each_block(n, kValuesPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    if (found.load(std::memory_order_relaxed)) return;
    bool infinite = false;
    for (std::ptrdiff_t i = first; i < last; ++i) infinite |= std::fabs(values[i]) == HUGE_VAL;
    if (infinite) found.store(true, std::memory_order_relaxed);
  });
  return found.load();
}

bool in_panel_order(const PanelColumn& key_column, const PanelColumn& period_column,
                    std::ptrdiff_t n) {
  return key_column.visit([&](const auto& key) {
    return period_column.visit([&](const auto& period) { return rows_in_order(key, period, n); });
  });
}

PanelBreaks find_panel_breaks(const PanelColumn& key_column, const PanelColumn& period_column,
                              std::ptrdiff_t n, int* group, int* run, int* position) {
  return key_column.visit([&](const auto& key) {
    return period_column.visit(
        [&](const auto& period) { return breaks_of(key, period, n, group, run, position); });
  });
}

namespace {
// Calls f(i, offset) for each row i of the panel, `offset` its period's
// steps since its group's first period.
template <typename Period, typename F>
void for_each_offset(const int* group, const Period& period, std::ptrdiff_t n, double step, F&& f) {
  double first = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    if (i == 0 || group[i] != group[i - 1]) first = period[i];
    f(i, static_cast<std::ptrdiff_t>(std::llround((period[i] - first) / step)));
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

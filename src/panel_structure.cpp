// The structure of a panel: the observations of each group, whether rows
// come in order, and the groups, runs and breaks of the sorted panel.
#include "kernels.h"
#include "parallel_loop.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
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

// What a block of rows finds: the groups' first rows, the block's usual step
// within groups (its first, NaN before) and the rows whose step differs
// from it (`other`), among them its repeated periods and gaps.
struct RowBlock {
  std::vector<std::ptrdiff_t> first, other, repeated, gaps;
  double usual = std::numeric_limits<double>::quiet_NaN();
};

// One pass over the rows finds the groups, the steps and whether the rows
// come in order; a row whose step is its block's usual one is looked at no
// further. The regular step, the greatest common divisor of the steps
// within groups, is that of the blocks' usual steps and the other steps:
// taken in any order, with repeats or without, it is the same. Only a block
// whose usual step is itself a gap is read again for its gaps.
template <typename Key, typename Period>
PanelBreaks breaks_of(const Key& key, const Period& period, std::ptrdiff_t n, bool check_order, int threads) {
  const std::ptrdiff_t n_blocks = (n + kRowsPerBlock - 1) / kRowsPerBlock;
  std::vector<RowBlock> blocks(n_blocks);
  std::atomic<bool> out_of_order(false);
  for_each_block(n, kRowsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    if (out_of_order.load(std::memory_order_relaxed)) return;
    RowBlock& block = blocks[first / kRowsPerBlock];
    double usual = block.usual;
    if (first == 0 && n > 0) block.first.push_back(0);
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(first, 1); i < last; ++i) {
      const double key_before = key[i - 1], key_now = key[i];
      if (key_now != key_before) {
        if (check_order && key_now < key_before) {
          out_of_order.store(true, std::memory_order_relaxed);
          return;
        }
        block.first.push_back(i);
        continue;
      }
      const double difference = period[i] - period[i - 1];
      if (difference == usual) continue;
      if (check_order && difference < 0.0) {
        out_of_order.store(true, std::memory_order_relaxed);
        return;
      }
      if (std::isnan(usual) && difference > 0.0) {
        usual = difference;
      } else {
        block.other.push_back(i);
      }
    }
    block.usual = usual;
  });
  PanelBreaks breaks;
  breaks.in_order = !out_of_order.load();
  if (!breaks.in_order) return breaks;
  double step = 0.0;
  for (const RowBlock& block : blocks) {
    step = common_step(step, block.usual);
    for (const std::ptrdiff_t i : block.other) step = common_step(step, period[i] - period[i - 1]);
  }
  breaks.step = step > 0.0 ? step : 1.0;
  // Repeated periods and gaps.
  for_each_block(n, kRowsPerBlock, threads, [&](std::ptrdiff_t first, std::ptrdiff_t last) {
    RowBlock& block = blocks[first / kRowsPerBlock];
    auto note = [&](std::ptrdiff_t i) {
      const double difference = period[i] - period[i - 1];
      if (difference == 0.0) block.repeated.push_back(i - 1);
      if (difference > breaks.step) block.gaps.push_back(i - 1);
    };
    if (!(block.usual > breaks.step)) {
      for (const std::ptrdiff_t i : block.other) note(i);
      return;
    }
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(first, 1); i < last; ++i) {
      if (key[i] == key[i - 1]) note(i);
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

PanelBreaks find_panel_breaks(const PanelColumn& key_column, const PanelColumn& period_column,
                              std::ptrdiff_t n, bool check_order, int threads) {
  return key_column.visit([&](const auto& key) {
    return period_column.visit(
        [&](const auto& period) { return breaks_of(key, period, n, check_order, threads); });
  });
}

namespace {
// The steps of `step` from a group's first period to `period`. A whole
// number of steps, as with periods counted one by one, is taken as it is,
// sparing the division by a step of 1 and the call of llround().
std::ptrdiff_t steps_from(double first, double period, double step) {
  const double steps = step == 1.0 ? period - first : (period - first) / step;
  const bool small = std::abs(steps) < 0x1p52;
  const std::ptrdiff_t whole = small ? static_cast<std::ptrdiff_t>(steps) : 0;
  return small && static_cast<double>(whole) == steps ? whole : static_cast<std::ptrdiff_t>(std::llround(steps));
}

// One past the last row of group g, the groups of `n` rows starting at rows
// `first`.
std::ptrdiff_t group_end(const std::vector<std::ptrdiff_t>& first, std::size_t g, std::ptrdiff_t n) {
  return g + 1 < first.size() ? first[g + 1] : n;
}
}  // namespace

double filled_sizes(const std::vector<std::ptrdiff_t>& first, const PanelColumn& period_column, std::ptrdiff_t n,
                    double step, int* size) {
  return period_column.visit([&](const auto& period) {
    double total = 0.0;
    for (std::size_t g = 0; g < first.size(); ++g) {
      // a group's last period gives its rows; the fill checks the others
      const double first_period = period[first[g]], last_period = period[group_end(first, g, n) - 1];
      const double span = step == 1.0 ? last_period - first_period : (last_period - first_period) / step;
      if (!(span >= 0.0)) return -1.0;
      if (span >= INT_MAX) return std::numeric_limits<double>::infinity();
      size[g] = static_cast<int>(steps_from(first_period, last_period, step) + 1);
      total += size[g];
    }
    return total;
  });
}

bool fill_panel(const std::vector<std::ptrdiff_t>& first, const PanelColumn& period_column, std::ptrdiff_t n,
                double step, const int* size, const int* rows, int put_in, int* panel_row,
                std::vector<PutInRow>& inserted) {
  return period_column.visit([&](const auto& period) {
    // Whole periods one step after the row before sit in the next row: their
    // steps from the group's first period, an exact difference, are one
    // more than that row's.
    constexpr bool whole = std::decay_t<decltype(period)>::whole;
    std::ptrdiff_t begin = 0;  // the group's first filled row
    for (std::size_t g = 0; g < first.size(); ++g) {
      const double first_period = period[first[g]];
      const std::ptrdiff_t end = begin + size[g];
      std::ptrdiff_t next = begin;  // the next filled row to write
      double previous = first_period - step;
      for (std::ptrdiff_t i = first[g], last = group_end(first, g, n); i < last; ++i) {
        const double now = period[i];
        if (!(whole && now - previous == step)) {
          const std::ptrdiff_t filled = begin + steps_from(first_period, now, step);
          if (filled < next || filled >= end) return false;  // a period repeated or out of order
          for (; next < filled; ++next) {  // the periods missing before this row
            panel_row[next] = put_in;
            inserted.push_back({next, static_cast<int>(g), static_cast<int>(next - begin)});
          }
        }
        if (next >= end) return false;
        panel_row[next++] = rows == nullptr ? static_cast<int>(i + 1) : rows[i];
        previous = now;
      }
      if (next != end) return false;
      begin = end;
    }
    return true;
  });
}

PutInReach put_in_reach(const int* size, std::ptrdiff_t n_groups, const std::vector<std::ptrdiff_t>& inserted,
                        const std::vector<int>& lags, int lead) {
  // A group's rows as bits, 64 to a word: those put in, shifted by each lag,
  // mark the rows that lag them, without a branch per row.
  using Word = std::uint64_t;
  constexpr int kBits = 64;
  auto bits_from = [](std::ptrdiff_t k) -> Word {  // the bits k, k + 1, ... of a word
    return k <= 0 ? ~Word(0) : k >= kBits ? Word(0) : ~Word(0) << k;
  };
  PutInReach reach;
  std::vector<Word> put_in, lagging;
  std::size_t k = 0;
  std::ptrdiff_t begin = 0;
  for (std::ptrdiff_t g = 0; g < n_groups && k < inserted.size(); begin += size[g++]) {
    const std::ptrdiff_t end = begin + size[g];
    if (inserted[k] >= end) continue;
    const std::ptrdiff_t words = (size[g] + kBits - 1) / kBits;
    put_in.assign(words, 0);
    for (; k < inserted.size() && inserted[k] < end; ++k) {
      const std::ptrdiff_t position = inserted[k] - begin;
      put_in[position / kBits] |= Word(1) << (position % kBits);
      reach.past_lead += position >= lead;
    }
    lagging.assign(words, 0);
    for (const int lag : lags) {
      const std::ptrdiff_t shift_words = lag / kBits;
      const int shift_bits = lag % kBits;
      for (std::ptrdiff_t w = words - 1; w >= shift_words; --w) {
        Word shifted = put_in[w - shift_words] << shift_bits;
        if (shift_bits > 0 && w - shift_words > 0) shifted |= put_in[w - shift_words - 1] >> (kBits - shift_bits);
        lagging[w] |= shifted;
      }
    }
    for (std::ptrdiff_t w = 0; w < words; ++w) {
      // past the leading rows, within the group, not put in itself
      const Word kept = bits_from(lead - w * kBits) & ~bits_from(size[g] - w * kBits) & ~put_in[w];
      reach.lagging += static_cast<std::ptrdiff_t>(std::bitset<kBits>(lagging[w] & kept).count());
    }
  }
  return reach;
}

}  // namespace morvane

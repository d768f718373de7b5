// Exact sums of doubles, a kernel of its own behind kernels.h: cross-section
// averages that do not depend on how a panel is split into chunks, nor on the
// order in which its rows are added. Standard library only.
#ifndef MORVANE_EXACT_SUMS_H
#define MORVANE_EXACT_SUMS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace morvane {

// An ExactSum holds the exact sum of the finite doubles added to it, as an
// integer count of 2^-1074 (the smallest subnormal double) written in kLimbs
// limbs of kLimbBits bits, each held in a signed 64-bit integer. Sums of parts
// merge by adding their limbs, exactly; `rounded()` is the double nearest the
// exact sum (ties to even), the same however the values were split.
class ExactSum {
 public:
  static constexpr int kLimbs = 68;  // 2^-1074 .. 2^1024 in 32-bit limbs, with room for carries
  static constexpr int kLimbBits = 32;

  ExactSum() { limbs_.fill(0); }
  // Add a finite double (inline: sums by period add what their grids leave of each value).
  void add(double value) {
    if (value == 0.0) return;
    // |value| = mantissa 2^(shift - 1074) exactly, read from its bits: a whole
    // mantissa below 2^53 (the implicit leading bit of a normal double put
    // in), and the shift of its lowest bit above the smallest subnormal.
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased_exponent = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
    const std::uint64_t mantissa = biased_exponent == 0 ? fraction : fraction | (std::uint64_t(1) << 52);
    const int shift = biased_exponent == 0 ? 0 : biased_exponent - 1;
    const int j = shift / kLimbBits, offset = shift % kLimbBits;
    // mantissa 2^offset spans three limbs
    const std::uint64_t low = (mantissa & (kLimbMask >> offset)) << offset;
    const std::uint64_t rest = mantissa >> (kLimbBits - offset);
    const std::int64_t sign = value < 0.0 ? -1 : 1;
    reserve(kLimbMask);
    limbs_[j] += sign * static_cast<std::int64_t>(low);
    limbs_[j + 1] += sign * static_cast<std::int64_t>(rest & kLimbMask);
    limbs_[j + 2] += sign * static_cast<std::int64_t>(rest >> kLimbBits);
  }
  // Add `amount` units of limb j (|amount| < 2^53): a limb of another sum.
  void add_limb(int j, std::int64_t amount);
  // Propagate carries: limbs 0 .. kLimbs - 2 in [0, 2^32), the last one signed.
  void normalize();
  std::int64_t limb(int j) const { return limbs_[j]; }
  // The double nearest the exact sum, ties to even (infinite beyond the range of doubles).
  double rounded() const;

 private:
  static constexpr std::uint64_t kLimbMask = (std::uint64_t(1) << kLimbBits) - 1;
  // Limbs may grow to this magnitude between carry passes.
  static constexpr std::uint64_t kLimbCapacity = std::uint64_t(1) << 62;
  // Normalise first when a limb could overflow.
  void reserve(std::uint64_t amount) {
    if (bound_ + amount > kLimbCapacity) normalize();
    bound_ += amount;
  }
  std::array<std::int64_t, kLimbs> limbs_;
  std::uint64_t bound_ = 0;  // no limb's magnitude exceeds this
};

// Storage taken with malloc, whose failure is std::bad_alloc on every runtime
// (an instrumented operator new may abort instead of throwing): the sums of
// many periods are large enough for that to matter.
template <typename T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    void* p = n > static_cast<std::size_t>(-1) / sizeof(T) ? nullptr : std::malloc(n * sizeof(T));
    if (p == nullptr && n > 0) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <typename U>
  bool operator==(const MallocAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const MallocAllocator<U>&) const noexcept { return false; }
};
using ExactSums = std::vector<ExactSum, MallocAllocator<ExactSum>>;

// Exact sums by period of n values: row i enters the sum of period[i]
// (0 .. sums.size() - 1; a negative period leaves the row out); missing and
// infinite values are left out. counts[p] receives the number of values summed
// for period p. The values' parts on grids of powers of two are summed
// exactly in doubles first (see exact_sums.cpp), the rest in the ExactSum.
void sum_by_period(const int* period, const double* values, std::ptrdiff_t n,
                   ExactSums& sums, std::vector<double>& counts);

}  // namespace morvane

#endif  // MORVANE_EXACT_SUMS_H

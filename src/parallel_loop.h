// The parallel loops: the interruptible one of the statistics pass and the
// bootstrap, and the loops over blocks of groups of the estimate.
#ifndef MORVANE_PARALLEL_LOOP_H
#define MORVANE_PARALLEL_LOOP_H

#include "kernels.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace morvane {

// Runs body(i) for i in [0, n) on up to `threads` threads, each item
// reporting its `work(i)` to `interruption`. Items are handed out in blocks
// of consecutive ones; R's thread, once out of items, keeps asking for an
// interrupt while the others finish theirs. A failure in any item stops the others at their next
// report and is rethrown here (an interrupt as Interruption::Raised).
template <typename Work, typename Body>
void for_each_interruptible(std::ptrdiff_t n, int threads, const Work& work, const Body& body,
                            const Interruption& interruption) {
  std::atomic<std::ptrdiff_t> next(0), busy(0);
  std::exception_ptr failure;
  const bool parallel = threads > 1 && n > 1;
  // Consecutive items in blocks: fewer hand-outs, and threads write apart.
  const std::ptrdiff_t block = parallel ? std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(64, n / (16 * threads))) : n;
#ifdef _OPENMP
#pragma omp parallel num_threads(threads) if (parallel)
#endif
  {
    for (;;) {
      busy.fetch_add(1);
      const std::ptrdiff_t first = next.fetch_add(block);
      if (first >= n || interruption.raised()) {
        busy.fetch_sub(1);
        break;
      }
      try {
        for (std::ptrdiff_t i = first; i < std::min(first + block, n); ++i) {
          body(i);
          interruption.report(work(i));
        }
      } catch (...) {
#ifdef _OPENMP
#pragma omp critical(morvane_failure)
#endif
        if (!failure) failure = std::current_exception();
        interruption.raise();
      }
      busy.fetch_sub(1);
    }
    if (parallel && interruption.on_owner_thread()) {
      for (int wait = 0; busy.load() > 0; ++wait) {
        if (wait % 20 == 0) interruption.check_now();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
  interruption.check_now();
  if (interruption.raised()) throw Interruption::Raised();
}

// Groups per block of the estimate's loops over groups: enough work for a
// hand-out to a thread, fixed so that the blocks do not depend on the
// number of threads.
constexpr std::ptrdiff_t kGroupsPerBlock = 1024;

// Runs body(first, last) for the blocks of `block` consecutive items of
// [0, n) (the last one shorter), on up to `threads` threads; on the calling
// thread alone when [0, n) is one block. The blocks depend on n and `block`
// only, so that what each computes, and its results taken in block order,
// are the same for any number of threads. A failure in a block stops the
// others before their next block and is rethrown here.
template <typename Body>
void for_each_block(std::ptrdiff_t n, std::ptrdiff_t block, int threads, const Body& body) {
  const std::ptrdiff_t n_blocks = n > 0 ? (n + block - 1) / block : 0;
  const int used = static_cast<int>(std::min<std::ptrdiff_t>(std::max(threads, 1), n_blocks));
  if (used <= 1) {
    for (std::ptrdiff_t first = 0; first < n; first += block) body(first, std::min(n, first + block));
    return;
  }
  std::atomic<std::ptrdiff_t> next(0);
  std::atomic<bool> failed(false);
  std::exception_ptr failure;
#ifdef _OPENMP
#pragma omp parallel num_threads(used)
#endif
  {
    for (std::ptrdiff_t b = next.fetch_add(1); b < n_blocks && !failed.load(); b = next.fetch_add(1)) {
      try {
        body(b * block, std::min(n, (b + 1) * block));
      } catch (...) {
#ifdef _OPENMP
#pragma omp critical(morvane_failure)
#endif
        if (!failure) failure = std::current_exception();
        failed.store(true);
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Items [0, n) made in parallel and taken in order: per batch of `batch`
// items, make(first, last) over its blocks of `block` items (for_each_block),
// then take(first, last) over the whole batch on the calling thread. What
// make() writes for item i (at i % batch of a buffer of `batch` places) is
// thus summed by take() in the items' order, as one thread would sum it.
template <typename Make, typename Take>
void make_then_take_in_order(std::ptrdiff_t n, std::ptrdiff_t batch, std::ptrdiff_t block, int threads,
                             const Make& make, const Take& take) {
  for (std::ptrdiff_t first = 0; first < n; first += batch) {
    const std::ptrdiff_t last = std::min(n, first + batch);
    for_each_block(last - first, block, threads,
                   [&](std::ptrdiff_t begin, std::ptrdiff_t end) { make(first + begin, first + end); });
    take(first, last);
  }
}

// The calling thread's number within a parallel region (0 outside one), to
// pick its own workspace.
inline int thread_number() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

}  // namespace morvane

#endif  // MORVANE_PARALLEL_LOOP_H

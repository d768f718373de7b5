// The interruptible parallel loop of the statistics pass and the bootstrap.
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

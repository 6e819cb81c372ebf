#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "memory/heap.h"
#include "testing/toolkit/sanitizer.h"

namespace vux::memory {
namespace {

// How many heaps glibc keeps, from its own report (malloc_info writes one <heap> each).
int heapCount() {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&buf, &size);
  if (f == nullptr) return -1;
  ::malloc_info(0, f);
  std::fclose(f);
  const std::string report(buf, size);
  std::free(buf);
  int n = 0;
  for (size_t at = report.find("<heap nr="); at != std::string::npos;
       at = report.find("<heap nr=", at + 1)) {
    ++n;
  }
  return n;
}

// Threads that allocate all at once would get a heap each (up to eight per core); after
// limitHeaps they share two. Freed memory handed back leaves every heap still usable.
TEST(Heap, AtMostTwoHeapsForManyThreads) {
  if (sanitizer::kActive) {
    GTEST_SKIP() << sanitizer::kActive << " replaces the allocator whose heaps this counts";
  }
  limitHeaps();
  constexpr int kThreads = 16;
  std::barrier together(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&together] {
      together.arrive_and_wait();
      std::vector<std::string> held;
      for (int i = 0; i < 1000; ++i) held.emplace_back(100 + i % 500, 'x');
      together.arrive_and_wait();  // every thread holds its memory at the same moment
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(heapCount(), 1);
  EXPECT_LE(heapCount(), 2);
  releaseFreedMemory();
  std::string after(1 << 20, 'y');
  EXPECT_EQ(after.back(), 'y');
}

}  // namespace
}  // namespace vux::memory

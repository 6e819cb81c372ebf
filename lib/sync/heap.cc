/*
 * Sets glibc's arena limit and trims its heaps, ignoring both results.
 */
#include "sync/heap.h"

#include <malloc.h>

namespace vux {

void limitHeaps() { ::mallopt(M_ARENA_MAX, 2); }

void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace vux

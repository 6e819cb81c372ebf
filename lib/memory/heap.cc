/*
 * Adjusts glibc's malloc for the whole process.
 */
#include "memory/heap.h"

#include <malloc.h>

namespace vux::memory {

void limitHeaps() { ::mallopt(M_ARENA_MAX, 2); }

// The 0 requests no extra slack at the heap's top.
void releaseFreedMemory() { ::malloc_trim(0); }

}  // namespace vux::memory

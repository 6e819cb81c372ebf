#pragma once

// The allocator's settings, in one place. The daemon is a few threads that mostly wait;
// a scrape or an account fetch builds tens of MiB at once and frees it all when done.
// glibc would give each thread a heap of its own (up to eight per core) and keep what is
// freed mapped in each of them, so the daemon's memory would stay at its highest peak
// times its busy threads. Two heaps are plenty for this load, and after each such burst
// the freed memory goes back to the system.
namespace vux::memory {

// At start, before any thread exists: at most two heaps.
void limitHeaps();

// After work that freed much: hands back to the system what the allocator keeps.
void releaseFreedMemory();

}  // namespace vux::memory

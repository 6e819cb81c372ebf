#pragma once

#include <pthread.h>

namespace vux {

// A readers-writer lock in which a waiting writer holds back new readers, so a stream
// of readers cannot starve a table refresh (glibc's default prefers readers). Meets
// the SharedMutex requirements, for std::shared_lock and std::unique_lock.
class RwLock {
 public:
  RwLock();
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();    // NOLINT(readability-identifier-naming): SharedMutex interface
  void unlock_shared();  // NOLINT(readability-identifier-naming)

 private:
  pthread_rwlock_t lock_;
};

}  // namespace vux

/*
 * Wraps a pthread rwlock set up to prefer writers; return codes are not checked.
 */
#include "sync/rwlock.h"

namespace vux {

RwLock::RwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // The kind without NONRECURSIVE still favours readers in glibc. With this one, a thread that
  // takes the shared lock twice can deadlock when a writer queues in between.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

RwLock::~RwLock() { pthread_rwlock_destroy(&lock_); }

void RwLock::lock() { pthread_rwlock_wrlock(&lock_); }
void RwLock::unlock() { pthread_rwlock_unlock(&lock_); }
void RwLock::lock_shared() { pthread_rwlock_rdlock(&lock_); }
void RwLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace vux

// A mutex and its scoped lock that clang's thread-safety analysis understands (see
// base/thread_annotations.h): members marked GUARDED_BY(mu_) are then checked, at compile
// time, to be touched only with mu_ held. They cost what std::mutex and std::unique_lock do.
#pragma once

#include "base/thread_annotations.h"

#include <mutex>

namespace corvane {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the calling code holds the mutex, where it cannot see that for
  // itself: inside a wait predicate, which runs with the lock of the wait.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // The lock as the standard library's waits take it (Token::WaitUntil, condition
  // variables). A wait releases the mutex and holds it again when it returns, so the
  // analysis may go on treating it as held.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace corvane

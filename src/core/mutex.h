#pragma once

#include <mutex>
#include <shared_mutex>

// The locking notes ("guarded by mu_") written so that a compiler can check
// them: clang's thread-safety analysis (-Wthread-safety) reports a guarded
// field touched without its mutex, a function that needs a lock called
// without it, and a lock taken twice. g++ has no such analysis; there the
// macros are empty and the notes are comments that read the same. CI runs
// clang over the sources of the whole tree once (.ci/run, step "locks").
//
// The analysis knows only types that say they are locks, which std::mutex
// does not in libstdc++: core::Mutex and core::MutexLock below are
// std::mutex and std::unique_lock with the annotations, nothing more.
#if defined(__clang__)
#define LADEWART_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LADEWART_THREAD_ANNOTATION(x)
#endif

// A field that only a holder of `mu` may read or write.
#define GUARDED_BY(mu) LADEWART_THREAD_ANNOTATION(guarded_by(mu))
// A function that must be called with `mu` held (the "_locked" functions).
#define REQUIRES(...) LADEWART_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes `mu` itself, so must not be called with it held.
#define EXCLUDES(...) LADEWART_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAPABILITY(name) LADEWART_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY LADEWART_THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) LADEWART_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LADEWART_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LADEWART_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE(...) LADEWART_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_HELD(...) LADEWART_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))

namespace core {

// A std::mutex the analysis knows. Any thread.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // For a condition variable's predicate, which runs with the lock held
  // but where the analysis cannot see it.
  void assert_held() const ASSERT_HELD() {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` for its scope, as std::unique_lock does, and can hand that
// lock to a std::condition_variable (or _any) to wait on.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the lock for a stretch (a call that must not hold it) and
  // takes it again, as std::unique_lock's unlock() and lock() do; the
  // analysis follows which of the two holds.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // The lock for a condition variable's wait, which releases and takes it
  // again before it returns.
  std::unique_lock<std::mutex>& unique() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A std::shared_mutex the analysis knows: many readers (SharedLock) or one
// writer (WriterLock). Any thread.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` alone for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` for reading, beside other readers, for its scope.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace core

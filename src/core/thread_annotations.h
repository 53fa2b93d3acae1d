// Locks the compiler checks. Clang's thread-safety analysis (-Wthread-safety, run over every
// package that includes this header by the `cadrem_thread_safety` target) proves that a field
// marked GUARDED_BY(mu_) is touched only with mu_ held, that a function marked REQUIRES(mu_) is
// called only with it held, and that locks are taken in their declared order. GCC sees empty
// macros.
//
// libstdc++'s std::mutex carries no annotations, so code locks through the capability types below:
//   Mutex mu_;  int n_ GUARDED_BY(mu_);
//   { MutexLock lock(mu_); ++n_; }
// A condition variable waits on the guard's native lock, its predicate saying what it reads under:
//   cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return n_ > 0; });
// A lock tried first is adopted by its guard:
//   if (!mu_.try_lock()) return busy;
//   MutexLock lock(mu_, kAdoptLock);
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define CADREM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CADREM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) CADREM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY CADREM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) CADREM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) CADREM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CADREM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CADREM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CADREM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CADREM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) CADREM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CADREM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CADREM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CADREM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) CADREM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) CADREM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) CADREM_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) CADREM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CADREM_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) CADREM_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) CADREM_THREAD_ANNOTATION(lock_returned(x))
// Only where the analysis cannot follow (a lock taken on one branch); the function says why.
#define NO_THREAD_SAFETY_ANALYSIS CADREM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace cadrem {

struct AdoptLock {
  explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis a lock is held where it cannot see it taken (a callback run under it).
  void assert_held() const ASSERT_CAPABILITY(this) {}
  // For std::condition_variable, through MutexLock::native().
  std::mutex& native() RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void assert_held() const ASSERT_CAPABILITY(this) {}
  void assert_shared_held() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. unlock() and lock() let a scope step out and back in (around a
// callback, or by a condition variable through native()).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.native()) {}
  MutexLock(Mutex& mu, AdoptLock) REQUIRES(mu) : lock_(mu.native(), std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Steps out of a held Mutex for its scope (a callback that must not run under it) and takes it
// again at the end, also when the scope is left by an exception.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mu) RELEASE(mu) : mu_(mu) { mu_.unlock(); }
  ~MutexUnlock() RELEASE() { mu_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  WriterLock(SharedMutex& mu, AdoptLock) REQUIRES(mu) : mu_(mu) {}
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ReaderLock(SharedMutex& mu, AdoptLock) REQUIRES_SHARED(mu) : mu_(mu) {}
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace cadrem

/*
 * Keeps one count under a mutex and another under a shared mutex, with annotations that tell the
 * thread-safety analysis which lock each field and bump() need.
 */
#include <condition_variable>

#include "core/thread_annotations.h"

namespace cadrem {

class Counter {
 public:
  void unguarded() { ++n_; }
  void caller_forgets() { bump(); }
  void out_of_order() {
    MutexLock inner(inner_);
    MutexLock outer(mu_);
  }
  void after_unlock() {
    MutexLock lock(mu_);
    lock.unlock();
    ++n_;
  }
  void predicate_unstated() {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [&] { return n_ > 0; });
  }
  int reader_writes() {
    ReaderLock lock(shared_);
    return ++shared_n_;
  }
  // None of these is refused.
  void fine() {
    MutexLock lock(mu_);
    // The analysis treats a lambda as a function of its own, so the predicate has to state the
    // lock itself.
    cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return n_ > 0; });
    bump();
    MutexLock inner(inner_);
  }
  bool tried() {
    if (!mu_.try_lock()) return false;
    // Takes over the mutex that try_lock already holds, so that the return releases it.
    MutexLock lock(mu_, kAdoptLock);
    return ++n_ > 0;
  }

 private:
  void bump() REQUIRES(mu_) { ++n_; }

  Mutex mu_;
  Mutex inner_ ACQUIRED_AFTER(mu_);
  std::condition_variable cv_;
  int n_ GUARDED_BY(mu_) = 0;
  SharedMutex shared_;
  int shared_n_ GUARDED_BY(shared_) = 0;
};

}  // namespace cadrem

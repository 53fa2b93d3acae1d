/*
 * Checks the lock guards from a second thread: while a guard is alive, paused or gone, a probe on
 * another thread tries the same lock and reports whether it got in. A probe that succeeds unlocks
 * again before it returns, so it leaves the lock as it found it. The condition variable test
 * instead hands one flag between two threads through the guard's native lock.
 */
#include "core/thread_annotations.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace cadrem {
namespace {

// Whether another thread could take the lock now (the owner's own try_lock would be undefined).
bool free_elsewhere(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  // std::launch::async forces a real second thread. A deferred call would run inside get(), on the
  // thread that may already own the lock.
  return std::async(std::launch::async,
                    [&]() NO_THREAD_SAFETY_ANALYSIS {
                      if (!mu.try_lock()) return false;
                      mu.unlock();
                      return true;
                    })
      .get();
}

TEST(MutexLock, StepsOutAndBackInAndReleasesOnceAdoptedOrTaken) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(free_elsewhere(mu));
    lock.unlock();
    EXPECT_TRUE(free_elsewhere(mu));
    lock.lock();
    EXPECT_FALSE(free_elsewhere(mu));
    {
      // Unlocks mu directly, behind the back of the outer guard, which still counts itself as
      // owner. The inner scope must therefore end before the outer guard unlocks.
      MutexUnlock out(mu);
      EXPECT_TRUE(free_elsewhere(mu));
    }
    EXPECT_FALSE(free_elsewhere(mu));
    try {
      // Unwinding runs the destructor before the handler is entered, so the lock is held again by
      // the time of the probe below.
      MutexUnlock out(mu);
      throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(free_elsewhere(mu));  // taken again on the way out
  }
  EXPECT_TRUE(free_elsewhere(mu));
  {
    if (!mu.try_lock()) FAIL() << "the lock was not free";
    MutexLock adopted(mu, kAdoptLock);
    EXPECT_FALSE(free_elsewhere(mu));
  }
  EXPECT_TRUE(free_elsewhere(mu));  // the adopted lock was released with its guard
}

TEST(MutexLock, AConditionVariableWaitsOnTheNativeLockAndLetsTheLockGo) {
  Mutex mu;
  std::condition_variable cv;
  bool ready = false;
  std::thread setter([&] {
    MutexLock lock(mu);  // taken only while the waiter waits
    ready = true;
    cv.notify_all();
  });
  {
    MutexLock lock(mu);
    // The predicate is tested before the first sleep, so a setter that ran earlier, with nobody
    // there to notify, is not missed.
    cv.wait(lock.native(), [&] { return ready; });
    EXPECT_TRUE(ready);
  }
  setter.join();
}

TEST(SharedMutex, ReadersShareAndAWriterExcludesThem) {
  SharedMutex mu;
  auto elsewhere = [&](bool shared) NO_THREAD_SAFETY_ANALYSIS {
    return std::async(std::launch::async,
                      [&mu, shared]() NO_THREAD_SAFETY_ANALYSIS {
                        bool got = shared ? mu.try_lock_shared() : mu.try_lock();
                        if (got) shared ? mu.unlock_shared() : mu.unlock();
                        return got;
                      })
        .get();
  };
  {
    ReaderLock reader(mu);
    EXPECT_TRUE(elsewhere(true));
    EXPECT_FALSE(elsewhere(false));
  }
  {
    WriterLock writer(mu);
    EXPECT_FALSE(elsewhere(true));
    EXPECT_FALSE(elsewhere(false));
  }
  // An exclusive try succeeds only when neither the reader nor the writer above has left a hold
  // behind.
  EXPECT_TRUE(elsewhere(false));
}

}  // namespace
}  // namespace cadrem

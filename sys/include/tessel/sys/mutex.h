// A mutex, its scoped lock and a condition variable that Clang's
// thread-safety analysis understands (libstdc++'s carry no annotations), so
// that every member a lock guards says so and the compiler checks it.
//
//   Mutex mutex_;
//   CondVar ready_;
//   std::deque<Task> tasks_ TESSEL_GUARDED_BY(mutex_);
//
//   MutexLock lock(mutex_);
//   ready_.Wait(lock, [&]() TESSEL_REQUIRES(mutex_) { return !tasks_.empty(); });
//
// A predicate runs with the lock held; say so with TESSEL_REQUIRES as above.
//
// Threading: as std::mutex and std::condition_variable, which they wrap.
// Not recursive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "tessel/sys/thread_annotations.h"

namespace Tessel {

class TESSEL_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TESSEL_ACQUIRE() { mutex_.lock(); }
  void Unlock() TESSEL_RELEASE() { mutex_.unlock(); }
  bool TryLock() TESSEL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis the caller holds the lock (for code it cannot follow,
  // such as a callback the holder runs); checks nothing at run time.
  void AssertHeld() const TESSEL_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope; Unlock and Lock let go of it and take it
// again in between (as around a callback).
class TESSEL_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TESSEL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  // Takes over a lock the caller took itself (with TryLock, say).
  MutexLock(Mutex& mutex, std::adopt_lock_t) TESSEL_REQUIRES(mutex)
      : lock_(mutex.mutex_, std::adopt_lock) {}
  ~MutexLock() TESSEL_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() TESSEL_RELEASE() { lock_.unlock(); }
  void Lock() TESSEL_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Scoped locks for any other lockable type annotated as a capability (a
// reader-writer lock, say): exclusive through lock()/unlock(), shared
// through lock_shared()/unlock_shared().
template <class Lockable>
class TESSEL_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(Lockable& lockable) TESSEL_ACQUIRE(lockable) : lockable_(lockable) {
    lockable_.lock();
  }
  ~WriterLock() TESSEL_RELEASE() { lockable_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  Lockable& lockable_;
};

template <class Lockable>
class TESSEL_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(Lockable& lockable) TESSEL_ACQUIRE_SHARED(lockable) : lockable_(lockable) {
    lockable_.lock_shared();
  }
  ~ReaderLock() TESSEL_RELEASE() { lockable_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  Lockable& lockable_;
};

// Waits take the MutexLock that holds the mutex; the lock is held again
// when they return, and while a predicate runs.
class CondVar {
 public:
  void Wait(MutexLock& lock) { ready_.wait(lock.lock_); }
  template <class Predicate>
  void Wait(MutexLock& lock, Predicate done) {
    ready_.wait(lock.lock_, std::move(done));
  }
  // False when the time passed with the predicate still false.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& time, Predicate done) {
    return ready_.wait_for(lock.lock_, time, std::move(done));
  }
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate done) {
    return ready_.wait_until(lock.lock_, deadline, std::move(done));
  }
  // True when woken (or spuriously) before the deadline.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    return ready_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }

  void NotifyOne() noexcept { ready_.notify_one(); }
  void NotifyAll() noexcept { ready_.notify_all(); }

 private:
  std::condition_variable ready_;
};

}  // namespace Tessel

// A mutex and its scoped lock that clang's -Wthread-safety understands (libstdc++'s
// std::mutex carries no capability attribute). Every object that guards state uses
// these, so the GUARDED_BY / EXCLUSIVE_LOCKS_REQUIRED annotations are checked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "util/thread_annotations.h"

namespace bridge::util {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock (checked nowhere at run time).
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// A reader/writer mutex: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope. It can be released and taken again inside the scope
// (unlock/lock), which is also what a CondVar does while it waits.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Shared (reader) hold of a SharedMutex for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Exclusive (writer) hold of a SharedMutex for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable waited on with a MutexLock held. The waits release the lock
// while asleep and hold it again when they return, as the analysis assumes.
class CondVar {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

  void wait(MutexLock& lk) { cv_.wait(lk); }
  template <class Pred>
  void wait(MutexLock& lk, Pred pred) {
    cv_.wait(lk, std::move(pred));
  }
  // Returns pred() at the end: false when the time ran out first.
  template <class Clock, class Dur, class Pred>
  bool waitUntil(MutexLock& lk, const std::chrono::time_point<Clock, Dur>& t, Pred pred) {
    return cv_.wait_until(lk, t, std::move(pred));
  }
  template <class Rep, class Per, class Pred>
  bool waitFor(MutexLock& lk, const std::chrono::duration<Rep, Per>& d, Pred pred) {
    return cv_.wait_for(lk, d, std::move(pred));
  }
  // Also wakes when st is asked to stop; returns pred() at the end.
  template <class Pred>
  bool wait(MutexLock& lk, std::stop_token st, Pred pred) {
    return cv_.wait(lk, st, std::move(pred));
  }
  template <class Clock, class Dur, class Pred>
  bool waitUntil(MutexLock& lk, std::stop_token st, const std::chrono::time_point<Clock, Dur>& t,
                 Pred pred) {
    return cv_.wait_until(lk, st, t, std::move(pred));
  }
  template <class Rep, class Per, class Pred>
  bool waitFor(MutexLock& lk, std::stop_token st, const std::chrono::duration<Rep, Per>& d, Pred pred) {
    return cv_.wait_for(lk, st, d, std::move(pred));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace bridge::util

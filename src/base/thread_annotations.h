#pragma once

// What a mutex guards and what a function expects to hold, written so that
// clang's thread-safety analysis (-Wthread-safety) checks it at compile
// time; other compilers see nothing. The standard library's mutexes carry no
// annotations, so annotated code locks the wrappers below instead.

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define ZK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZK_THREAD_ANNOTATION(x)
#endif

#define ZK_CAPABILITY(x) ZK_THREAD_ANNOTATION(capability(x))
#define ZK_SCOPED_CAPABILITY ZK_THREAD_ANNOTATION(scoped_lockable)
#define ZK_GUARDED_BY(x) ZK_THREAD_ANNOTATION(guarded_by(x))
#define ZK_REQUIRES(...) ZK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZK_EXCLUDES(...) ZK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZK_ACQUIRE(...) ZK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZK_RELEASE(...) ZK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZK_REQUIRES_SHARED(...) ZK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ZK_ACQUIRE_SHARED(...) ZK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ZK_RELEASE_SHARED(...) ZK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ZK_TRY_ACQUIRE_SHARED(...) ZK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define ZK_ASSERT_CAPABILITY(x) ZK_THREAD_ANNOTATION(assert_capability(x))
#define ZK_RETURN_CAPABILITY(x) ZK_THREAD_ANNOTATION(lock_returned(x))
#define ZK_NO_THREAD_SAFETY_ANALYSIS ZK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quenlark {

class ZK_CAPABILITY("mutex") Mutex {
 public:
  void lock() ZK_ACQUIRE() { mutex_.lock(); }
  void unlock() ZK_RELEASE() { mutex_.unlock(); }
  // For condition variables, through UniqueLock.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// The analysis has no notion of taking a mutex again on the thread that
// holds it: annotated code takes this one once, and only calls that leave
// the analysis's sight (a callback into another object) may come back in.
class ZK_CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ZK_ACQUIRE() { mutex_.lock(); }
  void unlock() ZK_RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Held by many readers at once or by one writer. A writer that waits holds
// off the readers that come after it, so a steady stream of readers cannot
// keep it waiting for ever; a reader must therefore not take it twice. A
// function that runs while its caller's caller holds it exclusively (a
// callback made during that hold) says so with assertHeld, which debug
// builds check.
class ZK_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~SharedMutex() { pthread_rwlock_destroy(&lock_); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ZK_ACQUIRE() {
    pthread_rwlock_wrlock(&lock_);
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() ZK_RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    pthread_rwlock_unlock(&lock_);
  }
  void lock_shared() ZK_ACQUIRE_SHARED() { pthread_rwlock_rdlock(&lock_); }
  // False, at once, while a writer holds it or waits for it.
  bool try_lock_shared() ZK_TRY_ACQUIRE_SHARED(true) { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() ZK_RELEASE_SHARED() { pthread_rwlock_unlock(&lock_); }
  void assertHeld() const ZK_ASSERT_CAPABILITY(this) {
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
  }

 private:
  pthread_rwlock_t lock_;
  // The thread that holds it exclusively, for assertHeld.
  std::atomic<std::thread::id> owner_{};
};

// Holds the mutex for its own lifetime.
template <typename M>
class ZK_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mutex) ZK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~LockGuard() ZK_RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mutex_;
};

// Holds a SharedMutex shared for its own lifetime.
class ZK_SCOPED_CAPABILITY SharedLockGuard {
 public:
  explicit SharedLockGuard(SharedMutex& mutex) ZK_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~SharedLockGuard() ZK_RELEASE() { mutex_.unlock_shared(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  SharedMutex& mutex_;
};

// Holds a Mutex for its own lifetime, in the form a condition variable waits
// with. A wait gives the mutex up and takes it again before it returns,
// which the analysis need not see.
class ZK_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ZK_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~UniqueLock() ZK_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quenlark

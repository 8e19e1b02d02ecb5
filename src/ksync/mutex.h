// A mutex, its scoped locks and a condition variable that clang's thread-safety analysis
// (-Wthread-safety) understands: members marked GUARDED_BY(mu_) and functions marked
// REQUIRES(mu_) are checked at compile time. libstdc++'s std::mutex carries no capability
// attribute, so the standard types cannot take part. Under other compilers the annotations
// expand to nothing and the types are thin wrappers of std::mutex, std::shared_mutex and
// std::condition_variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KSYNC_ATTR(x) __attribute__((x))
#else
#define KSYNC_ATTR(x)
#endif

// The member or variable is read and written only with the given mutex held.
#define GUARDED_BY(x) KSYNC_ATTR(guarded_by(x))
// The function must be called with the mutexes held (exclusively, or at least shared).
#define REQUIRES(...) KSYNC_ATTR(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KSYNC_ATTR(requires_shared_capability(__VA_ARGS__))
// The function must be called without the mutexes held (it takes them itself).
#define EXCLUDES(...) KSYNC_ATTR(locks_excluded(__VA_ARGS__))
// Mutex a must be taken before mutex b when both are held.
#define ACQUIRED_BEFORE(...) KSYNC_ATTR(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KSYNC_ATTR(acquired_after(__VA_ARGS__))

// For the types below only.
#define KSYNC_CAPABILITY(x) KSYNC_ATTR(capability(x))
#define KSYNC_SCOPED_CAPABILITY KSYNC_ATTR(scoped_lockable)
#define KSYNC_ACQUIRE(...) KSYNC_ATTR(acquire_capability(__VA_ARGS__))
#define KSYNC_ACQUIRE_SHARED(...) KSYNC_ATTR(acquire_shared_capability(__VA_ARGS__))
#define KSYNC_RELEASE(...) KSYNC_ATTR(release_capability(__VA_ARGS__))

namespace ksync {

class CondVar;

// A std::mutex the analysis knows; taken with MutexLock.
class KSYNC_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction, or until Unlock. A CondVar waits on it.
class KSYNC_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KSYNC_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() KSYNC_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the end of the scope.
  void Unlock() KSYNC_RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on under a MutexLock. The waits may return spuriously: callers
// loop on their condition, which the analysis then checks under the lock,
//   while (!done_) cv_.Wait(lock);
class CondVar {
 public:
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False once deadline has passed (the condition may still have become true meanwhile).
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A std::shared_mutex the analysis knows: many readers (ReaderLock) or one writer (WriterLock).
class KSYNC_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

 private:
  friend class ReaderLock;
  friend class WriterLock;
  std::shared_mutex mu_;
};

// Holds a SharedMutex shared for the scope.
class KSYNC_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) KSYNC_ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
  ~ReaderLock() KSYNC_RELEASE() {}
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Holds a SharedMutex exclusively for the scope.
class KSYNC_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) KSYNC_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~WriterLock() KSYNC_RELEASE() {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace ksync

/*
 * Provides the one-shot handoff a caller blocks on. Fire and Complete store their result once
 * under the lock and wake every waiter, and later calls are ignored.
 */
#include "zk/request.h"

namespace zk::internal {

void WatchSlot::Fire(Event ev) {
  ksync::MutexLock lock(mu_);
  if (fired_) return;
  ev_ = std::move(ev);
  fired_ = true;
  cv_.NotifyAll();
}

Event WatchSlot::Wait() {
  ksync::MutexLock lock(mu_);
  while (!fired_) cv_.Wait(lock);
  return ev_;
}

bool WatchSlot::WaitFor(std::chrono::milliseconds timeout, Event* ev) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ksync::MutexLock lock(mu_);
  while (!fired_) {
    // A timeout still returns the event if it fired by the time the wait gave up.
    if (!cv_.WaitUntil(lock, deadline) && !fired_) return false;
  }
  *ev = ev_;
  return true;
}

void Request::Complete(ktserr::Err err) {
  ksync::MutexLock lock(mu_);
  if (done_) return;
  err_ = std::move(err);
  done_ = true;
  cv_.NotifyAll();
}

ktserr::Err Request::Await() {
  ksync::MutexLock lock(mu_);
  while (!done_) cv_.Wait(lock);
  return err_;
}

bool Request::AwaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ksync::MutexLock lock(mu_);
  while (!done_) {
    // On timeout the flag is reported as it stands, so a completion that races the deadline still
    // counts.
    if (!cv_.WaitUntil(lock, deadline)) return done_;
  }
  return true;
}

}  // namespace zk::internal

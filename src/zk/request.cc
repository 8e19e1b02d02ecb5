#include "zk/request.h"

namespace zk::internal {

void WatchSlot::Fire(Event ev) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fired_) return;
  ev_ = std::move(ev);
  fired_ = true;
  cv_.notify_all();
}

Event WatchSlot::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
  return ev_;
}

bool WatchSlot::WaitFor(std::chrono::milliseconds timeout, Event* ev) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return fired_; })) return false;
  *ev = ev_;
  return true;
}

void Request::Complete(ktserr::Err err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return;
  err_ = std::move(err);
  done_ = true;
  cv_.notify_all();
}

ktserr::Err Request::Await() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return err_;
}

bool Request::AwaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

}  // namespace zk::internal

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "tallimer/tallimer.h"

namespace tallimer {

void TerminationQueue::Register() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Lives until the process ends; never joined.
  std::thread([this, set] {
    pthread_setname_np(pthread_self(), "signals");
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) Push(sig);
    }
  }).detach();
}

void TerminationQueue::Push(int sig) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (slot_) return;
    slot_ = sig;
  }
  cv_.notify_all();
}

int TerminationQueue::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return slot_.has_value(); });
  int sig = *slot_;
  slot_.reset();
  return sig;
}

bool TerminationQueue::Pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return slot_.has_value();
}

}  // namespace tallimer

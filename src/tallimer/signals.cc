/*
 * Turns SIGINT and SIGTERM into a one-slot queue. Register blocks both signals and starts a
 * detached thread that takes them with sigwait and pushes them. Wait takes the waiting signal and
 * clears the slot, while Pending only looks.
 */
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
    ksync::MutexLock lock(mu_);
    // A second signal that arrives while one is waiting is dropped, not queued.
    if (slot_) return;
    slot_ = sig;
  }
  cv_.NotifyAll();
}

int TerminationQueue::Wait() {
  ksync::MutexLock lock(mu_);
  while (!slot_) cv_.Wait(lock);
  int sig = *slot_;
  slot_.reset();
  return sig;
}

bool TerminationQueue::Pending() {
  ksync::MutexLock lock(mu_);
  return slot_.has_value();
}

}  // namespace tallimer

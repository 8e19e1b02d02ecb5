// Running a call that may hang with a bound on the wait for it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "ksync/mutex.h"

namespace ksync {

// Runs fn on a thread named name and waits for it until deadline. False when fn has not
// returned by then: its thread is left running, so what fn uses must live until the process
// ends.
inline bool RunBounded(const char* name, std::chrono::steady_clock::time_point deadline,
                       std::function<void()> fn) {
  struct Done {
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  auto state = std::make_shared<Done>();
  std::thread([state, name, fn = std::move(fn)] {
    pthread_setname_np(pthread_self(), name);
    fn();
    {
      MutexLock lock(state->mu);
      state->done = true;
    }
    state->cv.NotifyAll();
  }).detach();
  MutexLock lock(state->mu);
  while (!state->done) {
    if (!state->cv.WaitUntil(lock, deadline)) return state->done;
  }
  return true;
}

}  // namespace ksync

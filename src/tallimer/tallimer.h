// tallimer: the service entry. Brings the service up in a fixed order (termination signals, the
// liveness and diagnostic listeners, the data key with retries, the store, the consumer, the
// handler), waits for SIGINT or SIGTERM and takes it down in reverse order, deciding the exit
// status: 1 after a recorded failure, else 0.
//
// Every step the entry calls is injectable (Dependencies) so the lifecycle runs in tests without
// servers and without the 60-second pauses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/store.h"
#include "ksync/mutex.h"
#include "ktserr/ktserr.h"
#include "mq/mq.h"
#include "tallimer/names.h"

namespace tallimer {

// Signals delivered to the process, with room for one: a signal arriving while one waits is
// dropped. Thread-safe.
class TerminationQueue {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started after it)
  // and starts a named thread that takes them with sigwait and pushes them here. Call before
  // any other thread starts.
  void Register();
  // Adds a signal unless one is waiting already.
  void Push(int sig);
  // Blocks until a signal is waiting, then takes it.
  int Wait();
  // True when a signal is waiting.
  bool Pending();

 private:
  ksync::Mutex mu_;
  ksync::CondVar cv_;
  std::optional<int> slot_ GUARDED_BY(mu_);
};

// What the entry calls in other modules, and its fixed values.
struct Dependencies {
  std::function<ktserr::Err()> initKYRKeys;
  // The process's store: the one place the entry takes it from. The steps after it are handed
  // that store; it lives until the process ends.
  std::function<db::Store&()> instance;
  // The option that keeps the consumer's position in the offset group, with store's position.
  std::function<mq::consopt(std::string group, db::Store& store)> manageOffset;
  // The consumer's further options, applied after manageOffset's: the poison policy on store
  // and the batch preparer.
  std::function<std::vector<mq::consopt>(const std::string& group, db::Store& store)>
      consumerOptions;
  std::function<ktserr::Err(const std::string& topic, std::vector<mq::consopt> options,
                            std::unique_ptr<mq::Consumer>*)>
      newConsumer;
  // The batch handler that stores into store.
  std::function<mq::BatchHandler(db::Store& store)> handler;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds keyPause{std::chrono::seconds(60)};
  int keyAttempts = 3;
  // After the signal (or a failed start-up step) the store's shutdown step must be done within
  // this time or is left as it is: a database that does not answer cannot hold the process.
  // The consumer's Close bounds itself (4 s for the handler call in hand, then the final commit,
  // about 10 s at most when the broker is away too), so with the listener steps the process
  // ends within 15 s of SIGTERM.
  std::chrono::milliseconds stopBound{std::chrono::seconds(14)};
  int livenessPort = kLivenessPort;
  int diagnosticPort = kDiagnosticPort;
  // Profiles, stacks and symbols are for the operator on the host: loopback only.
  std::string diagnosticHost = "127.0.0.1";
};

// The real modules: kcrypt::InitKYRKeys, db::Instance, mq::ManageOffset with the store's
// position, mq::DeadLetter with the poison policy on the store and mq::Prepare with
// collector::PrepareBatch, mq::NewConsumer, collector::Dispatch's ProcessBatch on the store (each
// batch's rows and its position in one transaction), and a real sleep.
Dependencies RealDependencies();

// Calls deps.initKYRKeys up to deps.keyAttempts times, pausing deps.keyPause after each failure
// (also after the last); returns the last failure or no error.
ktserr::Err InitKYRKeysWithRetry(const Dependencies& deps);

// Runs start-up, waits for a signal on signals, runs the shutdown steps and returns the exit
// status (0 or 1). Does not end the process. A consumer whose Close failed (its handler still
// in a save) is not destroyed and the store's shutdown is skipped; a store shutdown that
// outlasts deps.stopBound is left running. Either way the caller must end the process at once
// (std::_Exit), without destructors.
int Run(const Dependencies& deps, TerminationQueue& signals);

}  // namespace tallimer

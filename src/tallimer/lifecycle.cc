// Start-up, the wait for a signal, and the arranged shutdown steps.
#include <functional>
#include <memory>
#include <vector>

#include "klog/klog.h"
#include "ksync/bounded.h"
#include "ksync/mutex.h"
#include "tallimer/http_server.h"
#include "tallimer/tallimer.h"

namespace tallimer {
namespace {

// The run error: the failure recorded last. Written by the main flow and both listener threads.
class RunError {
 public:
  void Record(ktserr::Err err) {
    ksync::MutexLock lock(mu_);
    err_ = std::move(err);
  }
  bool Failed() {
    ksync::MutexLock lock(mu_);
    return static_cast<bool>(err_);
  }

 private:
  ksync::Mutex mu_;
  ktserr::Err err_ GUARDED_BY(mu_);
};

klog::LogFields Init(ktserr::Err status = {}) {
  return {klog::kTallimer, klog::kInit, std::move(status)};
}

}  // namespace

ktserr::Err InitKYRKeysWithRetry(const Dependencies& deps) {
  ktserr::Err err;
  for (int attempt = 0; attempt < deps.keyAttempts; ++attempt) {
    err = deps.initKYRKeys();
    if (!err) return {};
    Init().Errorf("%s, retrying in %v for the %d time", err, deps.keyPause, attempt);
    deps.sleep(deps.keyPause);
  }
  return err;
}

int Run(const Dependencies& deps, TerminationQueue& signals) {
  RunError runError;
  // Shutdown steps, run last-arranged first.
  std::vector<std::function<void()>> shutdown;
  // Set when shutdown begins: the store step is done by then or left.
  std::chrono::steady_clock::time_point stopBy;
  // Set when the consumer's handler may still be in a save.
  bool storeInUse = false;
  auto finish = [&]() -> int {
    stopBy = std::chrono::steady_clock::now() + deps.stopBound;
    for (auto it = shutdown.rbegin(); it != shutdown.rend(); ++it) (*it)();
    return runError.Failed() ? 1 : 0;
  };

  Listener liveness("http-8088", deps.livenessPort, [&runError](ktserr::Err err) {
    runError.Record(err);
    Init(err).Errorf("Unable to Start HTTP server on PORT 8088 : %v", err);
  });
  InstallLivenessRoutes(liveness.GetRoutes());
  liveness.Start();
  shutdown.push_back([&] { liveness.Shutdown(); });

  Listener diagnostic("http-6060", deps.diagnosticPort, [&runError](ktserr::Err err) {
    runError.Record(err);
    Init().Errorf("Unable to Start Debug HTTP server on PORT 6060 : %v", err);
  });
  diagnostic.SetHost(deps.diagnosticHost);
  InstallDiagnosticRoutes(diagnostic.GetRoutes());
  diagnostic.Start();
  shutdown.push_back([&] { diagnostic.Shutdown(); });

  if (ktserr::Err err = InitKYRKeysWithRetry(deps)) {
    runError.Record(err);
    Init(err).Errorf("Failed to initialize the KYR key");
    return finish();
  }

  db::Store& store = deps.instance();
  if (ktserr::Err err = store.Init()) {
    runError.Record(err);
    Init(err).Errorf("Failed to initialize DB : %s", err);
    return finish();
  }
  shutdown.push_back([&] {
    // A save blocked by a database that does not answer holds what ShutDown would free, and
    // closing statements can wait on the server too: neither may keep the process from its
    // exit step. Nothing is lost by leaving them: the committed position is the last message
    // handled.
    if (storeInUse) {
      Init().Errorf("Store shutdown skipped: a save is still running");
      return;
    }
    db::Store* s = &store;  // the process's store: it outlives a shutdown left running
    if (!ksync::RunBounded("db-shutdown", stopBy, [s] { s->ShutDown(); })) {
      Init().Errorf("Store shutdown did not finish within %v; left as it is", deps.stopBound);
    }
  });

  klog::LogFields{klog::kTallimer, klog::kHandler, {}}.Debugf(
      "Tallimer: Initialized and starting to listen");

  std::unique_ptr<mq::Consumer> consumer;
  std::vector<mq::consopt> options{deps.manageOffset(kOffsetGroup, store)};
  for (mq::consopt& o : deps.consumerOptions(kOffsetGroup, store)) options.push_back(std::move(o));
  if (ktserr::Err err = deps.newConsumer(kTopic, std::move(options), &consumer)) {
    runError.Record(err);
    Init(err).Errorf("Tallimer:Error while creating consumer for Message Queue data: %s", err);
    return finish();
  }

  if (ktserr::Err err = consumer->Handle(deps.handler(store))) {
    // A daemon that cannot consume must not report success to its supervisor: recorded.
    runError.Record(err);
    Init(err).Errorf("Tallimer:Error while attaching handler to consume Message Queue data: %s",
                     err);
    return finish();
  }
  shutdown.push_back([&consumer, &storeInUse] {
    if (consumer->Close()) {
      // Its handler may still be in a save that uses the consumer and the store: both stay as
      // they are until the process ends.
      storeInUse = true;
      static_cast<void>(consumer.release());
    }
  });

  signals.Wait();
  return finish();
}

}  // namespace tallimer

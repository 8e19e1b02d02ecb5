// Start-up, the wait for a signal, and the arranged shutdown steps.
#include <functional>
#include <mutex>
#include <vector>

#include "klog/klog.h"
#include "tallimer/listener.h"
#include "tallimer/tallimer.h"

namespace tallimer {
namespace {

constexpr const char* kTopic = "ReportingEvents";
constexpr const char* kOffsetGroup = "tallimer";

// The run error: the failure recorded last. Written by the main flow and both listener threads.
class RunError {
 public:
  void Record(ktserr::Err err) {
    std::lock_guard<std::mutex> lock(mu_);
    err_ = std::move(err);
  }
  bool Failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<bool>(err_);
  }

 private:
  std::mutex mu_;
  ktserr::Err err_;
};

klog::LogFields Init(ktserr::Err status = {}) { return {klog::TALLIMER, klog::INIT, std::move(status)}; }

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
  auto finish = [&]() -> int {
    for (auto it = shutdown.rbegin(); it != shutdown.rend(); ++it) (*it)();
    return runError.Failed() ? 1 : 0;
  };

  Listener liveness("http-8088", deps.livenessPort, [&runError](ktserr::Err err) {
    runError.Record(err);
    Init(err).Errorf("Unable to Start HTTP server on PORT 8088 : %v", err);
  });
  InstallLivenessRoutes(liveness.routes());
  liveness.Start();
  shutdown.push_back([&] {
    if (ktserr::Err err = liveness.Shutdown()) {
      runError.Record(err);
      Init().Errorf("Unable to Shutdown HTTP server on PORT 8088 : %v", err);
    }
  });

  Listener diagnostic("http-6060", deps.diagnosticPort, [&runError](ktserr::Err err) {
    runError.Record(err);
    Init().Errorf("Unable to Start Debug HTTP server on PORT 6060 : %v", err);
  });
  diagnostic.set_host(deps.diagnosticHost);
  InstallDiagnosticRoutes(diagnostic.routes());
  diagnostic.Start();
  shutdown.push_back([&] {
    if (ktserr::Err err = diagnostic.Shutdown()) {
      runError.Record(err);
      Init().Errorf("Unable to Shutdown Debug HTTP server on PORT 6060 : %v", err);
    }
  });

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
  shutdown.push_back([&store] { store.ShutDown(); });

  klog::LogFields{klog::TALLIMER, klog::HANDLER, {}}.Debugf(
      "Tallimer: Initialized and starting to listen");

  std::unique_ptr<mq::Consumer> consumer;
  mq::consopt option = deps.manageOffset(kOffsetGroup);
  if (ktserr::Err err = deps.newConsumer(kTopic, option, &consumer)) {
    runError.Record(err);
    Init(err).Errorf("Tallimer:Error while creating consumer for Message Queue data: %s", err);
    return finish();
  }

  if (ktserr::Err err = consumer->Handle(deps.handler)) {
    // A daemon that cannot consume must not report success to its supervisor: recorded.
    runError.Record(err);
    Init(err).Errorf("Tallimer:Error while attaching handler to consume Message Queue data: %s",
                     err);
    return finish();
  }
  shutdown.push_back([&consumer] { consumer->Close(); });

  signals.Wait();
  return finish();
}

}  // namespace tallimer

// The tallimer daemon. No arguments; settings come from the configuration store.
#include <cstdio>
#include <cstdlib>

#include "db/store.h"
#include "klog/klog.h"
#include "tallimer/tallimer.h"

int main() {
  tallimer::TerminationQueue signals;
  // First: every thread started from here on inherits the blocked SIGINT and SIGTERM.
  signals.Register();
  // Changes the environment, so before any thread that could read it.
  if (ktserr::Err err = db::SetUpFreeTDSConf()) {
    klog::LogFields{klog::TALLIMER, klog::INIT, err}.Errorf(
        "Unable to prepare the FreeTDS configuration directory: %v", err);
  }
  int status = tallimer::Run(tallimer::RealDependencies(), signals);
  // Threads that live until the process ends (the level watch, the configuration store's
  // session, the signal taker) are never joined: flush and end here.
  std::fflush(nullptr);
  std::_Exit(status);
}

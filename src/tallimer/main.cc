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
  // Changes the environment, so before any thread that could read it. Only the name is chosen:
  // the directory is made when the database turns out to be SQL Server.
  if (ktserr::Err err = db::SetUpFreeTDSConf()) {
    klog::LogFields{klog::TALLIMER, klog::INIT, err}.Errorf(
        "Unable to prepare the FreeTDS configuration directory: %v", err);
  }
  int status = tallimer::Run(tallimer::RealDependencies(), signals);
  // Threads that live until the process ends (the level watch, the configuration store's
  // session, the signal taker) are never joined: flush and end here.
  db::RemoveFreeTDSConf();
  std::fflush(nullptr);
  std::_Exit(status);
}

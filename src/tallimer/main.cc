// The tallimer daemon. No arguments; settings come from the configuration store.
#include <cstdio>
#include <cstdlib>

#include "tallimer/tallimer.h"

int main() {
  tallimer::TerminationQueue signals;
  signals.Register();
  int status = tallimer::Run(tallimer::RealDependencies(), signals);
  // Threads that live until the process ends (the level watch, the configuration store's
  // session, the signal taker) are never joined: flush and end here.
  std::fflush(nullptr);
  std::_Exit(status);
}

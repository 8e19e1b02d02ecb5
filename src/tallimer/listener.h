// One HTTP listener of the service, run on a named background thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "ktserr/ktserr.h"

namespace tallimer {

class Listener {
 public:
  // failed is called (on the listener's thread, or on the caller's when the port cannot be
  // bound) when the server stops for any reason other than Shutdown.
  Listener(std::string thread_name, int port, std::function<void(ktserr::Err)> failed);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  httplib::Server& server() { return server_; }
  // The address to bind, before Start; all interfaces (0.0.0.0) by default.
  void set_host(std::string host) { host_ = std::move(host); }
  // The port; after Start, the one bound (a port of 0 binds any free port).
  int port() const { return port_; }
  // Binds the host and port and serves on a background thread.
  void Start();
  // Stops accepting and waits until the connections in progress are done.
  ktserr::Err Shutdown();

 private:
  std::string thread_name_;
  std::string host_ = "0.0.0.0";
  int port_;
  std::function<void(ktserr::Err)> failed_;
  httplib::Server server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
};

// Routes POST /api/v1/tallimer/isalive to 200 with an empty body; other methods on that path get
// 405, other paths 404.
void InstallLivenessRoutes(httplib::Server& server);
// The diagnostic endpoints under /debug/pprof/.
void InstallDiagnosticRoutes(httplib::Server& server);

}  // namespace tallimer

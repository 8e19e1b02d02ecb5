// One HTTP listener of the service: a route table served by libmicrohttpd, with the accepting
// done on a named background thread of its own. Requests are served on one thread for all
// connections, or, when a route may wait (Routes::kWaits), on a thread per connection, so that a
// waiting handler holds only its own connection.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ksync/mutex.h"
#include "ksys/fd.h"
#include "ktserr/ktserr.h"

struct MHD_Daemon;

namespace tallimer {

// One request as a handler sees it.
struct Request {
  std::string method;  // the method token as sent ("POST", "FOO", ...)
  std::string path;    // percent-decoded, without the query
  std::string query;   // the text after '?', as sent (not decoded)
  std::string body;    // empty unless the route takes a body
  // Sets *value to the decoded value of the query parameter name ("" when it has none) and
  // returns true, or returns false when the query has no such parameter.
  bool Param(std::string_view name, std::string* value) const;
};

// The answer a handler fills in: 200 with an empty body unless it says otherwise.
struct Response {
  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  void Set(int code, std::string text, std::string type) {
    status = code;
    body = std::move(text);
    contentType = std::move(type);
  }
};

// Runs on the connection's thread; must not throw.
using Handler = std::function<void(const Request&, Response&)>;

// Exact paths, each with the methods it serves. Built before Start, read-only afterwards.
class Routes {
 public:
  // What Add may say of a route (or-ed together).
  static constexpr int kTakesBody = 1;  // keep the request body for the handler (else dropped)
  static constexpr int kWaits = 2;      // the handler may take long (seconds, a profile's minute)
  struct Route {
    Handler handler;
    int flags = 0;
  };
  // Routes method on path. A GET route also serves HEAD (the answer goes without its body).
  void Add(const std::string& method, const std::string& path, Handler handler, int flags = 0);
  // The route for method and path; null with *status 405 (and *allow the path's methods) when
  // the path is routed for other methods only, null with *status 404 when it is not routed.
  const Route* Find(const std::string& method, const std::string& path, int* status,
                    std::string* allow) const;
  // True when some route was added with kWaits.
  bool AnyWaits() const { return anyWaits_; }

 private:
  std::map<std::string, std::map<std::string, Route>> byPath_;
  bool anyWaits_ = false;
};

class Listener {
 public:
  // failed is called (on the listener's thread, or on the caller's when the port cannot be
  // bound) when the server stops for any reason other than Shutdown. threadName names the
  // accepting thread and, with "-conn" added, the threads that serve connections (each cut to
  // the 15 characters Linux keeps).
  Listener(std::string threadName, int port, std::function<void(ktserr::Err)> failed);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  Routes& GetRoutes() { return routes_; }
  // The IPv4 address to bind, before Start; all interfaces (0.0.0.0) by default.
  void SetHost(std::string host) { host_ = std::move(host); }
  // The port; after Start, the one bound (a port of 0 binds any free port).
  int Port() const { return port_; }
  // Binds the host and port (SO_REUSEADDR only, so a port in use fails) and serves on a
  // background thread. A bind failure reaches failed as "listen tcp :PORT: bind: <reason>".
  void Start();
  // Stops accepting (the port is closed at once), waits without a time limit until no request
  // is in progress, then closes the idle connections. Idempotent. Nothing to report: with no
  // time limit the wait cannot fail (a caller bounds the whole shutdown instead, as the entry's
  // stop bound does), and the server's own failures reach failed.
  void Shutdown();

  // Per-connection state and the callbacks of the server library (http_server.cc).
  struct Connection;
  struct Callbacks;

 private:
  void AcceptLoop();
  // Request accounting, for Shutdown.
  void RequestBegins();
  void RequestEnds();

  std::string threadName_;
  std::string host_ = "0.0.0.0";
  int port_;
  std::function<void(ktserr::Err)> failed_;
  Routes routes_;

  // Stops the daemon (MHD_stop_daemon).
  struct DaemonStopper {
    void operator()(MHD_Daemon* d) const;
  };
  // Released in this order by Shutdown: the accepting thread (which uses both descriptors), the
  // listening socket, the daemon once no request is in progress, the wake descriptor.
  ksys::Fd listenFd_;
  ksys::Fd wakeFd_;  // eventfd that ends the accepting thread
  std::unique_ptr<MHD_Daemon, DaemonStopper> daemon_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  ksync::Mutex mu_;
  ksync::CondVar idle_;
  int active_ GUARDED_BY(mu_) = 0;  // requests between their first byte and their answer's last
};

// Routes POST /api/v1/tallimer/isalive to 200 with an empty body and GET /metrics to the
// service's metrics (Prometheus text format 0.0.4); other methods on those paths get 405, other
// paths 404.
void InstallLivenessRoutes(Routes& routes);
// The diagnostic endpoints under /debug/pprof/.
void InstallDiagnosticRoutes(Routes& routes);

}  // namespace tallimer

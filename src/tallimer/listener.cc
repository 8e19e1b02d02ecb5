#include "tallimer/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tallimer {

Listener::Listener(std::string thread_name, int port, std::function<void(ktserr::Err)> failed)
    : thread_name_(std::move(thread_name)), port_(port), failed_(std::move(failed)) {
  // httplib's default options add SO_REUSEPORT, which would let a second process bind a port
  // that is taken; keep only SO_REUSEADDR so a taken port fails with EADDRINUSE.
  server_.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // httplib serves with a fixed pool of workers; idle keep-alive connections must not hold them
  // all, or the probe would starve.
  server_.set_keep_alive_timeout(5);
}

Listener::~Listener() { Shutdown(); }

void Listener::Start() {
  errno = 0;
  bool bound = true;
  if (port_ == 0) {
    port_ = server_.bind_to_any_port(host_);
    bound = port_ > 0;
  } else {
    bound = server_.bind_to_port(host_, port_);
  }
  if (!bound) {
    int e = errno;
    std::string where = (host_ == "0.0.0.0" ? "" : host_) + ":" + std::to_string(port_);
    failed_(ktserr::Plain("listen tcp " + where + ": bind: " +
                          (e ? std::strerror(e) : "cannot bind")));
    return;
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), thread_name_.substr(0, 15).c_str());
    bool ok = server_.listen_after_bind();
    finished_ = true;
    if (!stopping_) {
      failed_(ktserr::Plain("http server on :" + std::to_string(port_) + " stopped" +
                            (ok ? "" : ": the listening socket failed")));
    }
  });
}

ktserr::Err Listener::Shutdown() {
  stopping_ = true;
  if (!thread_.joinable()) return {};
  // httplib's stop() does nothing until the accept loop has started: repeat it until the loop
  // has ended. listen_after_bind returns once the workers have finished their connections.
  while (!finished_) {
    server_.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  thread_.join();
  return {};
}

void InstallLivenessRoutes(httplib::Server& server) {
  static constexpr const char* kPath = "/api/v1/tallimer/isalive";
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == kPath && req.method != "POST") {
      res.status = 405;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post(kPath, [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
}

}  // namespace tallimer

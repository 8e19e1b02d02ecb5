// The HTTP listener on libmicrohttpd 0.9.75 (Debian 12).
//
// The listening socket is ours, not the library's: we bind it with SO_REUSEADDR only (a port in
// use must fail), accept on the listener's own named thread, and hand each connection to the
// library with MHD_add_connection. That gives the bind error text, a failure report when the
// listening socket fails, and a shutdown that closes the port at once. The library serves the
// connections without time limits, in one of two ways. Routes that answer at once (the probe)
// share one thread that polls every connection with epoll: idle keep-alive connections cost a
// descriptor each and nothing of the probe's, up to the process's descriptor limit. Routes that
// may wait (a CPU profile runs for up to a minute) get a thread per connection, so a waiting
// handler holds only the connection that asked; that server takes the library's default
// connection limit, which is plenty on loopback.
#include "tallimer/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "metrics/metrics.h"

namespace tallimer {

// A body larger than this is not kept: the request is answered 413.
constexpr size_t kMaxBody = 8 << 20;

// One connection's state, made when the library takes the connection and freed when it closes.
// Requests on one connection run one after another, on that connection's thread.
struct Listener::Connection {
  Listener* listener;
  std::string uri;  // the request target as sent, from the library's URI callback
  bool active = false;
  bool started = false;
  const Routes::Route* route = nullptr;
  int status = 0;  // 404 or 405 when no route matched
  std::string allow;
  bool tooLarge = false;
  Request request;

  void Reset() {
    uri.clear();
    started = false;
    route = nullptr;
    status = 0;
    allow.clear();
    tooLarge = false;
    request = Request();
  }
};

namespace {

thread_local bool t_named = false;

std::string ErrnoText(int e) { return std::strerror(e); }

// Accept errors that a wait may cure: out of descriptors or memory, or a refusal (EPERM from a
// firewall rule, EPROTO from a client) that concerns one connection only.
bool TemporaryAcceptError(int e) {
  return e == EPROTO || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPERM;
}

// Queues resp on the connection; false when the library refused it.
bool Queue(MHD_Connection* connection, const Response& resp) {
  MHD_Response* r = MHD_create_response_from_buffer(
      resp.body.size(), const_cast<char*>(resp.body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return false;
  if (!resp.contentType.empty()) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, resp.contentType.c_str());
  }
  for (const auto& [name, value] : resp.headers) {
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned>(resp.status), r);
  MHD_destroy_response(r);
  return ok == MHD_YES;
}

}  // namespace

// The library's callbacks; cls is the Listener.
struct Listener::Callbacks {
  static void OnConnection(void* cls, MHD_Connection*, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Listener*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      // Without memory the context stays null and the connection is closed at its first request.
      *socketContext = new (std::nothrow) Connection{self};
      return;
    }
    auto* conn = static_cast<Connection*>(*socketContext);
    if (conn == nullptr) return;
    if (conn->active) self->RequestEnds();
    delete conn;
    *socketContext = nullptr;
  }

  static Connection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info == nullptr ? nullptr : static_cast<Connection*>(info->socket_context);
  }

  // Called once the request line is read: the raw target (the library hands the handler the
  // decoded path only). Its result becomes the request's context.
  static void* OnUri(void*, const char* uri, MHD_Connection* connection) {
    Connection* conn = ConnectionOf(connection);
    if (conn != nullptr) {
      conn->Reset();
      conn->uri = uri;
    }
    return conn;
  }

  static MHD_Result OnRequest(void*, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char* upload,
                              size_t* uploadSize, void** context) {
    auto* conn = static_cast<Connection*>(*context);
    if (conn == nullptr) return MHD_NO;
    if (!conn->started) {
      if (!t_named) {
        t_named = true;
        std::string name = conn->listener->threadName_.substr(0, 10) + "-conn";
        pthread_setname_np(pthread_self(), name.c_str());
      }
      conn->started = true;
      conn->active = true;
      conn->listener->RequestBegins();
      conn->request.method = method;
      conn->request.path = url;
      size_t q = conn->uri.find('?');
      if (q != std::string::npos) conn->request.query = conn->uri.substr(q + 1);
      conn->route = conn->listener->routes_.Find(conn->request.method, conn->request.path,
                                                 &conn->status, &conn->allow);
      return MHD_YES;
    }
    if (*uploadSize > 0) {
      if (conn->route != nullptr && (conn->route->flags & Routes::kTakesBody) && !conn->tooLarge) {
        if (conn->request.body.size() + *uploadSize > kMaxBody) {
          conn->tooLarge = true;
          conn->request.body.clear();
        } else {
          conn->request.body.append(upload, *uploadSize);
        }
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    Response resp;
    if (conn->route == nullptr) {
      resp.Set(conn->status, conn->status == 405 ? "method not allowed\n" : "not found\n",
               "text/plain; charset=utf-8");
      if (conn->status == 405) resp.headers.emplace_back("Allow", conn->allow);
    } else if (conn->tooLarge) {
      resp.Set(413, "request body too large\n", "text/plain; charset=utf-8");
    } else {
      // An exception must not unwind through the library's C frames.
      try {
        conn->route->handler(conn->request, resp);
      } catch (...) {
        resp = Response();
        resp.Set(500, "internal error\n", "text/plain; charset=utf-8");
      }
    }
    return Queue(connection, resp) ? MHD_YES : MHD_NO;
  }

  static void OnCompleted(void* cls, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    auto* conn = static_cast<Connection*>(*context);
    if (conn == nullptr || !conn->active) return;
    conn->active = false;
    conn->Reset();
    static_cast<Listener*>(cls)->RequestEnds();
  }
};

Listener::Listener(std::string threadName, int port, std::function<void(ktserr::Err)> failed)
    : threadName_(std::move(threadName)), port_(port), failed_(std::move(failed)) {}

Listener::~Listener() { Shutdown(); }

void Listener::DaemonStopper::operator()(MHD_Daemon* d) const { MHD_stop_daemon(d); }

void Listener::RequestBegins() {
  ksync::MutexLock lock(mu_);
  ++active_;
}

void Listener::RequestEnds() {
  ksync::MutexLock lock(mu_);
  if (--active_ == 0) idle_.NotifyAll();
}

void Listener::Start() {
  std::string where = (host_ == "0.0.0.0" ? "" : host_) + ":" + std::to_string(port_);
  auto fail = [&](const std::string& step, int e) {
    listenFd_.reset();
    failed_(ktserr::Plain("listen tcp " + where + ": " + step + ": " + ErrnoText(e)));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) return fail("address", EINVAL);
  listenFd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listenFd_) return fail("socket", errno);
  int yes = 1;
  ::setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("bind", errno);
  }
  if (::listen(listenFd_.get(), SOMAXCONN) != 0) return fail("listen", errno);
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_) return fail("eventfd", errno);
  const bool perConnection = routes_.AnyWaits();
  const unsigned flags =
      MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC |
      (perConnection ? MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD
                     : MHD_USE_EPOLL_INTERNAL_THREAD);
  // The shared thread takes as many connections as the process may hold descriptors; a thread
  // per connection keeps the library's default (MHD_OPTION_END ends the list before the limit).
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const unsigned limit = static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  // A connection timeout of 0 is none.
  daemon_.reset(MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Callbacks::OnRequest, this, MHD_OPTION_NOTIFY_CONNECTION,
      &Callbacks::OnConnection, this, MHD_OPTION_URI_LOG_CALLBACK, &Callbacks::OnUri, this,
      MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::OnCompleted, this, MHD_OPTION_CONNECTION_TIMEOUT, 0u,
      perConnection ? MHD_OPTION_END : MHD_OPTION_CONNECTION_LIMIT, limit, MHD_OPTION_END));
  if (!daemon_) {
    const int e = errno ? errno : EINVAL;
    wakeFd_.reset();
    return fail("start", e);
  }
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), threadName_.substr(0, 15).c_str());
    AcceptLoop();
  });
}

void Listener::AcceptLoop() {
  auto delay = std::chrono::milliseconds(0);
  for (;;) {
    pollfd fds[2] = {{listenFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (stopping_) return;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
      failed_(ktserr::Plain("http server on :" + std::to_string(port_) +
                            " stopped: the listening socket failed"));
      return;
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      if (!TemporaryAcceptError(e)) {
        failed_(
            ktserr::Plain("accept tcp :" + std::to_string(port_) + ": accept4: " + ErrnoText(e)));
        return;
      }
      // Out of descriptors or memory: wait 5 ms, doubling up to 1 s, as Go's server does; a
      // shutdown ends the wait.
      delay = std::min(std::max(delay * 2, std::chrono::milliseconds(5)),
                       std::chrono::milliseconds(1000));
      pollfd wake = {wakeFd_.get(), POLLIN, 0};
      ::poll(&wake, 1, static_cast<int>(delay.count()));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    // On failure (the library's connection limit) the library has closed fd.
    MHD_add_connection(daemon_.get(), fd, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

void Listener::Shutdown() {
  if (stopping_.exchange(true)) return;
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (::write(wakeFd_.get(), &one, sizeof one) < 0) {
      // An eventfd write fails only on overflow; the flag alone ends the loop at its next wake.
    }
    thread_.join();
  }
  listenFd_.reset();
  if (daemon_) {
    {
      ksync::MutexLock lock(mu_);
      while (active_ != 0) idle_.Wait(lock);
    }
    daemon_.reset();
  }
  wakeFd_.reset();
}

void InstallLivenessRoutes(Routes& routes) {
  routes.Add("POST", "/api/v1/tallimer/isalive",
             [](const Request&, Response& res) { res.status = 200; });
  routes.Add("GET", "/metrics", [](const Request&, Response& res) {
    res.Set(200, metrics::Serialize(), metrics::kContentType);
  });
}

}  // namespace tallimer

// Plain TCP: the connect used by every dialer, and the plain-stream Conn.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "zk/zk.h"

namespace zk {
namespace {

using Clock = std::chrono::steady_clock;

struct addrinfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using addrinfoPtr = std::unique_ptr<addrinfo, addrinfoDeleter>;

// "host:port", "[v6]:port", or a bare host name/IPv4 address meaning port 2181.
bool splitHostPort(const std::string& address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    *host = address;
    *port = "2181";
    return !host->empty();
  }
  if (colon + 1 == address.size()) return false;
  *host = address.substr(0, colon);
  *port = address.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return !host->empty();
}

// Connects one address within the deadline; returns the socket or -1 with *why set.
int connectOne(const addrinfo* ai, Clock::time_point deadline, std::string* why) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    ai->ai_protocol);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    *why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      *why = "connect timed out";
      ::close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      *why = std::strerror(soerr);
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
}

class PlainConn final : public Conn {
 public:
  explicit PlainConn(int fd) : fd_(fd) {}
  ~PlainConn() override { ::close(fd_); }

  IO Read(void* buf, size_t n, size_t* got) override {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return IO::kDone;
    }
    if (r == 0) return IO::kClosed;
    return fail(IO::kWantRead);
  }

  IO Write(const void* buf, size_t n, size_t* put) override {
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) {
      *put = static_cast<size_t>(r);
      return r > 0 ? IO::kDone : IO::kWantWrite;
    }
    return fail(IO::kWantWrite);
  }

  int Fd() const override { return fd_; }
  std::string LastError() const override { return err_; }

 private:
  IO fail(IO again) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return again;
    err_ = std::strerror(errno);
    return IO::kError;
  }
  int fd_;
  std::string err_;
};

class PlainDialerImpl final : public Dialer {
 public:
  ktserr::Err Dial(const std::string& address, std::chrono::milliseconds timeout,
                   std::unique_ptr<Conn>* conn) override {
    int fd = -1;
    if (ktserr::Err err = DialTCP(address, timeout, &fd)) return err;
    *conn = std::make_unique<PlainConn>(fd);
    return {};
  }
};

}  // namespace

ktserr::Err DialTCP(const std::string& address, std::chrono::milliseconds timeout, int* fd) {
  Clock::time_point deadline = Clock::now() + timeout;
  std::string host, port;
  if (!splitHostPort(address, &host, &port)) {
    return ktserr::Retriable("dial \"" + address + "\": not a host:port address");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return ktserr::Retriable("dial \"" + address + "\": " + ::gai_strerror(rc));
  }
  addrinfoPtr owner(res);
  std::string why = "no address";
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int s = connectOne(ai, deadline, &why);
    if (s >= 0) {
      *fd = s;
      return {};
    }
  }
  return ktserr::Retriable("dial \"" + address + "\": " + why);
}

std::shared_ptr<Dialer> PlainDialer() { return std::make_shared<PlainDialerImpl>(); }

}  // namespace zk

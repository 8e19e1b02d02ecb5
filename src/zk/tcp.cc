// Plain TCP: the connect used by every dialer, and the plain-stream Conn.
#include "ksys/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "zk/zk.h"

namespace zk {
namespace {

// Owns the socket and closes it on destruction. It maps recv and send results onto Conn's IO
// codes.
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
    // recv returning 0 means the peer closed the stream.
    if (r == 0) return IO::kClosed;
    return Fail(IO::kWantRead);
  }

  IO Write(const void* buf, size_t n, size_t* put) override {
    // MSG_NOSIGNAL makes a write to a closed peer return EPIPE instead of raising SIGPIPE.
    ssize_t r = ::send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) {
      *put = static_cast<size_t>(r);
      // A send of zero bytes reports kWantWrite, keeping Conn's rule that kDone means *put > 0.
      return r > 0 ? IO::kDone : IO::kWantWrite;
    }
    return Fail(IO::kWantWrite);
  }

  int Fd() const override { return fd_; }
  std::string LastError() const override { return err_; }

 private:
  IO Fail(IO again) {
    // EAGAIN, EWOULDBLOCK and EINTR mean retry; any other errno is kept as text for LastError.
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
  // The deadline is fixed before the address is parsed, so the whole connect shares one timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string host, port;
  if (!ksys::SplitHostPort(address, &host, &port) || host.empty()) {
    return ktserr::Retriable("dial \"" + address + "\": not a host:port address");
  }
  if (port.empty()) port = "2181";
  ksys::Fd s;
  if (ktserr::Err err = ksys::ConnectTCP(host, port, deadline, &s)) {
    return ktserr::Retriable("dial \"" + address + "\": " + err.Text());
  }
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *fd = s.release();
  return {};
}

std::shared_ptr<Dialer> PlainDialer() { return std::make_shared<PlainDialerImpl>(); }

}  // namespace zk

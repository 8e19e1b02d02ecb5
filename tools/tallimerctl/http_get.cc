#include "http_get.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ctl {
namespace {

using Clock = std::chrono::steady_clock;

// The answer's size limit: a /metrics page is tens of kilobytes.
constexpr size_t kMaxAnswer = 16 << 20;

// Waits until fd is ready for events or the deadline passes; false at the deadline.
bool await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

ktserr::Err connectTo(const HttpUrl& url, Clock::time_point deadline, int* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found); rc != 0) {
    return ktserr::Plain(url.host + ": " + ::gai_strerror(rc));
  }
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int soerr = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      soerr = errno;
      if (soerr == EINPROGRESS) {
        soerr = ETIMEDOUT;
        if (await(fd, POLLOUT, deadline)) {
          socklen_t len = sizeof soerr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        }
      }
    }
    if (soerr == 0) {
      ::freeaddrinfo(found);
      *out = fd;
      return {};
    }
    why = std::strerror(soerr);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ktserr::Plain("connecting to " + url.host + ":" + url.port + ": " + why);
}

// Sends the request over the connected socket fd and reads the whole answer.
ktserr::Err exchange(int fd, const HttpUrl& url, Clock::time_point deadline,
                     std::string* answer) {
  const bool v6 = url.host.find(':') != std::string::npos;
  const std::string request = "GET " + url.path + " HTTP/1.0\r\nHost: " +
                              (v6 ? "[" + url.host + "]" : url.host) + ":" + url.port +
                              "\r\nAccept: text/plain\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    if (!await(fd, POLLOUT, deadline)) return ktserr::Plain("sending the request: timeout");
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return ktserr::Plain(std::string("sending the request: ") + std::strerror(errno));
    }
    if (n > 0) sent += static_cast<size_t>(n);
  }
  char buf[16384];
  for (;;) {
    if (!await(fd, POLLIN, deadline)) return ktserr::Plain("no whole answer in time");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ktserr::Plain(std::string("reading the answer: ") + std::strerror(errno));
    }
    answer->append(buf, static_cast<size_t>(n));
    if (answer->size() > kMaxAnswer) return ktserr::Plain("the answer is too large");
  }
  return {};
}

}  // namespace

bool ParseHttpUrl(const std::string& url, HttpUrl* out) {
  constexpr std::string_view kScheme = "http://";
  if (url.rfind(kScheme, 0) != 0) return false;
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  out->path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string hostPort = rest.substr(0, slash);
  size_t colon = std::string::npos;
  if (!hostPort.empty() && hostPort[0] == '[') {
    size_t bracket = hostPort.find(']');
    if (bracket == std::string::npos) return false;
    out->host = hostPort.substr(1, bracket - 1);
    if (bracket + 1 < hostPort.size()) {
      if (hostPort[bracket + 1] != ':') return false;
      colon = bracket + 1;
    }
  } else {
    colon = hostPort.rfind(':');
    out->host = hostPort.substr(0, colon);
  }
  out->port = colon == std::string::npos ? "80" : hostPort.substr(colon + 1);
  if (out->host.empty() || out->port.empty() || out->port.size() > 5 ||
      out->port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(out->port.c_str()) == 0 || std::atoi(out->port.c_str()) > 65535) {
    return false;
  }
  return out->path.find_first_of(" \r\n") == std::string::npos;
}

ktserr::Err HttpGet(const HttpUrl& url, std::chrono::milliseconds timeout, int* status,
                    std::string* body) {
  const Clock::time_point deadline = Clock::now() + timeout;
  int fd = -1;
  if (ktserr::Err err = connectTo(url, deadline, &fd)) return err;
  std::string answer;
  ktserr::Err err = exchange(fd, url, deadline, &answer);
  ::close(fd);
  if (err) return err;
  // "HTTP/1.x NNN reason", headers, an empty line, the body up to the end of the connection
  // (or its Content-Length).
  size_t headEnd = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12 || headEnd == std::string::npos) {
    return ktserr::Plain("not an HTTP answer");
  }
  *status = std::atoi(answer.c_str() + 9);
  *body = answer.substr(headEnd + 4);
  std::string head = answer.substr(0, headEnd);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    if (length > body->size()) return ktserr::Plain("the answer ended early");
    body->resize(length);
  }
  return {};
}

}  // namespace ctl

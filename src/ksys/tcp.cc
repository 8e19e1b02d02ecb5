/*
 * Parses "host:port" text and port numbers, and dials TCP within a deadline. ConnectTCP resolves
 * the name with getaddrinfo and tries each result in turn through ConnectOne. ConnectOne starts a
 * non-blocking connect, polls for writability until the deadline, then reads SO_ERROR for the
 * outcome. Failures pass between them as errno values, which ConnectTCP turns into text.
 */
#include "ksys/tcp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace ksys {
namespace {

using Clock = std::chrono::steady_clock;

// Ensures freeaddrinfo runs on every return from ConnectTCP after a successful lookup.
struct AddrinfoDeleter {
  void operator()(addrinfo* a) const { ::freeaddrinfo(a); }
};
using AddrinfoPtr = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// Connects one address before deadline; 0, or the errno of the failure (ETIMEDOUT at the
// deadline).
int ConnectOne(const addrinfo* ai, Clock::time_point deadline, Fd* out) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking. Fd closes the socket on
  // every failure return.
  Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) return errno;
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) return errno;
  for (;;) {
    // Truncating to milliseconds counts a deadline 0.9 ms away as passed, so poll is never given a
    // zero or negative timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd.get(), POLLOUT, 0};
    // poll returns 0 on timeout and -1 on EINTR; looping recomputes left, which ends in ETIMEDOUT
    // once the deadline is reached.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;  // EINTR or the deadline
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Once the socket is writable, SO_ERROR holds the connect's result, with 0 meaning connected.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return soerr;
    *out = std::move(fd);
    return 0;
  }
}

}  // namespace

bool SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  size_t colon = std::string_view::npos;
  if (!address.empty() && address.front() == '[') {
    const size_t bracket = address.find(']');
    if (bracket == std::string_view::npos) return false;
    // For "[]:80", bracket is 1 and the host is empty. For "[::1]" nothing follows the bracket, so
    // colon stays npos and the port is empty.
    host->assign(address.substr(1, bracket - 1));
    if (bracket + 1 < address.size()) {
      // "[::1]x" and "[::1]80" fail here; "[::1]:" passes but then fails on its empty port.
      if (address[bracket + 1] != ':') return false;
      colon = bracket + 1;
    }
  } else {
    colon = address.rfind(':');
    // With no colon, substr(0, npos) takes the whole address as host. "::1:3306" splits at index
    // 3, giving host "::1".
    host->assign(address.substr(0, colon));
  }
  if (colon == std::string_view::npos) {
    port->clear();
    return true;
  }
  port->assign(address.substr(colon + 1));
  // A colon with nothing after it, as in "host:", fails.
  return !port->empty();
}

bool ParsePort(std::string_view text, unsigned* port) {
  unsigned v = 0;
  // from_chars takes no sign or leading space, and overflow gives result_out_of_range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v == 0 ||
      v > 65535) {
    return false;
  }
  *port = v;
  return true;
}

ktserr::Err ConnectTCP(const std::string& host, const std::string& port,
                       std::chrono::steady_clock::time_point deadline, Fd* out, int* code) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    // gai errors are not errno values, so code gets 0.
    if (code != nullptr) *code = 0;
    return ktserr::Plain(::gai_strerror(rc));
  }
  AddrinfoPtr owner(res);
  // Reported only if the loop makes no attempt at all.
  int last = EADDRNOTAVAIL;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Every address shares the one deadline. A slow first address can use up all the time, and
    // later ones whose connect is still in progress then end at once with ETIMEDOUT.
    last = ConnectOne(ai, deadline, out);
    if (last == 0) return {};
  }
  if (code != nullptr) *code = last;
  // Only the last address's failure is reported; earlier ones are dropped.
  return ktserr::Plain(last == ETIMEDOUT ? "connect timed out" : std::strerror(last));
}

}  // namespace ksys

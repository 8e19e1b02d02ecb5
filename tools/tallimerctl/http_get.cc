#include "http_get.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ksys/tcp.h"

namespace ctl {
namespace {

using Clock = std::chrono::steady_clock;

// The answer's size limit: a /metrics page is tens of kilobytes.
constexpr size_t kMaxAnswer = 16 << 20;

// Waits until fd is ready for events or the deadline passes; false at the deadline.
bool Await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputes the time left on each round, so EINTR retries never run past the deadline; less
    // than a millisecond left truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    // Any returned event, including error or hangup bits, counts as ready; the send or recv that
    // follows reports the actual error.
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends the request over the connected socket fd and reads the whole answer.
ktserr::Err Exchange(int fd, const HttpUrl& url, Clock::time_point deadline, std::string* answer) {
  // A colon in the host means an IPv6 literal, which the Host header must bracket: host ::1 and
  // port 8088 give "Host: [::1]:8088".
  const bool v6 = url.host.find(':') != std::string::npos;
  const std::string request = "GET " + url.path +
                              " HTTP/1.0\r\nHost: " + (v6 ? "[" + url.host + "]" : url.host) + ":" +
                              url.port + "\r\nAccept: text/plain\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    if (!Await(fd, POLLOUT, deadline)) return ktserr::Plain("sending the request: timeout");
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // EINTR and EAGAIN go back to waiting; MSG_NOSIGNAL turns a closed peer into EPIPE instead of
    // a SIGPIPE.
    if (n < 0 && errno != EINTR && errno != EAGAIN) {
      return ktserr::Plain(std::string("sending the request: ") + std::strerror(errno));
    }
    if (n > 0) sent += static_cast<size_t>(n);
  }
  char buf[16384];
  for (;;) {
    if (!Await(fd, POLLIN, deadline)) return ktserr::Plain("no whole answer in time");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The answer ends only when the server closes the connection, which HTTP/1.0 with Connection:
    // close asks for.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ktserr::Plain(std::string("reading the answer: ") + std::strerror(errno));
    }
    answer->append(buf, static_cast<size_t>(n));
    // Checked after appending, so the buffer can pass kMaxAnswer by up to one 16 KiB read before
    // this fails.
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
  if (!ksys::SplitHostPort(rest.substr(0, slash), &out->host, &out->port)) return false;
  if (out->port.empty()) out->port = "80";
  unsigned port = 0;
  if (out->host.empty() || !ksys::ParsePort(out->port, &port)) return false;
  // Spaces and line breaks are refused because the path goes verbatim into the request line.
  return out->path.find_first_of(" \r\n") == std::string::npos;
}

ktserr::Err HttpGet(const HttpUrl& url, std::chrono::milliseconds timeout, int* status,
                    std::string* body) {
  const Clock::time_point deadline = Clock::now() + timeout;
  ksys::Fd fd;
  if (ktserr::Err err = ksys::ConnectTCP(url.host, url.port, deadline, &fd)) {
    return ktserr::Plain("connecting to " + url.host + ":" + url.port + ": " + err.Text());
  }
  std::string answer;
  if (ktserr::Err err = Exchange(fd.get(), url, deadline, &answer)) return err;
  // "HTTP/1.x NNN reason", headers, an empty line, the body up to the end of the connection
  // (or its Content-Length).
  size_t headEnd = answer.find("\r\n\r\n");
  // At least 12 bytes keeps the three status digits at offset 9 inside the string; "HTTP/1.1 200"
  // is exactly 12.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12 || headEnd == std::string::npos) {
    return ktserr::Plain("not an HTTP answer");
  }
  *status = std::atoi(answer.c_str() + 9);
  *body = answer.substr(headEnd + 4);
  std::string head = answer.substr(0, headEnd);
  // Lowercased so the header name matches in any case; requiring a preceding CRLF keeps the status
  // line from matching.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    // With a Content-Length, bytes past it are dropped and a shorter body is an error.
    if (length > body->size()) return ktserr::Plain("the answer ended early");
    body->resize(length);
  }
  return {};
}

}  // namespace ctl

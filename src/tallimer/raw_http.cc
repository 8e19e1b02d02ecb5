/*
 * A test client that writes raw bytes to a loopback port and reads answers from one buffer, buf_.
 * Fill appends what recv returns until a deadline or the connection's end. ReadStatus takes one
 * answer off the front of buf_, so the bytes of a pipelined next answer stay there for the next
 * call.
 */
#include "tallimer/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tallimer {

// If socket or connect fails, connected_ stays false and Send and Fill return false at once.
RawConn::RawConn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a partial write
  // also counts as false.
  return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
}

int RawConn::ReadStatus(Clock::time_point deadline, bool head) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return -1;
  }
  const std::string fields = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  int status = -1;
  // For "HTTP/1.1 405 Method Not Allowed" this reads 405; any other first line gives -1.
  if (std::sscanf(fields.c_str(), "HTTP/1.%*d %d", &status) != 1) return -1;
  size_t length = 0;
  for (size_t at = fields.find("\r\n"); !head && at != std::string::npos;
       at = fields.find("\r\n", at + 2)) {
    static constexpr char kName[] = "Content-Length:";
    // The header name is matched without regard to case, and a later Content-Length overrides an
    // earlier one; for a HEAD the loop is skipped, so length stays 0.
    if (::strncasecmp(fields.c_str() + at + 2, kName, sizeof kName - 1) == 0) {
      length = std::strtoul(fields.c_str() + at + 2 + sizeof kName - 1, nullptr, 10);
    }
  }
  while (buf_.size() < length) {
    if (!Fill(deadline)) return -1;
  }
  // With "...Content-Length: 2\r\n\r\nokHTTP/1.1 200..." this drops "ok" and leaves the next
  // answer in buf_.
  buf_.erase(0, length);
  return status;
}

bool RawConn::ClosedByServer(Clock::time_point deadline) {
  while (Fill(deadline)) {
  }
  // False when the deadline came first; true once recv returned 0 or an error.
  return eof_;
}

bool RawConn::Fill(Clock::time_point deadline) {
  if (!connected_ || eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd_, POLLIN, 0};
  // The time left is cut to whole milliseconds; a timeout or a poll error returns false without
  // setting eof_.
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[4096];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  return true;
}

}  // namespace tallimer

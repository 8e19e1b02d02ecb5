// A plain-socket HTTP client for tests and benchmarks of the listeners: it sends bytes exactly as
// given (requests without a length, pipelined requests, any method) and reads answers by their
// status line and Content-Length.
#pragma once

#include <chrono>
#include <string>

namespace tallimer {

// A TCP connection to 127.0.0.1:port, closed on destruction. Not thread-safe.
class RawConn {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RawConn(int port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // False when the connect failed (refused, ...).
  bool Connected() const { return connected_; }
  // Sends bytes in one write; false when not all of them went.
  bool Send(const std::string& bytes);
  // Reads one answer and returns its status, or -1 when none was complete before the deadline
  // or the connection ended first. The body is read by its Content-Length and dropped; head says
  // the request was a HEAD, whose answer has no body whatever its Content-Length.
  int ReadStatus(Clock::time_point deadline, bool head = false);
  // True when the server closes the connection before the deadline (what comes first is
  // dropped).
  bool ClosedByServer(Clock::time_point deadline);

 private:
  // Reads what has come into buf_; false at the deadline or at the end of the connection.
  bool Fill(Clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace tallimer

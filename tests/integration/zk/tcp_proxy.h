// A loopback TCP relay that a test can cut: while cut, every relayed connection is closed and
// new ones are closed at once, as if the server were unreachable.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace zktest {

class TcpProxy {
 public:
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  int port() const { return port_; }
  void Cut();
  // Stops relaying bytes (connections stay open) until Cut or Restore. Returns once no byte
  // written after the call can be relayed.
  void Freeze();
  void Restore();

 private:
  void run();
  int target_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> cut_{false}, frozen_{false}, frozen_seen_{false}, stop_{false};
  std::thread thread_;
};

}  // namespace zktest

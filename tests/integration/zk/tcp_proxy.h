// A loopback TCP relay that a test can cut: while cut, every relayed connection is closed and
// new ones are closed at once, as if the server were unreachable.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ksync/mutex.h"

namespace zktest {

class TcpProxy {
 public:
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  int Port() const { return port_; }
  void Cut();
  // Stops relaying bytes (connections stay open) until Cut or Restore. Returns once no byte
  // written after the call can be relayed.
  void Freeze();
  void Restore();
  // Arms a one-time loss: the next client write holding request is relayed, the server's answer
  // is read but dropped, and that connection is closed, as if the network failed between the two.
  // Returns at once; Lost() tells when it happened.
  void LoseReplyTo(std::string request);
  bool Lost() const { return lost_; }

 private:
  void Run();
  // True (and disarmed) when written holds the armed request.
  bool ArmedFor(std::string_view written);
  int target_;
  int listenFd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> cut_{false}, frozen_{false}, frozenSeen_{false}, stop_{false};
  ksync::Mutex mu_;
  std::string loseReplyTo_ GUARDED_BY(mu_);  // empty when not armed
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

}  // namespace zktest

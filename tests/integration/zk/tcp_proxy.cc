/*
 * Relays TCP connections from a free loopback port to a target loopback port on one background
 * thread, which the public calls steer through atomic flags plus a byte written to a self-pipe so
 * that a blocked poll wakes at once. Run alone owns the list of client/server socket pairs. Cut
 * closes them and refuses new ones, Freeze stops asking poll for their input, Restore clears both,
 * and an armed request string makes the relay swallow one server answer and close that pair. The
 * destructor sets stop_ and then wakes the thread before joining it.
 */
#include "tcp_proxy.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <utility>

namespace zktest {
namespace {

int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TcpProxy::TcpProxy(int targetPort) : target_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0, so bind picks a free port, which getsockname reads back below for Port().
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // If the pipe cannot be made both ends are -1: poll ignores a negative fd and the writes fail,
  // so flag changes are then seen only at the 200 ms poll timeout.
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  // stop_ is set before the wake byte, so the woken loop sees it on its next check, leaves, and
  // closes every pair before join returns.
  stop_ = true;
  char c = 0;
  if (::write(wake_[1], &c, 1) < 0) {
  }
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::Cut() {
  cut_ = true;
  char c = 0;
  if (::write(wake_[1], &c, 1) < 0) {
  }
}

// Spins until Run has copied frozen_ into frozenSeen_; from that pass on, the pair sockets are
// polled with no requested events, so bytes written afterwards are not read.
void TcpProxy::Freeze() {
  frozen_ = true;
  char c = 0;
  if (::write(wake_[1], &c, 1) < 0) {
  }
  while (!frozenSeen_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The wake byte makes the loop rebuild its poll set with POLLIN at once instead of after the
// timeout.
void TcpProxy::Restore() {
  cut_ = false;
  frozen_ = false;
  char c = 0;
  if (::write(wake_[1], &c, 1) < 0) {
  }
}

// Matches only when the whole request string lies inside this one chunk; clearing it under mu_
// makes the loss happen once.
bool TcpProxy::ArmedFor(std::string_view written) {
  ksync::MutexLock lock(mu_);
  if (loseReplyTo_.empty() || written.find(loseReplyTo_) == std::string_view::npos) return false;
  loseReplyTo_.clear();
  return true;
}

void TcpProxy::LoseReplyTo(std::string request) {
  ksync::MutexLock lock(mu_);
  loseReplyTo_ = std::move(request);
  // Resetting lost_ makes Lost() report only the loss armed here.
  lost_ = false;
}

void TcpProxy::Run() {
  std::vector<std::pair<int, int>> pairs;  // client, server
  auto closeAll = [&] {
    for (auto& [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
    pairs.clear();
  };
  while (!stop_) {
    if (cut_) closeAll();
    // Slot 0 is the listener and slot 1 the wake pipe; pair p's client and server sit at 2+2p and
    // 3+2p.
    std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // frozen_ is read once, so the value published to Freeze and the events requested in this pass
    // agree.
    bool frozen = frozen_;
    frozenSeen_ = frozen;
    short relay = frozen ? 0 : POLLIN;
    for (auto& [a, b] : pairs) {
      fds.push_back({a, relay, 0});
      fds.push_back({b, relay, 0});
    }
    // A timeout or poll error restarts the pass, re-checking stop_ and cut_.
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    if (fds[1].revents) {
      char buf[16];
      if (::read(wake_[0], buf, sizeof buf) < 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept(listenFd_, nullptr, nullptr);
      // While cut, an accepted client is closed at once without dialling the target.
      int s = c >= 0 && !cut_ ? ConnectTo(target_) : -1;
      if (s < 0) {
        if (c >= 0) ::close(c);
      } else {
        pairs.emplace_back(c, s);
      }
    }
    std::vector<size_t> dead;
    // A pair accepted in this pass is not in fds yet; with two older pairs fds has 6 entries, i
    // takes 0 and 2, giving p 0 and 1.
    for (size_t i = 0; i + 2 < fds.size(); i += 2) {
      size_t p = i / 2;
      for (int side = 0; side < 2; ++side) {
        const pollfd& f = fds[2 + i + static_cast<size_t>(side)];
        if (!(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        int to = side == 0 ? pairs[p].second : pairs[p].first;
        // End of stream, a read error or a short send marks the pair dead; break keeps it from
        // being listed twice.
        if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
          dead.push_back(p);
          break;
        }
        if (side == 0 && ArmedFor(std::string_view(buf, static_cast<size_t>(n)))) {
          // The request has reached the server: wait for its answer and drop it.
          pollfd answer{pairs[p].second, POLLIN, 0};
          // Waits up to 10 s for the server's answer and discards one chunk of it; no other pair
          // is served meanwhile.
          if (::poll(&answer, 1, 10000) > 0 && ::read(pairs[p].second, buf, sizeof buf) < 0) {
          }
          lost_ = true;
          dead.push_back(p);
          break;
        }
      }
    }
    // Erasing from the highest index down keeps the lower indices in dead valid.
    for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
      ::close(pairs[*it].first);
      ::close(pairs[*it].second);
      pairs.erase(pairs.begin() + static_cast<long>(*it));
    }
  }
  closeAll();
}

}  // namespace zktest

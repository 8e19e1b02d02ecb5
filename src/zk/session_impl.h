// The Session implementation: callers queue requests under mu_; the I/O thread ("zk-io") owns
// the connection, writes the queue, reads replies and events, and reconnects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "zk/proto.h"
#include "zk/request.h"
#include "zk/zk.h"

namespace zk::internal {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

class SessionImpl final : public Session {
 public:
  SessionImpl(std::vector<std::string> servers, Options opts, std::shared_ptr<Dialer> dialer);
  ~SessionImpl() override;

  // Starts the I/O thread and waits for the first session (see Session::Open).
  ktserr::Err Start();

  ktserr::Err AddAuth(std::string_view scheme, std::string_view auth) override;
  ktserr::Err Exists(std::string_view path, bool* exists, Stat* stat) override;
  ktserr::Err ExistsW(std::string_view path, bool* exists, Stat* stat,
                      std::shared_ptr<Watch>* watch) override;
  ktserr::Err Create(std::string_view path, std::string_view data, const std::vector<ACL>& acl,
                     int32_t flags, std::string* created) override;
  ktserr::Err Get(std::string_view path, std::string* data, Stat* stat) override;
  ktserr::Err GetW(std::string_view path, std::string* data, Stat* stat,
                   std::shared_ptr<Watch>* watch) override;
  ktserr::Err Set(std::string_view path, std::string_view data, int32_t version,
                  Stat* stat) override;
  ktserr::Err Delete(std::string_view path, int32_t version) override;
  ktserr::Err Children(std::string_view path, std::vector<std::string>* children) override;
  ktserr::Err GetACL(std::string_view path, std::vector<ACL>* acl, Stat* stat) override;
  void Close() override;
  int64_t SessionId() const override { return pubSessionId_.load(); }
  Ms NegotiatedTimeout() const override { return Ms(pubTimeoutMs_.load()); }
  bool Connected() const override { return connected_.load(); }

 private:
  // Caller side.
  ktserr::Err call(const std::shared_ptr<Request>& req);
  ktserr::Err exists(std::string_view path, bool watch, bool* exists, Stat* stat,
                     std::shared_ptr<Watch>* w);
  ktserr::Err get(std::string_view path, bool watch, std::string* data, Stat* stat,
                  std::shared_ptr<Watch>* w);
  void wake();

  // I/O thread (session_io.cc).
  void run();
  ktserr::Err handshake(const std::string& address, std::unique_ptr<Conn>* conn,
                        proto::FrameReader* frames, bool* expired);
  ktserr::Err serve(Conn* conn, proto::FrameReader* frames);
  ktserr::Err endLive(ktserr::Err err);                  // requires mu_
  // Records a request's result; notifyFinished() (without mu_) wakes its caller.
  void finish(std::shared_ptr<Request> req, ktserr::Err err);  // requires mu_
  void notifyFinished();
  ktserr::Err handleFrameLocked(const std::string& frame);  // requires mu_
  // Writes out_ on the live connection as far as it goes without blocking; false (and
  // wireErr_ set) when the connection failed.
  bool flushLocked();                                    // requires mu_
  // Queues a request; writes it at once when a connection is up, else wakes the I/O thread.
  void enqueueLocked(std::shared_ptr<Request> req);      // requires mu_
  ktserr::Err waitIO(Conn* conn, short events, Clock::time_point deadline);
  void takeQueued(std::string* out);       // requires mu_
  void fireWatches(const std::string& path, const Event& ev);  // requires mu_
  void fireAll(const Event& ev);           // requires mu_
  void failInFlight(const ktserr::Err& err);  // requires mu_
  void failQueued(const ktserr::Err& err);    // requires mu_
  void failQueuedBefore(Clock::time_point t, const ktserr::Err& err);  // requires mu_
  void drainWake();
  std::string setWatchesFrame();  // the SetWatches frames re-arming every watch; requires mu_

  const std::vector<std::string> servers_;
  const Options opts_;
  const std::shared_ptr<Dialer> dialer_;
  int wakeFd_ = -1;

  std::mutex mu_;
  std::condition_variable cv_;  // open result; wakes the reconnect pause
  std::deque<std::shared_ptr<Request>> queued_;    // not yet written
  std::deque<std::shared_ptr<Request>> sent_;      // written, awaiting the reply, in xid order
  std::deque<std::shared_ptr<Request>> authSent_;  // auth packets written (null: re-sent ones)
  std::vector<std::pair<std::string, std::string>> auths_;
  std::map<std::string, std::vector<std::shared_ptr<WatchSlot>>> dataWatches_;
  std::map<std::string, std::vector<std::shared_ptr<WatchSlot>>> existWatches_;
  int64_t sessionId_ = 0;
  std::string passwd_ = std::string(16, '\0');
  int64_t lastZxid_ = 0;
  Ms negotiated_{0};
  int32_t nextXid_ = 1;
  enum class OpenState { kPending, kUp, kFailed } openState_ = OpenState::kPending;
  ktserr::Err openErr_;
  ktserr::Err dead_;      // terminal failure (authentication refused); requests fail with it
  bool closing_ = false;  // Close() began: new requests fail
  // The live connection, while serve() runs. Both the I/O thread and callers write to it, always
  // under mu_ and without blocking; only the I/O thread reads from it.
  Conn* live_ = nullptr;
  std::string out_;  // bytes not yet written to live_
  bool writeWantsRead_ = false;
  ktserr::Err wireErr_;  // a write failure a caller met; the I/O thread ends the connection
  Clock::time_point lastSend_;
  std::vector<std::pair<std::shared_ptr<Request>, ktserr::Err>> finished_;

  std::atomic<bool> stop_{false};  // the I/O thread must end
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> pubSessionId_{0};
  std::atomic<int64_t> pubTimeoutMs_{0};

  std::mutex closeMu_;
  std::thread io_;  // joined by Close()
};

}  // namespace zk::internal

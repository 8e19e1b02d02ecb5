// The Session implementation: callers queue requests under mu_; the I/O thread ("zk-io") owns
// the connection, writes the queue, reads replies and events, and reconnects.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "ksync/mutex.h"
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
  void Close() override EXCLUDES(mu_);
  int64_t SessionId() const override { return pubSessionId_.load(); }
  Ms NegotiatedTimeout() const override { return Ms(pubTimeoutMs_.load()); }
  bool Connected() const override { return connected_.load(); }

 private:
  // Caller side.
  ktserr::Err Call(const std::shared_ptr<Request>& req) EXCLUDES(mu_);
  ktserr::Err Exists(std::string_view path, bool watch, bool* exists, Stat* stat,
                     std::shared_ptr<Watch>* w);
  ktserr::Err get(std::string_view path, bool watch, std::string* data, Stat* stat,
                  std::shared_ptr<Watch>* w);
  void Wake();

  // I/O thread (session_io.cc).
  void Run();
  ktserr::Err Handshake(const std::string& address, std::unique_ptr<Conn>* conn,
                        proto::FrameReader* frames, bool* expired);
  ktserr::Err Serve(Conn* conn, proto::FrameReader* frames);
  ktserr::Err EndLive(ktserr::Err err) REQUIRES(mu_);
  // Records a request's result; NotifyFinished() (without mu_) wakes its caller.
  void Finish(std::shared_ptr<Request> req, ktserr::Err err) REQUIRES(mu_);
  void NotifyFinished() EXCLUDES(mu_);
  ktserr::Err HandleFrameLocked(const std::string& frame) REQUIRES(mu_);
  // Writes out_ on the live connection as far as it goes without blocking; false (and
  // wireErr_ set) when the connection failed.
  bool FlushLocked() REQUIRES(mu_);
  // Queues a request; writes it at once when a connection is up, else wakes the I/O thread.
  void EnqueueLocked(std::shared_ptr<Request> req) REQUIRES(mu_);
  ktserr::Err WaitIO(Conn* conn, short events, Clock::time_point deadline);
  void TakeQueued(std::string* out) REQUIRES(mu_);
  void FireWatches(const std::string& path, const Event& ev) REQUIRES(mu_);
  void FireAll(const Event& ev) REQUIRES(mu_);
  void FailInFlight(const ktserr::Err& err) REQUIRES(mu_);
  void FailQueued(const ktserr::Err& err) REQUIRES(mu_);
  void FailQueuedBefore(Clock::time_point t, const ktserr::Err& err) REQUIRES(mu_);
  void DrainWake();
  // The SetWatches frames re-arming every watch.
  std::string SetWatchesFrame() REQUIRES(mu_);

  const std::vector<std::string> servers_;
  const Options opts_;
  const std::shared_ptr<Dialer> dialer_;
  int wakeFd_ = -1;

  ksync::Mutex mu_;
  ksync::CondVar cv_;  // open result; wakes the reconnect pause
  std::deque<std::shared_ptr<Request>> queued_ GUARDED_BY(mu_);  // not yet written
  // Written, awaiting the reply, in xid order.
  std::deque<std::shared_ptr<Request>> sent_ GUARDED_BY(mu_);
  // Auth packets written (null: re-sent ones).
  std::deque<std::shared_ptr<Request>> authSent_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> auths_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::shared_ptr<WatchSlot>>> dataWatches_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::shared_ptr<WatchSlot>>> existWatches_ GUARDED_BY(mu_);
  int64_t sessionId_ GUARDED_BY(mu_) = 0;
  std::string passwd_ GUARDED_BY(mu_) = std::string(16, '\0');
  int64_t lastZxid_ GUARDED_BY(mu_) = 0;
  Ms negotiated_ GUARDED_BY(mu_){0};
  int32_t nextXid_ GUARDED_BY(mu_) = 1;
  enum class OpenState { kPending, kUp, kFailed };
  OpenState openState_ GUARDED_BY(mu_) = OpenState::kPending;
  ktserr::Err openErr_ GUARDED_BY(mu_);
  // Terminal failure (authentication refused); requests fail with it.
  ktserr::Err dead_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;  // Close() began: new requests fail
  // The live connection, while Serve() runs. Both the I/O thread and callers write to it, always
  // under mu_ and without blocking; only the I/O thread reads from it.
  Conn* live_ GUARDED_BY(mu_) = nullptr;
  std::string out_ GUARDED_BY(mu_);  // bytes not yet written to live_
  bool writeWantsRead_ GUARDED_BY(mu_) = false;
  // A write failure a caller met; the I/O thread ends the connection.
  ktserr::Err wireErr_ GUARDED_BY(mu_);
  Clock::time_point lastSend_ GUARDED_BY(mu_);
  std::vector<std::pair<std::shared_ptr<Request>, ktserr::Err>> finished_ GUARDED_BY(mu_);

  std::atomic<bool> stop_{false};  // the I/O thread must end
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> pubSessionId_{0};
  std::atomic<int64_t> pubTimeoutMs_{0};

  ksync::Mutex closeMu_ ACQUIRED_BEFORE(mu_);  // one Close at a time
  std::thread io_;                             // joined by Close()
};

}  // namespace zk::internal

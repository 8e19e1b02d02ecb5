// The caller side of a Session: encoding requests, queueing them and waiting.
#include <sys/eventfd.h>
#include <unistd.h>

#include "zk/jute.h"
#include "zk/session_impl.h"

namespace zk {

// Checks the arguments before any thread starts, and hands the session out only once Start reports
// it up; on failure *out is left unchanged.
ktserr::Err Session::Open(std::vector<std::string> servers, Options opts,
                          std::shared_ptr<Dialer> dialer, std::unique_ptr<Session>* out) {
  if (servers.empty()) return MakeError(Code::kBadArguments, "empty server list");
  if (!dialer) return MakeError(Code::kBadArguments, "no dialer");
  auto s = std::make_unique<internal::SessionImpl>(std::move(servers), opts, std::move(dialer));
  if (ktserr::Err err = s->Start()) return err;
  *out = std::move(s);
  return {};
}

namespace internal {

namespace {

std::shared_ptr<Request> NewRequest(int32_t op, jute::Writer& w) {
  auto req = std::make_shared<Request>();
  req->op = op;
  // The writer's buffer is moved into the request, so w is left with unspecified contents.
  req->record = std::move(w.Out());
  return req;
}

// exists / getData / getChildren: the path and the watch flag; a watch to register when asked.
std::shared_ptr<Request> ReadRequest(int32_t op, std::string_view path, WatchKind kind) {
  jute::Writer w;
  w.Bytes(path);
  // The flag asks the server for a watch, and a local WatchSlot is created only in the same case,
  // so req->watch stays null otherwise.
  w.Bool(kind != WatchKind::kNone);
  auto req = NewRequest(op, w);
  if (kind != WatchKind::kNone) {
    req->watchKind = kind;
    req->watchPath = std::string(path);
    req->watch = std::make_shared<WatchSlot>();
  }
  return req;
}

}  // namespace

SessionImpl::SessionImpl(std::vector<std::string> servers, Options opts,
                         std::shared_ptr<Dialer> dialer)
    : servers_(std::move(servers)), opts_(opts), dialer_(std::move(dialer)) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

SessionImpl::~SessionImpl() {
  // Close runs first, so the I/O thread is joined before the descriptor that Wake writes to is
  // closed.
  Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

ktserr::Err SessionImpl::Start() {
  if (wakeFd_ < 0) return MakeError(Code::kSystemError, "eventfd failed");
  io_ = std::thread([this] { Run(); });
  ksync::MutexLock lock(mu_);
  while (openState_ == OpenState::kPending) cv_.Wait(lock);
  if (openState_ == OpenState::kUp) return {};
  ktserr::Err err = openErr_;
  // mu_ is released before the join, so the wait for the thread does not hold the lock. After the
  // join io_ is no longer joinable, which makes the destructor's Close return at once.
  lock.Unlock();
  io_.join();
  return err;
}

void SessionImpl::Wake() {
  uint64_t one = 1;
  // Each write adds 1 to the eventfd counter and makes it readable until it is read.
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already means "wake up"
}

ktserr::Err SessionImpl::Call(const std::shared_ptr<Request>& req) {
  {
    ksync::MutexLock lock(mu_);
    // Once dead_ is set, Call returns that error instead of queueing.
    if (dead_) return dead_;
    if (closing_) return MakeError(Code::kClosed);
    // The closing_ check and the enqueue share one hold of mu_, and Close sets closing_ under the
    // same lock, so a request is either queued before Close or refused.
    EnqueueLocked(req);
  }
  // The wait happens outside the lock and ends when the request is completed.
  return req->Await();
}

ktserr::Err SessionImpl::AddAuth(std::string_view scheme, std::string_view auth) {
  auto req = std::make_shared<Request>();
  req->op = proto::kOpAuth;
  req->record = proto::EncodeAuth(scheme, auth);
  {
    // Kept before sending, so a reconnection in between still presents it.
    ksync::MutexLock lock(mu_);
    // After close or death the auth is not kept, but Call still runs and returns the closed or
    // dead error.
    if (!closing_ && !dead_) auths_.emplace_back(scheme, auth);
  }
  return Call(req);
}

ktserr::Err SessionImpl::Exists(std::string_view path, bool watch, bool* exists, Stat* stat,
                                std::shared_ptr<Watch>* w) {
  auto req = ReadRequest(proto::kOpExists, path, watch ? WatchKind::kExists : WatchKind::kNone);
  ktserr::Err err = Call(req);
  // A missing node is a success with *exists false, and the watch slot is still handed back so the
  // caller can wait on it.
  if (CodeOf(err) == Code::kNoNode) {
    *exists = false;
    if (w) *w = req->watch;
    return {};
  }
  if (err) return err;
  *exists = true;
  if (stat) *stat = req->resp.stat;
  if (w) *w = req->watch;
  return {};
}

ktserr::Err SessionImpl::Exists(std::string_view path, bool* exists, Stat* stat) {
  return this->Exists(path, false, exists, stat, nullptr);
}

ktserr::Err SessionImpl::ExistsW(std::string_view path, bool* exists, Stat* stat,
                                 std::shared_ptr<Watch>* watch) {
  return this->Exists(path, true, exists, stat, watch);
}

ktserr::Err SessionImpl::Create(std::string_view path, std::string_view data,
                                const std::vector<ACL>& acl, int32_t flags, std::string* created) {
  jute::Writer w;
  w.Bytes(path);
  w.Bytes(data);
  w.Acls(acl);
  w.Int(flags);
  auto req = NewRequest(proto::kOpCreate, w);
  if (ktserr::Err err = Call(req)) return err;
  if (created) *created = req->resp.path;
  return {};
}

ktserr::Err SessionImpl::get(std::string_view path, bool watch, std::string* data, Stat* stat,
                             std::shared_ptr<Watch>* w) {
  auto req = ReadRequest(proto::kOpGetData, path, watch ? WatchKind::kData : WatchKind::kNone);
  if (ktserr::Err err = Call(req)) return err;
  if (data) *data = std::move(req->resp.data);
  if (stat) *stat = req->resp.stat;
  if (w) *w = req->watch;
  return {};
}

ktserr::Err SessionImpl::Get(std::string_view path, std::string* data, Stat* stat) {
  return get(path, false, data, stat, nullptr);
}

ktserr::Err SessionImpl::GetW(std::string_view path, std::string* data, Stat* stat,
                              std::shared_ptr<Watch>* watch) {
  return get(path, true, data, stat, watch);
}

ktserr::Err SessionImpl::Set(std::string_view path, std::string_view data, int32_t version,
                             Stat* stat) {
  jute::Writer w;
  w.Bytes(path);
  w.Bytes(data);
  w.Int(version);
  auto req = NewRequest(proto::kOpSetData, w);
  if (ktserr::Err err = Call(req)) return err;
  if (stat) *stat = req->resp.stat;
  return {};
}

ktserr::Err SessionImpl::Delete(std::string_view path, int32_t version) {
  jute::Writer w;
  w.Bytes(path);
  w.Int(version);
  auto req = NewRequest(proto::kOpDelete, w);
  return Call(req);
}

ktserr::Err SessionImpl::Children(std::string_view path, std::vector<std::string>* children) {
  auto req = ReadRequest(proto::kOpGetChildren, path, WatchKind::kNone);
  if (ktserr::Err err = Call(req)) return err;
  *children = std::move(req->resp.children);
  return {};
}

ktserr::Err SessionImpl::GetACL(std::string_view path, std::vector<ACL>* acl, Stat* stat) {
  jute::Writer w;
  w.Bytes(path);
  auto req = NewRequest(proto::kOpGetACL, w);
  if (ktserr::Err err = Call(req)) return err;
  *acl = std::move(req->resp.acl);
  if (stat) *stat = req->resp.stat;
  return {};
}

void SessionImpl::Close() {
  // closeMu_ makes concurrent Close calls, including the destructor's, run one after another; the
  // second one finds io_ already joined and returns.
  ksync::MutexLock closeLock(closeMu_);
  if (!io_.joinable()) return;
  std::shared_ptr<Request> bye;
  {
    ksync::MutexLock lock(mu_);
    closing_ = true;
    // The close-session request is sent only on a live connection; otherwise shutdown goes
    // straight to stopping the I/O thread.
    if (connected_.load() && !dead_) {
      bye = std::make_shared<Request>();
      bye->op = proto::kOpCloseSession;
      EnqueueLocked(bye);
    }
  }
  if (bye) {
    // The goodbye waits at most the negotiated timeout, or the configured one while none is known,
    // and its result is not checked: a 4000 ms session waits up to 4 s and then stops anyway.
    Ms bound = NegotiatedTimeout().count() > 0 ? NegotiatedTimeout() : opts_.sessionTimeout;
    bye->AwaitFor(bound);
  }
  // stop_ is set before the cv_ waiters and the eventfd are woken, so whatever wakes already sees
  // it true.
  stop_.store(true);
  {
    ksync::MutexLock lock(mu_);
    cv_.NotifyAll();
  }
  Wake();
  io_.join();
}

}  // namespace internal
}  // namespace zk

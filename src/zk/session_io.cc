// The I/O thread of a Session: connect, session handshake, the request/reply loop, pings,
// reconnection and session renewal after expiry.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "zk/jute.h"
#include "zk/session_impl.h"

namespace zk::internal {
namespace {

// Every transport, framing and handshake failure in this file is reported as ConnectionLoss, a
// code that zk::Error counts as retriable.
ktserr::Err LossError(const std::string& why) { return MakeError(Code::kConnectionLoss, why); }

// Returns the time left until t, truncated to whole milliseconds and negative once t has passed;
// for example, t 2.7 ms ahead gives 2 ms.
Ms UntilNow(Clock::time_point t) { return std::chrono::duration_cast<Ms>(t - Clock::now()); }

}  // namespace

// Tries servers round-robin; for each successful handshake it serves the connection until it ends,
// then fails the requests in flight. It leaves the loop on stop_ or dead_, and then fails
// everything pending and fires every watch with the terminal error.
void SessionImpl::Run() {
  pthread_setname_np(pthread_self(), "zk-io");
  // A write to a connection the server has closed must come back as EPIPE, not end the
  // process: TLS libraries write with plain write(2), without MSG_NOSIGNAL.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // servers_ must be non-empty: each step below takes a modulo of its size.
  size_t next = 0;
  size_t failures = 0;  // consecutive failed attempts
  Ms pause(100);
  while (!stop_.load()) {
    const std::string& address = servers_[next];
    next = (next + 1) % servers_.size();
    std::unique_ptr<Conn> conn;
    proto::FrameReader frames;
    bool expired = false;
    ktserr::Err err = Handshake(address, &conn, &frames, &expired);
    if (expired && !err) {
      // The server has forgotten the session: every watch ends, and a new session starts at
      // once on the same server list (auths are presented again on it).
      ksync::MutexLock lock(mu_);
      Event ev;
      ev.state = static_cast<int32_t>(Code::kSessionExpired);
      ev.err = MakeError(Code::kSessionExpired);
      FireAll(ev);
      sessionId_ = 0;
      passwd_.assign(16, '\0');
      lastZxid_ = 0;
      negotiated_ = Ms(0);
      pubSessionId_.store(0);
      pubTimeoutMs_.store(0);
      // Steps next back one, so the new session is tried on the same server that reported expiry.
      // For example, with 3 servers the handshake used index 1 and next became 2, so (2 + 3 - 1) %
      // 3 = 1.
      next = (next + servers_.size() - 1) % servers_.size();
      // failures and pause are left as they were, and there is no pause: the expired handshake
      // itself succeeded.
      continue;
    }
    if (err) {
      ++failures;
      ksync::MutexLock lock(mu_);
      // Requests waiting for a connection fail once every server has failed since they were
      // made, or once they have waited a whole session timeout.
      if (failures % servers_.size() == 0) {
        FailQueued(err);
      } else {
        // The negotiated timeout of the last session wins; before any session the requested one is
        // used.
        Ms limit = negotiated_.count() > 0 ? negotiated_ : opts_.sessionTimeout;
        FailQueuedBefore(Clock::now() - limit, err);
      }
      // failures counts consecutive attempts and resets on success, so this is reached only while
      // Open still waits, after one full round without a session.
      if (openState_ == OpenState::kPending && failures >= servers_.size()) {
        openState_ = OpenState::kFailed;
        openErr_ = err;
        cv_.NotifyAll();
        // Returns without the cleanup at the end of Run; Open's waiter reads openErr_.
        return;
      }
      if (failures % servers_.size() == 0) {
        // Every server failed once: pause before the next round.
        const Clock::time_point until = Clock::now() + pause;
        // The pause ends early when a request is queued (EnqueueLocked notifies cv_) or on stop,
        // and otherwise when the wait reports the deadline.
        while (!stop_.load() && queued_.empty()) {
          if (!cv_.WaitUntil(lock, until)) break;
        }
        // Doubles the pause after each full round of failures: 100, 200, 400, 800, then 1000 ms at
        // most.
        pause = std::min(pause * 2, Ms(1000));
      }
      continue;
    }
    failures = 0;
    pause = Ms(100);
    err = Serve(conn.get(), &frames);
    // Results recorded by the last replies reach their callers before FailInFlight completes the
    // rest.
    NotifyFinished();
    connected_.store(false);
    ksync::MutexLock lock(mu_);
    // The error is chosen in this order: the terminal auth failure, then kClosed once Close began,
    // else the reason Serve ended.
    FailInFlight(dead_ ? dead_ : closing_ ? MakeError(Code::kClosed) : err);
    if (dead_) break;
  }
  ksync::MutexLock lock(mu_);
  ktserr::Err end = dead_ ? dead_ : MakeError(Code::kClosed);
  FailInFlight(end);
  FailQueued(end);
  Event ev;
  ev.err = end;
  FireAll(ev);
  if (openState_ == OpenState::kPending) {
    openState_ = OpenState::kFailed;
    openErr_ = end;
    cv_.NotifyAll();
  }
}

// Consumes the pending wake so that poll stops reporting wakeFd_ readable; a failed read is
// ignored.
void SessionImpl::DrainWake() {
  uint64_t n;
  ssize_t r = ::read(wakeFd_, &n, sizeof n);
  (void)r;
}

// Waits for the handshake's readiness or a wake. A poll timeout still returns success: the caller
// retries and the deadline check at the top then fails it.
ktserr::Err SessionImpl::WaitIO(Conn* conn, short events, Clock::time_point deadline) {
  Ms left = UntilNow(deadline);
  if (left.count() <= 0) return LossError("session handshake timed out");
  pollfd p[2] = {{conn->Fd(), events, 0}, {wakeFd_, POLLIN, 0}};
  ::poll(p, 2, static_cast<int>(left.count()));
  if (p[1].revents & POLLIN) DrainWake();  // requests queued meanwhile go out after the handshake
  if (stop_.load()) return MakeError(Code::kClosed);
  return {};
}

// Dials, sends the connect request carrying the current session id, password and last zxid (all
// zero for a new session), then reads exactly one reply frame. All of this is bounded by
// connectTimeout.
ktserr::Err SessionImpl::Handshake(const std::string& address, std::unique_ptr<Conn>* conn,
                                   proto::FrameReader* frames, bool* expired) {
  Clock::time_point deadline = Clock::now() + opts_.connectTimeout;
  proto::ConnectRequest creq;
  {
    // Snapshot under mu_; the dial and I/O below run without the lock, so callers are not blocked
    // meanwhile.
    ksync::MutexLock lock(mu_);
    creq.lastZxid = lastZxid_;
    creq.sessionId = sessionId_;
    creq.passwd = passwd_;
  }
  creq.timeoutMs = static_cast<int32_t>(opts_.sessionTimeout.count());
  if (ktserr::Err err = dialer_->Dial(address, opts_.connectTimeout, conn)) {
    return LossError("connect to \"" + address + "\": " + err.Text());
  }
  Conn* c = conn->get();
  std::string out = proto::EncodeConnect(creq);
  size_t done = 0;
  // Partial writes advance done; kWantRead and kWantWrite wait on the matching poll event until
  // the deadline.
  while (done < out.size()) {
    size_t put = 0;
    Conn::IO r = c->Write(out.data() + done, out.size() - done, &put);
    if (r == Conn::IO::kDone) {
      done += put;
    } else if (r == Conn::IO::kWantRead || r == Conn::IO::kWantWrite) {
      short ev = r == Conn::IO::kWantRead ? POLLIN : POLLOUT;
      if (ktserr::Err err = WaitIO(c, ev, deadline)) return err;
    } else {
      return LossError("write to \"" + address + "\": " + c->LastError());
    }
  }
  std::string frame;
  char buf[4096];
  for (;;) {
    ktserr::Err ferr;
    // Checked before each read because FrameReader keeps surplus bytes; those stay in *frames and
    // Serve continues from them.
    if (frames->Next(&frame, &ferr)) break;
    if (ferr) return LossError(ferr.Text());
    size_t got = 0;
    Conn::IO r = c->Read(buf, sizeof buf, &got);
    if (r == Conn::IO::kDone) {
      frames->Append(buf, got);
    } else if (r == Conn::IO::kWantRead || r == Conn::IO::kWantWrite) {
      short ev = r == Conn::IO::kWantRead ? POLLIN : POLLOUT;
      if (ktserr::Err err = WaitIO(c, ev, deadline)) return err;
    } else if (r == Conn::IO::kClosed) {
      return LossError("\"" + address + "\" closed the connection during the session handshake");
    } else {
      return LossError("read from \"" + address + "\": " + c->LastError());
    }
  }
  proto::ConnectResponse resp;
  if (!proto::DecodeConnect(frame, &resp)) {
    return LossError("malformed session handshake reply from \"" + address + "\"");
  }
  ksync::MutexLock lock(mu_);
  // A non-positive timeout means the server would not give a session. Without a prior session this
  // is a refusal error. With one, it reports expiry with no error, and Run clears the session
  // state.
  if (resp.timeoutMs <= 0) {
    if (sessionId_ == 0) return LossError("\"" + address + "\" refused a new session");
    *expired = true;
    return {};
  }
  sessionId_ = resp.sessionId;
  passwd_ = resp.passwd;
  negotiated_ = Ms(resp.timeoutMs);
  pubSessionId_.store(sessionId_);
  pubTimeoutMs_.store(resp.timeoutMs);
  connected_.store(true);
  // Releases Open's wait on cv_ after the first session only; later reconnections leave openState_
  // as kUp.
  if (openState_ == OpenState::kPending) {
    openState_ = OpenState::kUp;
    cv_.NotifyAll();
  }
  return {};
}

// Builds one or more SetWatches frames, each carrying lastZxid_, data paths, exist paths and an
// empty third list. bytes counts each path plus its 4-byte length prefix. An empty watch set gives
// an empty string.
std::string SessionImpl::SetWatchesFrame() {
  // Batches of at most about 128 KiB of paths keep every frame well under the servers' limit.
  constexpr size_t kBatch = 128 * 1024;
  std::string frames;
  std::vector<std::string> data, exist;
  size_t bytes = 0;
  const int64_t zxid = lastZxid_;
  auto flush = [&] {
    if (data.empty() && exist.empty()) return;
    jute::Writer w;
    w.Long(zxid);
    w.Strings(data);
    w.Strings(exist);
    w.Strings({});
    frames += proto::EncodeRequest(proto::kXidSetWatches, proto::kOpSetWatches, w.Out());
    data.clear();
    exist.clear();
    bytes = 0;
  };
  auto add = [&](std::vector<std::string>& to, const std::string& path) {
    if (bytes + path.size() > kBatch) flush();
    to.push_back(path);
    bytes += path.size() + 4;
  };
  for (const auto& [path, slots] : dataWatches_) add(data, path);
  for (const auto& [path, slots] : existWatches_) add(exist, path);
  flush();
  return frames;
}

// Auth requests take the fixed auth xid and go to authSent_. Others take sequential xids that wrap
// from INT32_MAX back to 1, so they stay positive. Xids are assigned under mu_ in queue order, so
// sent_ matches the order on the wire.
void SessionImpl::TakeQueued(std::string* out) {
  while (!queued_.empty()) {
    std::shared_ptr<Request> req = std::move(queued_.front());
    queued_.pop_front();
    if (req->op == proto::kOpAuth) {
      out->append(proto::EncodeRequest(proto::kXidAuth, proto::kOpAuth, req->record));
      authSent_.push_back(std::move(req));
      continue;
    }
    req->xid = nextXid_;
    nextXid_ = nextXid_ == INT32_MAX ? 1 : nextXid_ + 1;
    out->append(proto::EncodeRequest(req->xid, req->op, req->record));
    sent_.push_back(std::move(req));
  }
}

// Stops on kWantWrite, or once kWantRead sets writeWantsRead_; Serve clears that flag after each
// poll setup, so the write is retried on the next pass. lastSend_ drives ping timing.
bool SessionImpl::FlushLocked() {
  while (!out_.empty() && !writeWantsRead_) {
    size_t put = 0;
    Conn::IO r = live_->Write(out_.data(), out_.size(), &put);
    if (r == Conn::IO::kDone) {
      out_.erase(0, put);
      lastSend_ = Clock::now();
    } else if (r == Conn::IO::kWantWrite) {
      break;
    } else if (r == Conn::IO::kWantRead) {
      writeWantsRead_ = true;
    } else {
      if (!wireErr_) wireErr_ = LossError("write: " + live_->LastError());
      return false;
    }
  }
  return true;
}

void SessionImpl::EnqueueLocked(std::shared_ptr<Request> req) {
  // queuedAt is what FailQueuedBefore compares against.
  req->queuedAt = Clock::now();
  queued_.push_back(std::move(req));
  if (live_ && !wireErr_) {
    // Written by the calling thread while the connection is up: the I/O thread only needs
    // waking when the bytes could not all go out now.
    TakeQueued(&out_);
    if (FlushLocked() && out_.empty()) return;
  }
  // cv_ cuts Run's reconnect pause short; Wake interrupts Serve's poll so it writes the rest.
  cv_.NotifyAll();
  Wake();
}

ktserr::Err SessionImpl::Serve(Conn* conn, proto::FrameReader* frames) {
  const std::string kPing = proto::EncodeRequest(proto::kXidPing, proto::kOpPing, {});
  Clock::time_point lastRecv = Clock::now();
  bool readWantsWrite = false;
  {
    // A new connection presents the auths first, then re-arms the watches, then sends what
    // was queued meanwhile.
    ksync::MutexLock lock(mu_);
    // Auths go first, each with a null placeholder so that replies pair with authSent_ in order;
    // live_ is set last, so callers append only after this preamble.
    out_.clear();
    for (const auto& [scheme, auth] : auths_) {
      out_.append(
          proto::EncodeRequest(proto::kXidAuth, proto::kOpAuth, proto::EncodeAuth(scheme, auth)));
      authSent_.push_back(nullptr);
    }
    out_.append(SetWatchesFrame());
    lastSend_ = Clock::now();
    writeWantsRead_ = false;
    wireErr_ = {};
    live_ = conn;
  }
  std::string frame;
  char buf[65536];
  for (;;) {
    short events = POLLIN;
    Clock::time_point until;
    {
      ksync::MutexLock lock(mu_);
      if (stop_.load()) return EndLive(MakeError(Code::kClosed));
      // Read whatever has arrived and act on it.
      for (;;) {
        size_t got = 0;
        Conn::IO r = conn->Read(buf, sizeof buf, &got);
        if (r == Conn::IO::kDone) {
          frames->Append(buf, got);
          lastRecv = Clock::now();
          continue;
        }
        readWantsWrite = r == Conn::IO::kWantWrite;
        ktserr::Err ferr;
        while (frames->Next(&frame, &ferr)) {
          if (ktserr::Err err = HandleFrameLocked(frame)) return EndLive(err);
        }
        if (ferr) return EndLive(LossError(ferr.Text()));
        if (r == Conn::IO::kClosed) return EndLive(LossError("the server closed the connection"));
        if (r == Conn::IO::kError) return EndLive(LossError("read: " + conn->LastError()));
        break;
      }
      // For example, a 9000 ms negotiated timeout pings after 3000 ms without a send and drops the
      // connection after 6000 ms without a receive.
      Ms pingEvery = negotiated_ / 3, recvLimit = negotiated_ * 2 / 3;
      TakeQueued(&out_);
      // A ping goes out only when nothing else is waiting and the connection has been idle.
      if (out_.empty() && Clock::now() - lastSend_ >= pingEvery) out_ = kPing;
      FlushLocked();
      if (wireErr_) return EndLive(wireErr_);
      Clock::time_point now = Clock::now();
      if (now - lastRecv >= recvLimit) {
        return EndLive(
            LossError("nothing received for " + std::to_string(recvLimit.count()) + " ms"));
      }
      until = std::min(lastSend_ + pingEvery, lastRecv + recvLimit);
      // POLLOUT is requested only for pending bytes not blocked on readability, or when a read
      // asked for writability.
      if ((!out_.empty() && !writeWantsRead_) || readWantsWrite) events |= POLLOUT;
      writeWantsRead_ = false;
    }
    // Callers wake after the lock is released, so their next request does not wait for it.
    NotifyFinished();
    pollfd p[2] = {{conn->Fd(), events, 0}, {wakeFd_, POLLIN, 0}};
    // Adding 1 ms means poll never wakes just short of the deadline; a passed deadline still waits
    // 1 ms.
    int waitMs = static_cast<int>(std::max<int64_t>(0, UntilNow(until).count()) + 1);
    ::poll(p, 2, waitMs);
    if (p[1].revents & POLLIN) DrainWake();
  }
}

// Only records the result; the request is completed by NotifyFinished outside mu_.
void SessionImpl::Finish(std::shared_ptr<Request> req, ktserr::Err err) {
  finished_.emplace_back(std::move(req), std::move(err));
}

void SessionImpl::NotifyFinished() {
  std::vector<std::pair<std::shared_ptr<Request>, ktserr::Err>> done;
  {
    ksync::MutexLock lock(mu_);
    done.swap(finished_);
  }
  for (auto& [req, err] : done) req->Complete(std::move(err));
}

// Callers stop writing once live_ is null; requests in sent_ stay for Run's FailInFlight.
ktserr::Err SessionImpl::EndLive(ktserr::Err err) {
  live_ = nullptr;
  out_.clear();
  return err;
}

// Returns an error only when the connection must end; a server error code on a request just
// finishes that request.
ktserr::Err SessionImpl::HandleFrameLocked(const std::string& frame) {
  proto::ReplyHeader h;
  std::string_view body;
  if (!proto::DecodeHeader(frame, &h, &body)) return LossError("malformed reply header");
  switch (h.xid) {
    case proto::kXidNotification: {
      proto::WatcherEvent we;
      if (!proto::DecodeEvent(body, &we)) return LossError("malformed watch event");
      Event ev;
      ev.type = static_cast<EventType>(we.type);
      ev.state = we.state;
      ev.path = we.path;
      FireWatches(we.path, ev);
      return {};
    }
    case proto::kXidPing:
    case proto::kXidSetWatches:
      return {};
    case proto::kXidAuth: {
      // An auth reply pairs with the oldest written auth; null entries are re-sent auths that no
      // caller waits on.
      if (authSent_.empty()) return LossError("unexpected auth reply");
      std::shared_ptr<Request> req = std::move(authSent_.front());
      authSent_.pop_front();
      ktserr::Err err;
      if (h.err != 0) err = MakeError(static_cast<Code>(h.err), "auth");
      if (req) Finish(std::move(req), err);
      // The server refuses the same auth on every retry, so the session stops for good and Run's
      // loop ends.
      if (static_cast<Code>(h.err) == Code::kAuthFailed) {
        // Terminal: the server closes the connection and will refuse the auth again.
        dead_ = err;
        stop_.store(true);
        return err;
      }
      return {};
    }
    default:
      break;
  }
  // Replies must arrive in xid order; any mismatch ends the connection.
  if (sent_.empty() || sent_.front()->xid != h.xid) {
    return LossError("reply for xid " + std::to_string(h.xid) + " out of order");
  }
  std::shared_ptr<Request> req = std::move(sent_.front());
  sent_.pop_front();
  // lastZxid_ is presented at reconnection and in SetWatches frames.
  if (h.zxid > 0) lastZxid_ = h.zxid;
  Code code = static_cast<Code>(h.err);
  if (code == Code::kNoNode && req->watchKind == WatchKind::kExists) {
    // exists on a missing node leaves a creation watch.
    existWatches_[req->watchPath].push_back(req->watch);
  }
  if (code != Code::kOk) {
    Finish(std::move(req), MakeError(code));
    return {};
  }
  // The caller gets MarshallingError and the connection is dropped, since the stream can no longer
  // be trusted to stay in step.
  if (!proto::DecodeResponse(req->op, body, &req->resp)) {
    Finish(std::move(req), MakeError(Code::kMarshallingError, "malformed reply"));
    return LossError("malformed reply record");
  }
  // Any successful watched read, including exists on a present node, arms a data watch.
  if (req->watchKind != WatchKind::kNone) dataWatches_[req->watchPath].push_back(req->watch);
  Finish(std::move(req), {});
  return {};
}

// Watches are one-shot: a node event fires every slot on that path in both maps and removes them.
void SessionImpl::FireWatches(const std::string& path, const Event& ev) {
  auto fire = [&](std::map<std::string, std::vector<std::shared_ptr<WatchSlot>>>& m) {
    auto it = m.find(path);
    if (it == m.end()) return;
    for (auto& w : it->second) w->Fire(ev);
    m.erase(it);
  };
  switch (ev.type) {
    case EventType::kNodeCreated:
    case EventType::kNodeDataChanged:
    case EventType::kNodeDeleted:
      fire(dataWatches_);
      fire(existWatches_);
      break;
    default:  // child events: no child watches are kept
      break;
  }
}

// Fires every slot with the same event and empties both maps; used on expiry and at shutdown.
void SessionImpl::FireAll(const Event& ev) {
  for (auto* m : {&dataWatches_, &existWatches_}) {
    for (auto& [path, slots] : *m) {
      for (auto& w : slots) w->Fire(ev);
    }
    m->clear();
  }
}

// Completes the requests directly, under mu_, rather than through finished_.
void SessionImpl::FailInFlight(const ktserr::Err& err) {
  for (auto& r : sent_) r->Complete(err);
  sent_.clear();
  for (auto& r : authSent_) {
    if (r) r->Complete(err);
  }
  authSent_.clear();
}

// Only requests queued before t fail; newer ones keep waiting for a connection.
void SessionImpl::FailQueuedBefore(Clock::time_point t, const ktserr::Err& err) {
  std::erase_if(queued_, [&](const std::shared_ptr<Request>& r) {
    if (r->queuedAt >= t) return false;
    r->Complete(err);
    return true;
  });
}

void SessionImpl::FailQueued(const ktserr::Err& err) {
  for (auto& r : queued_) r->Complete(err);
  queued_.clear();
}

}  // namespace zk::internal

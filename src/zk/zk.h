// zk: a ZooKeeper client session over a pluggable transport.
//
// A Session holds one ZooKeeper session against a list of servers. One I/O thread per session
// ("zk-io") owns the connection: it writes requests, reads replies and watch events, sends pings
// at a third of the negotiated timeout and reconnects on its own. Requests may be made from any
// thread at once; each call blocks until its reply arrives or the request fails.
//
// Blocking bounds: a request made while disconnected waits for a connection and fails with
// ConnectionLoss once every server of the list has failed an attempt since, or once it has
// waited the session timeout (checked after each attempt); a request on a connection that is
// lost fails with ConnectionLoss (the connection counts as lost after two thirds of the
// negotiated timeout with nothing received); one connection attempt (dial and session
// handshake) is bounded by Options::connectTimeout. While connected, the calling thread writes
// its request itself (non-blocking); the I/O thread reads every reply.
//
// Connection loss: the session moves to the next server of the list (entries used as given; an
// empty or unusable one just fails its attempt), presents the same session id and password,
// re-sends every auth added and re-arms the outstanding watches. Requests in flight at the loss
// fail with ConnectionLoss and are never re-sent. Session expiry: every outstanding watch fires
// with an event carrying SessionExpired, and the Session starts a new ZooKeeper session and
// re-sends its auths; the handle stays usable.
//
// Errors are ktserr::Err holding a zk::Error (see CodeOf). The library never logs. No TLS is
// known here: the Dialer hands over an established byte stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ktserr/ktserr.h"

namespace zk {

// Result codes of the protocol (negative values are failures).
enum class Code : int32_t {
  kOk = 0,
  kSystemError = -1,
  kRuntimeInconsistency = -2,
  kDataInconsistency = -3,
  kConnectionLoss = -4,
  kMarshallingError = -5,
  kUnimplemented = -6,
  kOperationTimeout = -7,
  kBadArguments = -8,
  kUnknownSession = -12,
  kNewConfigNoQuorum = -13,
  kReconfigInProgress = -14,
  kAPIError = -100,
  kNoNode = -101,
  kNoAuth = -102,
  kBadVersion = -103,
  kNoChildrenForEphemerals = -108,
  kNodeExists = -110,
  kNotEmpty = -111,
  kSessionExpired = -112,
  kInvalidCallback = -113,
  kInvalidACL = -114,
  kAuthFailed = -115,
  kSessionMoved = -118,
  kNotReadOnly = -119,
  kEphemeralOnLocalSession = -120,
  kNoWatcher = -121,
  kRequestTimeout = -122,
  kReconfigDisabled = -123,
  kSessionClosedRequireSaslAuth = -124,
  kQuotaExceeded = -125,
  kThrottledOp = -127,
  // Not a server code: the Session was closed by its owner.
  kClosed = -1000,
};

// A readable text for a code ("node does not exist"); "unknown error <n>" for others.
std::string CodeText(Code c);

// The error value of a failed request: "zk: <code text>" or "zk: <code text>: <detail>".
// Retriable for ConnectionLoss, OperationTimeout, SessionExpired and RequestTimeout.
class Error final : public ktserr::ErrorBase {
 public:
  Error(Code code, std::string detail) : code_(code), detail_(std::move(detail)) {}
  Code code() const { return code_; }
  std::string Text() const override;
  bool Retriable() const override;

 private:
  Code code_;
  std::string detail_;
};

ktserr::Err MakeError(Code code, std::string detail = {});
// The code an error carries: kOk for an empty Err; the zk code when it holds a zk::Error, or an
// ErrorT whose first cause does (followed down); else kSystemError.
Code CodeOf(const ktserr::Err& err);

// A node's status record.
struct Stat {
  int64_t czxid = 0;
  int64_t mzxid = 0;
  int64_t ctime = 0;  // ms since the Unix epoch
  int64_t mtime = 0;
  int32_t version = 0;  // data version: the number of writes
  int32_t cversion = 0;
  int32_t aversion = 0;
  int64_t ephemeralOwner = 0;
  int32_t dataLength = 0;
  int32_t numChildren = 0;
  int64_t pzxid = 0;
};

// One access-control entry: `perms` for the identity `id` of `scheme`.
struct ACL {
  int32_t perms = 0;
  std::string scheme;
  std::string id;
  bool operator==(const ACL&) const = default;
};
inline constexpr int32_t kPermRead = 1, kPermWrite = 2, kPermCreate = 4, kPermDelete = 8,
                         kPermAdmin = 16, kPermAll = 31;
// {perms, "world", "anyone"}.
ACL WorldACL(int32_t perms);

// Creation flags.
inline constexpr int32_t kPersistent = 0, kEphemeral = 1, kSequential = 2;

enum class EventType : int32_t {
  kNone = -1,
  kNodeCreated = 1,
  kNodeDeleted = 2,
  kNodeDataChanged = 3,
  kNodeChildrenChanged = 4,
};

// A watch event. A node event has no error. An event that ends a watch without a node change
// has type kNone and `err` set: SessionExpired (the session expired; state -112) or kClosed (the
// Session was closed or failed for good).
struct Event {
  EventType type = EventType::kNone;
  int32_t state = 0;
  std::string path;
  ktserr::Err err;
};

// A one-shot watch: exactly one event is delivered, ever. Thread-safe.
class Watch {
 public:
  virtual ~Watch() = default;
  // Blocks until the event arrives.
  virtual Event Wait() = 0;
  // Waits at most `timeout`; returns false (and leaves *ev alone) when no event came.
  virtual bool WaitFor(std::chrono::milliseconds timeout, Event* ev) = 0;
};

// A connected, established byte stream handed over by a Dialer. The Session drives it from its
// I/O thread only. Read and Write never block: the descriptor from Fd() is non-blocking and the
// Session polls it for the readiness kWantRead / kWantWrite ask for.
class Conn {
 public:
  enum class IO { kDone, kWantRead, kWantWrite, kClosed, kError };
  virtual ~Conn() = default;
  // Reads up to n bytes into buf; on kDone *got > 0.
  virtual IO Read(void* buf, size_t n, size_t* got) = 0;
  // Writes up to n bytes; on kDone *put > 0.
  virtual IO Write(const void* buf, size_t n, size_t* put) = 0;
  // The pollable descriptor.
  virtual int Fd() const = 0;
  // Text of the last kError.
  virtual std::string LastError() const = 0;
};

// Makes connections. Called from the Session's I/O thread for every connection, reconnections
// included; must return within `timeout`. That thread blocks SIGPIPE, so a Conn may write with
// write(2) to a socket the peer has closed and get EPIPE.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // `address` is one server list entry as given ("host:port"). On success *conn is set.
  virtual ktserr::Err Dial(const std::string& address, std::chrono::milliseconds timeout,
                           std::unique_ptr<Conn>* conn) = 0;
};

// Plain TCP connect: "host:port", host a name, an IPv4 address or a bracketed IPv6 address
// (ksys::SplitHostPort); a host without a port means port 2181.
// Returns a connected non-blocking socket (TCP_NODELAY) or a retriable error within `timeout`
// (name resolution itself is not bounded).
ktserr::Err DialTCP(const std::string& address, std::chrono::milliseconds timeout, int* fd);
// A Dialer over plain TCP (for the servers' plain port and for tests).
std::shared_ptr<Dialer> PlainDialer();

struct Options {
  // Requested session timeout; the server clamps it.
  std::chrono::milliseconds sessionTimeout{10000};
  // Bound of one connection attempt (dial and session handshake) to one server.
  std::chrono::milliseconds connectTimeout{10000};
};

class Session {
 public:
  // Opens a session: starts the I/O thread and waits until a session is established or one
  // attempt on every server of the list failed; then returns the last attempt's error
  // (ConnectionLoss with the reason) and no session. An empty list is BadArguments.
  static ktserr::Err Open(std::vector<std::string> servers, Options opts,
                          std::shared_ptr<Dialer> dialer, std::unique_ptr<Session>* out);

  virtual ~Session() = default;

  // Adds authentication (e.g. "digest", "user:password"); kept and re-sent on every new
  // connection and session. Blocks until the server answered.
  virtual ktserr::Err AddAuth(std::string_view scheme, std::string_view auth) = 0;

  // *exists tells whether the node exists; *stat (may be null) its status when it does.
  virtual ktserr::Err Exists(std::string_view path, bool* exists, Stat* stat) = 0;
  // As Exists, and sets a watch: a data watch when the node exists, else a creation watch.
  // *watch is set whenever no error is returned.
  virtual ktserr::Err ExistsW(std::string_view path, bool* exists, Stat* stat,
                              std::shared_ptr<Watch>* watch) = 0;
  // *created (may be null) gets the path the server created (differs for sequential nodes).
  virtual ktserr::Err Create(std::string_view path, std::string_view data,
                             const std::vector<ACL>& acl, int32_t flags, std::string* created) = 0;
  // Reads a node's bytes exactly; stat may be null.
  virtual ktserr::Err Get(std::string_view path, std::string* data, Stat* stat) = 0;
  // As Get, and on success sets a one-shot data watch (NodeDataChanged / NodeDeleted). A
  // missing node gives NoNode and sets no watch.
  virtual ktserr::Err GetW(std::string_view path, std::string* data, Stat* stat,
                           std::shared_ptr<Watch>* watch) = 0;
  // Writes data when the node's version is still `version` (-1: any version); else BadVersion.
  virtual ktserr::Err Set(std::string_view path, std::string_view data, int32_t version,
                          Stat* stat) = 0;
  virtual ktserr::Err Delete(std::string_view path, int32_t version) = 0;
  virtual ktserr::Err Children(std::string_view path, std::vector<std::string>* children) = 0;
  virtual ktserr::Err GetACL(std::string_view path, std::vector<ACL>* acl, Stat* stat) = 0;

  // Ends the session on the server (waits at most the session timeout) and stops the I/O
  // thread. Later requests fail with kClosed; outstanding watches fire with kClosed.
  // Idempotent; the destructor calls it.
  virtual void Close() = 0;

  // The current session id (0 while none is established).
  virtual int64_t SessionId() const = 0;
  // The negotiated timeout of the current session (0 while none is established).
  virtual std::chrono::milliseconds NegotiatedTimeout() const = 0;
  // True while a connection with an established session is up.
  virtual bool Connected() const = 0;
};

}  // namespace zk

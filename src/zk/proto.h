// Frames and records of the client protocol: what the session writes and how it decodes what the
// server sends. Pure functions over bytes (no I/O), so the decoder can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ktserr/ktserr.h"
#include "zk/zk.h"

namespace zk::proto {

// Operation codes.
inline constexpr int32_t kOpCreate = 1, kOpDelete = 2, kOpExists = 3, kOpGetData = 4,
                         kOpSetData = 5, kOpGetACL = 6, kOpGetChildren = 8, kOpPing = 11,
                         kOpAuth = 100, kOpSetWatches = 101, kOpCloseSession = -11;
// Reserved xids.
inline constexpr int32_t kXidNotification = -1, kXidPing = -2, kXidAuth = -4, kXidSetWatches = -8;

// Largest frame accepted from a server: the servers' default jute.maxbuffer plus room for the
// reply header and status record around a maximal node.
inline constexpr int32_t kMaxFrame = 0xfffff + 4096;

struct ConnectRequest {
  int64_t lastZxid = 0;
  int32_t timeoutMs = 0;
  int64_t sessionId = 0;
  std::string passwd = std::string(16, '\0');
};
std::string EncodeConnect(const ConnectRequest& r);

struct ConnectResponse {
  int32_t timeoutMs = 0;  // <= 0: the session is expired or unknown
  int64_t sessionId = 0;
  std::string passwd;
  bool readOnly = false;
};
// Accepts the payload with or without the trailing read-only byte.
bool DecodeConnect(std::string_view payload, ConnectResponse* r);

// The AuthPacket record.
std::string EncodeAuth(std::string_view scheme, std::string_view auth);

// A whole request frame: header and record.
std::string EncodeRequest(int32_t xid, int32_t op, std::string_view record);

struct ReplyHeader {
  int32_t xid = 0;
  int64_t zxid = 0;
  int32_t err = 0;
};

// What a successful reply carries, by operation.
struct Response {
  std::string path;                   // create
  std::string data;                   // getData
  Stat stat;                          // exists, getData, setData
  std::vector<std::string> children;  // getChildren
  std::vector<ACL> acl;               // getACL
};

// Decodes the header of a reply frame and leaves the rest in *body.
bool DecodeHeader(std::string_view frame, ReplyHeader* h, std::string_view* body);
// Decodes the record of a successful reply to `op`. False when the record is malformed.
bool DecodeResponse(int32_t op, std::string_view body, Response* r);

struct WatcherEvent {
  int32_t type = 0;
  int32_t state = 0;
  std::string path;
};
bool DecodeEvent(std::string_view body, WatcherEvent* ev);

// Splits a byte stream into frames.
class FrameReader {
 public:
  void Append(const char* p, size_t n) { buf_.append(p, n); }
  // The next whole frame's payload into *frame: true when one was taken. A length outside
  // [0, kMaxFrame] sets *err (the stream cannot be trusted after it).
  bool Next(std::string* frame, ktserr::Err* err);
  void Clear() {
    buf_.clear();
    pos_ = 0;
  }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace zk::proto

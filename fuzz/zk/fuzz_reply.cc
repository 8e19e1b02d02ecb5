// The client's decoding of what a server sends: the byte stream is split into frames; the first
// frame is read as a session handshake reply, every later one as a reply header followed by an
// event or by the record of the operation the first input byte picks.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zk/proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int32_t kOps[] = {zk::proto::kOpCreate,      zk::proto::kOpDelete,
                                 zk::proto::kOpExists,      zk::proto::kOpGetData,
                                 zk::proto::kOpSetData,     zk::proto::kOpGetACL,
                                 zk::proto::kOpGetChildren, zk::proto::kOpCloseSession};
  int32_t op = kOps[data[0] % (sizeof kOps / sizeof kOps[0])];
  zk::proto::FrameReader frames;
  // Feed in uneven pieces, as reads would deliver them.
  size_t pos = 1, piece = 1;
  std::string frame;
  bool first = true;
  while (pos < size) {
    size_t n = std::min(piece, size - pos);
    frames.Append(reinterpret_cast<const char*>(data) + pos, n);
    pos += n;
    piece = piece * 3 + 1;
    ktserr::Err err;
    while (frames.Next(&frame, &err)) {
      if (first) {
        zk::proto::ConnectResponse cr;
        zk::proto::DecodeConnect(frame, &cr);
        first = false;
        continue;
      }
      zk::proto::ReplyHeader h;
      std::string_view body;
      if (!zk::proto::DecodeHeader(frame, &h, &body)) continue;
      if (h.xid == zk::proto::kXidNotification) {
        zk::proto::WatcherEvent ev;
        zk::proto::DecodeEvent(body, &ev);
      } else if (h.err == 0) {
        zk::proto::Response r;
        zk::proto::DecodeResponse(op, body, &r);
      }
    }
    if (err) break;
  }
  return 0;
}

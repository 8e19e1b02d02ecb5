/*
 * Builds request frames and decodes server replies without any I/O. EncodeConnect and
 * EncodeRequest produce length-prefixed frames, while EncodeAuth produces only the record. The
 * Decode functions parse payloads with a jute Reader and return false when its sticky failure flag
 * is set. FrameReader buffers stream bytes and cuts them into payloads.
 */
#include "zk/proto.h"

#include "zk/jute.h"

namespace zk::proto {

std::string EncodeConnect(const ConnectRequest& r) {
  jute::Writer w = jute::Writer::Frame();
  w.Int(0);  // protocol version
  w.Long(r.lastZxid);
  w.Int(r.timeoutMs);
  w.Long(r.sessionId);
  w.Bytes(r.passwd);
  w.Bool(false);  // a read/write server is required
  return w.Finish();
}

bool DecodeConnect(std::string_view payload, ConnectResponse* r) {
  jute::Reader rd(payload);
  rd.Int();  // protocol version
  r->timeoutMs = rd.Int();
  r->sessionId = rd.Long();
  r->passwd = rd.Bytes();
  // The trailing byte is only looked at after the required fields have decoded, so a truncated
  // reply fails here.
  if (!rd.Ok()) return false;
  // Servers that saw no read-only byte in the request leave it out of the reply.
  r->readOnly = rd.Remaining() > 0 ? rd.Bool() : false;
  return rd.Ok();
}

std::string EncodeAuth(std::string_view scheme, std::string_view auth) {
  jute::Writer w;
  w.Int(0);  // type: ignored by servers
  w.Bytes(scheme);
  w.Bytes(auth);
  return std::move(w.Out());
}

std::string EncodeRequest(int32_t xid, int32_t op, std::string_view record) {
  jute::Writer w = jute::Writer::Frame();
  w.Int(xid);
  w.Int(op);
  w.Out().append(record);
  return w.Finish();
}

bool DecodeHeader(std::string_view frame, ReplyHeader* h, std::string_view* body) {
  // The header is a fixed 16 bytes (xid 4, zxid 8, err 4), so a shorter frame fails before any
  // read.
  if (frame.size() < 16) return false;
  jute::Reader rd(frame.substr(0, 16));
  h->xid = rd.Int();
  h->zxid = rd.Long();
  h->err = rd.Int();
  *body = frame.substr(16);
  return rd.Ok();
}

bool DecodeResponse(int32_t op, std::string_view body, Response* r) {
  jute::Reader rd(body);
  switch (op) {
    case kOpCreate:
      r->path = rd.Bytes();
      break;
    case kOpExists:
    case kOpSetData:
      r->stat = rd.ReadStat();
      break;
    case kOpGetData:
      r->data = rd.Bytes();
      r->stat = rd.ReadStat();
      break;
    case kOpGetChildren:
      r->children = rd.Strings();
      break;
    case kOpGetACL:
      r->acl = rd.Acls();
      r->stat = rd.ReadStat();
      break;
    default:  // delete, closeSession: no record
      break;
  }
  return rd.Ok();
}

bool DecodeEvent(std::string_view body, WatcherEvent* ev) {
  jute::Reader rd(body);
  ev->type = rd.Int();
  ev->state = rd.Int();
  ev->path = rd.Bytes();
  return rd.Ok();
}

bool FrameReader::Next(std::string* frame, ktserr::Err* err) {
  size_t avail = buf_.size() - pos_;
  if (avail < 4) return false;
  jute::Reader rd(std::string_view(buf_).substr(pos_, 4));
  int32_t len = rd.Int();
  // On a bad length pos_ is not advanced, so calling again reports the same error.
  if (len < 0 || len > kMaxFrame) {
    *err = MakeError(Code::kMarshallingError, "frame length " + std::to_string(len));
    return false;
  }
  // An incomplete frame leaves the buffer untouched until Append brings more bytes.
  if (avail - 4 < static_cast<size_t>(len)) return false;
  frame->assign(buf_, pos_ + 4, static_cast<size_t>(len));
  pos_ += 4 + static_cast<size_t>(len);
  // Drop consumed bytes once they dominate the buffer.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return true;
}

}  // namespace zk::proto

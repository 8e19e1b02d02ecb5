/*
 * Encodes and decodes jute fields in big-endian order. Writer appends to a string, and Frame
 * followed by Finish wraps the result in a 4-byte length prefix. Reader consumes a view through
 * Take, and its failure is sticky, so a caller can read a whole record and check Ok once at the
 * end.
 */
#include "zk/jute.h"

#include <cstring>

namespace zk::jute {

void Writer::Int(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  // The most significant byte comes first: 1000 becomes the bytes 00 00 03 e8.
  char b[4] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u)};
  out_.append(b, 4);
}

void Writer::Long(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  // The high word goes first, then the low word, which gives eight big-endian bytes.
  Int(static_cast<int32_t>(u >> 32));
  Int(static_cast<int32_t>(u & 0xffffffffu));
}

void Writer::Bool(bool v) { out_.push_back(v ? 1 : 0); }

void Writer::Bytes(std::string_view b) {
  Int(static_cast<int32_t>(b.size()));
  out_.append(b);
}

void Writer::Acls(const std::vector<ACL>& acl) {
  Int(static_cast<int32_t>(acl.size()));
  for (const ACL& a : acl) {
    Int(a.perms);
    Bytes(a.scheme);
    Bytes(a.id);
  }
}

void Writer::Strings(const std::vector<std::string>& v) {
  Int(static_cast<int32_t>(v.size()));
  for (const std::string& s : v) Bytes(s);
}

Writer Writer::Frame() {
  Writer w;
  w.out_.assign(4, '\0');
  return w;
}

std::string Writer::Finish() {
  // The prefix counts only the payload: Frame followed by Int(5) leaves 8 bytes, so the prefix is
  // 4.
  uint32_t n = static_cast<uint32_t>(out_.size() - 4);
  out_[0] = char(n >> 24);
  out_[1] = char(n >> 16);
  out_[2] = char(n >> 8);
  out_[3] = char(n);
  // out_ is moved out, so the writer's contents are unspecified afterwards.
  return std::move(out_);
}

bool Reader::Take(size_t n, const char** p) {
  // Once any read has failed, every later read fails too, even when bytes remain.
  if (!ok_ || in_.size() < n) {
    ok_ = false;
    return false;
  }
  *p = in_.data();
  in_.remove_prefix(n);
  return true;
}

int32_t Reader::Int() {
  const char* p;
  if (!Take(4, &p)) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int32_t>(uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 |
                              uint32_t(u[3]));
}

int64_t Reader::Long() {
  uint64_t hi = static_cast<uint32_t>(Int());
  uint64_t lo = static_cast<uint32_t>(Int());
  return static_cast<int64_t>(hi << 32 | lo);
}

bool Reader::Bool() {
  const char* p;
  if (!Take(1, &p)) return false;
  return *p != 0;
}

std::string Reader::Bytes() {
  int32_t n = Int();
  // -1 is the null marker: it reads as empty and keeps Ok true, while any other negative length
  // fails.
  if (!ok_ || n == -1) return {};
  if (n < 0) {
    ok_ = false;
    return {};
  }
  const char* p;
  if (!Take(static_cast<size_t>(n), &p)) return {};
  return std::string(p, static_cast<size_t>(n));
}

Stat Reader::ReadStat() {
  Stat s;
  s.czxid = Long();
  s.mzxid = Long();
  s.ctime = Long();
  s.mtime = Long();
  s.version = Int();
  s.cversion = Int();
  s.aversion = Int();
  s.ephemeralOwner = Long();
  s.dataLength = Int();
  s.numChildren = Int();
  s.pzxid = Long();
  return s;
}

std::vector<std::string> Reader::Strings() {
  int32_t n = Int();
  std::vector<std::string> v;
  if (!ok_ || n == -1) return v;
  // Each element takes at least 4 bytes: a count beyond that is malformed.
  if (n < 0 || static_cast<size_t>(n) > Remaining() / 4) {
    ok_ = false;
    return v;
  }
  v.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n && ok_; ++i) v.push_back(Bytes());
  return v;
}

std::vector<ACL> Reader::Acls() {
  int32_t n = Int();
  std::vector<ACL> v;
  if (!ok_ || n == -1) return v;
  // Each entry takes at least 12 bytes.
  if (n < 0 || static_cast<size_t>(n) > Remaining() / 12) {
    ok_ = false;
    return v;
  }
  // When a field inside an entry fails, that entry is still pushed with zero values and the loop
  // then stops, so the caller must check Ok.
  for (int32_t i = 0; i < n && ok_; ++i) {
    ACL a;
    a.perms = Int();
    a.scheme = Bytes();
    a.id = Bytes();
    v.push_back(std::move(a));
  }
  return v;
}

}  // namespace zk::jute

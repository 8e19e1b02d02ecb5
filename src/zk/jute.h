// Big-endian jute encoding of the records the client sends and receives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zk/zk.h"

namespace zk::jute {

// Appends jute fields to a byte string.
class Writer {
 public:
  void Int(int32_t v);
  void Long(int64_t v);
  void Bool(bool v);
  // int32 length then the bytes (buffer and ustring share the form).
  void Bytes(std::string_view b);
  void Acls(const std::vector<ACL>& acl);
  void Strings(const std::vector<std::string>& v);
  std::string& Out() { return out_; }
  // Fills in the 4-byte length prefix reserved by Frame().
  std::string Finish();
  // Starts a frame: reserves the length prefix.
  static Writer Frame();

 private:
  std::string out_;
};

// Reads jute fields from a byte span. Every read checks the remaining length; after the first
// failure Ok() is false and later reads return zero values.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  int32_t Int();
  int64_t Long();
  bool Bool();
  // A buffer/ustring; null (-1) reads as empty. Lengths beyond the input fail.
  std::string Bytes();
  Stat ReadStat();
  std::vector<std::string> Strings();
  std::vector<ACL> Acls();
  bool Ok() const { return ok_; }
  size_t Remaining() const { return in_.size(); }

 private:
  bool Take(size_t n, const char** p);
  std::string_view in_;
  bool ok_ = true;
};

}  // namespace zk::jute

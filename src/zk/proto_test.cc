// The wire encoding against the protocol's worked examples, and the decoder's bounds.
#include "zk/proto.h"

#include <gtest/gtest.h>

#include "zk/jute.h"

namespace zk::proto {
namespace {

// Renders bytes as lowercase hex, two digits per byte, so the expected frames below can be written
// field by field.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Proto, ConnectRequestForANewSession) {
  ConnectRequest r;
  r.timeoutMs = 1000;
  // The prefix counts the 45 payload bytes: version 4, last zxid 8, timeout 4, session id 8,
  // password length 4 plus 16 zero bytes, and the read-only flag 1.
  EXPECT_EQ(Hex(EncodeConnect(r)),
            "0000002d"
            "00000000"
            "0000000000000000"
            "000003e8"
            "0000000000000000"
            "00000010"
            "00000000000000000000000000000000"
            "00");
}

TEST(Proto, RequestFrames) {
  jute::Writer w;
  w.Bytes("/a");
  w.Bool(true);
  // The payload is 15 bytes: xid 4, op 4, then a 7-byte record made of a 4-byte length, the two
  // path bytes and the watch flag.
  EXPECT_EQ(Hex(EncodeRequest(1, kOpGetData, w.Out())),
            "0000000f000000010000000400000002"
            "2f6101");
  EXPECT_EQ(Hex(EncodeRequest(kXidPing, kOpPing, {})), "00000008fffffffe0000000b");
  EXPECT_EQ(Hex(EncodeRequest(5, kOpCloseSession, {})), "0000000800000005fffffff5");
}

TEST(Proto, ConnectResponseWithAndWithoutReadOnlyByte) {
  jute::Writer w;
  w.Int(0);
  w.Int(4000);
  w.Long(0x0102030405060708);
  w.Bytes(std::string(16, '\x07'));
  ConnectResponse r;
  ASSERT_TRUE(DecodeConnect(w.Out(), &r));  // old servers leave the byte out
  EXPECT_EQ(r.timeoutMs, 4000);
  EXPECT_EQ(r.sessionId, 0x0102030405060708);
  EXPECT_EQ(r.passwd, std::string(16, '\x07'));
  EXPECT_FALSE(r.readOnly);
  w.Bool(true);
  ASSERT_TRUE(DecodeConnect(w.Out(), &r));
  EXPECT_TRUE(r.readOnly);
  // 20 bytes hold the fields up to the password's length but none of its 16 bytes, so Bytes fails
  // before the read-only byte is reached.
  EXPECT_FALSE(DecodeConnect(w.Out().substr(0, 20), &r));
}

TEST(Proto, RepliesDecodeByOperation) {
  jute::Writer w;
  w.Bytes(std::string("a\0b", 3));
  for (int i = 0; i < 4; ++i) w.Long(i + 1);
  w.Int(7);  // version
  w.Int(0);
  w.Int(0);
  w.Long(0);
  w.Int(3);  // data length
  w.Int(0);
  w.Long(9);
  Response r;
  // The data keeps its embedded zero byte, because Bytes copies by length.
  ASSERT_TRUE(DecodeResponse(kOpGetData, w.Out(), &r));
  EXPECT_EQ(r.data, std::string("a\0b", 3));
  EXPECT_EQ(r.stat.version, 7);
  EXPECT_EQ(r.stat.dataLength, 3);
  EXPECT_EQ(r.stat.pzxid, 9);
  // Short records are refused, whatever the operation.
  for (int32_t op : {kOpGetData, kOpExists, kOpSetData, kOpCreate, kOpGetChildren, kOpGetACL}) {
    // Three bytes are too few for the first 4-byte read of any of these records.
    EXPECT_FALSE(DecodeResponse(op, w.Out().substr(0, 3), &r)) << op;
  }
}

TEST(Proto, MalformedLengthsAreRefused) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"negative buffer", std::string("\xff\xff\xff\xfe", 4)},
      {"buffer past the end", std::string("\x00\x00\x00\x10"
                                          "abc",
                                          7)},
      {"vector count past the end", std::string("\x7f\xff\xff\xff", 4)},
  };
  for (const Case& c : cases) {
    jute::Reader rd(c.bytes);
    // Only the vector case goes through Strings, whose count far exceeds Remaining()/4.
    if (std::string(c.name).starts_with("vector")) {
      rd.Strings();
    } else {
      rd.Bytes();
    }
    EXPECT_FALSE(rd.Ok()) << c.name;
  }
  const std::string minusOne("\xff\xff\xff\xff", 4);
  jute::Reader nullBuffer(minusOne);
  EXPECT_EQ(nullBuffer.Bytes(), "");
  EXPECT_TRUE(nullBuffer.Ok());
}

TEST(Proto, FramesSplitAcrossReadsAndOversizedOnesStop) {
  FrameReader fr;
  std::string two = EncodeRequest(1, kOpPing, "xy") + EncodeRequest(2, kOpPing, {});
  std::string frame;
  ktserr::Err err;
  // Five single bytes give a whole length prefix but not the frame it announces.
  for (char c : two.substr(0, 5)) fr.Append(&c, 1);
  EXPECT_FALSE(fr.Next(&frame, &err));
  fr.Append(two.data() + 5, two.size() - 5);
  ASSERT_TRUE(fr.Next(&frame, &err));
  // 10 is xid 4 plus op 4 plus the two record bytes.
  EXPECT_EQ(frame.size(), 10u);
  ASSERT_TRUE(fr.Next(&frame, &err));
  EXPECT_EQ(frame.size(), 8u);
  EXPECT_FALSE(fr.Next(&frame, &err));
  EXPECT_FALSE(err);

  // One length is above kMaxFrame and one is negative; both must set a marshalling error rather
  // than wait for more bytes.
  for (const char* len : {"\x7f\xff\xff\xff", "\xff\xff\xff\xff"}) {
    FrameReader bad;
    bad.Append(len, 4);
    EXPECT_FALSE(bad.Next(&frame, &err));
    EXPECT_EQ(CodeOf(err), Code::kMarshallingError);
  }
}

}  // namespace
}  // namespace zk::proto

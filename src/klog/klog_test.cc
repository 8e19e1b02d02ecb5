/*
 * Tests klog end to end through a fixture that points its output at a temporary file and installs
 * a level source. Each test's first logging call runs KlogInit, which reads that source. The
 * fixture's Output reads back everything written. Standalone tests check Quote and FormatLine
 * directly.
 */
#include "klog/klog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Captures the logger's output in a temporary file and installs a level source.
class KlogTest : public ::testing::Test {
 protected:
  // ResetForTest clears the initialised flag, so the first line of each test runs KlogInit again
  // with this test's source.
  void SetUp() override {
    out_ = std::tmpfile();
    klog::ResetForTest(out_);
  }
  void TearDown() override {
    // This leaves a source that fails without calling the configuration store, so lines logged
    // after the fixture stay at debug.
    klog::SetLevelSource([](std::string*, std::shared_ptr<kzk::LevelChannel>*) {
      return ktserr::Plain("no store");
    });
    klog::ResetForTest(nullptr);
    std::fclose(out_);
  }
  // The level is captured by value and applied at the next KlogInit, that is, at the test's first
  // logging call.
  void UseLevel(std::string level) {
    klog::SetLevelSource([level](std::string* l, std::shared_ptr<kzk::LevelChannel>*) {
      *l = level;
      return ktserr::Err();
    });
  }
  std::string Output() {
    // The stream is flushed and rewound before reading, because the same FILE was used for
    // writing.
    std::fflush(out_);
    std::string s;
    std::rewind(out_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
    return s;
  }
  std::FILE* out_ = nullptr;
  // The labels and status are never written, so the expected lines below contain none of them.
  klog::LogFields lf_{klog::kTallimer, klog::kInit, ktserr::Err()};
};

TEST_F(KlogTest, ErrorLevelDropsDebugAndOmitsSource) {
  UseLevel("error");
  lf_.Debugf("hidden %d", 1);
  // The newline at the end of the message is escaped to \n inside the quoted msg.
  lf_.Errorf("error in topic %s handler\n", "ReportingEvents");
  EXPECT_EQ(Output(), "level=\"error\" msg=\"error in topic ReportingEvents handler\\n\"\n");
}

TEST_F(KlogTest, DebugLevelAddsSourceWithThreeParts) {
  UseLevel("DEBUG");
  lf_.Debugf("x");
  std::string out = Output();
  auto at = out.find(" source=\"");
  ASSERT_NE(at, std::string::npos) << out;
  // at + 9 skips ` source="`. The length drops those 9 characters plus the closing quote and the
  // newline.
  std::string source = out.substr(at + 9, out.size() - at - 11);
  // Two colons separate the file, the dotted function and the line number.
  EXPECT_EQ(std::count(source.begin(), source.end(), ':'), 2) << source;
  EXPECT_EQ(
      source.rfind("klog_test.cc:KlogTest_DebugLevelAddsSourceWithThreeParts_Test.TestBody:", 0),
      0u)
      << source;
}

// At trace, Write adds no source, because it does so only when the level is exactly debug.
TEST_F(KlogTest, TraceLevelWritesDebugWithoutSource) {
  UseLevel("trace");
  lf_.Debug("a", "b");
  EXPECT_EQ(Output(), "level=\"debug\" msg=\"ab\"\n");
}

TEST_F(KlogTest, LevelTexts) {
  UseLevel("WARN");
  lf_.Infof("x");
  EXPECT_EQ(klog::CurrentLevel(), klog::kWarning);
  EXPECT_EQ(Output(), "");
  // Level texts are matched without regard to case.
  EXPECT_TRUE(klog::SetLogLevel("Info").Ok());
  EXPECT_EQ(klog::CurrentLevel(), klog::kInfo);
  ktserr::Err err = klog::SetLogLevel("verbose");
  EXPECT_NE(err.Text().find("verbose"), std::string::npos);
  EXPECT_EQ(klog::CurrentLevel(), klog::kError);
  // The Infof call above was dropped at warning, so the parse failure's line is the only one.
  EXPECT_EQ(Output(), "level=\"error\" msg=\"Set to default log level Error\"\n");
}

// The unknown stored level is logged from inside KlogInit. t_in_init keeps that line from
// re-entering init, and then "after" is written at error.
TEST_F(KlogTest, UnknownStoredLevelWritesOneLineAtInit) {
  UseLevel("verbose");
  lf_.Errorf("after");
  EXPECT_EQ(Output(),
            "level=\"error\" msg=\"Set to default log level Error\"\n"
            "level=\"error\" msg=\"after\"\n");
}

// Calls 1 and 2 fail, so "one" and "two" are written at debug with a source. Call 3 sets the level
// to error and drops "three". "four" finds the package initialised and makes no call, so calls
// stays 3.
TEST_F(KlogTest, UnreadableStoreMeansDebugAndRetryOnEveryLine) {
  int calls = 0;
  klog::SetLevelSource([&calls](std::string* l, std::shared_ptr<kzk::LevelChannel>*) {
    if (++calls < 3) return ktserr::Plain("unreachable");
    *l = "error";
    return ktserr::Err();
  });
  lf_.Debugf("one");
  lf_.Debugf("two");
  lf_.Debugf("three");  // the store answers now: level error, not written
  lf_.Debugf("four");
  EXPECT_EQ(calls, 3);
  std::string out = Output();
  EXPECT_NE(out.find("msg=\"one\" source="), std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"two\" source="), std::string::npos) << out;
  EXPECT_EQ(out.find("three"), std::string::npos) << out;
}

TEST_F(KlogTest, PrintStyleAndEmptyMessage) {
  UseLevel("info");
  lf_.Info("abc");
  lf_.Info(3, 4);
  // The two errors are both not texts, so Sprint puts a blank between them.
  lf_.Error(ktserr::Plain("e1"), ktserr::Plain("e2"));
  // An empty message omits the msg key entirely.
  lf_.Info("");
  // "pkg " is a text, so no blank is added before 7.
  klog::Error("pkg ", 7);
  EXPECT_EQ(Output(),
            "level=\"info\" msg=\"abc\"\n"
            "level=\"info\" msg=\"3 4\"\n"
            "level=\"error\" msg=\"e1 e2\"\n"
            "level=\"info\"\n"
            "level=\"error\" msg=\"pkg 7\"\n");
}

TEST(KlogQuote, Escapes) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"back\\slash\ttab\a\b\f\r\v", "\"back\\\\slash\\ttab\\a\\b\\f\\r\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xff\xC3", "\"bad\\xff\\xc3\""},
      {"\xC2\xA0nbsp", "\"\\u00a0nbsp\""},
      {"\xC2\x85", "\"\\u0085\""},
      {"zw\xE2\x80\x8B", "\"zw\\u200b\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(klog::Quote(c.in), c.want) << c.in;
}

TEST(KlogLine, KeyOrder) {
  EXPECT_EQ(klog::FormatLine(klog::kDebug, "m", "f.cc:a.B:3"),
            "level=\"debug\" msg=\"m\" source=\"f.cc:a.B:3\"\n");
  // With an empty message and an empty source, only the level key remains.
  EXPECT_EQ(klog::FormatLine(klog::kWarning, "", ""), "level=\"warning\"\n");
}

}  // namespace

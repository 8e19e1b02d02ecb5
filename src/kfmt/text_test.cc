// The UTF-8 rule and the JSON string quoting built on it.
#include <gtest/gtest.h>

#include <string>

#include "kfmt/json.h"
#include "kfmt/utf8.h"

namespace {

TEST(DecodeUtf8, ValidSequencesAndTheirCodePoints) {
  const struct {
    std::string bytes;
    char32_t rune;
  } cases[] = {
      {"A", U'A'},
      {std::string(1, '\0'), 0},
      {"\x7f", 0x7F},
      {"\xc2\x80", 0x80},        // smallest two-byte form
      {"\xdf\xbf", 0x7FF},       // largest two-byte form
      {"\xe0\xa0\x80", 0x800},   // smallest three-byte form
      {"\xed\x9f\xbf", 0xD7FF},  // just below the surrogates
      {"\xee\x80\x80", 0xE000},  // just above them
      {"\xef\xbf\xbd", 0xFFFD},
      {"\xf0\x90\x80\x80", 0x10000},   // smallest four-byte form
      {"\xf4\x8f\xbf\xbf", 0x10FFFF},  // the last code point
  };
  for (const auto& c : cases) {
    char32_t r = 0xDEAD;
    EXPECT_EQ(kfmt::DecodeUtf8(c.bytes, 0, &r), c.bytes.size()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r, c.rune) << testing::PrintToString(c.bytes);
    EXPECT_EQ(kfmt::DecodeUtf8(c.bytes, 0), c.bytes.size());
  }
}

TEST(DecodeUtf8, InvalidSequencesAreZeroAndLeaveTheRune) {
  const std::string cases[] = {
      "\x80",  // a continuation byte alone
      "\xbf",
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong two-byte
      "\xc2",              // cut short by the end
      "\xc2\x41",          // cut short by a byte that is no continuation
      "\xe0\x9f\xbf",      // overlong three-byte
      "\xed\xa0\x80",      // U+D800, a surrogate
      "\xed\xbf\xbf",      // U+DFFF
      "\xe2\x82",          // three-byte cut short
      "\xf0\x8f\xbf\xbf",  // overlong four-byte
      "\xf4\x90\x80\x80",  // U+110000
      "\xf5\x80\x80\x80",  // a lead byte UTF-8 never uses
      "\xff",
      "\xf0\x90\x80",  // four-byte cut short
  };
  for (const std::string& bytes : cases) {
    char32_t r = 0xDEAD;
    EXPECT_EQ(kfmt::DecodeUtf8(bytes, 0, &r), 0u) << testing::PrintToString(bytes);
    EXPECT_EQ(r, char32_t{0xDEAD});
  }
}

TEST(DecodeUtf8, DecodesAtAnOffsetAndStopsAtTheEndOfTheView) {
  const std::string s = "a\xc3\xa9";
  char32_t r = 0;
  EXPECT_EQ(kfmt::DecodeUtf8(s, 1, &r), 2u);
  EXPECT_EQ(r, char32_t{0xE9});
  // The bytes after the view do not complete a sequence cut by its end.
  EXPECT_EQ(kfmt::DecodeUtf8(std::string_view(s.data(), 2), 1), 0u);
}

TEST(JSONString, Quoting) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\u000a\u000d\u0009\u0008\u000c")"},
      {std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},  // DEL is not a control here
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\x80z", R"("a\ufffdz")"},                  // a stray byte
      {"\xc3", R"("\ufffd")"},                      // cut short at the end
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate: each byte
      {"\xe2\x82\"", R"("\ufffd\ufffd\"")"},        // cut short by a quote
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kfmt::JSONString(c.in), c.out) << testing::PrintToString(c.in);
    std::string appended = "x";
    kfmt::AppendJSONString(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out);
  }
}

}  // namespace

// The JSON tokenizer under Decode: validates the grammar of RFC 8259 as it goes and hands out raw
// tokens; the caller decides what each token means. Values it is told to skip are checked with an
// explicit nesting stack, so no input can exhaust the call stack. Internal to kalmsg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalmsg::internal {

// The contents of a string literal, between its quotes, still escaped.
struct StringToken {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool escaped = false;  // holds a backslash escape
  bool high = false;     // holds a byte >= 0x80
  std::string_view Raw() const { return {begin, static_cast<size_t>(end - begin)}; }
};

// A number literal as written.
struct NumberToken {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool negative = false;
  bool integral = true;  // no fraction and no exponent
  std::string_view Raw() const { return {begin, static_cast<size_t>(end - begin)}; }
};

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Skips blanks, tabs, line feeds and carriage returns.
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool AtEnd() const { return p_ >= end_; }
  // The next character, or '\0' at the end (never a valid token start).
  char Peek() const { return p_ < end_ ? *p_ : '\0'; }
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

  // Consumes c after optional space; otherwise records a syntax error saying what was expected
  // ("after object key") and returns false.
  bool Expect(char c, const char* context) {
    SkipSpace();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return Fail(context);
  }

  // Scans a string literal starting at the opening quote.
  bool ScanString(StringToken* tok);
  // Scans a number literal starting at '-' or a digit.
  bool ScanNumber(NumberToken* tok);
  // Scans the literal true, false or null starting at its first letter; *value is set for
  // true/false.
  bool ScanLiteral(bool* value);
  // Skips one complete value of any kind, starting at its first character (space skipped).
  bool SkipValue();

  // Records a syntax error at the current position: "invalid character 'x' <context>", or the
  // end-of-input text when the input is exhausted. Always returns false.
  bool Fail(const char* context);
  bool Failed() const { return failed_; }
  size_t ErrorOffset() const { return errorOffset_; }
  const std::string& ErrorText() const { return errorText_; }

 private:
  bool FailAt(const char* at, const char* context);

  const char* begin_;
  const char* p_;
  const char* end_;
  // Open containers of the value being skipped: '{' or '['.
  std::vector<char> nesting_;
  bool failed_ = false;
  size_t errorOffset_ = 0;
  std::string errorText_;
};

// Appends the string's value to *out: escapes resolved (a lone surrogate escape becomes U+FFFD),
// every byte that does not start a valid UTF-8 sequence becomes U+FFFD.
void AppendStringValue(const StringToken& tok, std::string* out);
// Sets *out to the string's value (see AppendStringValue), without copying twice.
void AssignStringValue(const StringToken& tok, std::string* out);

}  // namespace kalmsg::internal

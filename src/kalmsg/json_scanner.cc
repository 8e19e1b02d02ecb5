/*
 * Tokenizes JSON in place. ScanString, ScanNumber and ScanLiteral each start at a token's first
 * character, move p_ past it and fill a token of pointers into the input; SkipValue walks any
 * nested value with the nesting_ stack instead of recursion. Every failure goes through FailAt,
 * which keeps only the first error. String tokens stay escaped until AppendStringValue turns them
 * into UTF-8, trusting that the scanner has already checked their escapes.
 */
#include "kalmsg/json_scanner.h"

#include <cstring>

#include "kfmt/utf8.h"

namespace kalmsg::internal {
namespace {

// Byte classes inside a string literal: 0 plain ASCII, 1 ends the fast scan ('"', '\\' or a
// control character), 2 a byte >= 0x80.
struct StringClasses {
  // Filled in a constexpr constructor, so the table exists at compile time: c['a'] is 0, c['\n']
  // is 1, c[0xC3] is 2.
  uint8_t c[256];
  constexpr StringClasses() : c() {
    for (int i = 0; i < 256; ++i) c[i] = i < 0x20 || i == '"' || i == '\\' ? 1 : i >= 0x80 ? 2 : 0;
  }
};
constexpr StringClasses kStringClasses;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character as Go's JSON scanner quotes it in its messages.
std::string QuoteChar(unsigned char c) {
  // The apostrophe is escaped inside the quotes. Other printable ASCII is shown as is, and
  // anything else as two lowercase hex digits, so byte 7 gives '\x07'.
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  static const char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 15] + "'";
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = kfmt::DecodeUtf8(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Emits one to four bytes, so U+FFFD becomes EF BF BD. Every caller passes a non-surrogate below
// 0x110000.
void AppendRune(uint32_t r, std::string* out) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// The four hex digits after "\u" at p (already validated by the scanner).
uint32_t Hex4(const char* p) {
  // HexValue gives -1 for a non-digit, so this depends on ScanString having rejected bad escapes.
  return static_cast<uint32_t>(HexValue(p[0]) << 12 | HexValue(p[1]) << 8 | HexValue(p[2]) << 4 |
                               HexValue(p[3]));
}

}  // namespace

bool Scanner::FailAt(const char* at, const char* context) {
  // Only the first error is kept; a later failure leaves the offset and text alone but still
  // returns false.
  if (failed_) return false;
  failed_ = true;
  errorOffset_ = static_cast<size_t>(at - begin_);
  // At the end of input the context is dropped, which is why callers pass "" there.
  if (at >= end_) {
    errorText_ = "unexpected end of JSON input";
  } else {
    errorText_ = "invalid character " + QuoteChar(static_cast<unsigned char>(*at)) + " " + context;
  }
  return false;
}

bool Scanner::Fail(const char* context) { return FailAt(p_, context); }

bool Scanner::ScanString(StringToken* tok) {
  // begin ends up after the opening quote and end at the closing one, so Raw() excludes both
  // quotes.
  ++p_;  // opening quote
  tok->begin = p_;
  tok->escaped = false;
  tok->high = false;
  for (;;) {
    // Eight bytes at a time while none of them is '"', '\\', a control character or >= 0x80.
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
    while (end_ - p_ >= 8) {
      uint64_t x;
      std::memcpy(&x, p_, 8);
      const uint64_t quote = x ^ (kOnes * '"'), backslash = x ^ (kOnes * '\\');
      // Three lane tests are combined: a byte below 0x20, a byte equal to '"' and a byte equal to
      // '\'. OR-ing x flags bytes >= 0x80. A borrow can flag a lane above a real hit but never
      // hides one, so a false alarm only sends the block to the byte loop.
      const uint64_t special = ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) |
                               ((backslash - kOnes) & ~backslash) | x;
      if (special & kHighs) break;
      p_ += 8;
    }
    while (p_ < end_) {
      uint8_t cls = kStringClasses.c[static_cast<unsigned char>(*p_)];
      if (cls == 0) {
        ++p_;
      } else if (cls == 2) {
        // High bytes are only flagged here; AppendStringValue checks their UTF-8 later.
        tok->high = true;
        ++p_;
      } else {
        break;
      }
    }
    if (p_ >= end_) return Fail("");
    char c = *p_;
    if (c == '"') {
      tok->end = p_++;
      return true;
    }
    // Only a control character reaches this point, since class 1 is just '"', '\' and bytes below
    // 0x20.
    if (c != '\\') return Fail("in string literal");
    tok->escaped = true;
    ++p_;
    if (p_ >= end_) return Fail("");
    switch (*p_) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ >= end_ || HexValue(*p_) < 0) return Fail("in \\u hexadecimal character escape");
        }
        break;
      default:
        return Fail("in string escape code");
    }
  }
}

bool Scanner::ScanNumber(NumberToken* tok) {
  tok->begin = p_;
  tok->negative = false;
  tok->integral = true;
  if (*p_ == '-') {
    tok->negative = true;
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Fail("in numeric literal");
  }
  // A leading zero ends the integer part: in "012" only "0" is scanned, and '1' is left for the
  // caller.
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  if (p_ < end_ && *p_ == '.') {
    tok->integral = false;
    ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Fail("after decimal point in numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  // "-1.5e+3" sets negative and clears integral; the sign after e is optional, but a digit must
  // follow it.
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    tok->integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !IsDigit(*p_)) return Fail("in exponent of numeric literal");
    while (p_ < end_ && IsDigit(*p_)) ++p_;
  }
  tok->end = p_;
  return true;
}

bool Scanner::ScanLiteral(bool* value) {
  const char* word;
  const char* context;
  // The default case is null, so the caller must dispatch on the first letter; *value is untouched
  // for null.
  switch (*p_) {
    case 't':
      word = "true";
      context = "in literal true";
      *value = true;
      break;
    case 'f':
      word = "false";
      context = "in literal false";
      *value = false;
      break;
    default:
      word = "null";
      context = "in literal null";
      break;
  }
  // Compares letter by letter: "nul" at the end reports end of input, and "trux" reports 'x' in
  // literal true.
  for (const char* w = word; *w; ++w, ++p_) {
    if (p_ >= end_ || *p_ != *w) return Fail(context);
  }
  return true;
}

bool Scanner::SkipValue() {
  // The skip ends once the stack is back to its depth at entry, so containers opened before the
  // call are never popped.
  const size_t base = nesting_.size();
  StringToken str;
  NumberToken num;
  bool flag;
  for (;;) {
    // A value starts here.
    SkipSpace();
    if (p_ >= end_) return Fail("");
    switch (*p_) {
      case '{':
        ++p_;
        SkipSpace();
        // An empty object or array is already a complete value and is never pushed.
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          break;
        }
        nesting_.push_back('{');
        if (p_ >= end_ || *p_ != '"') return Fail("looking for beginning of object key string");
        // After the key and ':' the loop goes back to the top to read the member's value.
        if (!ScanString(&str) || !Expect(':', "after object key")) return false;
        continue;
      case '[':
        ++p_;
        SkipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          break;
        }
        nesting_.push_back('[');
        continue;
      case '"':
        if (!ScanString(&str)) return false;
        break;
      case 't':
      case 'f':
      case 'n':
        if (!ScanLiteral(&flag)) return false;
        break;
      default:
        if (*p_ == '-' || IsDigit(*p_)) {
          if (!ScanNumber(&num)) return false;
          break;
        }
        return Fail("looking for beginning of value");
    }
    // A value ended: close containers until one continues with another element.
    for (;;) {
      if (nesting_.size() == base) return true;
      SkipSpace();
      if (p_ >= end_) return Fail("");
      char c = *p_;
      if (nesting_.back() == '{') {
        if (c == '}') {
          ++p_;
          nesting_.pop_back();
          continue;
        }
        // After a value inside an object, only '}' or ',' may follow; after ',' the next key and
        // ':' are consumed before the loop returns to the top.
        if (c != ',') return Fail("after object key:value pair");
        ++p_;
        SkipSpace();
        if (p_ >= end_ || *p_ != '"') return Fail("looking for beginning of object key string");
        if (!ScanString(&str) || !Expect(':', "after object key")) return false;
        break;
      }
      if (c == ']') {
        ++p_;
        nesting_.pop_back();
        continue;
      }
      // In an array, "[1,]" gets past the ',' and then fails at ']' with "looking for beginning of
      // value".
      if (c != ',') return Fail("after array element");
      ++p_;
      break;
    }
  }
}

void AppendStringValue(const StringToken& tok, std::string* out) {
  const char* p = tok.begin;
  const char* end = tok.end;
  // Fast path: with no escapes and either no high bytes or valid UTF-8, the raw bytes are already
  // the value.
  if (!tok.escaped && (!tok.high || ValidUtf8(std::string_view(p, static_cast<size_t>(end - p))))) {
    out->append(p, end);
    return;
  }
  out->reserve(out->size() + static_cast<size_t>(end - p));
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\' && static_cast<unsigned char>(*p) < 0x80) ++p;
    out->append(run, p);
    if (p >= end) break;
    // An invalid sequence is replaced one byte at a time, so two stray bytes give two U+FFFD.
    if (*p != '\\') {
      size_t n = kfmt::DecodeUtf8(std::string_view(p, static_cast<size_t>(end - p)), 0);
      if (n == 0) {
        AppendRune(kReplacement, out);
        ++p;
      } else {
        out->append(p, n);
        p += n;
      }
      continue;
    }
    // p[1] lies inside the token, because the scanner never ends a literal right after a
    // backslash.
    char e = p[1];
    p += 2;
    switch (e) {
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        uint32_t r = Hex4(p);
        p += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate pairs with an escaped low surrogate right after it; anything else
          // leaves a lone surrogate, which has no UTF-8 form.
          if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            uint32_t low = Hex4(p + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
              AppendRune(r, out);
              break;
            }
          }
          // This covers a lone low surrogate and a high one without a low partner; an escape after
          // it that was not consumed is decoded on the next pass.
          r = kReplacement;
        }
        AppendRune(r, out);
        break;
      }
      default:  // '"', '\\', '/'
        out->push_back(e);
        break;
    }
  }
}

void AssignStringValue(const StringToken& tok, std::string* out) {
  // Clearing first lets the value be decoded straight into out, reusing its buffer.
  out->clear();
  AppendStringValue(tok, out);
}

}  // namespace kalmsg::internal

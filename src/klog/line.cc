// The line formats: quoting of values, the standard and the file form, source positions.
#include <locale.h>

#include <clocale>
#include <cwctype>

#include "kfmt/utf8.h"
#include "klog/klog.h"

namespace klog {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Letters, marks, numbers, punctuation and symbols, plus the ASCII space. The C library's
// UTF-8 classification decides, minus what it counts as printable but is a space separator, a
// format character or private use.
bool IsPrintable(char32_t r) {
  // In ASCII, only 0x20 to 0x7E count as printable.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The 0x80 to 0x9F range is always unprintable, whatever the locale says.
  if (r < 0xA0) return false;
  // The locale is created once, on the first non-ASCII call. Initialising a function-local static
  // is thread-safe in C++.
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // These code points are rejected before the locale is consulted. r >= 0xF0000 covers both
  // private-use planes.
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD ||
      r == 0x70F || r == 0x180E || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 ||
      (r >= 0xE0000 && r <= 0xE007F)) {
    return false;
  }
  // Without a UTF-8 locale, every code point not excluded above counts as printable.
  if (kUtf8 == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(r), kUtf8) != 0;
}

void AppendQuoted(std::string& out, std::string_view v) {
  out.push_back('"');
  size_t i = 0;
  while (i < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    // Printable ASCII other than the quote and the backslash is copied without decoding.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t r;
    size_t n = kfmt::DecodeUtf8(v, i, &r);
    // An invalid byte is escaped on its own, and decoding resumes at the next byte. For example,
    // "\xff\xC3" becomes \xff\xc3, and a surrogate's three bytes become three escapes.
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        // Any other C0 control or DEL becomes \x plus two hex digits. For example, 0x1b becomes
        // \x1b.
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out.push_back(kHex[r >> 4]);
          out.push_back(kHex[r & 15]);
        } else if (IsPrintable(r)) {
          // A printable code point keeps its original n bytes unchanged.
          out.append(v.substr(i, n));
        } else if (r < 0x10000) {
          out += "\\u";
          for (int s = 12; s >= 0; s -= 4) out.push_back(kHex[(r >> s) & 15]);
        } else {
          // Eight hex digits are written. For example, 0xE0001 becomes \U000e0001.
          out += "\\U";
          for (int s = 28; s >= 0; s -= 4) out.push_back(kHex[(r >> s) & 15]);
        }
    }
    // This advances past the whole decoded sequence, which is 1 to 4 bytes.
    i += n;
  }
  out.push_back('"');
}

// The file form leaves a value bare when it holds only these characters.
bool NeedsQuoting(std::string_view v) {
  // An empty value contains no bad character, so it is written bare, as "key=".
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

// Drops every <...> group (template arguments) from a function name.
std::string DropAngles(std::string_view s) {
  std::string out;
  int depth = 0;
  for (char c : s) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      // A '>' is never copied. An unmatched '>' only has no effect on the depth.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view LevelName(Level l) {
  // Any value outside panic to trace is named "unknown" rather than indexing past the array.
  return (l >= kPanic && l <= kTrace) ? kLevelNames[l] : std::string_view("unknown");
}

std::string Quote(std::string_view v) {
  std::string out;
  AppendQuoted(out, v);
  return out;
}

std::string FormatLine(Level l, std::string_view msg, std::string_view source) {
  std::string line;
  // The 32 extra bytes leave room for the keys, the quotes and the level name.
  line.reserve(32 + msg.size() + source.size());
  line += "level=";
  AppendQuoted(line, LevelName(l));
  // An empty message or source omits its key, which FormatLine in klog_test.cc checks.
  if (!msg.empty()) {
    line += " msg=";
    AppendQuoted(line, msg);
  }
  if (!source.empty()) {
    line += " source=";
    AppendQuoted(line, source);
  }
  line.push_back('\n');
  return line;
}

std::string FormatFileLine(std::string_view time, Level l, std::string_view msg,
                           std::string_view source) {
  std::string line;
  // Each value is written bare when NeedsQuoting allows it, and otherwise through the same quoting
  // as the standard form.
  auto pair = [&line](std::string_view key, std::string_view value, bool first) {
    if (!first) line.push_back(' ');
    line += key;
    line.push_back('=');
    if (NeedsQuoting(value)) {
      AppendQuoted(line, value);
    } else {
      line += value;
    }
  };
  pair("time", time, true);
  pair("level", LevelName(l), false);
  // Unlike the standard form, msg is written even when it is empty.
  pair("msg", msg, false);
  if (!source.empty()) pair("source", source, false);
  line.push_back('\n');
  return line;
}

std::string TraceFunc(const SrcLoc& loc) {
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  // Only the base name of the file is kept.
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  // GCC writes "ret ns::Class::fn(args)"; keep "ns.Class.fn".
  std::string fn = DropAngles(loc.function_name() ? loc.function_name() : "");
  // 13 is the length of "{anonymous}::", so each occurrence is removed whole.
  for (size_t at; (at = fn.find("{anonymous}::")) != std::string::npos;) fn.erase(at, 13);
  // Cutting at '(' removes the parameter list.
  if (auto paren = fn.find('('); paren != std::string::npos) fn.resize(paren);
  // Dropping everything up to the last blank removes the return type. For example, "void
  // ns::C::f(int)" becomes "ns::C::f" and then "ns.C.f".
  if (auto space = fn.rfind(' '); space != std::string::npos) fn.erase(0, space + 1);
  std::string dotted;
  for (size_t i = 0; i < fn.size(); ++i) {
    // Each "::" becomes one '.', and a lone ':' is dropped.
    if (fn[i] == ':' && i + 1 < fn.size() && fn[i + 1] == ':') {
      dotted.push_back('.');
      ++i;
    } else if (fn[i] != ':') {
      dotted.push_back(fn[i]);
    }
  }
  // If any of the three parts is missing, a fixed placeholder is returned instead of a partial
  // position.
  if (file.empty() || dotted.empty() || loc.line() == 0) return "???:???:0";
  return std::string(file) + ":" + dotted + ":" + std::to_string(loc.line());
}

}  // namespace klog

#include "kfmt/json.h"

#include "kfmt/utf8.h"

namespace kfmt {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
    } else if (size_t n = DecodeUtf8(s, i); n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      // A zero length from DecodeUtf8 replaces only this byte, and scanning resumes at the next
      // one.
      out += "\\ufffd";
      ++i;
    }
  }
  out.push_back('"');
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

}  // namespace kfmt

// UTF-8 decoding, one sequence at a time: the single rule by which the JSON decoder, the log
// line quoting and the JSON quoting tell valid UTF-8 from stray bytes.
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <string_view>

namespace kfmt {

// The length (1 to 4) of the valid UTF-8 sequence that starts at s[i], with its code point in
// *rune when rune is not null; 0, and *rune untouched, when no valid sequence starts there: a
// continuation byte or a byte that never occurs in UTF-8 (0xC0, 0xC1, 0xF5 and above), a
// sequence cut short by the end of s or by a byte that is not a continuation, an overlong form,
// a surrogate (U+D800 to U+DFFF) or a code point above U+10FFFF. i must be below s.size().
inline size_t DecodeUtf8(std::string_view s, size_t i, char32_t* rune = nullptr) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  const unsigned c = p[0];
  auto cont = [&](size_t k, unsigned lo, unsigned hi) {
    return k < left && p[k] >= lo && p[k] <= hi;
  };
  size_t n = 0;
  char32_t r = 0;
  if (c < 0x80) {
    n = 1, r = c;
  } else if (c < 0xC2) {
    return 0;
  } else if (c < 0xE0) {
    if (!cont(1, 0x80, 0xBF)) return 0;
    n = 2, r = c & 0x1F;
  } else if (c < 0xF0) {
    // E0 needs A0.. (shorter forms are overlong), ED stops at 9F (above are surrogates).
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF)) return 0;
    n = 3, r = c & 0x0F;
  } else if (c < 0xF5) {
    // F0 needs 90.. (overlong below), F4 stops at 8F (above is past U+10FFFF).
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF)) return 0;
    n = 4, r = c & 0x07;
  } else {
    return 0;
  }
  if (rune != nullptr) {
    for (size_t k = 1; k < n; ++k) r = (r << 6) | (p[k] & 0x3F);
    *rune = r;
  }
  return n;
}

}  // namespace kfmt

// JSON string literals: the one quoting rule of the JSON this service writes (error bodies,
// dead-letter lines, tallimerctl's --json output).
//
// Thread-safe: no state.
#pragma once

#include <string>
#include <string_view>

namespace kfmt {

// Appends s to out as a JSON string literal: in double quotes, '"' and '\' escaped with a
// backslash, every control character below U+0020 as \u00XX (lower-case hex), valid UTF-8
// (kfmt/utf8.h) as it is, and each byte that is not part of valid UTF-8 as \ufffd, the
// replacement character. So the result is valid JSON and valid UTF-8 whatever s holds.
void AppendJSONString(std::string& out, std::string_view s);

// The same as a new string.
std::string JSONString(std::string_view s);

}  // namespace kfmt

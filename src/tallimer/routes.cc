// The route table of a listener and the query parameters of a request.
#include <string>

#include "tallimer/http_server.h"

namespace tallimer {
namespace {

// Returns -1 for any character that is not a hex digit, which callers use as the test for a valid
// escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' is a space, %XX a byte; a malformed escape stays as written.
std::string FormDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The first pair whose decoded name equals name wins: for the query "a=1&b&a=2", a gives "1" and b
// gives an empty value; false when no pair matches.
bool Request::Param(std::string_view name, std::string* value) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (FormDecode(pair.substr(0, eq)) != name) continue;
    *value = eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    return true;
  }
  return false;
}

// A second Add for the same method and path replaces the first; anyWaits_ stays set once any route
// has kWaits.
void Routes::Add(const std::string& method, const std::string& path, Handler handler, int flags) {
  byPath_[path][method] = Route{std::move(handler), flags};
  anyWaits_ = anyWaits_ || (flags & kWaits) != 0;
}

const Routes::Route* Routes::Find(const std::string& method, const std::string& path, int* status,
                                  std::string* allow) const {
  auto p = byPath_.find(path);
  if (p == byPath_.end()) {
    *status = 404;
    return nullptr;
  }
  // A HEAD is served by the path's GET route if one exists, else by a HEAD route of its own.
  auto m = p->second.find(method == "HEAD" ? "GET" : method);
  if (m == p->second.end() && method == "HEAD") m = p->second.find(method);
  if (m != p->second.end()) return &m->second;
  *status = 405;
  allow->clear();
  for (const auto& [name, route] : p->second) {
    if (!allow->empty()) *allow += ", ";
    *allow += name;
    // Each GET also offers HEAD: a path with only GET answers a PUT with 405 and allow "GET,
    // HEAD".
    if (name == "GET") *allow += ", HEAD";
  }
  return nullptr;
}

}  // namespace tallimer

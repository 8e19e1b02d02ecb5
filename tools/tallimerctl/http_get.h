// A plain HTTP GET for reading a service's /metrics: one HTTP/1.0 request (so the answer comes
// without chunked coding and the server closes the connection after it), bounded in time.
#pragma once

#include <chrono>
#include <string>

#include "ktserr/ktserr.h"

namespace ctl {

// An http:// URL taken apart: http://HOST[:PORT][/PATH], HOST a name, an IPv4 address or an
// IPv6 address in brackets; PORT 80 and PATH "/" when absent.
struct HttpUrl {
  std::string host;
  std::string port;
  std::string path;
};

// False when url is not such a URL.
bool ParseHttpUrl(const std::string& url, HttpUrl* out);

// GETs url and returns the answer's status and body. Blocks for at most timeout in all (name
// lookup aside); a connection error, the end of the timeout or an unreadable answer is an error.
ktserr::Err HttpGet(const HttpUrl& url, std::chrono::milliseconds timeout, int* status,
                    std::string* body);

}  // namespace ctl

/*
 * Checks ParseHttpUrl against a table of URLs, comparing host, port and path for the accepted ones
 * and only the verdict for the refused ones.
 */
#include "http_get.h"

#include <gtest/gtest.h>

namespace ctl {
namespace {

TEST(HttpUrl, TakesHostPortAndPathApart) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* port;
    const char* path;
  };
  // The refused rows cover a wrong or missing scheme, an empty host or port, ports 0 and 65536, a
  // trailing non-digit, an unclosed bracket or text after one, and a space or CRLF in the path.
  const Case cases[] = {
      {"http://127.0.0.1:8088/metrics", true, "127.0.0.1", "8088", "/metrics"},
      {"http://svc.example:9/a/b?x=1", true, "svc.example", "9", "/a/b?x=1"},
      {"http://localhost", true, "localhost", "80", "/"},
      {"http://[::1]:8088/metrics", true, "::1", "8088", "/metrics"},
      {"http://[::1]/metrics", true, "::1", "80", "/metrics"},
      {"https://127.0.0.1:8088/metrics", false},
      {"127.0.0.1:8088", false},
      {"http://:8088/metrics", false},
      {"http://host:/metrics", false},
      {"http://host:0/", false},
      {"http://host:65536/", false},
      {"http://host:80x/", false},
      {"http://[::1/metrics", false},
      {"http://[::1]x/metrics", false},
      {"http://host/a b", false},
      {"http://host/a\r\nX: y", false},
  };
  for (const Case& c : cases) {
    HttpUrl u;
    ASSERT_EQ(ParseHttpUrl(c.url, &u), c.ok) << c.url;
    // Refused rows leave host, port and path null, so they are never compared.
    if (!c.ok) continue;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
  }
}

}  // namespace
}  // namespace ctl

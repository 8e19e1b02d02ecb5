/*
 * Tests of the listeners, each started on port 0 so that it binds a free port and reports it
 * through port(). The liveness test sends requests with an httplib client and checks the status of
 * each case, then stops the listener and checks that failed was never called. The diagnostic test
 * expects the index to name cmdline and the served command line to contain
 * tallimer_lifecycle_test.
 */
#include "tallimer/listener.h"

#include <gtest/gtest.h>

namespace {

TEST(Liveness, Routes) {
  ktserr::Err failure;
  // Start replaces the port of 0 with the one bound, so the client below connects to port().
  tallimer::Listener l("test-live", 0, [&failure](ktserr::Err e) { failure = e; });
  tallimer::InstallLivenessRoutes(l.server());
  l.Start();
  ASSERT_GT(l.port(), 0);
  httplib::Client c("127.0.0.1", l.port());
  struct {
    std::string method, path;
    int status;
  } cases[] = {{"POST", "/api/v1/tallimer/isalive", 200}, {"GET", "/api/v1/tallimer/isalive", 405},
               {"PUT", "/api/v1/tallimer/isalive", 405},  {"POST", "/api/v1/tallimer/other", 404},
               {"GET", "/", 404}};
  for (const auto& k : cases) {
    // The POST carries a body of "x", yet the 200 answer is expected to be empty.
    httplib::Result r = k.method == "POST" ? c.Post(k.path.c_str(), "x", "text/plain")
                        : k.method == "PUT" ? c.Put(k.path.c_str(), "", "text/plain")
                                            : c.Get(k.path.c_str());
    ASSERT_TRUE(r) << k.method << " " << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    if (k.status == 200) {
      EXPECT_EQ(r->body, "");
    }
  }
  EXPECT_TRUE(l.Shutdown().ok());
  // Shutdown sets stopping_ before the server thread ends, so that thread skips its failed call.
  EXPECT_FALSE(failure);  // a shutdown is no failure
}

TEST(Diagnostics, IndexAndCmdline) {
  // This test never calls Shutdown: the destructor does it and joins the thread.
  tallimer::Listener l("test-diag", 0, [](ktserr::Err) {});
  tallimer::InstallDiagnosticRoutes(l.server());
  l.Start();
  httplib::Client c("127.0.0.1", l.port());
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("cmdline"), std::string::npos);
  auto cmdline = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->body.find("tallimer_lifecycle_test"), std::string::npos);
}

}  // namespace

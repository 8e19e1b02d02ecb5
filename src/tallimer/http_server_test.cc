/*
 * Drives Listener from the outside, through raw sockets (RawConn) and httplib clients, to check
 * routing answers, prompt probes beside many idle connections, a shutdown that refuses new
 * connections but lets the running request finish, and the failure texts for a broken listening
 * socket and a taken port. Each test binds port 0 so the kernel picks a free port, reads the bound
 * port back with Port() after Start, and ends with Shutdown (or the destructor, which calls it).
 * Route tables are checked row by row by RunTable, each row on a fresh connection with a
 * one-second budget.
 */
#include "tallimer/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tallimer/raw_http.h"

namespace {

using tallimer::RawConn;
using Clock = RawConn::Clock;
using std::chrono::milliseconds;

// One row of a route table: the bytes sent, the status lines expected in order on that one
// connection, and whether the server must then close it.
struct RawCase {
  const char* name;
  std::string request;        // sent in one write; may hold several pipelined requests
  std::vector<int> statuses;  // the answers, in order
  bool serverCloses = false;  // the server ends the connection after the last answer
};

// Serves the routes that install puts in and sends each row on a new connection. Each row must be
// answered within a second: a server that waits for a body that is not coming, or stalls on a
// second pipelined request, fails the row.
void RunTable(void (*install)(tallimer::Routes&), const std::vector<RawCase>& cases) {
  // Failures are ignored here; a failed Start leaves Port() at the 0 given, which the assertion
  // below catches, since only a successful bind reads the real port back.
  tallimer::Listener l("test-table", 0, [](ktserr::Err) {});
  install(l.GetRoutes());
  l.Start();
  ASSERT_GT(l.Port(), 0);
  const int port = l.Port();
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per row keeps a row that leaves the connection half-read or closed from
    // spoiling the next.
    RawConn conn(port);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(c.request));
    // One deadline for all the answers of a row, so four pipelined requests share the single
    // second rather than getting one each.
    const auto deadline = Clock::now() + milliseconds(1000);
    // rfind with position 0 is a prefix test, so only a row whose first request is HEAD counts; in
    // a pipelined row only the first method decides.
    bool head = c.request.rfind("HEAD ", 0) == 0;
    for (int want : c.statuses) EXPECT_EQ(conn.ReadStatus(deadline, head), want);
    if (c.serverCloses) {
      EXPECT_TRUE(conn.ClosedByServer(Clock::now() + milliseconds(1000)));
    }
  }
  // Explicit here so the listener stops before the cases vector and the row strings go out of
  // scope.
  l.Shutdown();
}

const std::string kProbe = "/api/v1/tallimer/isalive";

const std::string kHost = "Host: x\r\n";

TEST(RouteTable, Liveness) {
  const std::string& host = kHost;
  // Rows with no body length must be answered without waiting for a body; HTTP/1.0 rows expect a
  // close unless keep-alive was asked; GET and HEAD on the probe get 405 because only POST is
  // routed there, while HEAD on /metrics gets 200 because a GET route also serves HEAD.
  RunTable(
      tallimer::InstallLivenessRoutes,
      {
          {"POST with Content-Length 0",
           "POST " + kProbe + " HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n",
           {200}},
          {"POST without any body length",
           "POST " + kProbe + " HTTP/1.1\r\n" + host + "\r\n",
           {200}},
          {"POST with a body",
           "POST " + kProbe + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}",
           {200}},
          {"POST with a chunked body",
           "POST " + kProbe + " HTTP/1.1\r\n" + host +
               "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
           {200}},
          {"POST with a query", "POST " + kProbe + "?x=1 HTTP/1.1\r\n" + host + "\r\n", {200}},
          {"HTTP/1.0 POST without length", "POST " + kProbe + " HTTP/1.0\r\n\r\n", {200}, true},
          {"HTTP/1.0 keep-alive then a second request",
           "POST " + kProbe + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\nPOST " + kProbe +
               " HTTP/1.0\r\n\r\n",
           {200, 200},
           true},
          {"HTTP/1.1 without Host", "POST " + kProbe + " HTTP/1.1\r\n\r\n", {200}},
          {"Connection: close",
           "POST " + kProbe + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
           {200},
           true},
          {"GET on the probe path", "GET " + kProbe + " HTTP/1.1\r\n" + host + "\r\n", {405}},
          {"HEAD on the probe path", "HEAD " + kProbe + " HTTP/1.1\r\n" + host + "\r\n", {405}},
          {"PUT without length", "PUT " + kProbe + " HTTP/1.1\r\n" + host + "\r\n", {405}},
          {"DELETE", "DELETE " + kProbe + " HTTP/1.1\r\n" + host + "\r\n", {405}},
          {"a method no standard names", "FOO " + kProbe + " HTTP/1.1\r\n" + host + "\r\n", {405}},
          {"POST on another path",
           "POST /api/v1/tallimer/other HTTP/1.1\r\n" + host + "\r\n",
           {404}},
          {"POST on a longer path", "POST " + kProbe + "/x HTTP/1.1\r\n" + host + "\r\n", {404}},
          {"FOO on another path", "FOO / HTTP/1.1\r\n" + host + "\r\n", {404}},
          {"GET on the root", "GET / HTTP/1.0\r\n\r\n", {404}, true},
          {"GET the metrics", "GET /metrics HTTP/1.1\r\n" + host + "\r\n", {200}},
          {"HEAD the metrics", "HEAD /metrics HTTP/1.1\r\n" + host + "\r\n", {200}},
          {"POST on the metrics", "POST /metrics HTTP/1.1\r\n" + host + "\r\n", {405}},
          {"GET below the metrics", "GET /metrics/x HTTP/1.1\r\n" + host + "\r\n", {404}},
          {"pipelined: POST without length, GET, POST elsewhere, POST with body",
           "POST " + kProbe + " HTTP/1.1\r\n" + host + "\r\nGET " + kProbe + " HTTP/1.1\r\n" +
               host + "\r\nPOST /nothing HTTP/1.1\r\n" + host +
               "Content-Length: 3\r\n\r\nabcPOST " + kProbe + " HTTP/1.1\r\n" + host +
               "Content-Length: 1\r\n\r\nx",
           {200, 405, 404, 200}},
          {"pipelined, the last asking to close",
           "POST " + kProbe + " HTTP/1.1\r\n" + host + "\r\nPOST " + kProbe + " HTTP/1.1\r\n" +
               host + "Connection: close\r\n\r\n",
           {200, 200},
           true},
      });
}

TEST(RouteTable, Diagnostic) {
  const std::string& host = kHost;
  // FOO on the cmdline path is 405 because that path is routed for GET, while FOO / in the
  // pipelined row is 404 because / is not routed at all.
  RunTable(tallimer::InstallDiagnosticRoutes,
           {
               {"index", "GET /debug/pprof/ HTTP/1.1\r\n" + host + "\r\n", {200}},
               {"cmdline over HTTP/1.0", "GET /debug/pprof/cmdline HTTP/1.0\r\n\r\n", {200}, true},
               {"symbol POST without length",
                "POST /debug/pprof/symbol HTTP/1.1\r\n" + host + "\r\n",
                {200}},
               {"symbol POST with a body",
                "POST /debug/pprof/symbol HTTP/1.1\r\n" + host + "Content-Length: 7\r\n\r\n0x10+0x",
                {200}},
               {"a method no standard names",
                "FOO /debug/pprof/cmdline HTTP/1.1\r\n" + host + "\r\n",
                {405}},
               {"POST where only GET is served",
                "POST /debug/pprof/cmdline HTTP/1.1\r\n" + host + "\r\n",
                {405}},
               {"another path", "GET /debug/pprof/nothing HTTP/1.1\r\n" + host + "\r\n", {404}},
               {"the probe path is not served here",
                "POST " + kProbe + " HTTP/1.1\r\n" + host + "\r\n",
                {404}},
               {"symbol GET with a query",
                "GET /debug/pprof/symbol?0x10+0x20 HTTP/1.1\r\n" + host + "\r\n",
                {200}},
               {"pipelined",
                "GET /debug/pprof/cmdline HTTP/1.1\r\n" + host +
                    "\r\nPOST /debug/pprof/symbol HTTP/1.1\r\n" + host + "\r\nFOO / HTTP/1.1\r\n" +
                    host + "Connection: close\r\n\r\n",
                {200, 200, 404},
                true},
           });
}

// Idle keep-alive connections (answered ones, silent ones, and one stopped inside its headers)
// hold no capacity the probe needs.
void ProbeAnswersWithIdleConnections(int count) {
  tallimer::Listener l("test-live", 0, [](ktserr::Err) {});
  tallimer::InstallLivenessRoutes(l.GetRoutes());
  l.Start();
  ASSERT_GT(l.Port(), 0);
  std::vector<std::unique_ptr<RawConn>> idle;
  // Even indices send one probe and keep the answered connection open, index 1 stops inside its
  // headers, and the other odd ones connect and stay silent; with 200 that is 100 answered, 1
  // stalled and 99 silent.
  for (int i = 0; i < count; ++i) {
    idle.push_back(std::make_unique<RawConn>(l.Port()));
    ASSERT_TRUE(idle.back()->Connected());
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->Send("POST " + kProbe + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(idle.back()->ReadStatus(Clock::now() + milliseconds(2000)), 200) << i;
    } else if (i == 1) {
      ASSERT_TRUE(idle.back()->Send("POST " + kProbe + " HTTP/1.1\r\nHo"));
    }
  }
  // Each probe is a new connection, timed from just before its Send, so every one must be answered
  // within a second while the idle ones stay open.
  for (int i = 0; i < 20; ++i) {
    RawConn probe(l.Port());
    ASSERT_TRUE(probe.Connected());
    const auto start = Clock::now();
    ASSERT_TRUE(probe.Send("POST " + kProbe + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(probe.ReadStatus(start + milliseconds(1000)), 200) << i;
  }
  // The idle connections are still served.
  ASSERT_TRUE(idle[0]->Send("POST " + kProbe + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle[0]->ReadStatus(Clock::now() + milliseconds(1000)), 200);
  // And none of them holds up the shutdown.
  const auto start = Clock::now();
  // The stalled and silent connections have sent no complete request, so none should hold
  // Shutdown; the two-second bound checks that.
  l.Shutdown();
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

TEST(Liveness, ProbeAnswersPromptlyWhile200IdleKeepAliveConnectionsAreOpen) {
  ProbeAnswersWithIdleConnections(200);
}

// More idle connections than libmicrohttpd's default connection limit (1020), which a server
// with a thread per connection keeps.
TEST(Liveness, ProbeAnswersPromptlyWhile1500IdleKeepAliveConnectionsAreOpen) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Both ends of every connection are in this process.
  constexpr rlim_t kNeeded = 2 * 1500 + 100;
  // The soft limit can be raised only up to the hard limit, so a lower hard limit skips rather
  // than fails.
  if (files.rlim_max < kNeeded) GTEST_SKIP() << "the hard descriptor limit is below " << kNeeded;
  const rlimit saved = files;
  files.rlim_cur = std::max(files.rlim_cur, kNeeded);
  // Raised before ProbeAnswersWithIdleConnections calls Start, because Start reads the soft limit
  // to set the shared thread's connection limit; with 3100 that is above the 1500 connections.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ProbeAnswersWithIdleConnections(1500);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Shutdown closes the port at once, lets the request in progress finish with its answer, and
// returns after it; on the shared thread (flags 0) and on a thread per connection (kWaits).
void ShutdownWaitsForTheRequestInProgress(int flags) {
  // entered tells the test the handler is running; release, seen through the shared future, lets
  // the handler finish.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  ktserr::Err failure;
  tallimer::Listener l("test-slow", 0, [&failure](ktserr::Err e) { failure = e; });
  l.GetRoutes().Add(
      "GET", "/slow",
      [&](const tallimer::Request&, tallimer::Response& res) {
        entered.set_value();
        released.wait();
        res.Set(200, "done", "text/plain");
      },
      flags);
  l.Start();
  const int port = l.Port();
  RawConn slow(port);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Waiting until the handler runs makes sure the request is counted as in progress before
  // Shutdown begins.
  entered.get_future().wait();
  RawConn idle(port);  // an idle keep-alive connection must not hold the shutdown
  ASSERT_TRUE(idle.Connected());

  // Shutdown blocks until the slow request ends, so it runs on another thread while the test
  // checks the port and then releases the handler.
  auto stopped = std::async(std::launch::async, [&l] { l.Shutdown(); });
  // The port refuses new connections while the request goes on.
  bool refused = false;
  // Shutdown closes the port only after its accepting thread has joined, so connects are retried
  // every 5 ms for up to two seconds until one is refused.
  for (auto until = Clock::now() + milliseconds(2000); !refused && Clock::now() < until;) {
    refused = !RawConn(port).Connected();
    if (!refused) std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(refused);
  // After 100 ms Shutdown must still be waiting, held by the request in progress.
  EXPECT_EQ(stopped.wait_for(milliseconds(100)), std::future_status::timeout);
  release.set_value();
  // The slow request still gets its full answer although the shutdown began while it ran.
  EXPECT_EQ(slow.ReadStatus(Clock::now() + milliseconds(2000)), 200);
  // Once that answer is sent Shutdown returns; the idle keep-alive connection does not hold it.
  EXPECT_EQ(stopped.wait_for(milliseconds(2000)), std::future_status::ready);
  stopped.get();
  EXPECT_FALSE(failure);  // a shutdown is no failure
}

TEST(Listener, ShutdownClosesThePortAndWaitsForTheRequestInProgress) {
  {
    SCOPED_TRACE("one thread for all connections");
    // Flags 0 leaves AnyWaits false, so the server polls all connections with epoll on one shared
    // thread.
    ShutdownWaitsForTheRequestInProgress(0);
  }
  SCOPED_TRACE("a thread per connection");
  // kWaits makes AnyWaits true, so each connection gets its own thread.
  ShutdownWaitsForTheRequestInProgress(tallimer::Routes::kWaits);
}

// The listening socket of the process bound to port, or -1.
int ListeningSocketOn(int port) {
  // Only descriptors below 1024 are searched, which covers a test process.
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    // Accepted connections share the listener's local port, so SO_ACCEPTCONN is what picks out the
    // listening socket among them.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

// A listening socket that fails (here: shut down under the server) is a stop not by Shutdown.
TEST(Listener, FailedListeningSocketIsReported) {
  std::promise<std::string> failed;
  tallimer::Listener l("test-fail", 0, [&failed](ktserr::Err e) { failed.set_value(e.Text()); });
  tallimer::InstallLivenessRoutes(l.GetRoutes());
  l.Start();
  ASSERT_GT(l.Port(), 0);
  int fd = ListeningSocketOn(l.Port());
  ASSERT_GE(fd, 0);
  // The test relies on poll then reporting an error or hang-up on the listening socket, which
  // AcceptLoop turns into the failure text checked below.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto text = failed.get_future();
  // The report comes from the listener's own thread, hence the bounded wait.
  ASSERT_EQ(text.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(text.get(), "http server on :" + std::to_string(l.Port()) +
                            " stopped: the listening socket failed");
  // The accepting thread has already returned after the failure; Shutdown still joins it and stops
  // the daemon.
  l.Shutdown();
}

TEST(Listener, TakenPortFailsWithTheBindError) {
  // No routes are needed; only the bound port matters.
  tallimer::Listener first("test-first", 0, [](ktserr::Err) {});
  first.Start();
  ASSERT_GT(first.Port(), 0);
  ktserr::Err failure;
  tallimer::Listener second("test-second", first.Port(),
                            [&failure](ktserr::Err e) { failure = e; });
  // A bind failure calls the failure callback on this thread before Start returns, so failure is
  // already set on the next line.
  second.Start();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure.Text(),
            "listen tcp :" + std::to_string(first.Port()) + ": bind: Address already in use");
  // Shutdown after a failed Start finds no thread to join and no daemon to stop.
  second.Shutdown();
}

TEST(Liveness, Routes) {
  ktserr::Err failure;
  tallimer::Listener l("test-live", 0, [&failure](ktserr::Err e) { failure = e; });
  tallimer::InstallLivenessRoutes(l.GetRoutes());
  l.Start();
  ASSERT_GT(l.Port(), 0);
  httplib::Client c("127.0.0.1", l.Port());
  struct {
    std::string method, path;
    int status;
  } cases[] = {{"POST", "/api/v1/tallimer/isalive", 200},
               {"GET", "/api/v1/tallimer/isalive", 405},
               {"PUT", "/api/v1/tallimer/isalive", 405},
               {"POST", "/api/v1/tallimer/other", 404},
               {"GET", "/", 404}};
  for (const auto& k : cases) {
    // The probe route does not take a body, so the "x" sent with POST is dropped and the probe
    // still answers 200.
    httplib::Result r = k.method == "POST"  ? c.Post(k.path.c_str(), "x", "text/plain")
                        : k.method == "PUT" ? c.Put(k.path.c_str(), "", "text/plain")
                                            : c.Get(k.path.c_str());
    ASSERT_TRUE(r) << k.method << " " << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    if (k.status == 200) {
      // The probe handler sets only the status, so its body stays empty.
      EXPECT_EQ(r->body, "");
    }
  }
  l.Shutdown();
  EXPECT_FALSE(failure);  // a shutdown is no failure
}

// The metrics answer in the text format Prometheus asks for, each a fresh reading.
TEST(Liveness, Metrics) {
  tallimer::Listener l("test-live", 0, [](ktserr::Err) {});
  tallimer::InstallLivenessRoutes(l.GetRoutes());
  l.Start();
  httplib::Client c("127.0.0.1", l.Port());
  httplib::Result r = c.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The leading newline makes each name match at the start of a line, not as the tail of a longer
  // metric name.
  EXPECT_NE(r->body.find("\ntallimer_messages_consumed_total "), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\nprocess_open_fds "), std::string::npos) << r->body;
  l.Shutdown();
}

TEST(Diagnostics, IndexAndCmdline) {
  tallimer::Listener l("test-diag", 0, [](ktserr::Err) {});
  tallimer::InstallDiagnosticRoutes(l.GetRoutes());
  l.Start();
  httplib::Client c("127.0.0.1", l.Port());
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("cmdline"), std::string::npos);
  auto cmdline = c.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmdline);
  // The cmdline answer holds the running process's command line, which names this test binary.
  EXPECT_NE(cmdline->body.find("tallimer_lifecycle_test"), std::string::npos);
}

}  // namespace

// Probe latency of the liveness route while idle keep-alive connections are held open, on the
// service's listener (libmicrohttpd) and on civetweb 1.15 set up as it would have to be for the
// same job. For each server: a few raw requests that the route table must answer (the status
// got, or "none" when nothing came within 2 s), then IDLE keep-alive connections that each got
// one answer and stay open, then PROBES sequential POSTs, each on a new connection as a health
// checker makes them, timed from connect to the end of the answer.
//
//   probe_bench [IDLE=200] [PROBES=200]
#include <civetweb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tallimer/http_server.h"
#include "tallimer/raw_http.h"

namespace {

using Conn = tallimer::RawConn;
using Clock = Conn::Clock;
using std::chrono::milliseconds;

const std::string kProbe = "/api/v1/tallimer/isalive";
const std::string kPost = "POST " + kProbe + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

std::string Statuses(int port, const std::string& request, int answers) {
  Conn c(port);
  c.Send(request);
  std::string out;
  auto deadline = Clock::now() + milliseconds(2000);
  for (int i = 0; i < answers; ++i) {
    int s = c.ReadStatus(deadline);
    out += (i ? "," : "") + (s < 0 ? std::string("none") : std::to_string(s));
  }
  return out;
}

void Measure(const char* name, int port, int idle, int probes) {
  std::printf("%s\n", name);
  const std::string h = " HTTP/1.1\r\nHost: x\r\n";
  std::printf("  POST, no body length        -> %s\n",
              Statuses(port, "POST " + kProbe + h + "\r\n", 1).c_str());
  std::printf("  FOO on the probe path       -> %s\n",
              Statuses(port, "FOO " + kProbe + h + "\r\n", 1).c_str());
  std::printf("  two pipelined POSTs         -> %s\n", Statuses(port, kPost + kPost, 2).c_str());

  std::vector<std::unique_ptr<Conn>> held;
  int heldOk = 0;
  for (int i = 0; i < idle; ++i) {
    held.push_back(std::make_unique<Conn>(port));
    held.back()->Send(kPost);
  }
  const auto heldBy = Clock::now() + milliseconds(2000);
  for (auto& c : held) heldOk += c->ReadStatus(heldBy) == 200 ? 1 : 0;
  std::vector<double> ms;
  int failed = 0;
  // Five probes in a row without an answer: the server is starved, the rest are not tried.
  for (int i = 0, streak = 0; i < probes && streak < 5; ++i) {
    auto start = Clock::now();
    Conn c(port);
    if (c.Send(kPost) && c.ReadStatus(start + milliseconds(2000)) == 200) {
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      streak = 0;
    } else {
      ++failed;
      ++streak;
    }
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[size_t(q * double(ms.size() - 1))]; };
  std::printf("  %d of %d idle keep-alive connections answered and held\n", heldOk, idle);
  std::printf(
      "  probes: %zu answered, %d not within 2 s (5 in a row end the run); median %.3f ms, p99 "
      "%.3f ms, max %.3f ms\n",
      ms.size(), failed, at(0.5), at(0.99), at(1.0));
}

// civetweb: the probe route, 405 for its other methods, 404 elsewhere.
int CivetProbe(mg_connection* conn, void*) {
  char sink[4096];
  while (mg_read(conn, sink, sizeof sink) > 0) {
  }
  const mg_request_info* ri = mg_get_request_info(conn);
  if (std::string(ri->local_uri) != kProbe) {
    mg_send_http_error(conn, 404, "not found\n");
    return 404;
  }
  if (std::string(ri->request_method) != "POST") {
    mg_send_http_error(conn, 405, "method not allowed\n");
    return 405;
  }
  mg_send_http_ok(conn, "text/plain", 0);
  return 200;
}

void Civetweb(const char* name, const char* threads, const char* keepAliveMs, int idle,
              int probes) {
  const char* options[] = {
      "listening_ports",       "127.0.0.1:0", "num_threads", threads, "enable_keep_alive", "yes",
      "keep_alive_timeout_ms", keepAliveMs,   nullptr};
  mg_callbacks callbacks{};
  mg_context* ctx = mg_start(&callbacks, nullptr, options);
  if (ctx == nullptr) {
    std::printf("%s: civetweb did not start\n", name);
    return;
  }
  mg_set_request_handler(ctx, "/", CivetProbe, nullptr);
  mg_server_port ports[1]{};
  if (mg_get_server_ports(ctx, 1, ports) == 1) Measure(name, ports[0].port, idle, probes);
  mg_stop(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 200;
  const int probes = argc > 2 ? std::atoi(argv[2]) : 200;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("%d idle keep-alive connections, %d probes\n\n", idle, probes);
  for (bool perConnection : {false, true}) {
    tallimer::Listener l("bench-live", 0, [](ktserr::Err e) {
      std::printf("listener failed: %s\n", e.Text().c_str());
    });
    l.SetHost("127.0.0.1");
    tallimer::InstallLivenessRoutes(l.GetRoutes());
    // A route that may wait puts the listener on a thread per connection, as on the diagnostic
    // port.
    if (perConnection) {
      l.GetRoutes().Add(
          "GET", "/wait", [](const tallimer::Request&, tallimer::Response&) {},
          tallimer::Routes::kWaits);
    }
    l.Start();
    Measure(perConnection
                ? "libmicrohttpd 0.9.75, the listener with a thread per connection (diagnostic)"
                : "libmicrohttpd 0.9.75, the listener on one epoll thread (liveness)",
            l.Port(), idle, probes);
  }
  mg_init_library(0);
  Civetweb("civetweb 1.15, 50 workers (its default), keep-alive idle limit 500 ms (its default)",
           "50", "500", idle, probes);
  Civetweb("civetweb 1.15, 50 workers, no idle limit (1 h)", "50", "3600000", idle, probes);
  Civetweb("civetweb 1.15, 400 workers, no idle limit (1 h)", "400", "3600000", idle, probes);
  mg_exit_library();
  return 0;
}

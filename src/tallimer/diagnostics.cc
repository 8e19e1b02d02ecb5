// The diagnostic server's endpoints under /debug/pprof/, in the layout google-pprof expects:
//
//   cmdline              the command line, arguments separated by NUL
//   profile?seconds=N    a gperftools CPU profile of the next N seconds (1..60, default 30)
//   heap[?seconds=N]     a heap profile: the sampled live heap, or the allocations of the next
//                        N seconds (1..60, default 10) that are still live
//   symbol               address-to-name lookup as google-pprof asks it
//   threads              every thread by name, with the stack of each one that takes a signal
//
// This file is the route table, the index page and cmdline; symbol lookup, thread stacks and
// profiles each have a file of their own (see diagnostics.h).
#include "tallimer/diagnostics.h"

#include <fstream>
#include <iterator>
#include <string>

namespace tallimer {
namespace diagnostics {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Plain(Response& res, int status, const std::string& text) {
  res.Set(status, text, "text/plain; charset=utf-8");
}

}  // namespace diagnostics

void InstallDiagnosticRoutes(Routes& routes) {
  routes.Add("GET", "/debug/pprof/", [](const Request&, Response& res) {
    res.Set(
        200,
        "<html><head><title>/debug/pprof/</title></head><body>\n"
        "<p>Diagnostic endpoints of this process, for google-pprof "
        "(e.g. <code>google-pprof --text http://HOST:6060/debug/pprof/profile</code>):</p>\n"
        "<ul>\n"
        "<li><a href=\"cmdline\">cmdline</a>: the command line, arguments separated by NUL</li>\n"
        "<li><a href=\"profile?seconds=30\">profile?seconds=N</a>: CPU profile of the next N "
        "seconds (1 to 60, one at a time)</li>\n"
        "<li><a href=\"heap\">heap</a>: the sampled live heap when the process was started with "
        "TCMALLOC_SAMPLE_PARAMETER (e.g. 524288) set; otherwise, or with ?seconds=N, the "
        "allocations of the next N seconds (default 10) still live at the end</li>\n"
        "<li><a href=\"symbol\">symbol</a>: address to name lookup (POST 0xaddr+0xaddr...)</li>\n"
        "<li><a href=\"threads\">threads</a>: every thread by name with its current stack</li>\n"
        "</ul>\n</body></html>\n",
        "text/html; charset=utf-8");
  });
  routes.Add("GET", "/debug/pprof/cmdline", [](const Request&, Response& res) {
    // The kernel ends every argument with NUL; google-pprof takes everything before the first
    // NUL that is followed by more text as the program name, so the last one has to go.
    std::string cmdline = diagnostics::ReadFile("/proc/self/cmdline");
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    res.Set(200, std::move(cmdline), "text/plain; charset=utf-8");
  });
  routes.Add("GET", "/debug/pprof/profile", diagnostics::CpuProfile, Routes::kWaits);
  routes.Add("GET", "/debug/pprof/heap", diagnostics::HeapProfile, Routes::kWaits);
  routes.Add("GET", "/debug/pprof/symbol", diagnostics::SymbolLookup);
  routes.Add("POST", "/debug/pprof/symbol", diagnostics::SymbolLookup, Routes::kTakesBody);
  routes.Add("GET", "/debug/pprof/threads", diagnostics::DumpThreads, Routes::kWaits);
}

}  // namespace tallimer

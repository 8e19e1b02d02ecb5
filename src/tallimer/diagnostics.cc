// The diagnostic server's endpoints: an index and the process's command line.
#include <fstream>
#include <iterator>

#include "tallimer/listener.h"

namespace tallimer {

void InstallDiagnosticRoutes(httplib::Server& server) {
  server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><title>/debug/pprof/</title></head><body>\n"
        "<p>Diagnostic endpoints of this process:</p>\n"
        "<ul>\n"
        "<li><a href=\"cmdline\">cmdline</a>: the command line, arguments separated by NUL</li>\n"
        "</ul>\n</body></html>\n",
        "text/html; charset=utf-8");
  });
  server.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res.set_content(body, "text/plain; charset=utf-8");
  });
}

}  // namespace tallimer

// The tallimer daemon. Settings come from the configuration store; the only arguments are
// --help and --version, and any other is refused before anything starts.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "db/store.h"
#include "db/tls_policy.h"
#include "klog/klog.h"
#include "tallimer/tallimer.h"

namespace {

constexpr const char* kUsage = "usage: tallimer [--help | --version]\n";

constexpr const char* kHelp =
    "\n"
    "Consumes the reporting events of the Kafka topic ReportingEvents (partition 0) and stores\n"
    "them in the database KYRReporting. Reads no configuration file: the settings are nodes\n"
    "under /quillmere/kyr/config in ZooKeeper, reached over TLS with the client certificate in\n"
    "certs/ (working directory or /etc/opt/dravel/kyr/certs). Runs until SIGINT or SIGTERM.\n"
    "\n"
    "Environment:\n"
    "  ZK_URI                   ZooKeeper servers, host:port[,host:port...] (TLS client port)\n"
    "  UUID                     this server's id; its server-key node may hold the data key\n"
    "  ZK_DIGEST_USER           digest user (default kyruser)\n"
    "  ZK_DIGEST_PASSWORD_FILE  file holding the digest password (else ZK_DIGEST_PASSWORD)\n"
    "  KAFKA_URI, KAFKA_SECURE_MODE, DB_URI, DB_USER, DB_PASS\n"
    "                           used only where the configuration store gives no value\n"
    "  TALLIMER_DEADLETTER_DIR  where messages the store can never take are set aside\n"
    "\n"
    "Ports: 8088 liveness probe and /metrics, 6060 diagnostics (127.0.0.1 only).\n"
    "Exit status: 0 after SIGINT or SIGTERM, 1 when a start-up step or a listener failed,\n"
    "2 for wrong usage.\n"
    "\n"
    "See tallimer(8) and /usr/share/doc/tallimer/README.md.\n";

// Answers --help and --version; returns the exit status, or -1 when the daemon is to run.
int HandleArguments(int argc, char** argv) {
  if (argc == 1) return -1;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("tallimer %s\n", TALLIMER_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    return 0;
  }
  // The first argument that is not an option, or the one after a lone option.
  int bad = 1;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0) bad = 2;
  std::fprintf(stderr, "tallimer: unexpected argument \"%s\"\n%s", argv[bad], kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a mistyped argument must not start a second consumer.
  if (int status = HandleArguments(argc, argv); status >= 0) return status;
  // GnuTLS (linked through the HTTP server) has read its settings already: when they are not the
  // service's, start again with them, before any thread or file exists.
  db::ReexecWithTLSPolicy(argv);
  tallimer::TerminationQueue signals;
  // First: every thread started from here on inherits the blocked SIGINT and SIGTERM.
  signals.Register();
  // Changes the environment, so before any thread that could read it. Only the name is chosen:
  // the directory is made when the database turns out to be SQL Server.
  if (ktserr::Err err = db::SetUpFreeTDSConf()) {
    klog::LogFields{klog::kTallimer, klog::kInit, err}.Errorf(
        "Unable to prepare the FreeTDS configuration directory: %v", err);
  }
  int status = tallimer::Run(tallimer::RealDependencies(), signals);
  // Threads that live until the process ends (the level watch, the configuration store's
  // session, the signal taker) are never joined: flush and end here.
  db::RemoveFreeTDSConf();
  std::fflush(nullptr);
  std::_Exit(status);
}

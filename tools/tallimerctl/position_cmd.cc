// position: the consumer's two positions (the Kafka committed offset of the group "tallimer" and
// the store's consumerOffsetTable row), shown, or moved together while the service is stopped.
// Both are reached as the service reaches them (positions.h).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "ksys/tcp.h"
#include "positions.h"
#include "tallimer/names.h"

namespace ctl {
namespace {

// True when something accepts TCP connections on the liveness port of this host (or does not
// refuse them within a second). The service listens there from before its consumer starts until
// after it has stopped, so a listening port covers every moment it may write a position.
bool ServiceListening() {
  ksys::Fd fd;
  int code = 0;
  ktserr::Err err =
      ksys::ConnectTCP("127.0.0.1", std::to_string(tallimer::kLivenessPort),
                       std::chrono::steady_clock::now() + std::chrono::seconds(1), &fd, &code);
  return !err || code != ECONNREFUSED;  // any other failure cannot tell: taken as running
}

// Both positions and where a service started now begins.
void PrintStart(const Positions& p) {
  PrintPositions(p);
  std::printf("  A service started now begins at offset %lld.\n",
              static_cast<long long>(StartOffset(p)));
}

// The target of --set N, --to-newest or --to-oldest (one at most); *move is false without one.
ktserr::Err Target(const Args& args, const Positions& p, bool* move, int64_t* to) {
  *move = args.Has("set") || args.Has("to-newest") || args.Has("to-oldest");
  if (!*move) return {};
  if (args.Has("to-newest")) {
    *to = p.newest;
  } else if (args.Has("to-oldest")) {
    *to = p.oldest;
  } else {
    const std::string v = args.Value("set");
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || n < 0) {
      return ktserr::Plain("--set takes an offset (a whole number, 0 or more)");
    }
    *to = n;
  }
  return {};
}

}  // namespace

int RunPosition(const Args& args) {
  if (!args.positional.empty()) return Complain("position", "unexpected arguments", kUsage);
  int given = args.Has("set") + args.Has("to-newest") + args.Has("to-oldest");
  if (given > 1) {
    return Complain("position", "give one of --set N, --to-newest and --to-oldest", kUsage);
  }
  const bool moving = given == 1;
  // Checked first, and nothing is read or written when the service runs: it would overwrite
  // both positions with its own.
  if (moving && ServiceListening()) {
    return Complain("position",
                    "the service runs on this host (its liveness port 8088 accepts connections); "
                    "stop it first, nothing was changed",
                    kFailed);
  }
  PositionSources sources;
  Positions p;
  ktserr::Err failed = sources.Open(args);
  if (!failed) failed = sources.Read(&p);
  if (failed) return Complain("position", failed.Text(), kFailed);
  db::Store* store = sources.store.get();
  bool move = false;
  int64_t to = 0;
  if (ktserr::Err err = Target(args, p, &move, &to)) {
    return Complain("position", err.Text(), kUsage);
  }
  if (!move) {
    PrintStart(p);
    return kOK;
  }
  // A service on another host holds sessions of the same login to the database.
  int64_t others = 0;
  if (ktserr::Err err = store->OtherSessions(&others)) {
    return Complain("position", "counting the database's sessions: " + err.Text(), kFailed);
  }
  if (others > 0) {
    return Complain("position",
                    std::to_string(others) +
                        " other session(s) of the service's database login are connected to "
                        "KYRReporting (a service running on another host?); stop it first, "
                        "nothing was changed",
                    kFailed);
  }
  if (to < p.oldest || to > p.newest) {
    // A stored position past the newest offset would make the service take the records up to
    // it for stored ones and pass them unstored.
    return Complain("position",
                    "offset " + std::to_string(to) + " is outside the kept offsets " +
                        std::to_string(p.oldest) + " to " + std::to_string(p.newest) +
                        " (the next new one); nothing was changed",
                    kFailed);
  }
  // The store first: it is one transaction. Moving back needs both (the service starts at the
  // greater), so a failure of the second is reported as such.
  if (ktserr::Err err = store->SetPosition(kGroup, kTopic, kPartition, to)) {
    return Complain("position", "consumerOffsetTable: " + err.Text() + "; nothing was changed",
                    kFailed);
  }
  if (ktserr::Err err = sources.kafka->Commit(kTopic, kPartition, to)) {
    return Complain("position",
                    "the store's position is now " + std::to_string(to) +
                        " but the Kafka commit failed: " + err.Text() + "; run the command again",
                    kFailed);
  }
  Positions after;
  if (ktserr::Err err = sources.Read(&after)) {
    return Complain("position", "moved, but reading back: " + err.Text(), kFailed);
  }
  std::printf("Moved both positions to %lld.\n", static_cast<long long>(to));
  PrintStart(after);
  store->ShutDown();
  return kOK;
}

}  // namespace ctl

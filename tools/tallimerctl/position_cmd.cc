// position: the consumer's two positions (the Kafka committed offset of the group "tallimer" and
// the store's consumerOffsetTable row), shown, or moved together while the service is stopped.
// Both are reached as the service reaches them: the brokers and TLS files of mq, the database
// through the store with the access parameters of crypt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "crypt/crypt.h"
#include "db/sqlstore.h"
#include "key_place.h"
#include "kzk/kzk.h"
#include "mq/ops.h"

namespace ctl {
namespace {

constexpr char kGroup[] = "tallimer";
constexpr char kTopic[] = "ReportingEvents";
constexpr int32_t kPartition = 0;
constexpr uint16_t kLivenessPort = 8088;

// The service's access parameters, except that a credential in the configuration store is
// opened with the data key unwrapped under the private key given to the tool (the service uses
// the host's key file). Without such a key, exactly the service's parameters.
class ToolParams final : public db::ParamSource {
 public:
  explicit ToolParams(kcrypt::Secret dataKey) : dataKey_(std::move(dataKey)) {}

  ktserr::Err Creds(db::DBCreds* out) override {
    std::string uri;
    if (dataKey_.empty() || kzk::GetConfigParam("dburi", &uri) || uri.empty()) {
      return service_->Creds(out);  // the host's key, or the environment's parameters
    }
    *out = db::DBCreds();
    out->uri = uri;
    std::string stored;
    if (ktserr::Err err = kzk::GetConfigParam("dbuser", &out->user)) return err;
    if (ktserr::Err err = kzk::GetConfigParam("db_cred", &stored)) return err;
    kcrypt::Secret clear;
    if (ktserr::Err err = kcrypt::DecryptGCM(stored, dataKey_.view(), &clear)) {
      return ktserr::Plain("db_cred does not open with the data key: " + err.Text());
    }
    out->password.assign(clear.view());
    return {};
  }
  ktserr::Err SecureInfo(db::DBSecureInfo* out) override { return service_->SecureInfo(out); }
  ktserr::Err ConnParam(std::string* out) override { return service_->ConnParam(out); }

 private:
  kcrypt::Secret dataKey_;
  std::unique_ptr<db::ParamSource> service_ = db::ServiceParamSource();
};

// Opens the store as the service does. With --private the data key is unwrapped with that key
// (as set-secret does); otherwise the service's own key initialisation runs (the host's key).
ktserr::Err openStore(const Args& args, std::unique_ptr<db::sqlDb>* out) {
  kcrypt::Secret dataKey;
  if (args.Has("private")) {
    kcrypt::Secret privatePEM;
    std::string wrapped;
    KeyPlace place;
    if (ktserr::Err err = ReadSecretInput(args.Value("private"), &privatePEM)) return err;
    if (ktserr::Err err = ReadServiceWrappedKey(&wrapped, &place)) return err;
    if (ktserr::Err err = UnwrapWithPrivateKey(privatePEM.view(), wrapped, &dataKey)) {
      return ktserr::Plain("the data key from the " + place.Describe() + ": " + err.Text());
    }
  } else if (ktserr::Err err = kcrypt::InitKYRKeys()) {
    return ktserr::Plain(err.Text() + " (give the private key with --private PEM)");
  }
  auto store = std::make_unique<db::sqlDb>(std::make_unique<ToolParams>(std::move(dataKey)));
  if (ktserr::Err err = store->Init()) return ktserr::Plain("the database: " + err.Text());
  *out = std::move(store);
  return {};
}

// True when something accepts TCP connections on the liveness port of this host (or does not
// refuse them within a second). The service listens there from before its consumer starts until
// after it has stopped, so a listening port covers every moment it may write a position.
bool serviceListening() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: take it as running
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kLivenessPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool listening = true;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == ECONNREFUSED) {
      listening = false;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) == 1) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        listening = soerr != ECONNREFUSED;
      }
    }
  }
  ::close(fd);
  return listening;
}

struct Positions {
  int64_t oldest = 0, newest = 0;
  int64_t committed = -1;
  std::string metadata;
  int64_t stored = 0;
  bool storedFound = false;
};

ktserr::Err readPositions(mq::GroupClient& kafka, db::Store& store, Positions* p) {
  if (ktserr::Err err = kafka.Watermarks(kTopic, kPartition, &p->oldest, &p->newest)) return err;
  if (ktserr::Err err = kafka.Committed(kTopic, kPartition, &p->committed, &p->metadata)) {
    return err;
  }
  if (ktserr::Err err = store.ReadPosition(kGroup, kTopic, kPartition, &p->stored,
                                           &p->storedFound)) {
    return ktserr::Plain("reading consumerOffsetTable: " + err.Text());
  }
  return {};
}

// Where a service started now would begin: the greater of the two positions, within the kept
// offsets; the newest offset when neither is there.
int64_t startOffset(const Positions& p) {
  int64_t wanted = p.committed;
  if (p.storedFound && p.stored > wanted) wanted = p.stored;
  if (wanted < 0) return p.newest;
  return std::clamp(wanted, p.oldest, p.newest);
}

void printPositions(const Positions& p) {
  std::printf("Group %s, topic %s, partition %d: ", kGroup, kTopic, kPartition);
  if (p.newest > p.oldest) {
    std::printf("offsets %lld to %lld kept, next new %lld\n", static_cast<long long>(p.oldest),
                static_cast<long long>(p.newest - 1), static_cast<long long>(p.newest));
  } else {
    std::printf("no records kept, next new %lld\n", static_cast<long long>(p.newest));
  }
  if (p.committed >= 0) {
    std::printf("  Kafka committed offset: %lld (metadata \"%s\")\n",
                static_cast<long long>(p.committed), p.metadata.c_str());
  } else {
    std::printf("  Kafka committed offset: none\n");
  }
  if (p.storedFound) {
    std::printf("  Store position:         %lld (consumerOffsetTable nextoffset)\n",
                static_cast<long long>(p.stored));
  } else {
    std::printf("  Store position:         none (no consumerOffsetTable row)\n");
  }
  std::printf("  A service started now begins at offset %lld.\n",
              static_cast<long long>(startOffset(p)));
}

// The target of --set N, --to-newest or --to-oldest (one at most); *move is false without one.
ktserr::Err target(const Args& args, const Positions& p, bool* move, int64_t* to) {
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
  if (moving && serviceListening()) {
    return Complain("position",
                    "the service runs on this host (its liveness port 8088 accepts connections); "
                    "stop it first, nothing was changed",
                    kFailed);
  }
  mq::Settings connection;
  bool secure = true;
  if (ktserr::Err err = mq::ServiceConnection(&connection, &secure)) {
    return Complain("position", "Kafka settings: " + err.Text(), kFailed);
  }
  std::unique_ptr<mq::GroupClient> kafka;
  if (ktserr::Err err =
          mq::GroupClient::Open(connection, kGroup, std::chrono::seconds(10), &kafka)) {
    return Complain("position", err.Text(), kFailed);
  }
  std::unique_ptr<db::sqlDb> store;
  if (ktserr::Err err = openStore(args, &store)) return Complain("position", err.Text(), kFailed);
  Positions p;
  if (ktserr::Err err = readPositions(*kafka, *store, &p)) {
    return Complain("position", err.Text(), kFailed);
  }
  bool move = false;
  int64_t to = 0;
  if (ktserr::Err err = target(args, p, &move, &to)) {
    return Complain("position", err.Text(), kUsage);
  }
  if (!move) {
    printPositions(p);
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
  if (ktserr::Err err = kafka->Commit(kTopic, kPartition, to)) {
    return Complain("position",
                    "the store's position is now " + std::to_string(to) +
                        " but the Kafka commit failed: " + err.Text() +
                        "; run the command again",
                    kFailed);
  }
  Positions after;
  if (ktserr::Err err = readPositions(*kafka, *store, &after)) {
    return Complain("position", "moved, but reading back: " + err.Text(), kFailed);
  }
  std::printf("Moved both positions to %lld.\n", static_cast<long long>(to));
  printPositions(after);
  store->ShutDown();
  return kOK;
}

}  // namespace ctl

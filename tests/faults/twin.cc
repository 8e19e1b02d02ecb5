// tallimer-twin [--upto OFFSET] [--on-sigusr1] [--loglevel LEVEL]: a second consumer of the
// service's partition, for the fault runs. It consumes partition 0 of ReportingEvents with the
// service's position rule (offset group "tallimer", started at the greater of the Kafka commit and
// the store's position) and stores each batch with the service's handler (collector::Dispatch's
// ProcessBatch) against its own store, until SIGTERM or SIGINT. The daemon's fixed ports allow one
// daemon per host; this is the other writer of the same position row.
//
// The store is db::sqlDb on DB_URI (host:port for MySQL/MariaDB, server=HOST,PORT for SQL Server),
// DB_USER and DB_PASS, over TLS with DB_CLIENT_CA as the trusted root when DB_SECURE is "yes"
// (plain otherwise); the brokers are KAFKA_URI and KAFKA_SECURE_MODE (the consumer's environment
// mode: ZK_URI must not be set).
//
// --upto OFFSET: stores only the messages below OFFSET, then exits; nothing at or after it is
// stored or marked. --on-sigusr1: once the store and the consumer are set up (the start offset
// chosen), prints "twin: ready" and starts consuming only at SIGUSR1, so that a test can line it
// up behind another session within milliseconds. The log lines go to stdout at LEVEL (default
// warn). At the end it prints "twin: consumed N, stored M, batches B" (M counts the messages its
// own commits stored, not those found stored before).
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "db/datastore.h"
#include "klog/klog.h"
#include "metrics/metrics.h"
#include "mq/mq.h"

namespace {

constexpr const char* kTopic = "ReportingEvents";
constexpr const char* kGroup = "tallimer";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The store's parameters from the environment.
struct EnvParams final : db::ParamSource {
  ktserr::Err Creds(db::DBCreds* out) override {
    *out = {Env("DB_URI"), Env("DB_USER"), Env("DB_PASS")};
    return {};
  }
  ktserr::Err SecureInfo(db::DBSecureInfo* out) override {
    const std::string secure = Env("DB_SECURE");
    *out = {.secure = secure.empty() ? "no" : secure, .ca = Env("DB_CLIENT_CA")};
    return {};
  }
  ktserr::Err ConnParam(std::string* out) override {
    out->clear();
    return {};
  }
};

std::atomic<bool> g_reachedUpto{false};
std::atomic<long long> g_consumed{0}, g_batches{0};

// The service's handler on store, on the messages below upto (all when upto < 0). A batch that
// reaches upto is never marked: its part below is stored, then the handler says "try again" and
// the process ends.
mq::BatchHandler Handler(db::Store& store, int64_t upto) {
  return [dispatch = collector::Dispatch(store), upto](
             const mq::Batch& batch, std::vector<ktserr::Err>* errs) -> ktserr::Err {
    if (g_reachedUpto) return ktserr::Retriable("the twin is ending");
    mq::Batch part = batch;
    if (upto >= 0) {
      while (!part.messages.empty() && part.messages.back().Offset >= upto) {
        part.messages.pop_back();
      }
    }
    if (!part.messages.empty()) {
      if (ktserr::Err err = dispatch.ProcessBatch(part, errs)) return err;
      g_consumed += static_cast<long long>(part.messages.size());
      ++g_batches;
    }
    if (part.messages.size() == batch.messages.size()) return {};
    g_reachedUpto = true;
    return ktserr::Retriable("the twin stores nothing at or after --upto");
  };
}

// The messages stored by this process's commits: the sum of tallimer_records_stored_total.
double StoredRecords() {
  double sum = 0;
  const std::string text = metrics::Serialize();
  size_t at = 0;
  while ((at = text.find("\ntallimer_records_stored_total{", at)) != std::string::npos) {
    const size_t end = text.find('\n', at + 1);
    const size_t space = text.rfind(' ', end);
    sum += std::strtod(text.c_str() + space + 1, nullptr);
    at = end;
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t upto = -1;
  std::string level = "warn";
  bool onSignal = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--upto") && i + 1 < argc) {
      upto = std::strtoll(argv[++i], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--on-sigusr1")) {
      onSignal = true;
    } else if (!std::strcmp(argv[i], "--loglevel") && i + 1 < argc) {
      level = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--upto OFFSET] [--on-sigusr1] [--loglevel LEVEL]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!Env("ZK_URI").empty()) {
    std::fprintf(stderr,
                 "twin: ZK_URI must not be set (the twin reads its settings from the "
                 "environment)\n");
    return 2;
  }
  klog::KlogInit(klog::Logger{.LogLevel = level});

  // Signals are taken by sigwait and sigtimedwait below; every thread started from here on has
  // them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigset_t blocked = stop;
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  auto store = std::make_unique<db::sqlDb>(std::make_unique<EnvParams>());
  if (ktserr::Err err = store->Init()) {
    std::fprintf(stderr, "twin: store: %s\n", err.Text().c_str());
    return 1;
  }
  db::Store& s = *store;

  mq::consopt position = mq::ManageOffset(
      kGroup,
      {[&s](const std::string& g, const std::string& topic, int32_t partition, int64_t* next,
            bool* found) { return s.ReadPosition(g, topic, partition, next, found); },
       [&s](int64_t next) { return s.SetPosition(kGroup, kTopic, 0, next); }});
  std::unique_ptr<mq::Consumer> consumer;
  if (ktserr::Err err = mq::NewConsumer(kTopic, position, &consumer)) {
    std::fprintf(stderr, "twin: consumer: %s\n", err.Text().c_str());
    return 1;
  }
  const int64_t start = consumer->Offset();
  if (onSignal) {
    std::printf("twin: ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&blocked, &sig);
    if (sig != SIGUSR1) return consumer->Close() ? 1 : 0;
  }
  if (ktserr::Err err = consumer->Handle(Handler(s, upto))) {
    std::fprintf(stderr, "twin: handle: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("twin: consuming from %lld\n", static_cast<long long>(start));
  std::fflush(stdout);

  const timespec tick{0, 100 * 1000 * 1000};
  while (!g_reachedUpto && sigtimedwait(&stop, nullptr, &tick) < 0) {
  }
  int status = 0;
  if (ktserr::Err err = consumer->Close()) {
    std::fprintf(stderr, "twin: close: %s\n", err.Text().c_str());
    status = 1;
  } else {
    consumer.reset();
  }
  std::printf("twin: consumed %lld, stored %.0f, batches %lld\n", g_consumed.load(),
              StoredRecords(), g_batches.load());
  std::fflush(stdout);
  if (status == 0) {
    store->ShutDown();
  } else {
    static_cast<void>(store.release());  // a save may still use it
  }
  return status;
}

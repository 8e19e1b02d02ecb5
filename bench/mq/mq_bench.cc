// mq_bench: messages per second from assign/Handle to the last message of a window of 14,000
// messages (about 4 MB) produced beforehand to a development broker, for librdkafka's raw poll
// loop and for the consumer handing its batches to a no-op handler (marking included), each
// run in a process of its own so that its peak RSS is its own.
//
//   mq_bench [--devbroker PATH] [--runs N]
//
// MQ_BENCH_EXTRA="prop=value,prop=value" adds librdkafka properties to the consumer's client,
// for trying settings.
#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "klog/klog.h"
#include "mq/kafka_handles.h"
#include "mq/mq_internal.h"

// Declared so that posix_spawn can hand this process's environment to the broker and to each child
// run, which is how MQ_BENCH_EXTRA reaches the "ours" child.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Each value is the index's digits followed by 280 'e's, so 281 to 285 bytes. The summary's
// estimate of kValueSize + 5 gives 14,000 × 285 / 1e6 ≈ 4.0 MB.
constexpr int kMessages = 14000;
constexpr size_t kValueSize = 280;
const char* const kTopic = "ReportingEvents";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mq_bench: %s\n", what.c_str());
  std::exit(1);
}

// The conf is released only after rd_kafka_new succeeds, because librdkafka takes ownership of it
// only then. On failure, Die exits while the ConfPtr still owns it.
mq::KafkaPtr NewClient(rd_kafka_type_t type, std::vector<std::pair<std::string, std::string>> p) {
  mq::ConfPtr conf;
  if (auto err = mq::NewConf(p, &conf)) Die(err.Text());
  char errstr[512];
  mq::KafkaPtr rk(rd_kafka_new(type, conf.get(), errstr, sizeof errstr));
  if (!rk) Die(errstr);
  conf.release();
  return rk;
}

// Every message goes to partition 0 so the consumers read one ordered window. On QUEUE_FULL it
// polls for 10 ms to serve delivery reports, then retries the same message.
void ProduceWindow(const std::string& uri) {
  auto rk = NewClient(RD_KAFKA_PRODUCER, {{"bootstrap.servers", uri}, {"linger.ms", "20"}});
  std::string value(kValueSize, 'e');
  for (int i = 0; i < kMessages; i++) {
    std::string v = std::to_string(i) + value;
    for (;;) {
      rd_kafka_resp_err_t err =
          rd_kafka_producev(rk.get(), RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_PARTITION(0),
                            RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                            RD_KAFKA_V_VALUE(v.data(), v.size()), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        rd_kafka_poll(rk.get(), 10);
        continue;
      }
      if (err) Die(rd_kafka_err2str(err));
      break;
    }
  }
  // A nonzero flush result means some messages were still undelivered after 30 s.
  if (rd_kafka_flush(rk.get(), 30000)) Die("produce did not finish");
}

// The peak RSS of this process image: VmHWM, which (unlike ru_maxrss) does not carry the
// parent's peak over an exec.
long MaxRSSKiB() {
  // atol starts after the "VmHWM:" prefix, skips the padding and stops at " kB", so the number is
  // in KiB. It returns -1 if the line is absent.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Child: librdkafka's own consumer loop from offset 0 to the last message.
int RunRaw(const std::string& uri, const std::string& group) {
  // Auto commit is off so this run leaves no committed offset behind. The explicit assign at
  // offset 0 ignores the group's stored offset anyway.
  auto rk =
      NewClient(RD_KAFKA_CONSUMER,
                {{"bootstrap.servers", uri}, {"group.id", group}, {"enable.auto.commit", "false"}});
  rd_kafka_poll_set_consumer(rk.get());
  mq::PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), kTopic, 0)->offset = 0;
  // The clock starts before assign, as in RunOurs before Handle, so both figures include partition
  // assignment.
  auto start = Clock::now();
  if (rd_kafka_assign(rk.get(), list.get())) Die("assign failed");
  int got = 0;
  while (got < kMessages) {
    mq::MessagePtr m(rd_kafka_consumer_poll(rk.get(), 1000));
    // Only messages without an error count. Null polls and error events, such as partition EOF,
    // keep the loop going.
    if (m && !m->err) got++;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // Prints one "nanoseconds KiB" line, the format that Parse expects.
  std::printf("%lld %ld\n", static_cast<long long>(ns), MaxRSSKiB());
  rd_kafka_consumer_close(rk.get());
  return 0;
}

// Child: the consumer with a no-op handler, from the group's committed offset 0.
int RunOurs(const std::string& uri, const std::string& group) {
  // Logging is held at error level so per-message debug lines stay out of the timing.
  klog::SetLevelSource([](std::string* level, std::shared_ptr<kzk::LevelChannel>*) {
    *level = "error";
    return ktserr::Err();
  });
  ::unsetenv("ZK_URI");
  ::setenv("KAFKA_URI", uri.c_str(), 1);
  ::setenv("KAFKA_SECURE_MODE", "no", 1);
  std::unique_ptr<mq::Consumer> c;
  mq::ClientTuning tuning;
  // A comma-separated list of key=value pairs. For example,
  // "fetch.wait.max.ms=10,fetch.min.bytes=1" yields two extra properties.
  if (const char* x = std::getenv("MQ_BENCH_EXTRA")) {
    std::string e = x;
    size_t pos = 0;
    while (pos < e.size()) {
      size_t comma = e.find(',', pos);
      if (comma == std::string::npos) comma = e.size();
      std::string kv = e.substr(pos, comma - pos);
      size_t eq = kv.find('=');
      tuning.extra.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
      pos = comma + 1;
    }
  }
  if (auto err = mq::NewConsumerTuned(kTopic, {mq::ManageOffset(group)}, tuning, &c)) {
    Die(err.Text());
  }
  std::mutex mu;
  std::condition_variable done;
  std::atomic<int> got{0};
  auto start = Clock::now();
  // Every message is marked with an empty Err. fetch_add returns the previous total, so adding the
  // batch size gives the new one. For example, 13,600 + 400 = 14,000 triggers the notify.
  auto err = c->Handle([&](const mq::Batch& b, std::vector<ktserr::Err>* errs) {
    errs->assign(b.messages.size(), ktserr::Err());
    if (got.fetch_add(static_cast<int>(b.messages.size())) + static_cast<int>(b.messages.size()) >=
        kMessages) {
      // Notifying under the mutex means the waiter cannot check the predicate and then miss a
      // notify before it blocks.
      std::lock_guard<std::mutex> lock(mu);
      done.notify_all();
    }
    return ktserr::Err();
  });
  if (err) Die(err.Text());
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate is rechecked on wake, so spurious wakeups are harmless and a count reached
    // before the wait returns at once.
    done.wait(lock, [&] { return got.load() >= kMessages; });
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  std::printf("%lld %ld\n", static_cast<long long>(ns), MaxRSSKiB());
  // stdout is a pipe here and so fully buffered. Flushing gets the figures to the parent before
  // Close does any slow shutdown.
  std::fflush(stdout);
  c->Close();
  return 0;
}

// Runs this program in mode and returns what it printed.
std::string RunChild(const std::string& mode, const std::string& uri, const std::string& group) {
  // The child's stdout is dup2'd onto the pipe's write end, and its copy of the read end is
  // closed.
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // Re-executing the same binary with four arguments lands in main's argc == 4 dispatch to RunRaw
  // or RunOurs.
  std::string self = "/proc/self/exe";
  std::vector<std::string> args{"mq_bench", mode, uri, group};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) Die("spawn");
  posix_spawn_file_actions_destroy(&fa);
  // The parent must close its write end; otherwise read never sees end of file and the loop below
  // blocks forever.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A signal or nonzero exit from any child aborts the whole benchmark.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(mode + " run failed");
  return out;
}

struct Figure {
  double msgsPerSec;
  double rssMiB;
};

Figure Parse(const std::string& out) {
  long long ns = 0;
  long rss = 0;
  if (std::sscanf(out.c_str(), "%lld %ld", &ns, &rss) != 2 || ns <= 0) Die("bad child output");
  return {kMessages / (static_cast<double>(ns) / 1e9), rss / 1024.0};
}

// Synchronously commits offset 0 for partition 0 under the fresh group, so the "ours" child's
// managed offset starts at the window's first message.
void CommitStart(const std::string& uri, const std::string& group) {
  auto rk = NewClient(RD_KAFKA_CONSUMER, {{"bootstrap.servers", uri}, {"group.id", group}});
  mq::PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), kTopic, 0)->offset = 0;
  if (rd_kafka_commit(rk.get(), list.get(), 0)) Die("commit failed");
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are checked first so that spawned runs never start a broker.
  if (argc == 4 && std::string(argv[1]) == "raw") return RunRaw(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "ours") return RunOurs(argv[2], argv[3]);
  std::string broker;
#ifdef DEVBROKER
  broker = DEVBROKER;
#endif
  int runs = 3;
  // Flags are read in pairs. A trailing flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--devbroker") broker = argv[i + 1];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (broker.empty()) Die("no development broker: pass --devbroker PATH");

  // The broker writes its address into this file. The pid in the name keeps concurrent benchmarks
  // apart.
  std::string addr = "/tmp/mq_bench_" + std::to_string(getpid()) + ".addr";
  pid_t bpid = -1;
  std::vector<std::string> bargs{broker, addr, "--lifetime", "600"};
  std::vector<char*> bargv;
  for (auto& a : bargs) bargv.push_back(a.data());
  bargv.push_back(nullptr);
  if (posix_spawn(&bpid, broker.c_str(), nullptr, nullptr, bargv.data(), environ) != 0) {
    Die("cannot start " + broker);
  }
  std::string uri;
  // Waits up to 100 × 100 ms, about 10 s, for the broker to write a non-empty first line.
  for (int i = 0; i < 100 && uri.empty(); i++) {
    std::ifstream in(addr);
    std::getline(in, uri);
    if (uri.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (uri.empty()) Die("development broker did not start");

  ProduceWindow(uri);
  std::vector<Figure> raw, ours;
  for (int r = 0; r < runs; r++) {
    // Each run uses new group names, so no offsets committed by an earlier run carry over.
    raw.push_back(Parse(RunChild("raw", uri, "bench-raw-" + std::to_string(r))));
    std::string group = "bench-ours-" + std::to_string(r);
    CommitStart(uri, group);
    ours.push_back(Parse(RunChild("ours", uri, group)));
  }
  // The broker lives until all runs finish, because every run reads the same produced window.
  kill(bpid, SIGTERM);
  waitpid(bpid, nullptr, 0);
  std::remove(addr.c_str());

  // The maxima are taken independently, so the best throughput and the highest peak RSS can come
  // from different runs.
  auto best = [](const std::vector<Figure>& v) {
    Figure b{0, 0};
    for (const auto& f : v) {
      b.msgsPerSec = std::max(b.msgsPerSec, f.msgsPerSec);
      b.rssMiB = std::max(b.rssMiB, f.rssMiB);
    }
    return b;
  };
  Figure br = best(raw), bo = best(ours);
  std::printf("window: %d messages of ~%zu bytes (%.1f MB), %d runs each\n", kMessages,
              kValueSize + 5, kMessages * (kValueSize + 5) / 1e6, runs);
  for (int r = 0; r < runs; r++) {
    std::printf("run %d: raw %.0f msg/s (%.1f MiB), mq %.0f msg/s (%.1f MiB)\n", r + 1,
                raw[r].msgsPerSec, raw[r].rssMiB, ours[r].msgsPerSec, ours[r].rssMiB);
  }
  std::printf("raw librdkafka poll loop: %.0f msg/s (best), peak RSS %.1f MiB\n", br.msgsPerSec,
              br.rssMiB);
  std::printf("mq consumer, no-op handler: %.0f msg/s (best), peak RSS %.1f MiB\n", bo.msgsPerSec,
              bo.rssMiB);
  // Takes v by value so sorting leaves the per-run order intact. With 3 runs it picks index 1;
  // with an even count it takes the upper middle.
  auto median = [](std::vector<Figure> v) {
    std::sort(v.begin(), v.end(),
              [](const Figure& a, const Figure& b) { return a.msgsPerSec < b.msgsPerSec; });
    return v[v.size() / 2].msgsPerSec;
  };
  std::printf("ratio mq/raw: best %.2f, median %.2f (goal >= 0.8); mq peak RSS goal <= 32 MiB\n",
              bo.msgsPerSec / br.msgsPerSec, median(ours) / median(raw));
  return 0;
}

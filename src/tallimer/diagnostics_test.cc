/*
 * Tests the diagnostic routes end to end: each test starts a Listener on a kernel-chosen port with
 * the routes installed and talks to it through an httplib client. Three C-linkage helpers give
 * stacks and profiles a known name to find: a parked thread, a busy loop and a steady allocator.
 * Thread dumps are checked against a named parked thread, a thread that blocks all signals and
 * librdkafka's own threads. With gperftools, the tests cover the seconds parameter, one CPU
 * profile at a time, google-pprof reading a CPU profile, and both heap modes; without it, they
 * check that both profile endpoints answer 501.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <librdkafka/rdkafka.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tallimer/http_server.h"

#ifdef TALLIMER_HAVE_GPERFTOOLS
#include <gperftools/profiler.h>
#endif

// Exported (the test links -rdynamic) and never inlined, so stacks and profiles can name them.
extern "C" {
__attribute__((noinline)) void DiagParkedThread(std::atomic<bool>* release);
__attribute__((noinline)) double DiagBusyLoop(const std::atomic<bool>* stop);
__attribute__((noinline)) void DiagKeepAllocating(const std::atomic<bool>* stop,
                                                  std::vector<std::unique_ptr<char[]>>* keep);
}

// Polls the flag every millisecond, so a dump taken meanwhile finds this function on the thread's
// stack until release is set.
void DiagParkedThread(std::atomic<bool>* release) {
  while (!release->load()) ::usleep(1000);
}

double DiagBusyLoop(const std::atomic<bool>* stop) {
  // volatile keeps the compiler from folding the loop away, so the CPU time is spent, and sampled,
  // in this function.
  volatile double x = 1;
  // A relaxed load is enough because only the flag's eventual change matters; it is checked once
  // per 10000 iterations.
  while (!stop->load(std::memory_order_relaxed)) {
    for (int i = 0; i < 10000; ++i) x = x * 1.0000001 + 1e-9;
  }
  return x;
}

void DiagKeepAllocating(const std::atomic<bool>* stop, std::vector<std::unique_ptr<char[]>>* keep) {
  while (!stop->load()) {
    // Each 64 KiB block is kept in keep, so every allocation stays live until the profile ends;
    // only this thread touches keep until it is joined.
    keep->push_back(std::make_unique<char[]>(64 * 1024));
    ::usleep(1000);
  }
}

namespace {

class Diagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    tallimer::InstallDiagnosticRoutes(listener_.GetRoutes());
    listener_.Start();
    // The listener is built with port 0 (see listener_), so Port() must report the port actually
    // bound.
    ASSERT_GT(listener_.Port(), 0);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", listener_.Port());
    // Ninety seconds is longer than the longest profile of 60 seconds, so a profile request does
    // not time out.
    c.set_read_timeout(90, 0);
    return c;
  }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(listener_.Port()); }

  // The name "test-diag" is looked for in the thread dump as the listener's thread; errors
  // reported to the callback are ignored.
  tallimer::Listener listener_{"test-diag", 0, [](ktserr::Err) {}};
};

TEST_F(Diagnostics, SymbolLookupAsPprofAsks) {
  auto c = Client();
  auto probe = c.Get("/debug/pprof/symbol");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->body, "num_symbols: 1\n");

  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&DiagBusyLoop));
  // An address inside the function, one no module holds, and junk.
  char inside[32];
  std::snprintf(inside, sizeof inside, "%p",
                reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&DiagBusyLoop) + 4));
  // One exact address, 0x10 which no module maps, "nonsense" which strtoull rejects, and an
  // address 4 bytes into the function: only the first and last should be answered, in that order.
  std::string post = std::string(addr) + "+0x10+nonsense+" + inside;
  auto r = c.Post("/debug/pprof/symbol", post, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // This assumes glibc's %p output (lowercase hex with a 0x prefix) matches the handler's
  // "0x%llx".
  EXPECT_EQ(r->body, std::string(addr) + " DiagBusyLoop\n" + inside + " DiagBusyLoop\n");
}

TEST_F(Diagnostics, ThreadsNamedWithStacksAndUnsampledOnesSaid) {
  std::atomic<bool> release{false};
  std::promise<void> parked, maskedUp;
  // The thread is named before parked is signalled, so the dump cannot see it unnamed.
  std::thread waiter([&] {
    pthread_setname_np(pthread_self(), "diag-waiter");
    parked.set_value();
    DiagParkedThread(&release);
  });
  std::thread masked([&] {
    sigset_t all;
    sigfillset(&all);
    // sigfillset plus SIG_BLOCK puts the stack signal in this thread's SigBlk mask, which the dump
    // reads from /proc.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "diag-masked");
    maskedUp.set_value();
    while (!release.load()) ::usleep(1000);
  });
  parked.get_future().wait();
  maskedUp.get_future().wait();

  auto c = Client();
  auto r = c.Get("/debug/pprof/threads");
  // Release and join come before the assertions: a failed ASSERT returns early, and destroying a
  // joinable std::thread would terminate the test binary.
  release = true;
  waiter.join();
  masked.join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string& body = r->body;
  size_t w = body.find("\"diag-waiter\"\n");
  ASSERT_NE(w, std::string::npos) << body;
  // The waiter's section runs to the next thread header; if none follows, next is npos and substr
  // takes the rest of the body.
  size_t next = body.find("\nthread ", w);
  EXPECT_NE(body.substr(w, next - w).find("DiagParkedThread"), std::string::npos) << body;
  EXPECT_NE(body.find("\"diag-masked\" not sampled: the thread blocks signals"), std::string::npos)
      << body;
  EXPECT_NE(body.find("\"test-diag\""), std::string::npos) << body;  // the listener's thread
  // The serving thread reads its own stack directly, so its header is followed at once by frame
  // #0.
  EXPECT_NE(body.find("(serving this request)\n  #0 "), std::string::npos) << body;
}

// librdkafka blocks every signal in its own threads: they are listed, and said to be unsampled.
TEST_F(Diagnostics, KafkaClientThreadsListedAsNotSampled) {
  char errstr[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // Port 1 on loopback is unlikely to have a broker; the producer still starts its "rdk:" threads
  // without connecting.
  ASSERT_EQ(rd_kafka_conf_set(conf, "bootstrap.servers", "127.0.0.1:1", errstr, sizeof errstr),
            RD_KAFKA_CONF_OK);
  struct KafkaDestroy {
    void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
  };
  std::unique_ptr<rd_kafka_t, KafkaDestroy> rk(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr));
  ASSERT_TRUE(rk) << errstr;
  auto c = Client();
  auto r = c.Get("/debug/pprof/threads");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  std::istringstream lines(r->body);
  int kafkaThreads = 0;
  for (std::string line; std::getline(lines, line);) {
    // Only header lines count, and only when the quoted thread name begins with "rdk:".
    if (line.rfind("thread ", 0) != 0 || line.find("\"rdk:") == std::string::npos) continue;
    ++kafkaThreads;
    EXPECT_NE(line.find("not sampled: the thread blocks signals"), std::string::npos) << line;
  }
  EXPECT_GT(kafkaThreads, 0) << r->body;
}

#ifdef TALLIMER_HAVE_GPERFTOOLS

// Runs a shell command and returns its standard output.
std::string RunShell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // On popen failure status is left untouched; callers start it at -1 so the failure reads as
  // nonzero.
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

TEST_F(Diagnostics, ProfileRefusesBadSecondsAndASecondRun) {
  auto c = Client();
  // 0 and 61 fall outside 1..60, "x" and "5s" leave unparsed text, and "" is present but empty:
  // all must get 400.
  for (const char* bad : {"0", "61", "x", "", "5s"}) {
    auto r = c.Get((std::string("/debug/pprof/profile?seconds=") + bad).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << bad;
  }
  auto first = std::async(std::launch::async,
                          [this] { return Client().Get("/debug/pprof/profile?seconds=2"); });
  // Once the first run has started the profiler, a second request is refused.
  ProfilerState state{};
  // The server runs in this process, so the profiler state seen here is the one the first request
  // started; waiting up to 10 s for it ensures the second request arrives mid-profile.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !state.enabled && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ProfilerGetCurrentState(&state);
  }
  ASSERT_TRUE(state.enabled);
  auto second = Client().Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(second);
  // 409 comes either from the busy flag or from the profiler already being enabled.
  EXPECT_EQ(second->status, 409);
  auto done = first.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
}

TEST_F(Diagnostics, PprofReadsTheCpuProfileOfABusyThread) {
  std::atomic<bool> stop{false};
  std::thread busy([&] { DiagBusyLoop(&stop); });
  testsupport::TempDir tmp("diagtest");
  // Remote form: google-pprof fetches the profile, the program name (cmdline) and the symbols.
  int status = -1;
  // PPROF_TMPDIR keeps google-pprof's fetched files inside the temporary directory; stderr is
  // merged so a failure shows pprof's messages.
  std::string out = RunShell("PPROF_TMPDIR='" + tmp.path() + "' google-pprof --text --seconds=2 '" +
                                 Base() + "/debug/pprof/profile' 2>&1",
                             &status);
  stop = true;
  busy.join();
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("DiagBusyLoop"), std::string::npos) << out;
}

TEST_F(Diagnostics, HeapProfileOfAFewSecondsNamesTheAllocator) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<char[]>> keep;
  std::thread alloc([&] { DiagKeepAllocating(&stop, &keep); });
  // An explicit seconds parameter selects the heap-profiler path even when sampling is on.
  auto r = Client().Get("/debug/pprof/heap?seconds=1");
  stop = true;
  alloc.join();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_EQ(r->body.rfind("heap profile:", 0), 0u) << r->body.substr(0, 200);
  // The live allocations' stacks ("@ 0x... 0x...") run through the allocating function.
  bool named = false;
  std::istringstream lines(r->body);
  for (std::string line; std::getline(lines, line) && !named;) {
    size_t at = line.find(" @ ");
    if (at == std::string::npos) continue;
    std::istringstream pcs(line.substr(at + 3));
    for (std::string pc; pcs >> pc && !named;) {
      Dl_info info{};
      if (pc.rfind("0x", 0) != 0) continue;
      // Resolving each stack address with dladdr needs DiagKeepAllocating exported, which the
      // -rdynamic link provides.
      void* addr = reinterpret_cast<void*>(std::strtoull(pc.c_str(), nullptr, 16));
      named = dladdr(addr, &info) != 0 && info.dli_sname != nullptr &&
              std::string(info.dli_sname) == "DiagKeepAllocating";
    }
  }
  EXPECT_TRUE(named) << r->body.substr(0, 2000);
}

// tcmalloc reads TCMALLOC_SAMPLE_PARAMETER when the process starts, so the test runs itself again
// with it set; there, heap without seconds answers at once with the sampled live heap.
TEST_F(Diagnostics, HeapSampleWhenSamplingWasOnAtStart) {
  const char* sampling = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  if (sampling == nullptr) {
    int status = -1;
    // The process reruns its own executable through /proc/self's exe link, filtered to this test;
    // in the child the variable is set, so it takes the branch below.
    std::string out =
        RunShell("TCMALLOC_SAMPLE_PARAMETER=4096 /proc/" + std::to_string(::getpid()) +
                     "/exe --gtest_filter=Diagnostics.HeapSampleWhenSamplingWasOnAtStart"
                     " 2>&1",
                 &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }
  std::vector<std::unique_ptr<char[]>> keep;
  // 256 blocks of 64 KiB, 16 MiB in all, leave plenty of sampled allocations at a sample parameter
  // of 4096.
  for (int i = 0; i < 256; ++i) keep.push_back(std::make_unique<char[]>(64 * 1024));
  auto r = Client().Get("/debug/pprof/heap");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind("heap profile:", 0), 0u) << r->body.substr(0, 200);
  EXPECT_NE(r->body.find(" @ 0x"), std::string::npos) << r->body.substr(0, 500);
  // The sampler's own header (the heap profiler writes "@ heapprofile").
  EXPECT_NE(r->body.substr(0, r->body.find('\n')).find("@ heap_v2/4096"), std::string::npos)
      << r->body.substr(0, 200);
}

#else

// Without gperftools, both profile routes still exist and must refuse with 501 rather than 404.
TEST_F(Diagnostics, ProfilesAnswer501WithoutGperftools) {
  auto c = Client();
  for (const char* path : {"/debug/pprof/profile?seconds=1", "/debug/pprof/heap"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501) << path;
  }
}

#endif

}  // namespace

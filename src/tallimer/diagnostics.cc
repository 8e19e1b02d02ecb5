// The diagnostic server's endpoints under /debug/pprof/, in the layout google-pprof expects:
//
//   cmdline              the command line, arguments separated by NUL
//   profile?seconds=N    a gperftools CPU profile of the next N seconds (1..60, default 30)
//   heap[?seconds=N]     a heap profile: the sampled live heap when the process started with
//                        TCMALLOC_SAMPLE_PARAMETER set (tcmalloc samples nothing otherwise) and
//                        no seconds are asked for; else the allocations of the next N seconds
//                        (1..60, default 10) that are still live, from the heap profiler
//   symbol               address-to-name lookup as google-pprof asks it
//   threads              every thread by name, with the stack of each one that takes a signal
//
// Only one CPU profile and one heap profile run at a time; another request meanwhile gets 409.
// A profile in progress is a connection in progress: the server's shutdown waits for it (at most
// the 60 seconds a profile may last). Builds without gperftools (the sanitizer builds) answer 501
// on profile and heap.
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef TALLIMER_HAVE_GPERFTOOLS
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

#include "tallimer/http_server.h"

namespace tallimer {
namespace {

using Clock = std::chrono::steady_clock;

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirClose>;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void plain(Response& res, int status, const std::string& text) {
  res.Set(status, text, "text/plain; charset=utf-8");
}

// ---------------------------------------------------------------------------------------------
// Names of code addresses.

// "name+0xoff (module)" for an address, or "0xaddr (module)" when no symbol covers it. Names come
// from the dynamic symbol table, so the binary's own functions need -rdynamic.
std::string describeAddress(const void* addr) {
  Dl_info info{};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", addr);
  if (dladdr(addr, &info) == 0) return buf;
  std::string out;
  if (info.dli_sname != nullptr) {
    int status = -1;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    out = status == 0 && demangled ? demangled.get() : info.dli_sname;
    std::snprintf(buf, sizeof buf, "+0x%" PRIxPTR,
                  reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr));
    out += buf;
  } else {
    out = buf;
  }
  if (info.dli_fname != nullptr && *info.dli_fname != '\0') {
    out += " (";
    out += info.dli_fname;
    out += ")";
  }
  return out;
}

// google-pprof's lookup: GET answers "num_symbols: 1" (lookup is available); POST (or GET with a
// query) carries addresses joined by '+', answered one "0xaddr name" line per address that a
// symbol covers.
void symbolLookup(const Request& req, Response& res) {
  const std::string& list = req.method == "POST" ? req.body : req.query;
  if (list.empty()) {
    plain(res, 200, "num_symbols: 1\n");
    return;
  }
  std::string out;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find_first_of("+, \t\r\n", start);
    if (end == std::string::npos) end = list.size();
    const std::string token = list.substr(start, end - start);
    start = end + 1;
    char* stop = nullptr;
    errno = 0;
    unsigned long long pc = std::strtoull(token.c_str(), &stop, 16);
    if (token.empty() || *stop != '\0' || errno != 0) continue;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(pc)), &info) == 0 ||
        info.dli_sname == nullptr) {
      continue;
    }
    int status = -1;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
    char head[32];
    std::snprintf(head, sizeof head, "0x%llx ", pc);
    out += head;
    out += status == 0 && demangled ? demangled.get() : info.dli_sname;
    out += '\n';
  }
  plain(res, 200, out);
}

// ---------------------------------------------------------------------------------------------
// Stacks of other threads: the thread is sent kStackSignal with tgkill and records its own
// stack with backtrace() in the handler. A thread that blocks the signal (librdkafka blocks all
// signals in its threads) cannot be sampled and is listed as such.

constexpr int kMaxFrames = 64;
constexpr auto kSampleWait = std::chrono::milliseconds(500);

int stackSignal() { return SIGRTMIN + 3; }

// One sample at a time (dumps are serialised by g_dump_mu). target holds the tid asked for; the
// handler of that thread claims it by swapping in -tid, so a late handler of an earlier,
// abandoned request finds a different value and leaves the slot alone.
struct StackSlot {
  std::atomic<pid_t> target{0};
  std::atomic<bool> done{false};
  void* frames[kMaxFrames];
  int depth = 0;
};
StackSlot g_slot;
std::mutex g_dump_mu;

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void onStackSignal(int) {
  const int saved = errno;
  const pid_t self = currentTid();
  pid_t expected = self;
  if (g_slot.target.compare_exchange_strong(expected, -self)) {
    g_slot.depth = ::backtrace(g_slot.frames, kMaxFrames);
    g_slot.done.store(true, std::memory_order_release);
  }
  errno = saved;
}

void installStackHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace() loads the unwinder, which is not safe inside a signal handler.
    void* warm[2];
    ::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = onStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(stackSignal(), &sa, nullptr);
  });
}

// True when the thread's blocked-signal mask (from /proc) holds sig.
bool blocksSignal(pid_t tid, int sig) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> (sig - 1)) & 1ULL;
  }
  return false;
}

// Samples one other thread. Returns the frames at the interrupted point, or sets *why.
std::vector<void*> sampleThread(pid_t tid, std::string* why) {
  const int sig = stackSignal();
  if (blocksSignal(tid, sig)) {
    *why = "not sampled: the thread blocks signals";
    return {};
  }
  g_slot.done.store(false);
  g_slot.depth = 0;
  g_slot.target.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, sig) != 0) {
    g_slot.target.store(0);
    *why = std::string("not sampled: ") + std::strerror(errno);
    return {};
  }
  const Clock::time_point deadline = Clock::now() + kSampleWait;
  while (!g_slot.done.load(std::memory_order_acquire) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!g_slot.done.load(std::memory_order_acquire)) {
    pid_t expected = tid;
    if (g_slot.target.compare_exchange_strong(expected, 0)) {
      *why = "not sampled: no answer to the signal within 500ms";
      return {};
    }
    // The handler has claimed the slot and is writing it: it finishes without blocking.
    while (!g_slot.done.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  // Frame 0 is the handler, frame 1 the kernel's signal trampoline.
  std::vector<void*> frames;
  for (int i = 2; i < g_slot.depth; ++i) frames.push_back(g_slot.frames[i]);
  g_slot.target.store(0);
  return frames;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> tids;
  DirHandle dir(::opendir("/proc/self/task"));
  if (!dir) return tids;
  while (dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::string threadName(pid_t tid) {
  std::string name = readFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

void dumpThreads(const Request&, Response& res) {
  installStackHandler();
  std::lock_guard lock(g_dump_mu);
  const pid_t self = currentTid();
  std::ostringstream body;
  std::vector<pid_t> tids = threadIds();
  int unsampled = 0;
  std::ostringstream threads;
  for (pid_t tid : tids) {
    std::vector<void*> frames;
    std::string why;
    if (tid == self) {
      void* own[kMaxFrames];
      int n = ::backtrace(own, kMaxFrames);
      frames.assign(own, own + n);
    } else {
      frames = sampleThread(tid, &why);
    }
    threads << "thread " << tid << " \"" << threadName(tid) << "\"";
    if (tid == self) threads << " (serving this request)";
    if (!why.empty()) {
      ++unsampled;
      threads << " " << why << "\n\n";
      continue;
    }
    threads << "\n";
    for (size_t i = 0; i < frames.size(); ++i) {
      threads << "  #" << i << " " << describeAddress(frames[i]) << "\n";
    }
    threads << "\n";
  }
  body << "threads: " << tids.size() << ", not sampled: " << unsampled << "\n\n"
       << threads.str();
  plain(res, 200, body.str());
}

// ---------------------------------------------------------------------------------------------
// Profiles.

#ifdef TALLIMER_HAVE_GPERFTOOLS

// The "seconds" query parameter within [1, max], or fallback when absent. False when present
// but not such a number.
bool secondsParam(const Request& req, int fallback, int max, int* out) {
  std::string v;
  if (!req.Param("seconds", &v)) {
    *out = fallback;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > max) return false;
  *out = static_cast<int>(n);
  return true;
}

// Sets busy for the life of the object when it was clear; owns() tells whether it did.
class BusyFlag {
 public:
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag), owns_(!flag.exchange(true)) {}
  ~BusyFlag() {
    if (owns_) flag_.store(false);
  }
  bool owns() const { return owns_; }

 private:
  std::atomic<bool>& flag_;
  bool owns_;
};

std::atomic<bool> g_cpu_busy{false};
std::atomic<bool> g_heap_busy{false};

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

void cpuProfile(const Request& req, Response& res) {
  int seconds = 0;
  if (!secondsParam(req, 30, 60, &seconds)) {
    plain(res, 400, "seconds must be a whole number from 1 to 60\n");
    return;
  }
  BusyFlag busy(g_cpu_busy);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (!busy.owns() || state.enabled) {
    plain(res, 409, "a CPU profile is already being taken\n");
    return;
  }
  std::string path = tempDir() + "/tallimer-cpu-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    plain(res, 500, std::string("cannot create the profile file: ") + std::strerror(errno) + "\n");
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path.c_str())) {
    ::unlink(path.c_str());
    plain(res, 500, "the CPU profiler did not start\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::string profile = readFile(path);
  ::unlink(path.c_str());
  res.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  res.Set(200, std::move(profile), "application/octet-stream");
}

void heapProfile(const Request& req, Response& res) {
  const char* sample = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  std::string unused;
  if (!req.Param("seconds", &unused) && sample != nullptr && std::atol(sample) > 0) {
    std::string out;
    MallocExtension::instance()->GetHeapSample(&out);
    res.Set(200, std::move(out), "application/octet-stream");
    return;
  }
  int seconds = 0;
  if (!secondsParam(req, 10, 60, &seconds)) {
    plain(res, 400, "seconds must be a whole number from 1 to 60\n");
    return;
  }
  BusyFlag busy(g_heap_busy);
  if (!busy.owns() || IsHeapProfilerRunning()) {
    plain(res, 409, "a heap profile is already being taken\n");
    return;
  }
  // The profiler may write interim dumps under its prefix; they go into a private directory
  // that is removed afterwards.
  std::string dir = tempDir() + "/tallimer-heap-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    plain(res, 500, std::string("cannot create the profile directory: ") + std::strerror(errno) +
                        "\n");
    return;
  }
  HeapProfilerStart((dir + "/heap").c_str());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::unique_ptr<char, decltype(&std::free)> profile(GetHeapProfile(), &std::free);
  HeapProfilerStop();
  if (DirHandle d(::opendir(dir.c_str())); d) {
    while (dirent* e = ::readdir(d.get())) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        ::unlink((dir + "/" + e->d_name).c_str());
      }
    }
  }
  ::rmdir(dir.c_str());
  if (!profile) {
    plain(res, 500, "the heap profiler returned nothing\n");
    return;
  }
  res.Set(200, profile.get(), "application/octet-stream");
}

#else

void cpuProfile(const Request&, Response& res) {
  plain(res, 501, "this build has no CPU profiler (sanitizer builds leave gperftools out)\n");
}

void heapProfile(const Request&, Response& res) {
  plain(res, 501, "this build has no heap profiler (sanitizer builds leave gperftools out)\n");
}

#endif

}  // namespace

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
    std::string cmdline = readFile("/proc/self/cmdline");
    if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    res.Set(200, std::move(cmdline), "text/plain; charset=utf-8");
  });
  routes.Add("GET", "/debug/pprof/profile", cpuProfile, Routes::kWaits);
  routes.Add("GET", "/debug/pprof/heap", heapProfile, Routes::kWaits);
  routes.Add("GET", "/debug/pprof/symbol", symbolLookup);
  routes.Add("POST", "/debug/pprof/symbol", symbolLookup, Routes::kTakesBody);
  routes.Add("GET", "/debug/pprof/threads", dumpThreads, Routes::kWaits);
}

}  // namespace tallimer

// Stacks of every thread of the process. Another thread is sent kStackSignal with tgkill and
// records its own stack with backtrace() in the handler; the requesting thread reads its own
// directly. A thread that blocks the signal (librdkafka blocks all signals in its threads) cannot
// be sampled and is listed as such. Dumps run one at a time.
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tallimer/diagnostics.h"

namespace tallimer::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxFrames = 64;
constexpr auto kSampleWait = std::chrono::milliseconds(500);

int StackSignal() { return SIGRTMIN + 3; }

// One sample at a time (dumps are serialised by g_dumpMu). target holds the tid asked for; the
// handler of that thread claims it by swapping in -tid, so a late handler of an earlier,
// abandoned request finds a different value and leaves the slot alone.
struct StackSlot {
  std::atomic<pid_t> target{0};
  std::atomic<bool> done{false};
  void* frames[kMaxFrames];
  int depth = 0;
};
StackSlot g_slot;
std::mutex g_dumpMu;

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void OnStackSignal(int) {
  const int saved = errno;
  const pid_t self = CurrentTid();
  pid_t expected = self;
  if (g_slot.target.compare_exchange_strong(expected, -self)) {
    g_slot.depth = ::backtrace(g_slot.frames, kMaxFrames);
    g_slot.done.store(true, std::memory_order_release);
  }
  errno = saved;
}

void InstallStackHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace() loads the unwinder, which is not safe inside a signal handler.
    void* warm[2];
    ::backtrace(warm, 2);
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(StackSignal(), &sa, nullptr);
  });
}

// True when the thread's blocked-signal mask (from /proc) holds sig.
bool BlocksSignal(pid_t tid, int sig) {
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
std::vector<void*> SampleThread(pid_t tid, std::string* why) {
  const int sig = StackSignal();
  if (BlocksSignal(tid, sig)) {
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

std::vector<pid_t> ThreadIds() {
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

std::string ThreadName(pid_t tid) {
  std::string name = ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

void DumpThreads(const Request&, Response& res) {
  InstallStackHandler();
  std::lock_guard lock(g_dumpMu);
  const pid_t self = CurrentTid();
  std::ostringstream body;
  std::vector<pid_t> tids = ThreadIds();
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
      frames = SampleThread(tid, &why);
    }
    threads << "thread " << tid << " \"" << ThreadName(tid) << "\"";
    if (tid == self) threads << " (serving this request)";
    if (!why.empty()) {
      ++unsampled;
      threads << " " << why << "\n\n";
      continue;
    }
    threads << "\n";
    for (size_t i = 0; i < frames.size(); ++i) {
      threads << "  #" << i << " " << DescribeAddress(frames[i]) << "\n";
    }
    threads << "\n";
  }
  body << "threads: " << tids.size() << ", not sampled: " << unsampled << "\n\n" << threads.str();
  Plain(res, 200, body.str());
}

}  // namespace tallimer::diagnostics

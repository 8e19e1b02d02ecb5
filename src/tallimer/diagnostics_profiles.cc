// CPU and heap profiles from gperftools, in the formats google-pprof reads. Only one CPU profile
// and one heap profile run at a time; another request meanwhile gets 409. A profile blocks its
// connection for its whole length (at most 60 seconds), so the server's shutdown waits for it.
// tcmalloc replaces malloc, which the sanitizers need for themselves: those builds go without
// gperftools and both endpoints answer 501.
#include <string>

#ifdef TALLIMER_HAVE_GPERFTOOLS
#include <dirent.h>
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#endif

#include "tallimer/diagnostics.h"

namespace tallimer::diagnostics {

#ifdef TALLIMER_HAVE_GPERFTOOLS

namespace {

// The "seconds" query parameter within [1, max], or fallback when absent. False when present
// but not such a number.
bool SecondsParam(const Request& req, int fallback, int max, int* out) {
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

// Sets busy for the life of the object when it was clear; Owns() tells whether it did.
class BusyFlag {
 public:
  explicit BusyFlag(std::atomic<bool>& flag) : flag_(flag), owns_(!flag.exchange(true)) {}
  ~BusyFlag() {
    if (owns_) flag_.store(false);
  }
  bool Owns() const { return owns_; }

 private:
  std::atomic<bool>& flag_;
  bool owns_;
};

std::atomic<bool> g_cpuBusy{false};
std::atomic<bool> g_heapBusy{false};

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

}  // namespace

// A CPU profile of the next ?seconds=N (1..60, default 30).
void CpuProfile(const Request& req, Response& res) {
  int seconds = 0;
  if (!SecondsParam(req, 30, 60, &seconds)) {
    Plain(res, 400, "seconds must be a whole number from 1 to 60\n");
    return;
  }
  BusyFlag busy(g_cpuBusy);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (!busy.Owns() || state.enabled) {
    Plain(res, 409, "a CPU profile is already being taken\n");
    return;
  }
  std::string path = TempDir() + "/tallimer-cpu-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) {
    Plain(res, 500, std::string("cannot create the profile file: ") + std::strerror(errno) + "\n");
    return;
  }
  ::close(fd);
  if (!ProfilerStart(path.c_str())) {
    ::unlink(path.c_str());
    Plain(res, 500, "the CPU profiler did not start\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::string profile = ReadFile(path);
  ::unlink(path.c_str());
  res.headers.emplace_back("Content-Disposition", "attachment; filename=\"profile\"");
  res.Set(200, std::move(profile), "application/octet-stream");
}

// The sampled live heap when the process started with TCMALLOC_SAMPLE_PARAMETER set (tcmalloc
// samples nothing otherwise) and no seconds are asked for; else the allocations of the next
// ?seconds=N (1..60, default 10) that are still live, from the heap profiler.
void HeapProfile(const Request& req, Response& res) {
  const char* sample = std::getenv("TCMALLOC_SAMPLE_PARAMETER");
  std::string unused;
  if (!req.Param("seconds", &unused) && sample != nullptr && std::atol(sample) > 0) {
    std::string out;
    MallocExtension::instance()->GetHeapSample(&out);
    res.Set(200, std::move(out), "application/octet-stream");
    return;
  }
  int seconds = 0;
  if (!SecondsParam(req, 10, 60, &seconds)) {
    Plain(res, 400, "seconds must be a whole number from 1 to 60\n");
    return;
  }
  BusyFlag busy(g_heapBusy);
  if (!busy.Owns() || IsHeapProfilerRunning()) {
    Plain(res, 409, "a heap profile is already being taken\n");
    return;
  }
  // The profiler may write interim dumps under its prefix; they go into a private directory
  // that is removed afterwards.
  std::string dir = TempDir() + "/tallimer-heap-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    Plain(res, 500,
          std::string("cannot create the profile directory: ") + std::strerror(errno) + "\n");
    return;
  }
  HeapProfilerStart((dir + "/heap").c_str());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  MallocText profile(GetHeapProfile());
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
    Plain(res, 500, "the heap profiler returned nothing\n");
    return;
  }
  res.Set(200, profile.get(), "application/octet-stream");
}

#else

void CpuProfile(const Request&, Response& res) {
  Plain(res, 501, "this build has no CPU profiler (sanitizer builds leave gperftools out)\n");
}

void HeapProfile(const Request&, Response& res) {
  Plain(res, 501, "this build has no heap profiler (sanitizer builds leave gperftools out)\n");
}

#endif

}  // namespace tallimer::diagnostics

// The process collector: the standard process_* figures from /proc, as the Prometheus clients of
// other languages export them (CPU in seconds, memory in bytes, times as Unix seconds).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "ksync/mutex.h"
#include "metrics/metrics.h"

namespace metrics {
namespace {

// The whole file, read with plain system calls (a stream costs more than the read itself).
std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// The fields of stat after the command name, which may hold spaces and parentheses: fields[0] is
// field 3 (state) of proc(5).
std::optional<std::vector<std::string>> StatFields(const std::string& dir) {
  std::optional<std::string> text = ReadFile(dir + "/stat");
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(in),
                                  std::istream_iterator<std::string>()};
  if (fields.size() < 22) return std::nullopt;  // up to rss, field 24
  return fields;
}

// s as a whole number; none for any other text ("unlimited").
std::optional<double> Number(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// Field n (1-based, as proc(5) numbers them) of stat as a number.
std::optional<double> Field(const std::vector<std::string>& fields, size_t n) {
  return Number(fields[n - 3]);
}

// The boot times read so far, by directory.
ksync::Mutex g_bootMu;
std::map<std::string, double> g_bootTimes GUARDED_BY(g_bootMu);

// The boot time from the system's stat ("btime N"). It does not change while the system runs:
// read once per directory (the file lists every CPU, and a scrape would read it each time).
std::optional<double> BootTime(const std::string& dir) {
  ksync::MutexLock lock(g_bootMu);
  if (auto it = g_bootTimes.find(dir); it != g_bootTimes.end()) return it->second;
  std::optional<std::string> text = ReadFile(dir + "/../stat");
  if (!text) return std::nullopt;
  size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return g_bootTimes[dir] = std::strtod(text->c_str() + at + 7, nullptr);
}

std::optional<double> OpenFds(const std::string& dir) {
  DIR* d = ::opendir((dir + "/fd").c_str());
  if (d == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The soft limit of "Max open files".
std::optional<double> MaxFds(const std::string& dir) {
  std::optional<std::string> text = ReadFile(dir + "/limits");
  if (!text) return std::nullopt;
  size_t at = text->find("Max open files");
  if (at == std::string::npos) return std::nullopt;
  std::istringstream in(text->substr(at + 14));
  std::string soft;
  in >> soft;
  return Number(soft);
}

void Add(std::vector<prometheus::MetricFamily>* out, const char* name, const char* help,
         prometheus::MetricType type, std::optional<double> value) {
  if (!value) return;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = *value;
  } else {
    m.gauge.value = *value;
  }
  out->push_back({name, help, type, {m}});
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessFamilies(const std::string& dir) {
  using prometheus::MetricType;
  static const double kTicks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double kPage = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::optional<double> cpu, rss, vsize, start;
  if (auto f = StatFields(dir)) {
    auto utime = Field(*f, 14), stime = Field(*f, 15), started = Field(*f, 22);
    if (utime && stime) cpu = (*utime + *stime) / kTicks;
    if (auto v = Field(*f, 23)) vsize = *v;
    if (auto v = Field(*f, 24)) rss = *v * kPage;
    auto boot = BootTime(dir);
    if (started && boot) start = *boot + *started / kTicks;
  }
  std::vector<prometheus::MetricFamily> out;
  Add(&out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::Counter, cpu);
  Add(&out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
      rss);
  Add(&out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge,
      vsize);
  Add(&out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
      OpenFds(dir));
  Add(&out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      MaxFds(dir));
  Add(&out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::Gauge, start);
  return out;
}

}  // namespace metrics

// Package state, set-up, level changes and writing.
#include "klog/klog.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "ksync/mutex.h"
#include "kzk/kzk.h"

namespace klog {

// Both functions are defined in line.cc and are not declared in klog.h, so they are declared here
// for Write.
std::string_view LevelName(Level l);
std::string FormatFileLine(std::string_view time, Level l, std::string_view msg,
                           std::string_view source);

namespace internal {
// This holds a Level as an int, and a higher value is more verbose. A line of level l is written
// when g_level >= l.
std::atomic<int> g_level{kDebug};
// Stored with release only after the level is set, so an Enabled call that reads true with acquire
// also sees that level.
std::atomic<bool> g_initialised{false};
}  // namespace internal

namespace {

using internal::g_initialised;
using internal::g_level;

ksync::Mutex g_initMu;                                     // one KlogInit at a time
ksync::Mutex g_writeMu;                                    // one line at a time
std::FILE* g_out GUARDED_BY(g_writeMu) = nullptr;          // null = stdout
// KlogInit falls back to this when Logger.File is null, and Write treats null as stdout.
// ResetForTest sets it.
std::FILE* g_standardOut GUARDED_BY(g_writeMu) = nullptr;  // where the standard form goes
bool g_fileForm GUARDED_BY(g_writeMu) = false;
thread_local bool t_in_init = false;  // a line written during KlogInit does not re-run it
// This keeps the watcher thread count at most one, however often KlogInit runs.
std::atomic<bool> g_watchStarted{false};

// A function-local static, so the default source is built on first use and SetLevelSource can
// overwrite it in place.
LevelSource& Source() {
  static LevelSource source = [](std::string* level, std::shared_ptr<kzk::LevelChannel>* ch) {
    return kzk::GetLogLevelW(level, ch);
  };
  return source;
}

class ParseLevelError final : public ktserr::ErrorBase {
 public:
  explicit ParseLevelError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return "not a valid log level: \"" + text_ + "\""; }

 private:
  std::string text_;
};

void StartLevelWatch(std::shared_ptr<kzk::LevelChannel> ch) {
  // exchange returns the previous value. A later caller returns here, and its channel is dropped.
  if (g_watchStarted.exchange(true)) return;
  // Lives until the process ends; never joined.
  std::thread([ch = std::move(ch)] {
    pthread_setname_np(pthread_self(), "klog-level");
    // Each received text goes through SetLogLevel, so an unknown text also sets the level to error
    // and logs a line.
    for (;;) SetLogLevel(ch->Receive());
  }).detach();
}

std::string LocalTimeRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  // tm_gmtoff holds seconds east of UTC. For example, 19800 becomes "+05:30" and -3600 becomes
  // "-01:00".
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
  return s + buf;
}

}  // namespace

ktserr::Err KlogInit(const Logger& logger) {
  {
    ksync::MutexLock lock(g_writeMu);
    // The output is chosen first, under the write lock, so any line logged by the level steps
    // below already goes to the new destination.
    g_out = logger.File ? logger.File : g_standardOut;
    g_fileForm = logger.File != nullptr;
  }
  // An explicit level skips the store entirely, so no watcher is started.
  if (!logger.LogLevel.empty()) {
    SetLogLevel(logger.LogLevel);
    g_initialised.store(true, std::memory_order_release);
    return {};
  }
  std::string level;
  std::shared_ptr<kzk::LevelChannel> updates;
  ktserr::Err err = Source()(&level, &updates);
  // On a store failure the level becomes debug but g_initialised stays false. The next Enabled
  // call therefore enters EnabledSlow again and retries the store.
  if (err) {
    SetLogLevel("debug");
    return {};
  }
  SetLogLevel(level);
  if (updates) StartLevelWatch(std::move(updates));
  g_initialised.store(true, std::memory_order_release);
  return {};
}

ktserr::Err SetLogLevel(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr struct {
    std::string_view text;
    Level level;
  } kTexts[] = {{"panic", kPanic},     {"fatal", kFatal}, {"error", kError}, {"warn", kWarning},
                {"warning", kWarning}, {"info", kInfo},   {"debug", kDebug}, {"trace", kTrace}};
  for (const auto& t : kTexts) {
    if (t.text == lower) {
      g_level.store(t.level, std::memory_order_relaxed);
      return {};
    }
  }
  // The level is set to error before the message is logged, so the Errorf below passes the level
  // check. For example, "verbose" gives level error plus one error line.
  g_level.store(kError, std::memory_order_relaxed);
  ktserr::Err err(std::make_shared<ParseLevelError>(std::string(text)));
  // When this runs inside KlogInit, t_in_init keeps Enabled from starting KlogInit again.
  LogFields{kKlog, kSetloglevel, err}.Errorf("Set to default log level Error");
  return err;
}

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

void SetLevelSource(LevelSource source) { Source() = std::move(source); }

void ResetForTest(std::FILE* out) {
  ksync::MutexLock lock(g_writeMu);
  g_out = g_standardOut = out;
  g_fileForm = false;
  g_initialised.store(false, std::memory_order_release);
  g_level.store(kDebug, std::memory_order_relaxed);
}

namespace internal {

bool EnabledSlow(Level l) {
  // t_in_init is true only when this thread is already inside KlogInit and holds g_initMu.
  // Skipping the lock then avoids locking it a second time.
  if (!t_in_init) {
    ksync::MutexLock lock(g_initMu);
    // The flag is checked again under the lock, so concurrent first calls run KlogInit only once.
    if (!g_initialised.load(std::memory_order_acquire)) {
      t_in_init = true;
      KlogInit(Logger{});
      t_in_init = false;
    }
  }
  return g_level.load(std::memory_order_relaxed) >= l;
}

void Write(Level l, std::string_view msg, const SrcLoc& loc) {
  // "source" only at exactly debug, not at trace.
  std::string source;
  // The source text is built before the lock is taken, which keeps that work out of the critical
  // section.
  if (g_level.load(std::memory_order_relaxed) == kDebug) source = TraceFunc(loc);
  ksync::MutexLock lock(g_writeMu);
  std::FILE* out = g_out ? g_out : stdout;
  std::string line =
      g_fileForm ? FormatFileLine(LocalTimeRFC3339(), l, msg, source) : FormatLine(l, msg, source);
  // errno is cleared so a failure that sets no errno is reported as "short write".
  errno = 0;
  size_t n = std::fwrite(line.data(), 1, line.size(), out);
  int flushed = std::fflush(out);
  if (n != line.size() || flushed != 0) {
    int e = errno;
    // This resets the stream's error indicator before the failure is reported on stderr.
    std::clearerr(out);
    std::fprintf(stderr, "Failed to write to log, %s\n", e ? std::strerror(e) : "short write");
  }
}

void Exit(int status) {
  // All output streams are flushed because _Exit does not flush them.
  std::fflush(nullptr);
  std::_Exit(status);
}

void Panic(std::string_view msg) {
  std::fflush(nullptr);
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::abort();
}

}  // namespace internal
}  // namespace klog

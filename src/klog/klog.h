// klog: the levelled logger every module writes through.
//
// Lines go to standard output as key=value pairs: level="..." msg="..." and, at level debug only,
// source="file:function:line". The package sets itself up on first use (KlogInit with an empty
// Logger), taking its level from the configuration store's log-level node and following changes
// made there. While the store cannot be read, the level is debug and every logging call tries
// the store again.
//
// Thread-safe: any thread may log at any time; lines are written whole, one at a time. A call
// below the current level returns before any formatting.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif
#include <string>
#include <string_view>

#include "kfmt/kfmt.h"
#include "ktserr/ktserr.h"

namespace kzk {
class LevelChannel;  // kzk/kzk.h: the configuration store's level updates
}  // namespace kzk

namespace klog {

#if defined(__cpp_lib_source_location)
using SrcLoc = std::source_location;
#else
// clang 14 with libstdc++ 12 (the fuzzing build) has no std::source_location; the compiler's
// builtins give the same three facts, the function without its namespaces.
struct SrcLoc {
  static constexpr SrcLoc current(const char* file = __builtin_FILE(),
                                  const char* function = __builtin_FUNCTION(),
                                  unsigned line = __builtin_LINE()) noexcept {
    SrcLoc l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// Module and operation labels in use across the service.
using mname = std::string_view;
using Klogop = std::string_view;
inline constexpr mname kAuth = "AUTH", kKyrconfig = "KYRCONFIG", kKlog = "KLOG",
                       kCollector = "COLLECTOR", kCrypt = "CRYPT", kData = "DATA",
                       kDatabase = "DATABASE", kEncrypt = "ENCRYPT", kMgmt = "MGMT",
                       kMessageQueue = "MESSAGE QUEUE", kTallimer = "TALLIMER";
inline constexpr Klogop kHandler = "HANDLER", kInit = "INIT", kRead = "READ",
                        kRecordevent = "RECORDEVENT", kSetloglevel = "SETLOGLEVEL";

// The set-up record.
struct Logger {
  std::FILE* File = nullptr;  // when set, lines go there in the file form (with time)
  std::string LogLevel;       // when set, applied instead of the stored level
  std::string Cname;          // component name; not consulted
};

// Sets the package up (see the header comment). Always returns no error.
ktserr::Err KlogInit(const Logger& logger);

// Applies a level text (any case; "warn" and "warning" both mean warning). An unknown text makes
// error the level, logs "Set to default log level Error" and returns the parse error.
ktserr::Err SetLogLevel(std::string_view text);

// The current level.
Level CurrentLevel();

namespace internal {
extern std::atomic<int> g_level;
extern std::atomic<bool> g_initialised;
bool EnabledSlow(Level l);

// True when a line of level l may be written; runs KlogInit when the package is not initialised.
inline bool Enabled(Level l) {
  if (g_initialised.load(std::memory_order_acquire)) {
    return g_level.load(std::memory_order_relaxed) >= l;
  }
  return EnabledSlow(l);
}
// Writes one line with the message; loc is used at level debug.
void Write(Level l, std::string_view msg, const SrcLoc& loc);
[[noreturn]] void Exit(int status);
[[noreturn]] void Panic(std::string_view msg);
}  // namespace internal

// A format text that remembers where it was written (the caller's source position).
struct Fmt {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Fmt(
      const S& f, SrcLoc l = SrcLoc::current())  // NOLINT
      : text(f), loc(l) {}
  std::string_view text;
  SrcLoc loc;
};

// The labels and status handed to every logging call. Neither field is written to the line.
struct LogFields {
  mname Mname;
  Klogop Op;
  ktserr::Err Status;

  template <class... A>
  void Debugf(Fmt f, const A&... a) const {
    Logf(kDebug, f, a...);
  }
  template <class... A>
  void Infof(Fmt f, const A&... a) const {
    Logf(kInfo, f, a...);
  }
  template <class... A>
  void Warnf(Fmt f, const A&... a) const {
    Logf(kWarning, f, a...);
  }
  template <class... A>
  void Errorf(Fmt f, const A&... a) const {
    Logf(kError, f, a...);
  }
  // Writes the line and ends the process with status 1 (at level panic: nothing happens).
  template <class... A>
  void Fatalf(Fmt f, const A&... a) const {
    if (!internal::Enabled(kFatal)) return;
    internal::Write(kFatal, kfmt::Sprintf(f.text, a...), f.loc);
    internal::Exit(1);
  }
  // Writes the line and aborts the process.
  template <class... A>
  [[noreturn]] void Panicf(Fmt f, const A&... a) const {
    std::string msg = kfmt::Sprintf(f.text, a...);
    if (internal::Enabled(kPanic)) internal::Write(kPanic, msg, f.loc);
    internal::Panic(msg);
  }

  // Print style: the values' text forms joined, with a blank between two neighbours that are
  // both not texts. Up to four values.
  template <class A>
  void Debug(const A& a, SrcLoc l = SrcLoc::current()) const {
    Log(kDebug, l, a);
  }
  template <class A, class B>
  void Debug(const A& a, const B& b, SrcLoc l = SrcLoc::current()) const {
    Log(kDebug, l, a, b);
  }
  template <class A, class B, class C>
  void Debug(const A& a, const B& b, const C& c, SrcLoc l = SrcLoc::current()) const {
    Log(kDebug, l, a, b, c);
  }
  template <class A>
  void Info(const A& a, SrcLoc l = SrcLoc::current()) const {
    Log(kInfo, l, a);
  }
  template <class A, class B>
  void Info(const A& a, const B& b, SrcLoc l = SrcLoc::current()) const {
    Log(kInfo, l, a, b);
  }
  template <class A>
  void Error(const A& a, SrcLoc l = SrcLoc::current()) const {
    Log(kError, l, a);
  }
  template <class A, class B>
  void Error(const A& a, const B& b, SrcLoc l = SrcLoc::current()) const {
    Log(kError, l, a, b);
  }
  template <class A, class B, class C>
  void Error(const A& a, const B& b, const C& c, SrcLoc l = SrcLoc::current()) const {
    Log(kError, l, a, b, c);
  }

 private:
  template <class... A>
  void Logf(Level lv, const Fmt& f, const A&... a) const {
    if (!internal::Enabled(lv)) return;
    internal::Write(lv, kfmt::Sprintf(f.text, a...), f.loc);
  }
  template <class... A>
  void Log(Level lv, const SrcLoc& l, const A&... a) const {
    if (!internal::Enabled(lv)) return;
    internal::Write(lv, kfmt::Sprint(a...), l);
  }
};

// Package functions without labels, print style. Used as klog::Error(a, b) / klog::Debug(a).
template <class... A>
struct Error {
  explicit Error(const A&... a, SrcLoc l = SrcLoc::current()) {
    if (internal::Enabled(kError)) internal::Write(kError, kfmt::Sprint(a...), l);
  }
};
template <class... A>
Error(const A&...) -> Error<A...>;

template <class... A>
struct Debug {
  explicit Debug(const A&... a, SrcLoc l = SrcLoc::current()) {
    if (internal::Enabled(kDebug)) internal::Write(kDebug, kfmt::Sprint(a...), l);
  }
};
template <class... A>
Debug(const A&...) -> Debug<A...>;

// ---------------------------------------------------------------------------------------------
// Seams for tests and for the level source.

// Where the level comes from when KlogInit gets no level: by default the configuration store's
// kzk::GetLogLevelW. Tests replace it (before the first line, or with ResetForTest).
using LevelSource =
    std::function<ktserr::Err(std::string* level, std::shared_ptr<kzk::LevelChannel>* updates)>;
void SetLevelSource(LevelSource source);
// Forgets the set-up so the next line runs KlogInit again, writing to out (stdout when null).
void ResetForTest(std::FILE* out);

// Formats one standard-form line (without writing it): level="..." msg="..." [source="..."]\n.
std::string FormatLine(Level l, std::string_view msg, std::string_view source);
// The quoted form of a value in the standard form.
std::string Quote(std::string_view v);
// "file:pkg.Function:line" for a source position.
std::string TraceFunc(const SrcLoc& loc);

}  // namespace klog

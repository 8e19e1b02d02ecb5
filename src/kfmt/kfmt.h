// kfmt: the printf-style text formatter every log message and error message goes through.
//
// Verbs: %s and %v print a value's text form, %d a decimal integer, %+v a record with its field
// names ({Field:value ...}), %% a percent sign. An absent error prints "<nil>", a duration prints
// like 1m0s, booleans print true/false. A verb without a matching argument prints
// "%!v(MISSING)"; surplus arguments are appended as "%!(EXTRA ...)".
//
// Types of other modules join in through argument-dependent lookup: a type T formats when its
// namespace declares
//   void KfmtAppend(std::string& out, const T& value, bool plus);
// (plus is true for %+v) and, optionally, `constexpr bool KfmtIsText(const T*) { return true; }`
// when it should count as a text for Sprint's spacing rule. Records print their fields with
// kfmt::RecordWriter.
//
// Everything here is thread-safe: the functions keep no state.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kfmt {

// One argument, type-erased without allocation. Only valid during the call that built it.
class Arg {
 public:
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kDuration, kCustom };

  Kind kind;
  std::string_view text;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  bool isText = false;  // counts as a text for Sprint's spacing rule
  const void* obj = nullptr;
  void (*append)(std::string& out, const void* obj, bool plus) = nullptr;
};

// Appends a duration in nanoseconds the way Go prints time.Duration ("1m0s", "1.5s", "250ms").
void AppendDuration(std::string& out, int64_t nanos);

// Writes {Name:value Name:value} for a record; with plus == false only the values ({v v}).
class RecordWriter {
 public:
  RecordWriter(std::string& out, bool plus) : out_(out), plus_(plus) { out_.push_back('{'); }
  ~RecordWriter() { out_.push_back('}'); }
  template <class T>
  RecordWriter& Field(std::string_view name, const T& value);

 private:
  std::string& out_;
  bool plus_;
  bool first_ = true;
};

namespace internal {

void AppendArg(std::string& out, const Arg& a, char verb, bool plus);
void FormatInto(std::string& out, std::string_view format, const Arg* args, size_t n);
void PrintInto(std::string& out, const Arg* args, size_t n);

template <class T>
concept HasKfmtAppend = requires(std::string& s, const T& v) {
  KfmtAppend(s, v, true);
};
template <class T>
concept HasKfmtIsText = requires(const T* p) {
  KfmtIsText(p);
};

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
void AppendCustom(std::string& out, const void* obj, bool plus);

template <class T>
Arg MakeArg(const T& v) {
  Arg a{};
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::Kind::kText;
    a.text = std::string_view(v);
    a.isText = true;
  } else if constexpr (IsDuration<D>::value) {
    a.kind = Arg::Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (HasKfmtAppend<D> || IsVector<D>::value) {
    a.kind = Arg::Kind::kCustom;
    a.obj = &v;
    a.append = &AppendCustom<D>;
    if constexpr (HasKfmtIsText<D>) a.isText = KfmtIsText(static_cast<const D*>(nullptr));
  } else {
    static_assert(sizeof(D) == 0, "kfmt cannot format this type: declare KfmtAppend for it");
  }
  return a;
}

// Appends one value as %v (plus == false) or %+v (plus == true).
template <class T>
void AppendValue(std::string& out, const T& v, bool plus) {
  using D = std::decay_t<T>;
  if constexpr (IsVector<D>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(' ');
      first = false;
      AppendValue(out, e, plus);
    }
    out.push_back(']');
  } else if constexpr (HasKfmtAppend<D>) {
    KfmtAppend(out, v, plus);
  } else {
    AppendArg(out, MakeArg(v), 'v', plus);
  }
}

template <class T>
void AppendCustom(std::string& out, const void* obj, bool plus) {
  AppendValue(out, *static_cast<const T*>(obj), plus);
}

}  // namespace internal

template <class T>
RecordWriter& RecordWriter::Field(std::string_view name, const T& value) {
  if (!first_) out_.push_back(' ');
  first_ = false;
  if (plus_) {
    out_.append(name);
    out_.push_back(':');
  }
  internal::AppendValue(out_, value, plus_);
  return *this;
}

// Appends format with args put in at its verbs.
template <class... A>
void AppendF(std::string& out, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    internal::FormatInto(out, format, nullptr, 0);
  } else {
    const Arg arr[] = {internal::MakeArg(args)...};
    internal::FormatInto(out, format, arr, sizeof...(A));
  }
}

// Returns format with args put in at its verbs.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  AppendF(out, format, args...);
  return out;
}

// Returns the args' text forms joined in order, with one blank between two neighbours of which
// neither is a text.
template <class... A>
std::string Sprint(const A&... args) {
  std::string out;
  if constexpr (sizeof...(A) > 0) {
    const Arg arr[] = {internal::MakeArg(args)...};
    internal::PrintInto(out, arr, sizeof...(A));
  }
  return out;
}

}  // namespace kfmt

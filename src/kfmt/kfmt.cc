/*
 * Turns the type-erased Args built by kfmt.h's templates into text. FormatInto walks a format
 * string: it copies literal runs, reads flags and a verb at each '%', and consumes the args in
 * order through AppendArg. Sprint's path goes through PrintInto instead. Custom kinds call back
 * into the header's templates through the function pointer stored in the Arg. AppendDuration
 * writes nanosecond counts for kDuration args and for direct callers.
 */
#include "kfmt/kfmt.h"

#include <charconv>
#include <cstdlib>

namespace kfmt {
namespace {

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  // 24 bytes hold the longest int64, 20 characters with the sign, so to_chars always succeeds and
  // r.ptr marks the end of the digits.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendFloat(std::string& out, double v) {
  char buf[64];
  // to_chars without a format writes the shortest text that reads back as the same double, for
  // example "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends whole.frac with frac given in `digits` decimal places, trailing zeros dropped.
void AppendFixed(std::string& out, uint64_t whole, uint64_t frac, int digits) {
  AppendUint(out, whole);
  if (frac == 0) return;
  char buf[20];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int n = digits;
  while (n > 0 && buf[n - 1] == '0') --n;
  out.push_back('.');
  out.append(buf, n);
}

}  // namespace

void AppendDuration(std::string& out, int64_t nanos) {
  if (nanos == 0) {
    out.append("0s");
    return;
  }
  // Negating in unsigned arithmetic lets INT64_MIN's magnitude fit without overflow.
  uint64_t u = nanos < 0 ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  if (nanos < 0) out.push_back('-');
  if (u < 1000) {
    AppendUint(out, u);
    out.append("ns");
  } else if (u < 1000000) {
    // For example, 1500 ns gives "1.5µs" and 2000000 ns gives "2ms".
    AppendFixed(out, u / 1000, u % 1000, 3);
    out.append("\xC2\xB5s");  // µs
  } else if (u < 1000000000) {
    AppendFixed(out, u / 1000000, u % 1000000, 6);
    out.append("ms");
  } else {
    uint64_t secs = u / 1000000000, frac = u % 1000000000;
    // For example, 90 s gives "1m30s", 60 s gives "1m0s", and 3600 s gives "1h0m0s", because
    // minutes print whenever hours do.
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h > 0) {
      AppendUint(out, h);
      out.push_back('h');
    }
    if (h > 0 || m > 0) {
      AppendUint(out, m);
      out.push_back('m');
    }
    AppendFixed(out, s, frac, 9);
    out.push_back('s');
  }
}

namespace internal {

// Each kind has one printed form, so %v, %s and %d give the same text. plus matters only for
// kCustom, which passes it on to the type's KfmtAppend.
void AppendArg(std::string& out, const Arg& a, char verb, bool plus) {
  (void)verb;
  switch (a.kind) {
    case Arg::Kind::kText:
      out.append(a.text);
      break;
    case Arg::Kind::kInt:
      AppendInt(out, a.i);
      break;
    case Arg::Kind::kUint:
      AppendUint(out, a.u);
      break;
    case Arg::Kind::kFloat:
      AppendFloat(out, a.f);
      break;
    case Arg::Kind::kBool:
      out.append(a.b ? "true" : "false");
      break;
    case Arg::Kind::kDuration:
      AppendDuration(out, a.i);
      break;
    case Arg::Kind::kCustom:
      a.append(out, a.obj, plus);
      break;
  }
}

void FormatInto(std::string& out, std::string_view format, const Arg* args, size_t n) {
  // next counts the args consumed so far, and is what the EXTRA tail starts from.
  size_t next = 0;
  size_t i = 0;
  const size_t len = format.size();
  while (i < len) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // A '%' at the end of the format, even after flags, prints %!(NOVERB).
    if (i >= len) {
      out.append("%!(NOVERB)");
      break;
    }
    bool plus = false;
    // The flags '+', '#', '-' and ' ' are skipped. Only '+' has an effect, and only with %v, so
    // "%+d" prints like %d.
    while (i < len &&
           (format[i] == '+' || format[i] == '#' || format[i] == '-' || format[i] == ' ')) {
      if (format[i] == '+') plus = true;
      ++i;
    }
    if (i >= len) {
      out.append("%!(NOVERB)");
      break;
    }
    char verb = format[i++];
    // %% consumes no argument.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= n) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const Arg& a = args[next++];
    switch (verb) {
      case 'v':
      case 's':
      case 'd':
        AppendArg(out, a, verb, plus && verb == 'v');
        break;
      case 'q':
        // %q puts the %v text between double quotes, so ab prints as "ab".
        out.push_back('"');
        AppendArg(out, a, 'v', false);
        out.push_back('"');
        break;
      // Any other verb, such as %x, still consumes an argument and prints it as %v.
      default:
        AppendArg(out, a, 'v', false);
        break;
    }
  }
  // For example, Sprintf("a", 1, "b") gives a%!(EXTRA 1, b).
  if (next < n) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < n; ++k) {
      if (k > next) out.append(", ");
      AppendArg(out, args[k], 'v', false);
    }
    out.push_back(')');
  }
}

void PrintInto(std::string& out, const Arg* args, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    // A blank goes only between two neighbours that are both non-texts, so Sprint("a", 1, 2, "b")
    // gives a1 2b.
    if (k > 0 && !args[k].isText && !args[k - 1].isText) out.push_back(' ');
    AppendArg(out, args[k], 'v', false);
  }
}

}  // namespace internal
}  // namespace kfmt

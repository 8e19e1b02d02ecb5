/*
 * Holds the plumbing shared by tallimerctl's commands: ParseArgs sorts a command line into
 * positionals, valued options and flags by a Grammar, and IntOption and Args::Value read them
 * back. ReadInput and ReadSecretInput both drain a descriptor through ReadAll, each with its own
 * append callback; the secret variant grows a wiped kcrypt::Secret and prompts without echo on a
 * terminal. WriteOutputFile wraps the atomic writer with a clearer message for an existing file.
 */
#include "cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ksys/files.h"

namespace ctl {
namespace {

// Builds the message from errno, so it must run before anything else can change errno.
ktserr::Err SysErr(const std::string& what, const std::string& path) {
  return ktserr::Plain(what + " " + path + ": " + std::strerror(errno));
}

// Appends everything readable from fd to out, n bytes at a time.
template <class Append>
ktserr::Err ReadAll(int fd, const std::string& name, Append append) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("read", name);
    }
    append(buf, static_cast<size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  return {};
}

}  // namespace

std::string Args::Value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

bool IntOption(const Args& args, const std::string& name, int fallback, int min, int max,
               int* out) {
  // An absent option yields fallback as given, without checking it against [min, max].
  if (!args.values.count(name)) {
    *out = fallback;
    return true;
  }
  const std::string v = args.Value(name);
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  // Rejects an empty value, trailing characters and overflow: "12x" leaves end at 'x', and a value
  // beyond long sets errno to ERANGE.
  if (v.empty() || *end != '\0' || errno != 0 || n < min || n > max) return false;
  *out = static_cast<int>(n);
  return true;
}

ktserr::Err ParseArgs(int argc, char** argv, int first, const Grammar& grammar, Args* out) {
  bool optionsDone = false;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // Words under three characters, words not starting with "--" and everything after "--" land
    // here; "-" alone is positional, while "-v" is an unknown option.
    if (optionsDone || a.size() < 3 || a.rfind("--", 0) != 0) {
      if (a == "--") {
        optionsDone = true;
        continue;
      }
      if (!optionsDone && a.size() > 1 && a[0] == '-') {
        return ktserr::Plain("unknown option " + a);
      }
      out->positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::string value;
    bool inlineValue = false;
    // Only the first '=' splits, so --k=a=b gives the value "a=b" and --k= gives an empty value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inlineValue = true;
    }
    if (grammar.valueOptions.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= argc) return ktserr::Plain("option --" + name + " needs a value");
        // A value option without '=' takes the next word whatever it is, even one starting with
        // "--"; a repeated option keeps its last value.
        value = argv[++i];
      }
      out->values[name] = value;
    } else if (grammar.flagOptions.count(name) || name == "help") {
      if (inlineValue) return ktserr::Plain("option --" + name + " takes no value");
      out->flags.insert(name);
    } else {
      return ktserr::Plain("unknown option --" + name);
    }
  }
  return {};
}

int Complain(const std::string& command, const std::string& text, int status) {
  std::fprintf(stderr, "tallimerctl %s: %s\n", command.c_str(), text.c_str());
  if (status == kUsage) {
    std::fprintf(stderr, "Run \"tallimerctl %s --help\" for its usage.\n", command.c_str());
  }
  return status;
}

ktserr::Err ReadInput(const std::string& path, std::string* out) {
  // Cleared first, so after a failed read out holds only the bytes read before the failure.
  out->clear();
  auto append = [out](const char* p, size_t n) { out->append(p, n); };
  if (path == "-") return ReadAll(STDIN_FILENO, "standard input", append);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysErr("open", path);
  ktserr::Err err = ReadAll(fd, path, append);
  ::close(fd);
  return err;
}

ktserr::Err ReadSecretInput(const std::string& path, kcrypt::Secret* out) {
  *out = kcrypt::Secret();
  // Grows by copying into a fresh wiped buffer, never in place.
  auto append = [out](const char* p, size_t n) {
    // Each chunk allocates a new Secret of the combined size and moves it over the old one, so no
    // reallocation leaves earlier bytes behind; on a terminal that is one new buffer per typed
    // character.
    kcrypt::Secret bigger(out->size() + n);
    std::memcpy(bigger.data(), out->data(), out->size());
    std::memcpy(bigger.data() + out->size(), p, n);
    *out = std::move(bigger);
  };
  if (path != "-") {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysErr("open", path);
    ktserr::Err err = ReadAll(fd, path, append);
    ::close(fd);
    return err;
  }
  // Non-terminal standard input, such as a pipe, is read whole, line breaks included.
  if (!::isatty(STDIN_FILENO)) return ReadAll(STDIN_FILENO, "standard input", append);
  // A terminal: one line, not echoed.
  std::fprintf(stderr, "Secret (not echoed), then Enter: ");
  std::fflush(stderr);
  termios old{};
  // If the terminal settings cannot be read, the line is read with echo left on and nothing is
  // restored afterwards.
  bool restore = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ktserr::Err err;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysErr("read", "the terminal");
      break;
    }
    // End of input or Enter ends the secret; the newline itself is not stored.
    if (n == 0 || c == '\n') break;
    append(&c, 1);
  }
  c = 0;
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
  std::fprintf(stderr, "\n");
  return err;
}

ktserr::Err WriteOutputFile(const std::string& path, std::string_view bytes, unsigned mode,
                            bool force) {
  ktserr::Err err = ksys::WriteFileAtomically(path, bytes, mode, force);
  // Without force, a failed write to a path that exists is reported with the exists-already
  // message in place of the writer's own error.
  if (err && !force && ::access(path.c_str(), F_OK) == 0) {
    return ktserr::Plain(path + " exists already (--force replaces it)");
  }
  return err;
}

bool IsPlainText(std::string_view bytes) {
  for (unsigned char c : bytes) {
    // Control bytes other than tab, LF and CR, DEL (0x7f) and every byte from 0x80 up make the
    // text non-plain, so any UTF-8 beyond ASCII counts as binary.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace ctl

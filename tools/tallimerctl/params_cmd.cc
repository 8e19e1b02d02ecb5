// get, set and loglevel: the configuration parameters, over the service's own session (TLS with
// the client certificate under certs/, digest credential from ZK_DIGEST_USER and
// ZK_DIGEST_PASSWORD_FILE, servers from ZK_URI).
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "commands.h"
#include "kzk/kzk.h"

namespace ctl {
namespace {

// Parameters with cipher bytes, each written by its own command.
struct Sealed {
  // The canonical parameter name, as CanonicalName returns it.
  const char* name;
  // The tallimerctl command that writes this parameter, named in set's refusal.
  const char* command;
};
// set refuses these parameters unless --force is given, and points to the command shown here
// instead.
constexpr Sealed kSealed[] = {{"kyrkey", "wrap-key"}, {"db_cred", "set-secret"}};

// A level is accepted only if its lowercased form matches an entry exactly, so "warn" and
// "warning" both pass.
const char* const kLevels[] = {"panic",   "fatal", "error", "warn",
                               "warning", "info",  "debug", "trace"};

// IsValidParamName maps the given spelling to the canonical one in *name, and the default value is
// thrown away. For an unknown name, *status gets Complain's usage result and false tells the
// caller to return it.
bool CanonicalName(const std::string& command, const std::string& given, std::string* name,
                   int* status) {
  std::string defVal;
  if (kzk::IsValidParamName(given, name, &defVal)) return true;
  *status = Complain(command, "unknown parameter \"" + given + "\"", kUsage);
  return false;
}

}  // namespace

int RunGet(const Args& args) {
  if (args.positional.size() != 1) return Complain("get", "name one parameter", kUsage);
  std::string name;
  int status = kOK;
  if (!CanonicalName("get", args.positional[0], &name, &status)) return status;
  std::string value;
  if (ktserr::Err err = kzk::GetConfigParam(name, &value)) {
    return Complain("get", err.Text(), kFailed);
  }
  // --raw writes the bytes unchanged and adds no newline; text values print with a newline, and
  // anything else prints only its size.
  if (args.flags.count("raw")) {
    std::fwrite(value.data(), 1, value.size(), stdout);
  } else if (IsPlainText(value)) {
    std::printf("%s\n", value.c_str());
  } else {
    // Cipher bytes: a terminal gets their length, a pipe with --raw gets the bytes.
    std::printf("<%zu bytes of binary data; --raw writes them>\n", value.size());
  }
  return kOK;
}

int RunSet(const Args& args) {
  const bool fromFile = args.Has("from-file");
  // With --from-file the only positional argument is the name, because the value comes from the
  // file.
  if (args.positional.size() != (fromFile ? 1u : 2u)) {
    return Complain("set", "give NAME VALUE, or NAME --from-file F", kUsage);
  }
  std::string name;
  int status = kOK;
  if (!CanonicalName("set", args.positional[0], &name, &status)) return status;
  // Compared with the canonical name, so any spelling that IsValidParamName accepts is still
  // caught.
  for (const Sealed& s : kSealed) {
    if (name == s.name && !args.flags.count("force")) {
      return Complain("set",
                      std::string("parameter ") + s.name +
                          " holds cipher bytes; use \"tallimerctl " + s.command +
                          "\" (or --force to write these bytes as they are)",
                      kUsage);
    }
  }
  std::string value = fromFile ? "" : args.positional[1];
  if (fromFile) {
    if (ktserr::Err err = ReadInput(args.Value("from-file"), &value)) {
      return Complain("set", err.Text(), kFailed);
    }
  }
  if (ktserr::Err err = kzk::SetConfigParam(name, value)) {
    return Complain("set", err.Text(), kFailed);
  }
  // Only the byte count is printed, never the value.
  std::printf("Set parameter %s (%zu bytes).\n", name.c_str(), value.size());
  return kOK;
}

int RunLogLevel(const Args& args) {
  if (args.positional.size() > 1) return Complain("loglevel", "give at most one level", kUsage);
  // With no argument, the stored level is printed.
  if (args.positional.empty()) {
    std::string level;
    if (ktserr::Err err = kzk::GetConfigParam("loglevel", &level)) {
      return Complain("loglevel", err.Text(), kFailed);
    }
    std::printf("%s\n", level.c_str());
    return kOK;
  }
  std::string level = args.positional[0];
  // The lowercased copy is checked and stored ("DEBUG" is stored as "debug"), while the error
  // message quotes the input as given.
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(std::begin(kLevels), std::end(kLevels), level) == std::end(kLevels)) {
    return Complain("loglevel",
                    "unknown level \"" + args.positional[0] +
                        "\" (panic, fatal, error, warn, info, debug or trace)",
                    kUsage);
  }
  if (ktserr::Err err = kzk::SetConfigParam("loglevel", level)) {
    return Complain("loglevel", err.Text(), kFailed);
  }
  std::printf("Log level set to %s; running services follow it.\n", level.c_str());
  return kOK;
}

}  // namespace ctl

// tallimerctl's command-line plumbing: argument parsing, exit statuses, messages and the file
// reads and writes every command shares.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypt/secret.h"
#include "ktserr/ktserr.h"

namespace ctl {

// Exit statuses: done, failed, wrong usage.
inline constexpr int kOK = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// One parsed command line (after the subcommand's name).
struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;  // "--name value" or "--name=value"
  std::set<std::string> flags;                // "--name"

  bool Has(const std::string& name) const { return values.count(name) || flags.count(name); }
  std::string Value(const std::string& name, const std::string& fallback = "") const;
};

// What a subcommand accepts: options that take a value and options that stand alone. "--help"
// is always accepted as a flag. A lone "-" is a positional argument; "--" ends the options.
struct Grammar {
  std::set<std::string> valueOptions;
  std::set<std::string> flagOptions;
};

// The option's value as a whole number within [min, max], or fallback when the option is
// absent. False when it is present but not such a number.
bool IntOption(const Args& args, const std::string& name, int fallback, int min, int max, int* out);

// Parses argv[first..argc). Unknown options and options without their value are errors.
ktserr::Err ParseArgs(int argc, char** argv, int first, const Grammar& grammar, Args* out);

// Prints "tallimerctl <command>: <text>" to standard error and returns status.
int Complain(const std::string& command, const std::string& text, int status);

// Reads a whole file ("-" is standard input) into *out.
ktserr::Err ReadInput(const std::string& path, std::string* out);
// The same into a wiped buffer, for key material and credentials.
ktserr::Err ReadSecretInput(const std::string& path, kcrypt::Secret* out);

// Writes one of the tool's output files whole with the given mode (ksys::WriteFileAtomically).
// Without force an existing file is an error that points at --force, and is left untouched.
ktserr::Err WriteOutputFile(const std::string& path, std::string_view bytes, unsigned mode,
                            bool force);

// True when every byte is printable ASCII, a tab or a line break.
bool IsPlainText(std::string_view bytes);

}  // namespace ctl

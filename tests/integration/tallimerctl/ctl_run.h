// Running the tallimerctl binary from a test: arguments, working directory and standard input
// given; exit status, standard output and standard error returned.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ctltest {

struct Result {
  int status = -1;  // the exit status, or -1 when the tool did not exit normally
  std::string out;
  std::string err;
  // Both streams, for failure messages.
  std::string Both() const { return "stdout: " + out + "\nstderr: " + err; }
};

// Runs the tool with args in dir (the test's environment is passed on), its standard input read
// from stdinPath (/dev/null when empty). Waits for it to end.
Result Run(const std::vector<std::string>& args, const std::string& dir,
           const std::string& stdinPath = "");

// The tests' scratch directory (tests/support).
using testsupport::TempDir;

// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace ctltest

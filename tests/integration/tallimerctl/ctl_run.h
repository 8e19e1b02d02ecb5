// Running the tallimerctl binary from a test: arguments, working directory and standard input
// given; exit status, standard output and standard error returned.
#pragma once

#include <string>
#include <vector>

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

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes path()/name with the bytes and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace ctltest

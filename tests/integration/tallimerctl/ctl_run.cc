/*
 * Spawns TALLIMERCTL with posix_spawn, with its standard streams set by file actions: stdin from
 * the given file or /dev/null, and stdout and stderr into files of a fresh TempDir. The working
 * directory changes to dir in the child only. After the child ends, both output files are read
 * back into the Result.
 */
#include "ctl_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace ctltest {

Result Run(const std::vector<std::string>& args, const std::string& dir,
           const std::string& stdinPath) {
  TempDir io;
  const std::string outPath = io.path() + "/out", errPath = io.path() + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // addchdir_np changes only the child's directory and leaves the test's own untouched.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> argv{TALLIMERCTL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, TALLIMERCTL, &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " TALLIMERCTL);
  int ws = 0;
  // waitpid is retried when a signal interrupts it, so the exit status is not lost.
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  Result r;
  // A child ended by a signal gets -1.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace ctltest

// The subcommands of tallimerctl. Each takes its parsed arguments and returns an exit status
// (cli.h); each writes its result to standard output and its failures to standard error, and
// none prints key material or a clear credential.
#pragma once

#include <string>

#include "cli.h"

namespace ctl {

struct Command {
  const char* name;
  const char* summary;
  const char* usage;  // the --help text
  Grammar grammar;
  int (*run)(const Args& args);
};

// All subcommands, in the order of the overview.
const std::vector<Command>& Commands();

int RunKeygen(const Args& args);
int RunWrapKey(const Args& args);
int RunSetSecret(const Args& args);
int RunGet(const Args& args);
int RunSet(const Args& args);
int RunLogLevel(const Args& args);
int RunProduce(const Args& args);
int RunPosition(const Args& args);
int RunStatus(const Args& args);

}  // namespace ctl

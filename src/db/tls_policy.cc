/*
 * Finds the service's GnuTLS priority file, the first readable of two built-in paths, and gets
 * GnuTLS to read it: the daemon re-executes itself with the variable set, and EnsureTLSPolicy
 * either sets the variable before GnuTLS loads or asks the loaded library which file it read.
 */
#include "db/tls_policy.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace db {
namespace {

constexpr char kVariable[] = "GNUTLS_SYSTEM_PRIORITY_FILE";

bool SameFile(const char* a, const std::string& b) {
  if (!a || !*a || b.empty()) return false;
  std::error_code ec;
  // Comparing file identity accepts another path to the same file; a path that cannot be checked
  // sets ec and counts as different.
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

std::string TLSPolicyFile() {
  for (const char* p : {TALLIMER_TLS_POLICY_INSTALLED, TALLIMER_TLS_POLICY_SOURCE}) {
    if (access(p, R_OK) == 0) return p;
  }
  return {};
}

void ReexecWithTLSPolicy(char** argv) {
  const std::string file = TLSPolicyFile();
  // After the re-exec the variable already names the file, so the new process returns here and
  // never execs again.
  if (file.empty() || SameFile(std::getenv(kVariable), file)) return;
  if (setenv(kVariable, file.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
}

ktserr::Err EnsureTLSPolicy() {
  const std::string file = TLSPolicyFile();
  if (file.empty()) {
    return ktserr::Errorf(
        "the TLS settings file of the SQL Server driver (%s) is missing: "
        "refusing an encrypted connection that could use TLS 1.1",
        TALLIMER_TLS_POLICY_INSTALLED);
  }
  using ConfigFile = const char* (*)();
  auto loaded = reinterpret_cast<ConfigFile>(dlsym(RTLD_DEFAULT, "gnutls_get_system_config_file"));
  if (!loaded) {
    // GnuTLS comes with the driver and reads the variable then.
    if (!SameFile(std::getenv(kVariable), file) && setenv(kVariable, file.c_str(), 1) != 0) {
      return ktserr::Plain("cannot set GNUTLS_SYSTEM_PRIORITY_FILE");
    }
    return {};
  }
  if (!SameFile(loaded(), file)) {
    return ktserr::Errorf(
        "GnuTLS was loaded with the settings file %s, not %s: refusing an "
        "encrypted connection to SQL Server that could use TLS 1.1 (start the "
        "process with GNUTLS_SYSTEM_PRIORITY_FILE=%s)",
        loaded() ? loaded() : "(none)", file, file);
  }
  return {};
}

}  // namespace db

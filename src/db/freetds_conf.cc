/*
 * Gives the FreeTDS client a per-process configuration file under a fresh directory named by
 * FREETDSCONF. SetUpFreeTDSConf runs first: it picks and records a random directory name but
 * creates nothing. WriteFreeTDSConf creates the directory on its first write, and
 * RemoveFreeTDSConf deletes only a directory this process created.
 */
#include "db/freetds_conf.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "db/store.h"
#include "ksync/mutex.h"
#include "ksys/files.h"

namespace db {
namespace {

// The directory chosen by SetUpFreeTDSConf and whether this process has made it.
ksync::Mutex g_tdsMu;
char g_tdsDir[4096] GUARDED_BY(g_tdsMu) = {0};
bool g_tdsMade GUARDED_BY(g_tdsMu) = false;

// Makes the chosen directory unless made already. One that exists without this process having
// made it was not made by us: refused.
ktserr::Err MakeFreeTDSDir() {
  ksync::MutexLock lock(g_tdsMu);
  if (g_tdsDir[0] == '\0' || g_tdsMade) return {};
  const char* path = std::getenv("FREETDSCONF");
  // If FREETDSCONF no longer starts with the chosen directory, the write goes to the other path
  // and no directory is made here.
  if (!path || std::strncmp(path, g_tdsDir, std::strlen(g_tdsDir)) != 0) return {};
  // mkdir fails when the path already exists, so a directory this process did not make is never
  // reused.
  if (mkdir(g_tdsDir, 0700) != 0) {
    return ktserr::Errorf("cannot make a directory for freetds.conf: %s", std::strerror(errno));
  }
  g_tdsMade = true;
  return {};
}

}  // namespace

ktserr::Err WriteFreeTDSConf(const std::string& section) {
  const char* path = std::getenv("FREETDSCONF");
  // With no FREETDSCONF, only an empty section can be skipped; a real section has nowhere to go.
  if (!path || !*path) {
    if (section.empty()) return {};
    return ktserr::Plain("FREETDSCONF is not set: cannot verify the SQL Server certificate");
  }
  if (ktserr::Err err = MakeFreeTDSDir()) return err;
  if (ktserr::Err err = ksys::WriteFileAtomically(path, section, 0600, true)) {
    return ktserr::Errorf("cannot write %s: %v", path, err);
  }
  return {};
}

ktserr::Err SetUpFreeTDSConf() {
  RemoveFreeTDSConf();
  const char* tmpdir = std::getenv("TMPDIR");
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) {
    return ktserr::Plain("cannot choose a directory for freetds.conf: no random bytes");
  }
  std::string dir = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tallimer-tds-";
  // Each random byte becomes two hex digits (0xA7 gives "a7"), so the name ends in 16 of them.
  for (unsigned char b : random) {
    dir += "0123456789abcdef"[b >> 4];
    dir += "0123456789abcdef"[b & 15];
  }
  // Reserves room for the suffix and its terminator, so the memcpy below always fits g_tdsDir.
  if (dir.size() + sizeof "/freetds.conf.tmp" > sizeof g_tdsDir) {
    return ktserr::Plain("cannot choose a directory for freetds.conf: TMPDIR is too long");
  }
  const std::string path = dir + "/freetds.conf";
  if (setenv("FREETDSCONF", path.c_str(), 1) != 0) {
    return ktserr::Errorf("cannot set FREETDSCONF: %s", std::strerror(errno));
  }
  ksync::MutexLock lock(g_tdsMu);
  std::memcpy(g_tdsDir, dir.c_str(), dir.size() + 1);
  g_tdsMade = false;
  return {};
}

void RemoveFreeTDSConf() {
  ksync::MutexLock lock(g_tdsMu);
  if (!g_tdsMade) return;
  unlink((std::string(g_tdsDir) + "/freetds.conf").c_str());
  rmdir(g_tdsDir);
  g_tdsMade = false;
}

}  // namespace db

/*
 * Durable file-system helpers built on raw system calls. WriteAll loops over short and interrupted
 * writes; SyncDir fsyncs a directory so that new names in it survive a crash. MakeDirs makes each
 * missing prefix of a path and syncs it into its parent. WriteFileAtomically writes into a hidden
 * temporary file beside the target, then syncs it, moves it into place and removes the temporary
 * name. Every failure becomes a plain error built by SysErr from the errno text.
 */
#include "ksys/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ksys/fd.h"

namespace ksys {
namespace {

// err defaults to errno as read at the call, so call this right after the failing call, before
// anything else can change errno.
ktserr::Err SysErr(const std::string& what, const std::string& path, int err = errno) {
  return ktserr::Plain(what + " " + path + ": " + std::strerror(err));
}

// The directory part of path: "." without a slash, "/" for a file in the root.
std::string DirOf(const std::string& path) {
  // For example, "a/b" gives "a", "/x" gives "/" and "x" gives ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ktserr::Err WriteAll(int fd, std::string_view bytes, const std::string& name) {
  size_t done = 0;
  while (done < bytes.size()) {
    // A short write moves done forward: with 10 bytes, a write of 4 means the next call sends the
    // other 6 from offset 4. Empty bytes write nothing and succeed.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("writing", name);
    done += static_cast<size_t>(n);
  }
  return {};
}

ktserr::Err SyncDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail when dir names something that is not a directory.
  Fd d(::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || ::fsync(d.get()) != 0) return SysErr("syncing directory", dir);
  return {};
}

ktserr::Err MakeDirs(const std::string& dir) {
  // Each prefix that ends before a slash, then dir itself.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    // Starting at 1 skips an empty prefix and the bare root. For "/a/b" the prefixes are "/a" and
    // then "/a/b"; for "a/b/" they are "a", "a/b" and then "a/b/", which hits EEXIST.
    if (pos < dir.size() && dir[pos] != '/') continue;
    const std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // Only a directory made here has its name synced into its parent: after making "a/b", "a" is
      // synced.
      if (ktserr::Err e = SyncDir(DirOf(prefix))) return e;
    } else if (errno != EEXIST) {
      return SysErr("creating directory", prefix);
    }
  }
  struct stat st {};
  // With "", the loop makes nothing and this check is skipped, so the call succeeds.
  if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return ktserr::Plain(dir + " is not a directory");
  }
  return {};
}

ktserr::Err WriteFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                                bool replace) {
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For path "d/key.pem" this is "d/.key.pem-XXXXXX", and "key.pem" gives "./.key.pem-XXXXXX".
  // mkostemp rewrites the six Xs in place, which is why it gets tmp.data().
  std::string tmp = DirOf(path) + "/." + base + "-XXXXXX";
  Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // made 0600
  if (!fd) return SysErr("creating a temporary file in", DirOf(path));
  ktserr::Err err = WriteAll(fd.get(), bytes, tmp);
  // fchmod sets mode exactly, without the umask, which replaces the 0600 the file was made with.
  if (!err && ::fchmod(fd.get(), mode) != 0) err = SysErr("setting the mode of", tmp);
  if (!err && ::fsync(fd.get()) != 0) err = SysErr("syncing", tmp);
  // release stops Fd from closing the descriptor again, and a failed close is reported rather than
  // ignored.
  if (!err && ::close(fd.release()) != 0) err = SysErr("closing", tmp);
  if (!err) {
    if (replace) {
      if (::rename(tmp.c_str(), path.c_str()) != 0) err = SysErr("renaming to", path);
    } else if (::link(tmp.c_str(), path.c_str()) != 0) {
      err = errno == EEXIST ? ktserr::Plain(path + " exists already") : SysErr("creating", path);
    }
  }
  ::unlink(tmp.c_str());  // after a rename this finds nothing
  return err;
}

}  // namespace ksys

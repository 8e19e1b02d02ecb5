// Which copy of a file is used, and bounded whole-file reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kfmt/kfmt.h"
#include "ktls/ktls.h"

namespace ktls {
namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ktserr::Err Failure(const char* op, const std::string& path, int err) {
  return ktserr::Plain(kfmt::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string ChooseFile(const std::string& relative, const std::string& root) {
  if (FileExists(relative)) return relative;
  std::string absolute = root + "/" + relative;
  if (FileExists(absolute)) return absolute;
  return relative;
}

ClientFiles ChooseClientFiles(const std::string& root) {
  return {ChooseFile(kCAFile, root), ChooseFile(kCertFile, root), ChooseFile(kKeyFile, root)};
}

ktserr::Err ReadFile(const std::string& path, Secret* out) {
  *out = Secret();
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Failure("open", path, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return Failure("read", path, errno);
  if (S_ISDIR(st.st_mode)) return Failure("read", path, EISDIR);
  if (st.st_size > static_cast<off_t>(kMaxFileSize)) return Failure("read", path, EFBIG);
  // Read into a buffer one byte larger than the size seen, growing (by copying into a fresh
  // wiped buffer) only if the file grew meanwhile.
  Secret buf(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) {
      // Key files are a few kilobytes; anything endless (a device, a growing file) is refused.
      if (buf.size() > kMaxFileSize) return Failure("read", path, EFBIG);
      Secret bigger(buf.size() * 2);
      std::memcpy(bigger.data(), buf.data(), used);
      buf = std::move(bigger);
    }
    ssize_t n = ::read(f.fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  buf.Truncate(used);
  *out = std::move(buf);
  return {};
}

}  // namespace ktls

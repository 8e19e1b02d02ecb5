#include "mq/dead_letter.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mq {
namespace {

// Closes a file descriptor.
class fdOwner {
 public:
  explicit fdOwner(int fd) : fd_(fd) {}
  ~fdOwner() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdOwner(const fdOwner&) = delete;
  fdOwner& operator=(fdOwner&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

ktserr::Err sysErr(const std::string& what, const std::string& path) {
  return ktserr::Errorf("%s %s: %s", what, path, std::strerror(errno));
}

std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8Length(const std::string& s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void appendJSONString(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c < 0x20) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      i++;
    } else if (size_t n = utf8Length(s, i); n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      out += "\\ufffd";
      i++;
    }
  }
  out += '"';
}

// Fsyncs the directory dir, so that the names made in it survive a crash.
ktserr::Err syncDir(const std::string& dir) {
  fdOwner d(::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return sysErr("syncing directory", dir);
  return {};
}

// Makes dir and its missing parents with mode 0700; each one made is synced into its parent.
ktserr::Err makeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      const size_t slash = prefix.find_last_of('/');
      const std::string parent = slash == std::string::npos ? "." : prefix.substr(0, slash);
      if (auto e = syncDir(parent)) return e;
    } else if (errno != EEXIST) {
      return sysErr("creating directory", prefix);
    }
  }
  return {};
}

ktserr::Err writeAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysErr("writing", path);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string deadLetterLine(const std::string& topic, int32_t partition, const Message& m,
                           const ktserr::Err& err) {
  std::string line = "{\"topic\":";
  appendJSONString(line, topic);
  line += kfmt::Sprintf(",\"partition\":%d,\"offset\":%d,\"error\":", partition, m.Offset);
  appendJSONString(line, err.Text());
  line += ",\"value\":\"" + base64(m.Value) + "\",\"key\":\"" + base64(m.Key) + "\"}";
  return line;
}

ktserr::Err appendDeadLetter(const std::string& dir, const std::string& topic,
                             int32_t partition, const Message& m, const ktserr::Err& err) {
  if (auto e = makeDirs(dir)) return e;
  std::string path = dir + "/" + topic + "-" + std::to_string(partition) + ".jsonl";
  fdOwner f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const bool isNew = f.get() >= 0;
  if (!isNew && errno == EEXIST) {
    f = fdOwner(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (f.get() < 0) return sysErr("opening", path);
  if (isNew) {
    // The new file's name must survive a crash as well as its content.
    if (auto e = syncDir(dir)) return e;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return sysErr("reading the size of", path);
  ktserr::Err e = writeAll(f.get(), deadLetterLine(topic, partition, m, err) + "\n", path);
  if (!e && ::fsync(f.get()) != 0) e = sysErr("syncing", path);
  if (e) {
    // A partial line would spoil the file for a replay: cut it back to the last whole line.
    if (::ftruncate(f.get(), st.st_size) == 0) ::fsync(f.get());
    return e;
  }
  return {};
}

}  // namespace mq

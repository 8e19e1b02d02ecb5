/*
 * Turns a refused message into one JSON line and appends it durably to a file per topic and
 * partition. AppendDeadLetter creates the directory and the file, and syncs the directory when the
 * file is new. It then writes the line built by DeadLetterLine and fsyncs it. When the write or
 * the sync fails, it truncates back to the size read before writing.
 */
#include "mq/dead_letter.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kfmt/json.h"
#include "ksys/fd.h"
#include "ksys/files.h"

namespace mq {
namespace {

// Reads errno itself, so it must be called straight after the failing system call, before anything
// else can change errno.
ktserr::Err SysErr(const std::string& what, const std::string& path) {
  return ktserr::Errorf("%s %s: %s", what, path, std::strerror(errno));
}

std::string Base64(const std::string& data) {
  // Four output characters per started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 9 bytes give a 13-byte buffer, n is 12, and the resize drops the NUL;
  // empty input gives an empty string.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string DeadLetterLine(const std::string& topic, int32_t partition, const Message& m,
                           const ktserr::Err& err) {
  std::string line = "{\"topic\":";
  kfmt::AppendJSONString(line, topic);
  line += kfmt::Sprintf(",\"partition\":%d,\"offset\":%d,\"error\":", partition, m.Offset);
  kfmt::AppendJSONString(line, err.Text());
  line += ",\"value\":\"" + Base64(m.Value) + "\",\"key\":\"" + Base64(m.Key) + "\"}";
  return line;
}

ktserr::Err AppendDeadLetter(const std::string& dir, const std::string& topic, int32_t partition,
                             const Message& m, const ktserr::Err& err) {
  if (auto e = ksys::MakeDirs(dir)) return e;
  std::string path = dir + "/" + topic + "-" + std::to_string(partition) + ".jsonl";
  // O_EXCL lets this open succeed only when it creates the file, which is how isNew is known; an
  // existing file fails with EEXIST and is reopened without O_CREAT.
  ksys::Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  const bool isNew = f.get() >= 0;
  if (!isNew && errno == EEXIST) {
    f.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (f.get() < 0) return SysErr("opening", path);
  if (isNew) {
    // The new file's name must survive a crash as well as its content.
    if (auto e = ksys::SyncDir(dir)) return e;
  }
  // The size before the write is the point that a failed append is cut back to.
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return SysErr("reading the size of", path);
  ktserr::Err e = ksys::WriteAll(f.get(), DeadLetterLine(topic, partition, m, err) + "\n", path);
  if (!e && ::fsync(f.get()) != 0) e = SysErr("syncing", path);
  if (e) {
    // A partial line would spoil the file for a replay: cut it back to the last whole line.
    if (::ftruncate(f.get(), st.st_size) == 0) ::fsync(f.get());
    return e;
  }
  return {};
}

}  // namespace mq

#include "crypt/test_support.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypt/crypt.h"
#include "crypt/seal.h"
#include "klog/klog.h"

namespace kcrypt::testing {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void Check(const ktserr::Err& err) {
  if (err) throw std::runtime_error(err.Text());
}

KeyMaterial Make() {
  KeyMaterial k;
  Secret priv, data;
  Check(GenerateRSAKey(2048, &priv, &k.publicPEM));
  Check(GenerateDataKey(32, &data));
  k.privatePEM.assign(priv.View());
  k.dataKey.assign(data.View());
  Check(WrapKYRKey(k.publicPEM, k.dataKey, &k.wrapped));
  return k;
}

// RSA generation takes a second or more on a busy machine and every test case runs in a process
// of its own, so the pairs are kept in the build tree and made only when missing or unreadable.
KeyMaterial Cached(const std::string& name) {
  std::string path = std::string(CRYPT_TEST_KEY_CACHE) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  KeyMaterial k;
  std::string* fields[] = {&k.privatePEM, &k.publicPEM, &k.dataKey, &k.wrapped};
  bool ok = static_cast<bool>(in);
  for (std::string* f : fields) {
    size_t len = 0;
    ok = ok && static_cast<bool>(in >> len) && in.get() == '\n';
    if (ok) {
      f->resize(len);
      ok = static_cast<bool>(in.read(f->data(), static_cast<std::streamsize>(len)));
    }
  }
  if (ok) return k;

  k = Make();
  std::filesystem::create_directories(CRYPT_TEST_KEY_CACHE);
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (std::string* f : fields) out << f->size() << '\n' << *f;
  }
  std::filesystem::rename(tmp, path);
  return k;
}

}  // namespace

ktserr::Err MemorySource::GetConfigParam(std::string_view name, std::string* value) {
  std::string key = Lower(name);
  reads.push_back(key);
  value->clear();
  if (auto it = readErrors.find(key); it != readErrors.end()) return it->second;
  *value = params[key];
  return {};
}

ktserr::Err MemorySource::SetConfigParam(std::string_view name, std::string_view value) {
  std::string key = Lower(name);
  if (auto it = writeErrors.find(key); it != writeErrors.end()) return it->second;
  writes.emplace_back(key, std::string(value));
  params[key] = std::string(value);
  return {};
}

ktserr::Err MemorySource::GetServerKeyConfig(std::string_view uuid, bool* exists,
                                             std::string* data) {
  ++serverKeyReads;
  *exists = false;
  data->clear();
  if (serverKeyError) return serverKeyError;
  auto it = serverKeys.find(std::string(uuid));
  if (it == serverKeys.end()) return {};
  *exists = true;
  *data = it->second;
  return {};
}

ScopedSource::ScopedSource(Source* s) {
  SetSourceForTest(s);
  ResetKeysForTest();
}
ScopedSource::~ScopedSource() {
  ResetKeysForTest();
  SetSourceForTest(nullptr);
}

LogCapture::LogCapture() : out_(std::tmpfile()) {
  klog::ResetForTest(out_);
  klog::KlogInit(klog::Logger{.LogLevel = "debug"});
}
LogCapture::~LogCapture() {
  klog::ResetForTest(nullptr);
  klog::KlogInit(klog::Logger{.LogLevel = "error"});
  std::fclose(out_);
}
std::string LogCapture::Text() {
  std::fflush(out_);
  std::rewind(out_);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
  std::fseek(out_, 0, SEEK_END);
  return s;
}
std::vector<std::string> LogCapture::Lines() {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const KeyMaterial& Keys() {
  static const KeyMaterial k_ = Cached("keys-1");
  return k_;
}
const KeyMaterial& OtherKeys() {
  static const KeyMaterial k_ = Cached("keys-2");
  return k_;
}

ktserr::Err HoldDataKey(MemorySource* src, const TempDir& keyDir) {
  keyDir.Write("eprivatekey.pem", Keys().privatePEM);
  src->keyDir = keyDir.path();
  src->params["kyrkey"] = Keys().wrapped;
  ScopedEnv noUUID("UUID", nullptr);
  return InitKYRKeys();
}

ScopedChdir::ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}
ScopedChdir::~ScopedChdir() { std::filesystem::current_path(old_); }

}  // namespace kcrypt::testing

// The one session of the process: InitKZK, the digest credential and the base nodes.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ksync/mutex.h"
#include "kzk/kzk.h"
#include "kzk/store.h"
#include "kzk/testing.h"
#include "kzk/tls_dialer.h"

namespace kzk {
namespace internal {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kSessionTimeout(1000);
// A TLS handshake against a JVM that has just started can take most of a second on a busy host,
// so one attempt may take twice the requested session timeout.
constexpr milliseconds kConnectTimeout(2000);
// A pause of g_pause follows every failed attempt, including the last one. With the 3 s default,
// three failures add 9 s of sleep before the error returns.
constexpr int kAttempts = 3;

// The lock order is g_initMu, then g_mu. g_mu is held only to read or replace g_store, so readers
// never wait through a slow set-up.
ksync::Mutex g_initMu;  // serialises InitKZK
ksync::Mutex g_mu ACQUIRED_AFTER(g_initMu);
// zkConn: set once a session is set up. Never destroyed: the session lives until the process
// ends and is not closed at exit.
Store& g_store GUARDED_BY(g_mu) = *new Store;
// The pause is guarded by g_initMu because SetUp, which reads it, runs only while InitKZK holds
// that lock.
milliseconds g_pause GUARDED_BY(g_initMu)(3000);

// A variable set to the empty string counts as unset, so ZK_URI="" yields the fallback.
std::string GetenvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The digest credential from the environment; the password preferably from a file.
ktserr::Err Credential(std::string* user, std::string* password) {
  *user = GetenvOr("ZK_DIGEST_USER", "kyruser");
  std::string file = GetenvOr("ZK_DIGEST_PASSWORD_FILE", "");
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // This catches a file that could not be opened. An empty file passes here, yields an empty
    // password, and is rejected below.
    if (!in) {
      return ktserr::New(ktserr::ErrConfigReadFailed,
                         "Cannot read the ZooKeeper digest password file " + file);
    }
    *password = ss.str();
    // At most one "\n" and then one "\r" are removed. "pw\r\n" becomes "pw", but "pw\n\n" keeps a
    // final "\n".
    if (!password->empty() && password->back() == '\n') password->pop_back();
    if (!password->empty() && password->back() == '\r') password->pop_back();
  } else {
    *password = GetenvOr("ZK_DIGEST_PASSWORD", "");
  }
  if (password->empty()) {
    return ktserr::New(ktserr::ErrConfigReadFailed,
                       "ZooKeeper digest credential missing: set ZK_DIGEST_PASSWORD_FILE or "
                       "ZK_DIGEST_PASSWORD");
  }
  return {};
}

// For example, "a:1,b:2" yields {"a:1", "b:2"}. Empty items are kept, so "a,,b" yields three
// entries with an empty middle one, and a trailing comma yields a final "".
std::vector<std::string> SplitServers(const std::string& uri) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = uri.find(',', start);
    out.push_back(uri.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Every parent comes before its children, because initzNode creates only the one path it is given.
const char* const kBaseNodes[][2] = {
    {"/quillmere", ""},
    {"/quillmere/kyr", ""},
    {"/quillmere/kyr/config", ""},
    {"/quillmere/kyr/config/loglevel", "error"},
    {"/quillmere/kyr/config/recovery", ""},
    {"/quillmere/kyr/config/mediavolume", ""},
    {"/quillmere/kyr/config/mediavolume/mediavolpath", ""},
    {"/quillmere/kyr/config/mediavolume/servername", ""},
};

// Steps 3 to 6 of the set-up; on error the session (if any) is closed by the caller.
ktserr::Err SetUp(const std::string& uri, const std::string& user, const std::string& password,
                  Store* s) REQUIRES(g_initMu) {
  // The session reaches *s only after Open succeeds. Once it has, any later error leaves
  // s->session set, and InitKZK closes it.
  zk::Options opts;
  opts.sessionTimeout = kSessionTimeout;
  opts.connectTimeout = kConnectTimeout;
  std::unique_ptr<zk::Session> session;
  ktserr::Err err;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    err = zk::Session::Open(SplitServers(uri), opts, TLSDialer(), &session);
    if (!err) break;
    std::this_thread::sleep_for(g_pause);
  }
  if (err) return err;
  s->session = std::move(session);
  // The ACL uses the hashed id from DigestId, while AddAuth below is given the plain
  // "user:password".
  s->acl = {zk::ACL{zk::kPermAll, "digest", DigestId(user, password)}};
  if (ktserr::Err e = s->session->AddAuth("digest", user + ":" + password)) return e;
  for (const auto& node : kBaseNodes) {
    if (ktserr::Err e = initzNode(*s, node[0], node[1])) return e;
  }
  return {};
}

}  // namespace

// SHA-1 gives 20 bytes, so b64 holds 4*((20+2)/3)+1 = 29 bytes: 28 base64 characters plus the NUL
// written by EVP_EncodeBlock, and n is 28. For user "u" the result is "u:" followed by those 28
// characters.
std::string DigestId(const std::string& user, const std::string& password) {
  std::string both = user + ":" + password;
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(both.data()), both.size(), sha);
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, sha, SHA_DIGEST_LENGTH);
  return user + ":" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// An existing node is left untouched, data included. Only a missing node is created, with data and
// s.acl.
ktserr::Err initzNode(const Store& s, const std::string& path, const std::string& data) {
  bool exists = false;
  if (ktserr::Err err = s.session->Exists(path, &exists, nullptr)) return err;
  if (exists) return {};
  return s.session->Create(path, data, s.acl, zk::kPersistent, nullptr);
}

// The copy shares the session through its shared_ptr, so the caller keeps it even if the held
// store is later reset.
ktserr::Err GetStore(Store* out) {
  {
    ksync::MutexLock lock(g_mu);
    if (g_store.session) {
      *out = g_store;
      return {};
    }
  }
  // InitKZK succeeds at once when another thread finished the set-up first.
  if (ktserr::Err err = InitKZK()) return err;
  ksync::MutexLock lock(g_mu);
  // This is reached if ResetSession ran between InitKZK and taking this lock.
  if (!g_store.session) return ktserr::New(ktserr::ErrConfigReadFailed, "no ZooKeeper session");
  *out = g_store;
  return {};
}

}  // namespace internal

// g_initMu is held for the whole set-up, so concurrent callers wait here and then return at the
// session check. On failure g_store stays empty and the next call retries from the start,
// environment included.
ktserr::Err InitKZK() {
  using namespace internal;
  ksync::MutexLock init(g_initMu);
  {
    ksync::MutexLock lock(g_mu);
    if (g_store.session) return {};
  }
  std::string uri = GetenvOr("ZK_URI", "");
  if (uri.empty()) return ktserr::New(ktserr::ErrConfigReadFailed, "Invalid ZK details");
  std::string user, password;
  if (ktserr::Err err = Credential(&user, &password)) return err;
  Store s;
  if (ktserr::Err err = SetUp(uri, user, password, &s)) {
    if (s.session) s.session->Close();
    return err;
  }
  ksync::MutexLock lock(g_mu);
  // g_store is replaced only with a complete store, after the base nodes exist.
  g_store = std::move(s);
  return {};
}

namespace testing {

// The store is swapped out under g_mu, but the session is closed outside it. Callers holding an
// earlier copy of the Store keep the closed session.
void ResetSession() {
  ksync::MutexLock init(internal::g_initMu);
  internal::Store old;
  {
    ksync::MutexLock lock(internal::g_mu);
    std::swap(old, internal::g_store);
  }
  if (old.session) old.session->Close();
}

std::shared_ptr<zk::Session> CurrentSession() {
  ksync::MutexLock lock(internal::g_mu);
  return internal::g_store.session;
}

// Taking g_initMu makes this wait for any InitKZK in progress.
void SetRetryPause(std::chrono::milliseconds pause) {
  ksync::MutexLock init(internal::g_initMu);
  internal::g_pause = pause;
}

}  // namespace testing
}  // namespace kzk

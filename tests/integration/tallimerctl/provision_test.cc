// Provisioning a host with tallimerctl against a real ZooKeeper (TLS, digest ACLs), checked by
// the service's own key initialisation and credential decryption.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "crypt/crypt.h"
#include "crypt/source.h"
#include "ctl_run.h"
#include "kzk/kzk.h"
#include "support/fixture_env.h"

namespace {

using ctltest::Result;

// The service's own source (the configuration store), with the private key read from a test
// directory instead of the host's fixed one.
class KeyDirOverride final : public kcrypt::Source {
 public:
  KeyDirOverride(kcrypt::Source& store, std::string dir) : store_(store), dir_(std::move(dir)) {}
  ktserr::Err GetConfigParam(std::string_view name, std::string* value) override {
    return store_.GetConfigParam(name, value);
  }
  ktserr::Err SetConfigParam(std::string_view name, std::string_view value) override {
    return store_.SetConfigParam(name, value);
  }
  ktserr::Err GetServerKeyConfig(std::string_view uuid, bool* exists, std::string* data) override {
    return store_.GetServerKeyConfig(uuid, exists, data);
  }
  std::string DefaultKeyDir() override { return dir_; }

 private:
  kcrypt::Source& store_;
  std::string dir_;
};

// What the service would make of the stored credential: the data key unwrapped with the
// private key in keyDir, then "DB_CRED" decrypted.
ktserr::Err ServiceReadsCredential(const std::string& keyDir, std::string* plain) {
  KeyDirOverride src(kcrypt::CurrentSource(), keyDir);
  kcrypt::SetSourceForTest(&src);
  kcrypt::ResetKeysForTest();
  ktserr::Err err = kcrypt::InitKYRKeys();
  if (!err) err = kcrypt::GetEncryptedFromZK("DB_CRED", plain);
  kcrypt::ResetKeysForTest();
  kcrypt::SetSourceForTest(nullptr);
  return err;
}

std::string Param(const std::string& name) {
  std::string v;
  if (ktserr::Err err = kzk::GetConfigParam(name, &v)) throw std::runtime_error(err.Text());
  return v;
}

void SetParam(const std::string& name, const std::string& value) {
  if (ktserr::Err err = kzk::SetConfigParam(name, value)) throw std::runtime_error(err.Text());
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Every test runs in a work directory that holds the fixture's client certificates as certs/
// (the tool and the in-process store both read them there) and nothing else.
class Provision : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = testsupport::ReadFixtureEnv("zookeeper_ctl");
    if (env.empty()) throw std::runtime_error("fixture zookeeper_ctl is not running");
    ::setenv("ZK_URI", env["ZK_URI"].c_str(), 1);
    ::setenv("ZK_DIGEST_USER", env["ZK_DIGEST_USER"].c_str(), 1);
    ::setenv("ZK_DIGEST_PASSWORD_FILE", env["ZK_DIGEST_PASSWORD_FILE"].c_str(), 1);
    ::unsetenv("ZK_DIGEST_PASSWORD");
    ::unsetenv("UUID");
    work = new ctltest::TempDir;
    std::filesystem::create_directory_symlink(env["ZK_CLIENT_DIR"] + "/certs",
                                              work->path() + "/certs");
    if (::chdir(work->path().c_str()) != 0) throw std::runtime_error("chdir");
  }
  static void TearDownTestSuite() {
    if (::chdir("/") != 0) return;
    delete work;
  }
  void SetUp() override {
    // No wrapped key anywhere, so each test provisions from scratch.
    SetParam("kyrkey", "");
    std::filesystem::remove_all(dir() + "/.creds");
    ::unsetenv("UUID");
  }

  static const std::string& dir() { return work->path(); }
  static Result Ctl(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    return ctltest::Run(args, dir(), stdinPath);
  }
  // A fresh 2048-bit pair in keys/<name>/.
  static std::string Keygen(const std::string& name) {
    const std::string keys = dir() + "/keys/" + name;
    Result r = Ctl({"keygen", "--out", keys, "--bits", "2048"});
    EXPECT_EQ(r.status, 0) << r.Both();
    return keys;
  }

  static ctltest::TempDir* work;
  ctltest::TempDir secrets_;  // credentials to feed on standard input, outside the work dir
};
ctltest::TempDir* Provision::work = nullptr;

struct Place {
  const char* name;
  std::vector<std::string> option;  // where wrap-key stores the key
  const char* uuid;                 // UUID in the environment of set-secret and the service
};

// keygen -> wrap-key -> set-secret, then the service's own path reads the credential back, for
// each of the three places the service takes the wrapped key from.
TEST_F(Provision, CredentialRoundTripsThroughEachKeyPlace) {
  const Place places[] = {
      {"param", {"--param", "kyrkey"}, ""},
      {"uuid",
       {"--uuid", "5f0c3a52-6d7e-4b8e-9a41-ctl-roundtrip"},
       "5f0c3a52-6d7e-4b8e-9a41-ctl-roundtrip"},
      {"file", {"--file", ".creds/.encKYRKey"}, ""},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.name);
    SetUp();
    const std::string keys = Keygen(p.name);
    EXPECT_EQ(Mode(keys + "/eprivatekey.pem"), 0600u);

    std::vector<std::string> wrap{"wrap-key", "--public", keys + "/epublickey.pem"};
    wrap.insert(wrap.end(), p.option.begin(), p.option.end());
    Result r = Ctl(wrap);
    ASSERT_EQ(r.status, 0) << r.Both();
    if (std::string(p.name) == "file") {
      EXPECT_EQ(Mode(dir() + "/.creds/.encKYRKey"), 0600u);
    }

    if (*p.uuid) ::setenv("UUID", p.uuid, 1);
    const std::string secret = std::string("s3cret ' \" $HOME \xc3\xa9-") + p.name;
    const std::string input = secrets_.Write(p.name, secret + "\n");
    r = Ctl({"set-secret", "db_cred", "--private", keys + "/eprivatekey.pem"}, input);
    ASSERT_EQ(r.status, 0) << r.Both();
    EXPECT_EQ(r.out.find(secret), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);

    std::string plain;
    ktserr::Err err = ServiceReadsCredential(keys, &plain);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(plain, secret);  // the line break from standard input is not part of it
    ::unsetenv("UUID");
  }
}

TEST_F(Provision, AStoredKeyIsReplacedOnlyWithForce) {
  const std::string keys = Keygen("replace");
  const std::string pub = keys + "/epublickey.pem";
  ASSERT_EQ(Ctl({"wrap-key", "--public", pub, "--param", "kyrkey"}).status, 0);
  const std::string first = Param("kyrkey");

  Result again = Ctl({"wrap-key", "--public", pub, "--param", "kyrkey"});
  EXPECT_EQ(again.status, 1) << again.Both();
  EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
  EXPECT_EQ(Param("kyrkey"), first);
  ASSERT_EQ(Ctl({"wrap-key", "--public", pub, "--param", "kyrkey", "--force"}).status, 0);
  EXPECT_NE(Param("kyrkey"), first);

  ASSERT_EQ(Ctl({"wrap-key", "--public", pub, "--file", ".creds/.encKYRKey"}).status, 0);
  const std::string inFile = ctltest::ReadFile(dir() + "/.creds/.encKYRKey");
  EXPECT_EQ(Ctl({"wrap-key", "--public", pub, "--file", ".creds/.encKYRKey"}).status, 1);
  EXPECT_EQ(ctltest::ReadFile(dir() + "/.creds/.encKYRKey"), inFile);

  // The store has no write for a server-key node: an existing one is never replaced.
  const std::vector<std::string> uuid{"wrap-key", "--public", pub, "--uuid", "ctl-replace-uuid"};
  ASSERT_EQ(Ctl(uuid).status, 0);
  std::vector<std::string> forced = uuid;
  forced.push_back("--force");
  EXPECT_EQ(Ctl(forced).status, 1);

  // --key-out keeps a copy of the wrapped key, not the clear one.
  ASSERT_EQ(
      Ctl({"wrap-key", "--public", pub, "--param", "kyrkey", "--force", "--key-out", "wrapped.bin"})
          .status,
      0);
  EXPECT_EQ(ctltest::ReadFile(dir() + "/wrapped.bin"), Param("kyrkey"));
  EXPECT_EQ(Mode(dir() + "/wrapped.bin"), 0600u);
}

TEST_F(Provision, SetSecretRefusesAndStoresNothing) {
  const std::string keys = Keygen("refuse");
  const std::string other = Keygen("other");
  ASSERT_EQ(Ctl({"wrap-key", "--public", keys + "/epublickey.pem", "--param", "kyrkey"}).status, 0);
  const std::string input = secrets_.Write("pw", "hunter2\n");
  ASSERT_EQ(Ctl({"set-secret", "db_cred", "--private", keys + "/eprivatekey.pem"}, input).status,
            0);
  const std::string stored = Param("db_cred");
  const std::string priv = keys + "/eprivatekey.pem";

  struct {
    const char* what;
    std::vector<std::string> args;
    std::string stdinPath;
    int status;
    const char* says;
  } cases[] = {
      {"credential on the command line",
       {"set-secret", "db_cred", "hunter3", "--private", priv},
       input,
       2,
       "name one parameter"},
      {"unknown parameter", {"set-secret", "no_such", "--private", priv}, input, 2, "no_such"},
      {"no private key", {"set-secret", "db_cred"}, input, 2, "--private"},
      {"empty credential", {"set-secret", "db_cred", "--private", priv}, "", 1, "empty"},
      {"another host's key",
       {"set-secret", "db_cred", "--private", other + "/eprivatekey.pem"},
       input,
       1,
       "does not decrypt"},
      {"unreadable private key",
       {"set-secret", "db_cred", "--private", dir() + "/nothing.pem"},
       input,
       1,
       "nothing.pem"},
      {"no wrapped key in the named place",
       {"set-secret", "db_cred", "--private", priv, "--file", ".creds/.encKYRKey"},
       input,
       1,
       "holds no wrapped key"},
  };
  for (const auto& c : cases) {
    Result r = Ctl(c.args, c.stdinPath);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.Both();
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("hunter"), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(Param("db_cred"), stored) << c.what;
  }

  // With no wrapped key anywhere the service would not start; neither does set-secret.
  SetParam("kyrkey", "");
  Result none = Ctl({"set-secret", "db_cred", "--private", priv}, input);
  EXPECT_EQ(none.status, 1) << none.Both();
  EXPECT_NE(none.err.find("no wrapped data key"), std::string::npos) << none.err;
  EXPECT_EQ(Param("db_cred"), stored);
}

TEST_F(Provision, ParametersAndLogLevel) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected standard output, when the command succeeds
  } steps[] = {
      {{"set", "DBURI", "db.example:3306"}, 0, "Set parameter dburi (15 bytes).\n"},
      {{"get", "dburi"}, 0, "db.example:3306\n"},
      {{"get", "kafkasecuremode"}, 0, "yes\n"},  // created with its default on first read
      {{"get", "no_such"}, 2, ""},
      {{"set", "no_such", "x"}, 2, ""},
      {{"set", "kyrkey", "not-a-wrapped-key"}, 2, ""},
      {{"set", "dburi"}, 2, ""},
      {{"loglevel", "DEBUG"}, 0, "Log level set to debug; running services follow it.\n"},
      {{"loglevel"}, 0, "debug\n"},
      {{"get", "loglevel"}, 0, "debug\n"},
      {{"loglevel", "loud"}, 2, ""},
      {{"loglevel"}, 0, "debug\n"},
  };
  for (const auto& s : steps) {
    Result r = Ctl(s.args);
    EXPECT_EQ(r.status, s.status) << s.args[0] << " " << r.Both();
    if (s.status == 0) {
      EXPECT_EQ(r.out, s.out);
    }
  }

  // Values set from a file keep every byte; binary values print as a length unless --raw.
  const std::string binary("\x00\x01\xff\n\x80 tail", 10);
  const std::string file = secrets_.Write("bin", binary);
  Result set = Ctl({"set", "rsa", "--from-file", file});
  ASSERT_EQ(set.status, 0) << set.Both();
  EXPECT_EQ(Param("rsa"), binary);
  EXPECT_EQ(Ctl({"get", "rsa"}).out, "<10 bytes of binary data; --raw writes them>\n");
  EXPECT_EQ(Ctl({"get", "rsa", "--raw"}).out, binary);
}

}  // namespace

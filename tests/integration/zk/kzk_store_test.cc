// The configuration store over TLS against the fixture server: session set-up, the parameter
// table, node ACLs, the level watch and the lumeral branch.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kzk/kzk.h"
#include "kzk/store.h"
#include "kzk/testing.h"
#include "zk_test_env.h"

namespace {

using std::chrono::milliseconds;

// Suite-wide fixture. The admin session is opened once and reads and edits nodes directly, outside
// kzk, so the tests can inspect what kzk stored or change it behind kzk's back.
class Store : public ::testing::Test {
 protected:
  // A 50 ms retry pause keeps kzk's bounded retries short; SessionSetUpErrors expects an
  // unreachable ensemble to fail within 5 seconds.
  static void SetUpTestSuite() {
    env = new zktest::Env(zktest::Setup("zookeeper"));
    admin = zktest::AdminSession(*env).release();
    kzk::testing::SetRetryPause(milliseconds(50));
  }
  // Every case starts from an empty ensemble and no held session.
  void SetUp() override {
    // kzk's held session is dropped before the tree is deleted, so the next kzk call opens a new
    // session and builds the base nodes again. The environment is restored because
    // SessionSetUpErrors changes it.
    kzk::testing::ResetSession();
    zktest::DeleteTree(*admin, "/quillmere");
    ::setenv("ZK_URI", (*env)["ZK_URI"].c_str(), 1);
    ::setenv("ZK_DIGEST_PASSWORD_FILE", (*env)["ZK_DIGEST_PASSWORD_FILE"].c_str(), 1);
    ::unsetenv("ZK_DIGEST_PASSWORD");
  }
  // Returns the node's data, or the error text in angle brackets, so a missing node shows up
  // readably in a failed comparison.
  std::string Node(const std::string& path) {
    std::string data;
    ktserr::Err err = admin->Get(path, &data, nullptr);
    // Appended, not joined with +: GCC 12 at -O3 warns (-Wrestrict) on a literal + a string.
    return err ? std::string("<").append(err.Text()).append(">") : data;
  }
  // A failed Exists call records a test failure and returns false.
  bool Exists(const std::string& path) {
    bool e = false;
    EXPECT_FALSE(admin->Exists(path, &e, nullptr));
    return e;
  }
  static zktest::Env* env;
  static zk::Session* admin;
};
zktest::Env* Store::env;
zk::Session* Store::admin;

// On an empty ensemble, InitKZK sets loglevel to "error" and gives every listed node exactly one
// ACL entry: the digest identity with all permissions.
TEST_F(Store, FreshEnsembleGetsBaseNodesWithTheDigestACLOnly) {
  ASSERT_FALSE(kzk::InitKZK());
  EXPECT_EQ(Node("/quillmere/kyr/config/loglevel"), "error");
  const zk::ACL digest{zk::kPermAll, "digest",
                       kzk::internal::DigestId((*env)["ZK_DIGEST_USER"], env->password)};
  for (const char* path :
       {"/quillmere", "/quillmere/kyr", "/quillmere/kyr/config", "/quillmere/kyr/config/loglevel",
        "/quillmere/kyr/config/recovery", "/quillmere/kyr/config/mediavolume",
        "/quillmere/kyr/config/mediavolume/mediavolpath",
        "/quillmere/kyr/config/mediavolume/servername"}) {
    std::vector<zk::ACL> acl;
    ASSERT_FALSE(admin->GetACL(path, &acl, nullptr)) << path;
    EXPECT_EQ(acl, std::vector<zk::ACL>{digest}) << path;
  }
  // A second call holds on to the session.
  auto held = kzk::testing::CurrentSession();
  ASSERT_FALSE(kzk::InitKZK());
  EXPECT_EQ(kzk::testing::CurrentSession(), held);

  // Without the credential a session is denied.
  std::unique_ptr<zk::Session> anon;
  // A plain-port session with no authentication connects but gets NoAuth. Adding a digest with the
  // wrong password is accepted by AddAuth, but reads stay denied.
  ASSERT_FALSE(
      zk::Session::Open({"127.0.0.1:" + (*env)["ZK_PLAIN_PORT"]}, {}, zk::PlainDialer(), &anon));
  std::string data;
  EXPECT_EQ(zk::CodeOf(anon->Get("/quillmere/kyr/config/loglevel", &data, nullptr)),
            zk::Code::kNoAuth);
  ASSERT_FALSE(anon->AddAuth("digest", (*env)["ZK_DIGEST_USER"] + ":wrong"));
  EXPECT_EQ(zk::CodeOf(anon->Get("/quillmere/kyr/config/loglevel", &data, nullptr)),
            zk::Code::kNoAuth);
}

TEST_F(Store, DigestIdMatchesTheServersScheme) {
  // The expected value is fixed, so any change to how DigestId hashes or encodes would stop kzk's
  // ACLs matching the server's identity.
  EXPECT_EQ(kzk::internal::DigestId("user", "password"), "user:tpUq/4Pn5A64fVZyQ0gOJ8ZWqkY=");
}

// Nodes created beforehand with world ACLs and their own data keep that data ("debug", "x"), while
// missing descendants such as servername are added.
TEST_F(Store, ExistingLevelIsKeptAndPartialTreesAreCompleted) {
  ASSERT_FALSE(admin->Create("/quillmere", "", {zk::WorldACL(zk::kPermAll)}, 0, nullptr));
  ASSERT_FALSE(admin->Create("/quillmere/kyr", "x", {zk::WorldACL(zk::kPermAll)}, 0, nullptr));
  ASSERT_FALSE(
      admin->Create("/quillmere/kyr/config", "", {zk::WorldACL(zk::kPermAll)}, 0, nullptr));
  ASSERT_FALSE(admin->Create("/quillmere/kyr/config/loglevel", "debug",
                             {zk::WorldACL(zk::kPermAll)}, 0, nullptr));
  ASSERT_FALSE(kzk::InitKZK());
  EXPECT_EQ(Node("/quillmere/kyr/config/loglevel"), "debug");
  EXPECT_EQ(Node("/quillmere/kyr"), "x");
  EXPECT_TRUE(Exists("/quillmere/kyr/config/mediavolume/servername"));
}

TEST_F(Store, SessionSetUpErrors) {
  ::setenv("ZK_URI", "", 1);
  ktserr::Err err = kzk::InitKZK();
  EXPECT_EQ(err.Text(), "ErrConfigReadFailed: Invalid ZK details");
  std::string v;
  EXPECT_EQ(kzk::GetConfigParam("dburi", &v).Text(), err.Text());

  // The credential is checked before any connection.
  ::setenv("ZK_URI", "127.0.0.1:1", 1);
  ::unsetenv("ZK_DIGEST_PASSWORD_FILE");
  err = kzk::InitKZK();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("credential missing"), std::string::npos) << err.Text();
  ::setenv("ZK_DIGEST_PASSWORD_FILE", "/nonexistent/pw", 1);
  EXPECT_NE(kzk::InitKZK().Text().find("/nonexistent/pw"), std::string::npos);

  // An unreachable ensemble: every call returns the session's error after the bounded retries.
  ::setenv("ZK_DIGEST_PASSWORD_FILE", (*env)["ZK_DIGEST_PASSWORD_FILE"].c_str(), 1);
  // Preset to "stale" to show that a failed watch call clears level, leaves ch null and keeps no
  // session.
  std::string level = "stale";
  std::shared_ptr<kzk::LevelChannel> ch;
  auto t0 = std::chrono::steady_clock::now();
  err = kzk::GetLogLevelW(&level, &ch);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kConnectionLoss) << err.Text();
  EXPECT_EQ(level, "");
  EXPECT_FALSE(ch);
  EXPECT_FALSE(kzk::testing::CurrentSession());

  // The password may come from the environment; entries are used as given, empty ones too.
  ::unsetenv("ZK_DIGEST_PASSWORD_FILE");
  ::unsetenv("ZK_DIGEST_PASSWORD_FILE");
  ::setenv("ZK_DIGEST_PASSWORD", env->password.c_str(), 1);
  ::setenv("ZK_URI", (",127.0.0.1:1," + (*env)["ZK_URI"] + ",").c_str(), 1);
  // The list mixes empty entries and a dead address with the fixture's URI; set-up succeeds
  // through the fixture's address.
  ASSERT_FALSE(kzk::InitKZK());
  ASSERT_FALSE(kzk::GetConfigParam("dburi", &v));
}

// Names are matched regardless of case and stored under their lower-case node. The first read
// creates the node with its default and returns that default, overwriting the preset "stale".
TEST_F(Store, ParametersAreCreatedWithDefaultsInAnyCase) {
  struct Case {
    const char* asked;
    const char* node;
    const char* value;
  } cases[] = {
      {"KafkaURI", "kafkauri", ""},
      {"kafkasecuremode", "kafkasecuremode", "yes"},
      {"DB_CRED", "db_cred", ""},
      {"CbvPrefix", "cbvprefix", "_CBV"},
      {"THROTTLEDURATION", "throttleduration", "60"},
  };
  for (const Case& c : cases) {
    std::string v = "stale";
    ASSERT_FALSE(kzk::GetConfigParam(c.asked, &v)) << c.asked;
    EXPECT_EQ(v, c.value) << c.asked;
    EXPECT_EQ(Node(std::string("/quillmere/kyr/config/") + c.node), c.value) << c.asked;
  }
  std::string v = "stale";
  // An unknown name gives a plain error rather than an ErrorT, clears v and creates no node;
  // SetConfigParam refuses it the same way.
  ktserr::Err err = kzk::GetConfigParam("nosuchparam", &v);
  EXPECT_EQ(err.Text(), "Invalid config parameter");
  EXPECT_EQ(err.As<ktserr::ErrorT>(), nullptr);
  EXPECT_EQ(v, "");
  EXPECT_FALSE(Exists("/quillmere/kyr/config/nosuchparam"));
  EXPECT_EQ(kzk::SetConfigParam("nosuchparam", "x").Text(), "Invalid config parameter");
  EXPECT_FALSE(Exists("/quillmere/kyr/config/nosuchparam"));

  // On success the lower-case name and the default are both returned; on failure both are cleared,
  // so their concatenation is empty.
  std::string canonical, def;
  EXPECT_TRUE(kzk::IsValidParamName("LogLevel", &canonical, &def));
  EXPECT_EQ(canonical, "loglevel");
  EXPECT_EQ(def, "error");
  EXPECT_FALSE(kzk::IsValidParamName("log level", &canonical, &def));
  EXPECT_EQ(canonical + def, "");
}

TEST_F(Store, ValuesRoundTripByteForByte) {
  ASSERT_FALSE(kzk::SetConfigParam("DbClientCA", "/etc/ssl/ca.pem"));
  EXPECT_EQ(Node("/quillmere/kyr/config/dbclientca"), "/etc/ssl/ca.pem");
  zk::Stat st;
  ASSERT_FALSE(admin->Get("/quillmere/kyr/config/dbclientca", nullptr, &st));
  // Creating the node with its default gives version 0, and the overwrite makes it 1.
  EXPECT_EQ(st.version, 1);  // created with the default, then overwritten

  // NUL, 0xFF and a broken UTF-8 sequence must survive the round trip, and so must an empty value.
  const std::string binary("\0\x01\xff\xfe\xc3(", 6);
  ASSERT_FALSE(kzk::SetConfigParam("kyrkey", binary));
  std::string v;
  ASSERT_FALSE(kzk::GetConfigParam("KYRKEY", &v));
  EXPECT_EQ(v, binary);
  ASSERT_FALSE(kzk::SetConfigParam("kyrkey", ""));
  ASSERT_FALSE(kzk::GetConfigParam("kyrkey", &v));
  EXPECT_EQ(v, "");
}

TEST_F(Store, LosingAVersionRaceIsBadVersion) {
  ASSERT_FALSE(kzk::SetConfigParam("esuri", "start"));
  // Another writer changes the node all the time; a write that read the version before one of
  // its changes must fail with BadVersion rather than overwrite it.
  std::atomic<bool> stop{false};
  // The other writer sets with version -1, which ignores versions, so only kzk's conditional write
  // can lose the race.
  std::thread other([&] {
    while (!stop) admin->Set("/quillmere/kyr/config/esuri", "other", -1, nullptr);
  });
  int bad = 0, unexpected = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop stops at the first BadVersion, which is why exactly one is expected. Any other error
  // counts as unexpected.
  while (bad == 0 && std::chrono::steady_clock::now() < deadline) {
    ktserr::Err err = kzk::SetConfigParam("esuri", "mine");
    if (zk::CodeOf(err) == zk::Code::kBadVersion) {
      ++bad;
      EXPECT_EQ(err.Text(), "zk: version conflict");
    } else if (err) {
      ++unexpected;
    }
  }
  stop = true;
  other.join();
  EXPECT_EQ(bad, 1);
  EXPECT_EQ(unexpected, 0);
}

// A missing server key gives found false and empty data, and after the lookup all four lumeral
// branch nodes exist.
TEST_F(Store, LumeralBranchAndServerKeys) {
  bool found = true;
  std::string data = "stale";
  ASSERT_FALSE(kzk::GetServerKeyConfig("1234-abcd", &found, &data));
  EXPECT_FALSE(found);
  EXPECT_EQ(data, "");
  for (const char* p :
       {"/quillmere/kyr/config/lumeral", "/quillmere/kyr/config/lumeral/dataservers",
        "/quillmere/kyr/config/lumeral/datagateways", "/quillmere/kyr/config/lumeral/serverkey"}) {
    EXPECT_TRUE(Exists(p)) << p;
  }
  ASSERT_FALSE(kzk::kzkCreateNode("/quillmere/kyr/config/lumeral/serverkey/empty", ""));
  ASSERT_FALSE(kzk::GetServerKeyConfig("empty", &found, &data));
  EXPECT_TRUE(found);
  EXPECT_EQ(data, "");
  const std::string key("\x00wrapped\x80", 9);
  ASSERT_FALSE(kzk::kzkCreateNode("/quillmere/kyr/config/lumeral/serverkey/k1", key));
  ASSERT_FALSE(kzk::GetServerKeyConfig("k1", &found, &data));
  EXPECT_TRUE(found);
  EXPECT_EQ(data, key);

  // Creating an existing node wraps the ZooKeeper NodeExists error as its first cause, under
  // ErrConfigWriteFailed with the path in the message.
  ktserr::Err err = kzk::kzkCreateNode("/quillmere/kyr/config/lumeral/serverkey/k1", "");
  const auto* coded = err.As<ktserr::ErrorT>();
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code().String(), "ErrConfigWriteFailed");
  EXPECT_EQ(coded->Message(),
            "Error while creating object /quillmere/kyr/config/lumeral/serverkey/k1");
  EXPECT_EQ(zk::CodeOf(coded->Causes().at(0)), zk::Code::kNodeExists);

  // A branch node that cannot be created (its parent is gone) is reported with the bootstrap's
  // own error.
  ASSERT_FALSE(kzk::kzkLumeralInitCheck());
  zktest::DeleteTree(*admin, "/quillmere/kyr/config/lumeral");
  zktest::DeleteTree(*admin, "/quillmere/kyr/config");
  err = kzk::kzkLumeralInitCheck();
  coded = err.As<ktserr::ErrorT>();
  ASSERT_NE(coded, nullptr) << err.Text();
  EXPECT_EQ(coded->Code().String(), "ErrCreateFailed");
  EXPECT_EQ(coded->Message(), "Error while creating root agent config object");
}

TEST_F(Store, LevelWatchDeliversEveryChange) {
  std::string level;
  std::shared_ptr<kzk::LevelChannel> ch;
  ASSERT_FALSE(kzk::GetLogLevelW(&level, &ch));
  EXPECT_EQ(level, "error");
  ASSERT_TRUE(ch);
  zktest::LevelReceiver rx(ch);
  const std::string path = "/quillmere/kyr/config/loglevel";
  std::string got;
  // "info" is set twice and delivered twice, so every write is sent, not only distinct values.
  for (const char* text : {"info", "info", "warn"}) {
    ASSERT_FALSE(admin->Set(path, text, -1, nullptr));
    ASSERT_TRUE(rx.Next(milliseconds(5000), &got)) << text;
    EXPECT_EQ(got, text);
  }
  // Deleting the node sends nothing; the watcher picks the node up again once it is back.
  ASSERT_FALSE(admin->Delete(path, -1));
  EXPECT_FALSE(rx.Next(milliseconds(500), &got)) << got;
  std::vector<zk::ACL> acl = {zk::ACL{
      zk::kPermAll, "digest", kzk::internal::DigestId((*env)["ZK_DIGEST_USER"], env->password)}};
  ASSERT_FALSE(admin->Create(path, "debug", acl, 0, nullptr));
  ASSERT_TRUE(rx.Next(milliseconds(5000), &got));
  EXPECT_EQ(got, "debug");
  ASSERT_FALSE(admin->Set(path, "trace", -1, nullptr));
  ASSERT_TRUE(rx.Next(milliseconds(5000), &got));
  EXPECT_EQ(got, "trace");

  // With no node to read, no watcher starts.
  ASSERT_FALSE(admin->Delete(path, -1));
  std::shared_ptr<kzk::LevelChannel> none;
  ktserr::Err err = kzk::GetLogLevelW(&level, &none);
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kNoNode);
  EXPECT_FALSE(none);
  EXPECT_EQ(level, "");
}

}  // namespace

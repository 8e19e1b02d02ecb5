/*
 * Tests for the database parameter readers, run against an in-memory configuration source
 * installed for the fixture, with the data key held in a temporary directory and DB_URI, DB_USER
 * and DB_PASS set to known values. Each test arranges values, read errors or write errors on the
 * source and calls GetDBCreds, GetDBSecureInfo, GetDBConnParam or fixPath. It then checks the
 * returned values and error, the reads and writes the source recorded, and the captured log lines.
 * The key is held in the constructor body, after every member, the installed source included, has
 * been built.
 */
#include "db/params.h"

#include <gtest/gtest.h>

#include "crypt/seal.h"
#include "crypt/test_support.h"

namespace db {
namespace {

namespace testing = kcrypt::testing;
using kcrypt::EncryptGCM;
using testing::Keys;

class DBParamsTest : public ::testing::Test {
 protected:
  DBParamsTest() { EXPECT_FALSE(testing::HoldDataKey(&src_, keyDir_)); }
  // Seals plain under the test data key, in the form the store keeps in "db_cred", so that
  // GetDBCreds can open it. A failed encryption fails the test.
  std::string Sealed(std::string_view plain) {
    std::string stored;
    EXPECT_FALSE(EncryptGCM(Keys().dataKey, plain, &stored));
    return stored;
  }

  testing::LogCapture log_;
  testing::MemorySource src_;
  // Installs src_ as the current source for the fixture's life. Declared after src_, it is
  // destroyed before src_.
  testing::ScopedSource scoped_{&src_};
  testing::TempDir keyDir_;
  // The environment values GetDBCreds must return whenever the store gives no address.
  testing::ScopedEnv user_{"DB_USER", "envuser"}, pass_{"DB_PASS", "envpass"},
      uri_{"DB_URI", "envhost:3306"};
};

TEST_F(DBParamsTest, StoreWinsOverEnvironment) {
  src_.params["dburi"] = "zkhost:3306";
  src_.params["dbuser"] = "zkuser";
  src_.params["db_cred"] = Sealed("zkpass");
  DBCreds c;
  ASSERT_FALSE(GetDBCreds(&c));
  EXPECT_EQ(c.uri, "zkhost:3306");
  EXPECT_EQ(c.user, "zkuser");
  EXPECT_EQ(c.password, "zkpass");
  // The debug line names where the credentials came from.
  EXPECT_NE(log_.Text().find(R"(level="debug" msg="Read DB info from ZK")"), std::string::npos);
}

TEST_F(DBParamsTest, EnvironmentWhenStoreHasNoAddress) {
  struct Case {
    const char* name;
    ktserr::Err uriReadError;
  } cases[] = {{"empty dburi", {}}, {"unreadable dburi", ktserr::Plain("zk down")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    src_.params["dbuser"] = "zkuser";
    src_.params["db_cred"] = Sealed("zkpass");
    if (c.uriReadError) src_.readErrors["dburi"] = c.uriReadError;
    // Drops the reads left by setup or by the previous case, so the check below sees only this
    // call's reads.
    src_.reads.clear();
    DBCreds creds;
    ASSERT_FALSE(GetDBCreds(&creds));
    EXPECT_EQ(creds.uri, "envhost:3306");
    EXPECT_EQ(creds.user, "envuser");
    EXPECT_EQ(creds.password, "envpass");
    // Only "dburi" is read. Once the store has no address, "dbuser" and "db_cred" are never
    // consulted, which is how store and environment values are kept apart.
    EXPECT_EQ(src_.reads, std::vector<std::string>{"dburi"});  // never mixed
    EXPECT_NE(log.Text().find(R"(level="debug" msg="Read DB info from env")"), std::string::npos);
    // A failed "dburi" read is not logged at error level; it only selects the environment.
    EXPECT_EQ(log.Text().find("level=\"error\""), std::string::npos) << log.Text();
  }
}

TEST_F(DBParamsTest, EnvironmentModeNeverFails) {
  // With all three variables unset, the environment mode still succeeds and overwrites the
  // prefilled fields with empty strings.
  testing::ScopedEnv u("DB_USER", nullptr), p("DB_PASS", nullptr), a("DB_URI", nullptr);
  DBCreds c{"x", "y", "z"};
  EXPECT_FALSE(GetDBCreds(&c));
  EXPECT_EQ(c.uri + c.user + c.password, "");
}

TEST_F(DBParamsTest, StoreModeFailures) {
  struct Case {
    const char* name;
    std::function<void(testing::MemorySource&)> arrange;
    std::string wantUser;
  } cases[] = {
      {"dbuser unreadable", [](auto& s) { s.readErrors["dbuser"] = ktserr::Plain("no auth"); }, ""},
      {"db_cred empty", [](auto& s) { s.params["db_cred"] = ""; }, "zkuser"},
      {"db_cred not sealed under the key",
       [](auto& s) { s.params["db_cred"] = std::string(40, 'x'); }, "zkuser"},
  };
  // Each case breaks one step after "dburi". The user read before a failed password step is kept,
  // while an unreadable "dbuser" leaves it empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    // Parameters and read errors are reset in each case, because arrange changes them.
    src_.params = {{"dburi", "zkhost"}, {"dbuser", "zkuser"}, {"db_cred", Sealed("zkpass")}};
    src_.readErrors.clear();
    c.arrange(src_);
    DBCreds creds;
    ktserr::Err err = GetDBCreds(&creds);
    EXPECT_EQ(err.Text(), "ErrInitDBFailed: Failed to get DB details");
    ASSERT_NE(err.As<ktserr::ErrorT>(), nullptr);
    // The store's error is not attached as a cause: the returned error has no causes.
    EXPECT_TRUE(err.As<ktserr::ErrorT>()->Causes().empty());
    EXPECT_EQ(creds.uri, "zkhost");
    EXPECT_EQ(creds.user, c.wantUser);
    EXPECT_EQ(creds.password, "");
    auto lines = log.Lines();
    // The last two log lines must be the debug line naming the source, then the error line.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find(R"(level="debug" msg="Read DB info from ZK")"),
              std::string::npos);
    EXPECT_NE(lines.back().find(R"(level="error" msg="ErrInitDBFailed: Failed to get DB details")"),
              std::string::npos);
  }
}

// The CA path holds the full placeholder, so it is repaired and written back. The cert path holds
// "kyr_prefixes" without it, so it is kept unchanged but still written. The key path holds neither
// and is not written.
TEST_F(DBParamsTest, SecureInfoRepairsPlaceholdersOnce) {
  src_.params = {{"dbsecure", "no"},
                 {"dbclientca", "/opt/kyr_prefixes/letc_kyr/certs/ca.pem"},
                 {"dbclientcert", "/opt/kyr_prefixes/certs/client.pem"},
                 {"dbclientkey", "/etc/kyr/client.key"}};
  DBSecureInfo info;
  ASSERT_FALSE(GetDBSecureInfo(&info));
  EXPECT_EQ(info.secure, "no");
  EXPECT_EQ(info.ca, "/opt/kyr/certs/ca.pem");
  EXPECT_EQ(info.cert, "/opt/kyr_prefixes/certs/client.pem");
  EXPECT_EQ(info.key, "/etc/kyr/client.key");
  using W = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(src_.writes, (W{{"dbclientca", "/opt/kyr/certs/ca.pem"},
                            {"dbclientcert", "/opt/kyr_prefixes/certs/client.pem"}}));
  // The four parameters are read in the order secure, CA, cert, key, after the "kyrkey" read that
  // precedes them.
  EXPECT_EQ(src_.reads, (std::vector<std::string>{"kyrkey", "dbsecure", "dbclientca",
                                                  "dbclientcert", "dbclientkey"}));

  // The next start finds the CA repaired; the marker without the placeholder is written again.
  src_.writes.clear();
  // The CA now has no placeholder, so it is not written again. The cert still contains
  // "kyr_prefixes", so it is written on every call.
  ASSERT_FALSE(GetDBSecureInfo(&info));
  EXPECT_EQ(info.ca, "/opt/kyr/certs/ca.pem");
  EXPECT_EQ(src_.writes, (W{{"dbclientcert", "/opt/kyr_prefixes/certs/client.pem"}}));
}

// Each case fails one read. The source's error itself is returned (Is(want)) and is logged after
// that parameter's message prefix.
TEST_F(DBParamsTest, SecureInfoStopsAtTheFirstFailedRead) {
  struct Case {
    const char* param;
    const char* message;
  } cases[] = {
      {"dbsecure", "Error obtaining Db secure flag: "},
      {"dbclientca", "Error obtaining Db client CA: "},
      {"dbclientcert", "Error obtaining Db client cert: "},
      {"dbclientkey", "Error obtaining Db client key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    testing::LogCapture log;
    src_.params = {{"dbsecure", "yes"},
                   {"dbclientca", "ca"},
                   {"dbclientcert", "cert"},
                   {"dbclientkey", "key"}};
    src_.readErrors.clear();
    ktserr::Err want = ktserr::Plain("zk: no node");
    src_.readErrors[c.param] = want;
    DBSecureInfo info;
    EXPECT_TRUE(GetDBSecureInfo(&info).Is(want));
    EXPECT_NE(log.Text().find(std::string(R"(level="error" msg=")") + c.message + "zk: no node\""),
              std::string::npos)
        << log.Text();
    // Values read before the failure are kept.
    EXPECT_EQ(info.secure, std::string(c.param) == "dbsecure" ? "" : "yes");
    EXPECT_EQ(info.key, "");
  }
}

TEST_F(DBParamsTest, FailedWriteBackIsLoggedAndIgnored) {
  src_.writeErrors["dbclientca"] = ktserr::Plain("zk: bad version");
  // The failed write does not change the repaired path that is returned.
  EXPECT_EQ(fixPath("kyr_prefixes/letc_kyr/ca.pem", "dbclientca"), "kyr/ca.pem");
  EXPECT_NE(
      log_.Text().find(R"(level="error" msg="Error setting dbclientca in zk : zk: bad version")"),
      std::string::npos)
      << log_.Text();
}

// Every occurrence of the placeholder is replaced, including when it runs into a longer name
// ("letc_kyrX" gives "kyrX"); a partial placeholder is left as is. Any value containing
// "kyr_prefixes" is written exactly once, replaced or not. Empty values and paths without the
// marker are not written.
TEST(FixPath, Replacements) {
  testing::LogCapture log;
  testing::MemorySource src;
  testing::ScopedSource scoped(&src);
  struct Case {
    const char* in;
    const char* out;
    bool written;
  } cases[] = {
      {"", "", false},
      {"/etc/ssl/ca.pem", "/etc/ssl/ca.pem", false},
      {"kyr_prefixes/letc_kyr", "kyr", true},
      {"/a/kyr_prefixes/letc_kyr/b/kyr_prefixes/letc_kyr/c", "/a/kyr/b/kyr/c", true},
      {"/a/kyr_prefixes/letc_kyrX", "/a/kyrX", true},
      {"/a/kyr_prefixes", "/a/kyr_prefixes", true},
      {"/a/kyr_prefixes/letc", "/a/kyr_prefixes/letc", true},
  };
  for (const Case& c : cases) {
    src.writes.clear();
    EXPECT_EQ(fixPath(c.in, "dbclientkey"), c.out) << c.in;
    EXPECT_EQ(src.writes.size(), c.written ? 1u : 0u) << c.in;
  }
}

// The stored text comes back unchanged; a read error is returned as itself and logged at error
// level.
TEST_F(DBParamsTest, ConnParam) {
  src_.params["dbconnparam"] = ";encrypt=true";
  std::string v;
  EXPECT_FALSE(GetDBConnParam(&v));
  EXPECT_EQ(v, ";encrypt=true");

  ktserr::Err want = ktserr::Plain("zk: connection lost");
  src_.readErrors["dbconnparam"] = want;
  EXPECT_TRUE(GetDBConnParam(&v).Is(want));
  EXPECT_NE(log_.Text().find("level=\"error\""), std::string::npos);
}

}  // namespace
}  // namespace db

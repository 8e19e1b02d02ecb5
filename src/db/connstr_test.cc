#include "db/connstr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "db/store.h"

namespace db {
namespace {

TEST(SplitMySQLAddress, Cases) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    unsigned port;
  };
  const Case cases[] = {
      {"127.0.0.1:3306", true, "127.0.0.1", 3306},
      {"db.example:13306", true, "db.example", 13306},
      {"[::1]:3306", true, "::1", 3306},
      {"::1:3306", true, "::1", 3306},  // last ':' splits
      {":3306", true, "", 3306},
      {"host:", false, "", 0},
      {"host:abc", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:33 06", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    unsigned port = 0;
    ktserr::Err err = SplitMySQLAddress(c.address, &host, &port);
    EXPECT_EQ(!err, c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

TEST(SecureFlag, OnOffOrRefused) {
  enum Want { kOn, kOff, kRefused };
  const std::pair<const char*, Want> cases[] = {
      {"yes", kOn},      {"YES", kOn},     {"Yes", kOn},    {"true", kOn},   {"TRUE", kOn},
      {"on", kOn},       {"On", kOn},      {"1", kOn},      {"no", kOff},    {"NO", kOff},
      {"false", kOff},   {"off", kOff},    {"0", kOff},     {"", kOff},      {"y", kRefused},
      {"enabled", kRefused}, {" yes", kRefused}, {"yes\n", kRefused}, {"2", kRefused},
      {"tls", kRefused},
  };
  for (const auto& [text, want] : cases) {
    bool on = true;
    ktserr::Err err = ParseSecureFlag(text, &on);
    EXPECT_EQ(static_cast<bool>(err), want == kRefused) << '"' << text << '"';
    EXPECT_EQ(on, want == kOn) << '"' << text << '"';
    if (err) {
      EXPECT_EQ(err.Text().rfind("dbsecure: unrecognised value \"", 0), 0u) << err.Text();
    }
  }
}

TEST(SecureFlag, ExtraSettingsCannotWeakenSecureSQLServer) {
  const SecureSettings secure{true, "/ca.pem", "", ""};
  const std::pair<const char*, const char*> cases[] = {
      // extra settings, the setting named in the refusal ("" when kept)
      {"", ""},
      {";app name=reports", ""},
      {";encrypt=strict", ""},
      {";Encrypt=false", "\"encrypt\""},
      {";encrypt=optional", "\"encrypt\""},
      {";TrustServerCertificate=yes", "\"TrustServerCertificate\""},
      {";trustservercertificate=true;encrypt=true", "\"TrustServerCertificate\""},
      {";encrypt=no;encrypt=yes", ""},  // the last one wins, as for the driver
  };
  for (const auto& [extra, named] : cases) {
    const ConnSettings s =
        databaseSettings(SQLServer, "server=db1", "u", "p", "KYRReporting", secure, extra);
    ktserr::Err err = CheckSecureKept(s.mssql);
    EXPECT_EQ(static_cast<bool>(err), *named != '\0') << extra;
    if (err) {
      EXPECT_NE(err.Text().find(named), std::string::npos) << err.Text();
    }
  }
}

TEST(Settings, MySQLIsTypedAndCarriesTLSOnlyInSecureMode) {
  SecureSettings secure{true, "/ca.pem", "/c.pem", "/k.pem"};
  ConnSettings s = databaseSettings(MySQL, "h:1", "u@x:y/z", "p;w@d", "KYRReporting", secure,
                                    ";ignored=1");
  EXPECT_EQ(s.engine, MySQL);
  EXPECT_EQ(s.mysql.user, "u@x:y/z");
  EXPECT_EQ(s.mysql.password, "p;w@d");
  EXPECT_EQ(s.mysql.database, "KYRReporting");
  EXPECT_TRUE(s.mysql.tls);
  EXPECT_EQ(s.mysql.ca, "/ca.pem");
  EXPECT_TRUE(s.mssql.empty());
  secure.on = false;
  s = serverSettings(MySQL, "h:1", "u", "p", secure, "");
  EXPECT_FALSE(s.mysql.tls);
  EXPECT_TRUE(s.mysql.ca.empty());
  EXPECT_TRUE(s.mysql.database.empty());
}

TEST(Settings, SQLServerTexts) {
  const SecureSettings off;
  EXPECT_EQ(serverSettings(SQLServer, "sqlhost", "sa", "pw", off, "").mssql,
            "sqlhost;user id=\"sa\";password=\"pw\"");
  EXPECT_EQ(databaseSettings(SQLServer, "sqlhost", "sa", "pw", "KYRReporting", off, ";app name=x")
                .mssql,
            "sqlhost;user id=\"sa\";password=\"pw\";database=\"KYRReporting\";connection "
            "timeout=0;dial timeout=30;app name=x");
  const SecureSettings on{true, "/etc/ca.pem", "", ""};
  EXPECT_EQ(serverSettings(SQLServer, "sqlhost", "sa", "pw", on, "").mssql,
            "sqlhost;user id=\"sa\";password=\"pw\";encrypt=true;TrustServerCertificate=false;"
            "certificate=\"/etc/ca.pem\"");
  const SecureSettings system{true, "", "", ""};
  EXPECT_EQ(serverSettings(SQLServer, "h", "u", "p", system, "").mssql,
            "h;user id=\"u\";password=\"p\";encrypt=true;TrustServerCertificate=false");
}

// A user or password holding separators or quotes must come back as exactly that value.
TEST(Settings, SQLServerValuesCannotSplitTheText) {
  const std::string user = "a;database=master";
  const std::string password = "p\"w;encrypt=false;x=\"";
  const std::string text =
      databaseSettings(SQLServer, "h", user, password, "KYRReporting", SecureSettings{}, "").mssql;
  std::vector<std::pair<std::string, std::string>> kv;
  ASSERT_FALSE(ParseADO(text, &kv));
  std::map<std::string, std::string> m(kv.begin(), kv.end());
  EXPECT_EQ(m["user id"], user);
  EXPECT_EQ(m["password"], password);
  EXPECT_EQ(m["database"], "KYRReporting");
  EXPECT_EQ(m.count("encrypt"), 0u);
  EXPECT_EQ(m["server"], "h");
}

TEST(Settings, ExtraSettingsWithoutLeadingSemicolonAreInvalid) {
  const SecureSettings off;
  FreeTDSTarget t;
  ktserr::Err err = MapToFreeTDS(serverSettings(SQLServer, "h", "u", "secret", off, "app name=x").mssql, &t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  EXPECT_TRUE(MapToFreeTDS(
      databaseSettings(SQLServer, "h", "u", "p", "KYRReporting", off, "app name=x").mssql, &t));
  EXPECT_FALSE(MapToFreeTDS(
      databaseSettings(SQLServer, "h", "u", "p", "KYRReporting", off, ";app name=x").mssql, &t));
}

TEST(ParseADO, Errors) {
  std::vector<std::pair<std::string, std::string>> kv;
  for (const char* bad : {"h;password=\"open", "h;=v", "h;user id=\"u\"x", "h;orphan"}) {
    EXPECT_TRUE(ParseADO(bad, &kv)) << bad;
  }
  ASSERT_FALSE(ParseADO(" server = h ; Port=1433;;password='it''s'", &kv));
  ASSERT_EQ(kv.size(), 3u);
  EXPECT_EQ(kv[0], (std::pair<std::string, std::string>{"server", "h"}));
  EXPECT_EQ(kv[1], (std::pair<std::string, std::string>{"port", "1433"}));
  EXPECT_EQ(kv[2], (std::pair<std::string, std::string>{"password", "it's"}));
}

TEST(MapToFreeTDS, PlainSettings) {
  FreeTDSTarget t;
  ASSERT_FALSE(MapToFreeTDS("sqlhost;user id=\"sa\";password=\"a}b\";database=\"KYRReporting\";"
                            "connection timeout=0;dial timeout=30;app name=tallimer;port=1444",
                            &t));
  EXPECT_EQ(t.odbc,
            "DRIVER={FreeTDS};Server={sqlhost};Port=1444;TDS_Version=7.4;Encryption=off;"
            "UID={sa};PWD={a}}b};Database={KYRReporting};APP={tallimer};ClientCharset=UTF-8");
  EXPECT_TRUE(t.confSection.empty());
  EXPECT_EQ(t.loginTimeoutSeconds, 30);

  ASSERT_FALSE(MapToFreeTDS("server=h,1500;uid=u;pwd=p;encrypt=true;TrustServerCertificate=true", &t));
  EXPECT_EQ(t.odbc,
            "DRIVER={FreeTDS};Server={h};Port=1500;TDS_Version=7.4;Encryption=require;UID={u};"
            "PWD={p};ClientCharset=UTF-8");
  EXPECT_EQ(t.loginTimeoutSeconds, 15);

  EXPECT_FALSE(t.noServer);

  for (const char* bad : {"h;port=x", "h;dial timeout=-1", "h;encrypt=maybe", "h;colour=blue",
                          "h;TrustServerCertificate=2"}) {
    EXPECT_TRUE(MapToFreeTDS(bad, &t)) << bad;
  }
  // Settings that name no server are well formed: connecting reports the missing server.
  ASSERT_FALSE(MapToFreeTDS(";user id=\"u\";password=\"p\"", &t));
  EXPECT_TRUE(t.noServer);
}

TEST(MapToFreeTDS, VerifiedTLSGoesThroughAConfSection) {
  FreeTDSTarget t;
  const SecureSettings on{true, "/etc/kyr/ca.pem", "", ""};
  ASSERT_FALSE(MapToFreeTDS(databaseSettings(SQLServer, "server=sql.example;port=1433", "u", "p",
                                             "KYRReporting", on, "")
                                .mssql,
                            &t));
  EXPECT_EQ(t.confSection,
            "[tallimer_reporting]\n"
            "\thost = sql.example\n"
            "\tport = 1433\n"
            "\ttds version = 7.4\n"
            "\tencryption = require\n"
            "\tca file = /etc/kyr/ca.pem\n"
            "\tcheck certificate hostname = yes\n"
            "\tenable tls v1 = no\n"
            "\tenable tls v1.1 = no\n");
  EXPECT_EQ(t.odbc,
            "DRIVER={FreeTDS};Servername={tallimer_reporting};UID={u};PWD={p};"
            "Database={KYRReporting};ClientCharset=UTF-8");

  ASSERT_FALSE(MapToFreeTDS(serverSettings(SQLServer, "h", "u", "p", SecureSettings{true, "", "", ""}, "").mssql, &t));
  EXPECT_NE(t.confSection.find("\tca file = system\n"), std::string::npos);
  // A line break would let a setting write its own freetds.conf lines.
  EXPECT_TRUE(MapToFreeTDS(serverSettings(SQLServer, "h", "u", "p",
                                          SecureSettings{true, "/ca\n\tca file = none", "", ""}, "")
                               .mssql,
                           &t));
}

TEST(FreeTDSConf, TheDirectoryIsMadeByTheFirstWriteAndRemovedAgain) {
  const std::string tmp = ::testing::TempDir() + "/tds-conf-test";
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_FALSE(SetUpFreeTDSConf());
  const std::filesystem::path conf = std::getenv("FREETDSCONF");
  EXPECT_EQ(conf.parent_path().parent_path(), tmp);
  EXPECT_EQ(conf.parent_path().filename().string().rfind("tallimer-tds-", 0), 0u) << conf;
  EXPECT_FALSE(std::filesystem::exists(conf.parent_path()));  // only the name is chosen
  ASSERT_FALSE(WriteFreeTDSConf("[x]\n\thost = h\n"));
  EXPECT_EQ(std::filesystem::status(conf.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  std::ifstream in(conf);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "[x]\n\thost = h\n");
  EXPECT_EQ(std::filesystem::status(conf).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_FALSE(WriteFreeTDSConf(""));  // a second write reuses the directory
  RemoveFreeTDSConf();
  RemoveFreeTDSConf();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // A directory of that name that this process did not make is refused.
  ASSERT_FALSE(SetUpFreeTDSConf());
  const std::filesystem::path planted = std::filesystem::path(std::getenv("FREETDSCONF"));
  std::filesystem::create_directory(planted.parent_path());
  EXPECT_TRUE(WriteFreeTDSConf(""));
  RemoveFreeTDSConf();
  EXPECT_TRUE(std::filesystem::exists(planted.parent_path()));  // not ours: left alone
  std::filesystem::remove_all(tmp);

  unsetenv("FREETDSCONF");
  EXPECT_FALSE(WriteFreeTDSConf(""));
  EXPECT_TRUE(WriteFreeTDSConf("[x]\n"));
}

}  // namespace
}  // namespace db

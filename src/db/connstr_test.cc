/*
 * Tests the MySQL address splitter against accepted and refused addresses, and checks the settings
 * each engine builds. MySQL settings are a typed record whose TLS files appear only in secure
 * mode. SQL Server settings are a key=value text whose quoted user and password come back
 * unchanged when parsed again with ParseADO.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/ado_text.h"
#include "db/engine.h"

namespace db {
namespace {

TEST(SplitMySQLAddress, Cases) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    unsigned port;
  };
  // Each case gives the input, whether it must parse, and the host and port expected; host and
  // port are checked only for cases that parse.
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
    // !err is true when no error came back, so it must equal ok.
    EXPECT_EQ(!err, c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.address;
      EXPECT_EQ(port, c.port) << c.address;
    }
  }
}

TEST(Settings, MySQLIsTypedAndCarriesTLSOnlyInSecureMode) {
  SecureSettings secure{true, "/ca.pem", "/c.pem", "/k.pem"};
  // The user and password hold separators yet come back unchanged, because the record is never
  // parsed as text; the extra parameter text has no field in the MySQL record.
  ConnSettings s =
      MySQLEngine().Settings("h:1", "u@x:y/z", "p;w@d", "KYRReporting", secure, ";ignored=1");
  EXPECT_EQ(s.engine, kMySQL);
  EXPECT_EQ(s.mysql.user, "u@x:y/z");
  EXPECT_EQ(s.mysql.password, "p;w@d");
  EXPECT_EQ(s.mysql.database, "KYRReporting");
  EXPECT_TRUE(s.mysql.tls);
  EXPECT_EQ(s.mysql.ca, "/ca.pem");
  EXPECT_TRUE(s.mssql.empty());
  // With secure off, the TLS flag and the CA path must be empty even though the files are still
  // passed.
  secure.on = false;
  s = MySQLEngine().Settings("h:1", "u", "p", "", secure, "");
  EXPECT_FALSE(s.mysql.tls);
  EXPECT_TRUE(s.mysql.ca.empty());
  EXPECT_TRUE(s.mysql.database.empty());
}

TEST(Settings, SQLServerTexts) {
  // A default SecureSettings is not secure, so no encryption keys appear.
  const SecureSettings off;
  EXPECT_EQ(SQLServerEngine().Settings("sqlhost", "sa", "pw", "", off, "").mssql,
            "sqlhost;user id=\"sa\";password=\"pw\"");
  // Naming a database adds the database, connection timeout and dial timeout keys, and the extra
  // text is appended as given, including its leading ';'.
  EXPECT_EQ(
      SQLServerEngine().Settings("sqlhost", "sa", "pw", "KYRReporting", off, ";app name=x").mssql,
      "sqlhost;user id=\"sa\";password=\"pw\";database=\"KYRReporting\";connection "
      "timeout=0;dial timeout=30;app name=x");
  const SecureSettings on{true, "/etc/ca.pem", "", ""};
  EXPECT_EQ(SQLServerEngine().Settings("sqlhost", "sa", "pw", "", on, "").mssql,
            "sqlhost;user id=\"sa\";password=\"pw\";encrypt=true;TrustServerCertificate=false;"
            "certificate=\"/etc/ca.pem\"");
  // Secure mode without a CA file still asks for encryption and certificate checks but adds no
  // certificate key.
  const SecureSettings system{true, "", "", ""};
  EXPECT_EQ(SQLServerEngine().Settings("h", "u", "p", "", system, "").mssql,
            "h;user id=\"u\";password=\"p\";encrypt=true;TrustServerCertificate=false");
}

// A user or password holding separators or quotes must come back as exactly that value.
TEST(Settings, SQLServerValuesCannotSplitTheText) {
  const std::string user = "a;database=master";
  // The password holds a quote and an encrypt=false pair; had quoting failed, the map would show a
  // cut value or a stray encrypt key.
  const std::string password = "p\"w;encrypt=false;x=\"";
  const std::string text =
      SQLServerEngine().Settings("h", user, password, "KYRReporting", SecureSettings{}, "").mssql;
  std::vector<std::pair<std::string, std::string>> kv;
  // ParseADO returns an error object, so false means the text parsed.
  ASSERT_FALSE(ParseADO(text, &kv));
  std::map<std::string, std::string> m(kv.begin(), kv.end());
  EXPECT_EQ(m["user id"], user);
  EXPECT_EQ(m["password"], password);
  EXPECT_EQ(m["database"], "KYRReporting");
  EXPECT_EQ(m.count("encrypt"), 0u);
  // The host, written without a key, parses as the server entry.
  EXPECT_EQ(m["server"], "h");
}

}  // namespace
}  // namespace db

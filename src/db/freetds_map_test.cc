/*
 * Checks MapToFreeTDS on raw settings text and on text built by SQLServerEngine().Settings: the
 * ODBC text of unverified connections, port forms and timeouts, rejection of bad values and
 * unknown keys, and the freetds.conf section used when the certificate is verified.
 */
#include "db/freetds_map.h"

#include <gtest/gtest.h>

#include "db/engine.h"

namespace db {
namespace {

TEST(Settings, ExtraSettingsWithoutLeadingSemicolonAreInvalid) {
  const SecureSettings off;
  FreeTDSTarget t;
  // With no database, extra text runs straight into the quoted password; the error must not show
  // it.
  ktserr::Err err = MapToFreeTDS(
      SQLServerEngine().Settings("h", "u", "secret", "", off, "app name=x").mssql, 0, &t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  // With a database, the extra text lands on "dial timeout=30app name=x", which is not a number of
  // seconds.
  EXPECT_TRUE(MapToFreeTDS(
      SQLServerEngine().Settings("h", "u", "p", "KYRReporting", off, "app name=x").mssql, 0, &t));
  // A leading ';' makes the extra setting a key of its own.
  EXPECT_FALSE(MapToFreeTDS(
      SQLServerEngine().Settings("h", "u", "p", "KYRReporting", off, ";app name=x").mssql, 0, &t));
}

TEST(MapToFreeTDS, PlainSettings) {
  FreeTDSTarget t;
  // dial timeout=30 overrides connection timeout=0; "a}b" is braced with its brace doubled; the
  // port key goes into the ODBC text.
  ASSERT_FALSE(
      MapToFreeTDS("sqlhost;user id=\"sa\";password=\"a}b\";database=\"KYRReporting\";"
                   "connection timeout=0;dial timeout=30;app name=tallimer;port=1444",
                   0, &t));
  EXPECT_EQ(t.odbc,
            "DRIVER={FreeTDS};Server={sqlhost};Port=1444;TDS_Version=7.4;Encryption=off;"
            "UID={sa};PWD={a}}b};Database={KYRReporting};APP={tallimer};ClientCharset=UTF-8");
  EXPECT_TRUE(t.confSection.empty());
  EXPECT_EQ(t.loginTimeoutSeconds, 30);

  // The comma gives port 1500; trusted encryption is required but writes no section; with no
  // timeouts the login limit stays 15.
  ASSERT_FALSE(
      MapToFreeTDS("server=h,1500;uid=u;pwd=p;encrypt=true;TrustServerCertificate=true", 0, &t));
  EXPECT_EQ(t.odbc,
            "DRIVER={FreeTDS};Server={h};Port=1500;TDS_Version=7.4;Encryption=require;UID={u};"
            "PWD={p};ClientCharset=UTF-8");
  EXPECT_EQ(t.loginTimeoutSeconds, 15);
  EXPECT_FALSE(t.noServer);

  // The bound of what the driver runs on the connection itself (COMMIT, ROLLBACK, autocommit).
  ASSERT_FALSE(MapToFreeTDS("h;uid=u;pwd=p", 20, &t));
  EXPECT_EQ(t.odbc,
            "DRIVER={FreeTDS};Server={h};TDS_Version=7.4;Encryption=off;UID={u};PWD={p};"
            "ClientCharset=UTF-8;Timeout=20");

  // Each fails another check: a non-numeric port, a signed number, a non-boolean encrypt, an
  // unknown key, a non-boolean trust value.
  for (const char* bad : {"h;port=x", "h;dial timeout=-1", "h;encrypt=maybe", "h;colour=blue",
                          "h;TrustServerCertificate=2"}) {
    EXPECT_TRUE(MapToFreeTDS(bad, 0, &t)) << bad;
  }
  // Settings that name no server are well formed: connecting reports the missing server.
  ASSERT_FALSE(MapToFreeTDS(";user id=\"u\";password=\"p\"", 0, &t));
  EXPECT_TRUE(t.noServer);
}

TEST(MapToFreeTDS, VerifiedTLSGoesThroughAConfSection) {
  FreeTDSTarget t;
  // Secure mode appends encrypt=true, TrustServerCertificate=false and the CA path, so
  // verification is asked for.
  const SecureSettings on{true, "/etc/kyr/ca.pem", "", ""};
  ASSERT_FALSE(
      MapToFreeTDS(SQLServerEngine()
                       .Settings("server=sql.example;port=1433", "u", "p", "KYRReporting", on, "")
                       .mssql,
                   0, &t));
  EXPECT_EQ(t.confSection,
            "[tallimer_reporting]\n"
            "\thost = sql.example\n"
            "\tport = 1433\n"
            "\ttds version = 7.4\n"
            "\tencryption = require\n"
            "\tca file = /etc/kyr/ca.pem\n"
            "\tcheck certificate hostname = yes\n"
            "\tenable tls v1 = no\n");
  // Through the section the ODBC text carries only the section name, credentials and database.
  EXPECT_EQ(t.odbc,
            "DRIVER={FreeTDS};Servername={tallimer_reporting};UID={u};PWD={p};"
            "Database={KYRReporting};ClientCharset=UTF-8");

  // An empty CA writes no certificate key, so the section falls back to the system's roots.
  ASSERT_FALSE(MapToFreeTDS(
      SQLServerEngine().Settings("h", "u", "p", "", SecureSettings{true, "", "", ""}, "").mssql, 0,
      &t));
  EXPECT_NE(t.confSection.find("\tca file = system\n"), std::string::npos);
  // A line break would let a setting write its own freetds.conf lines.
  EXPECT_TRUE(MapToFreeTDS(
      SQLServerEngine()
          .Settings("h", "u", "p", "", SecureSettings{true, "/ca\n\tca file = none", "", ""}, "")
          .mssql,
      0, &t));
}

}  // namespace
}  // namespace db

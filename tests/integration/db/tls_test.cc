// Secure mode on MySQL: verified TLS with the access parameters' CA and client certificate.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::string Connections() { return dbtest::Query("SHOW GLOBAL STATUS LIKE 'Connections'")[0][1]; }

struct TLSCase {
  const char* name;
  const char* host;  // empty: the fixture's 127.0.0.1
  bool x509User;
  const char* secure;
  const char* ca;  // file names in the fixture's TLS directory; "" for an empty path
  const char* cert;
  const char* key;
  const char* message;  // "" when Init must succeed
  int number;           // the driver error behind a connection failure, 0 when none
};

TEST(SecureMySQL, Cases) {
  const TLSCase cases[] = {
      {"verified, REQUIRE X509 user", "", true, "yes", "ca.pem", "client.pem", "client-key.pem", "",
       0},
      {"certificate name mismatch", "vm", false, "yes", "ca.pem", "client.pem", "client-key.pem",
       "Unable to create Database KYRReporting, ", 2026},
      {"unknown CA", "", false, "yes", "other-ca.pem", "client.pem", "client-key.pem",
       "Unable to create Database KYRReporting, ", 2026},
      {"REQUIRE X509 user without TLS", "", true, "no", "ca.pem", "client.pem", "client-key.pem",
       "Unable to create Database KYRReporting, ", 1045},
      // The flag in any letter case and its usual spellings: the X509 user gets in only over
      // the verified TLS session.
      {"secure flag in capitals is on", "", true, "YES", "ca.pem", "client.pem", "client-key.pem",
       "", 0},
      {"secure flag \"on\" is on", "", true, "on", "ca.pem", "client.pem", "client-key.pem", "", 0},
      {"secure flag \"Off\" is off", "", true, "Off", "ca.pem", "client.pem", "client-key.pem",
       "Unable to create Database KYRReporting, ", 1045},
      {"unrecognised secure flag stops before any connection", "", true, "maybe", "ca.pem",
       "client.pem", "client-key.pem",
       "Error while getting database secure config: dbsecure: unrecognised value \\\"maybe\\\"", 0},
      {"empty CA path", "", false, "yes", "", "client.pem", "client-key.pem",
       "Unable to read Database CA cert - err:", 0},
      {"CA file without a certificate", "", false, "yes", "client-key.pem", "client.pem",
       "client-key.pem", "Failed to Append certs from pem", 0},
      {"key of another certificate", "", false, "yes", "ca.pem", "client.pem", "server-key.pem",
       "Unable to Load DB client cert and client key - err:", 0},
  };
  const auto& env = dbtest::Env();
  const std::string dir = env.at("DB_TLS_DIR") + "/";
  auto file = [&](const char* name) { return *name ? dir + name : std::string(); };
  for (const TLSCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_unique<dbtest::Params>();
    p->creds.uri = (*c.host ? std::string(c.host) : env.at("DB_HOST")) + ":" + env.at("DB_PORT");
    p->creds.user = env.at(c.x509User ? "DB_X509_USER" : "DB_USER");
    p->creds.password = env.at(c.x509User ? "DB_X509_PASS" : "DB_PASS");
    p->secure = {c.secure, file(c.ca), file(c.cert), file(c.key)};
    dbtest::LogCapture log;
    auto store = dbtest::NewStore(std::move(p));
    ktserr::Err err = store->Init();
    if (!*c.message) {
      ASSERT_FALSE(err) << err.Text();
      // The pooled TLS connection is reused: no save opens another one.
      const std::string before = Connections();
      const db::Value row[] = {std::string("f"), std::string("c"), int64_t{1}};
      for (int i = 0; i < 3; ++i) EXPECT_FALSE(store->SaveFileChunkInfoEvent(row));
      EXPECT_EQ(std::stoi(Connections()), std::stoi(before) + 1);  // +1: the query's own
      store->ShutDown();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_NE(log.Text().find(std::string("level=\"error\" msg=\"") + c.message), std::string::npos)
        << log.Text();
    if (c.number) {
      const auto* d = err.As<db::DriverError>();
      ASSERT_NE(d, nullptr) << err.Text();
      EXPECT_EQ(d->Number(), c.number) << err.Text();
    }
  }
}

}  // namespace

/*
 * Checks that extra settings appended to secure SQL Server settings cannot switch off encryption
 * or the certificate check, and how ParseADO refuses malformed parts and trims, lower-cases and
 * unquotes good ones.
 */
#include "db/ado_text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "db/engine.h"

namespace db {
namespace {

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
        SQLServerEngine().Settings("server=db1", "u", "p", "KYRReporting", secure, extra);
    ktserr::Err err = CheckSecureKept(s.mssql);
    // A refusal is expected exactly when the case names a setting, and its text must contain that
    // name.
    EXPECT_EQ(static_cast<bool>(err), *named != '\0') << extra;
    if (err) {
      EXPECT_NE(err.Text().find(named), std::string::npos) << err.Text();
    }
  }
}

TEST(ParseADO, Errors) {
  std::vector<std::pair<std::string, std::string>> kv;
  // In order: an unterminated quote, an empty key, text after a quoted value, and a bare name
  // after the first part.
  for (const char* bad : {"h;password=\"open", "h;=v", "h;user id=\"u\"x", "h;orphan"}) {
    EXPECT_TRUE(ParseADO(bad, &kv)) << bad;
  }
  // Keys are trimmed and lower-cased, the empty part between ";;" is skipped, and the doubled
  // quote in 'it''s' reads as one.
  ASSERT_FALSE(ParseADO(" server = h ; Port=1433;;password='it''s'", &kv));
  ASSERT_EQ(kv.size(), 3u);
  EXPECT_EQ(kv[0], (std::pair<std::string, std::string>{"server", "h"}));
  EXPECT_EQ(kv[1], (std::pair<std::string, std::string>{"port", "1433"}));
  EXPECT_EQ(kv[2], (std::pair<std::string, std::string>{"password", "it's"}));
}

}  // namespace
}  // namespace db

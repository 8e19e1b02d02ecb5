/*
 * Runs a table of texts through ParseSecureFlag and checks, for each one, whether it is refused,
 * what flag results, and the start of the error text.
 */
#include "db/secure_flag.h"

#include <gtest/gtest.h>

#include <utility>

namespace db {
namespace {

TEST(SecureFlag, OnOffOrRefused) {
  enum Want { kOn, kOff, kRefused };
  const std::pair<const char*, Want> cases[] = {
      {"yes", kOn},       {"YES", kOn},        {"Yes", kOn},    {"true", kOn},
      {"TRUE", kOn},      {"on", kOn},         {"On", kOn},     {"1", kOn},
      {"no", kOff},       {"NO", kOff},        {"false", kOff}, {"off", kOff},
      {"0", kOff},        {"", kOff},          {"y", kRefused}, {"enabled", kRefused},
      {" yes", kRefused}, {"yes\n", kRefused}, {"2", kRefused}, {"tls", kRefused},
  };
  for (const auto& [text, want] : cases) {
    // Starts true, so the check shows that off and refused texts actually clear it.
    bool on = true;
    ktserr::Err err = ParseSecureFlag(text, &on);
    EXPECT_EQ(static_cast<bool>(err), want == kRefused) << '"' << text << '"';
    EXPECT_EQ(on, want == kOn) << '"' << text << '"';
    if (err) {
      // rfind with position 0 only matches at the start, so this checks the error text's prefix.
      EXPECT_EQ(err.Text().rfind("dbsecure: unrecognised value \"", 0), 0u) << err.Text();
    }
  }
}

}  // namespace
}  // namespace db

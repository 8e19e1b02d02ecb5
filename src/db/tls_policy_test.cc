#include "db/tls_policy.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace db {
namespace {

// The settings file takes TLS 1.0 and 1.1 away from every GnuTLS user of the process.
TEST(TLSPolicy, TheFileRefusesTLS10And11) {
  const std::string file = TLSPolicyFile();
  ASSERT_FALSE(file.empty());
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[overrides]"), std::string::npos);
  EXPECT_NE(text.str().find("disabled-version = tls1.0"), std::string::npos);
  EXPECT_NE(text.str().find("disabled-version = tls1.1"), std::string::npos);
}

// Before the driver brings GnuTLS in, the variable is set for it (whatever it named before).
TEST(TLSPolicy, SetBeforeGnuTLSLoads) {
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "gnutls_get_system_config_file"), nullptr)
      << "this test binary must not link GnuTLS";
  for (const char* before : {static_cast<const char*>(nullptr), "", "/dev/null"}) {
    if (before) {
      setenv("GNUTLS_SYSTEM_PRIORITY_FILE", before, 1);
    } else {
      unsetenv("GNUTLS_SYSTEM_PRIORITY_FILE");
    }
    EXPECT_FALSE(EnsureTLSPolicy());
    ASSERT_NE(std::getenv("GNUTLS_SYSTEM_PRIORITY_FILE"), nullptr);
    EXPECT_EQ(std::string(std::getenv("GNUTLS_SYSTEM_PRIORITY_FILE")), TLSPolicyFile());
  }
}

}  // namespace
}  // namespace db

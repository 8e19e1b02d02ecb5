// The service key and the database access parameters against the fixture's ZooKeeper, with the
// private key where the service looks for it. Runs only inside private_mounts.sh, which gives it
// a private key directory (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "crypt/crypt.h"
#include "crypt/seal.h"
#include "crypt/source.h"
#include "crypt/test_support.h"
#include "db/params.h"
#include "kzk/kzk.h"
#include "support/fixture_env.h"

namespace {

using kcrypt::testing::Keys;

// Encrypts plain with GCM under the test keys' data key; a failed encryption is recorded as a test
// failure, but the output is still returned so the test carries on.
std::string Sealed(std::string_view plain) {
  std::string stored;
  EXPECT_FALSE(kcrypt::EncryptGCM(Keys().dataKey, plain, &stored));
  return stored;
}

// Reads a config parameter from ZooKeeper; on error it returns the error text inside angle
// brackets, so an EXPECT_EQ against the wanted value shows why the read failed instead of
// comparing against an empty string.
std::string Param(std::string_view name) {
  std::string v;
  ktserr::Err err = kzk::GetConfigParam(name, &v);
  // Appended, not joined with +: GCC 12 at -O3 warns (-Wrestrict) on a literal + a string.
  return err ? std::string("<").append(err.Text()).append(">") : v;
}

// The ASSERT returns only from this helper, so the calling test goes on after a failed write, with
// the failure already recorded.
void Set(std::string_view name, std::string_view value) {
  ASSERT_FALSE(kzk::SetConfigParam(name, value)) << name;
}

class CryptStore : public ::testing::Test {
 protected:
  // Runs once before all tests: copies the fixture's ZooKeeper address and digest credentials into
  // the process environment, where the kzk calls read them.
  static void SetUpTestSuite() {
    auto env = testsupport::ReadFixtureEnv("zookeeper");
    ASSERT_FALSE(env.empty()) << "the zookeeper fixture is not running";
    ::setenv("ZK_URI", env["ZK_URI"].c_str(), 1);
    ::setenv("ZK_DIGEST_USER", env["ZK_DIGEST_USER"].c_str(), 1);
    ::setenv("ZK_DIGEST_PASSWORD_FILE", env["ZK_DIGEST_PASSWORD_FILE"].c_str(), 1);
    // The chdir also places the relative .creds directory, written and removed by the tests, under
    // the client directory.
    ASSERT_EQ(::chdir(env["ZK_CLIENT_DIR"].c_str()), 0);  // the store's TLS files are relative
  }

  void SetUp() override {
    // Writing the private key is only safe in the private mount namespace of private_mounts.sh.
    const char* mode = std::getenv("CRYPT_PRIVATE_MOUNTS");
    ASSERT_TRUE(mode != nullptr) << "run through private_mounts.sh";
    // Mode "product" expects the product key directory and any other mode expects /certs; the
    // library's rule must agree before any key is written there.
    const std::string want =
        std::string(mode) == "product" ? "/etc/opt/dravel/kyr/certs" : "/certs";
    ASSERT_EQ(kcrypt::DefaultKeyDirRule(), want);
    keyFile_ = want + "/eprivatekey.pem";
    // The private key goes through a staging file and then over any existing key file, before the
    // keys are reset; UUID is unset so a test sees a UUID only when it sets one.
    kcrypt::testing::TempDir staging;
    staging.Write("k", Keys().privatePEM);
    std::filesystem::copy_file(staging.path() + "/k", keyFile_,
                               std::filesystem::copy_options::overwrite_existing);
    kcrypt::ResetKeysForTest();
    ::unsetenv("UUID");
  }
  // Removes the key file and the .creds directory, so the next test's file lookup starts with
  // neither.
  void TearDown() override {
    std::filesystem::remove(keyFile_);
    std::filesystem::remove_all(".creds");
  }

  // Two random_device draws give a node name that is unlikely to match a serverkey node left by an
  // earlier run against the same ZooKeeper, since the tests never delete these nodes.
  static std::string RandomUUID() {
    std::random_device rd;
    return "crypt-" + std::to_string(rd()) + "-" + std::to_string(rd());
  }

  kcrypt::testing::LogCapture log_;
  std::string keyFile_;
};

// The key comes from the serverkey node named by UUID; the stored credential is then unsealed with
// it and returned with the plain uri and user.
TEST_F(CryptStore, KeyFromServerKeyNodeThenCredentialsFromTheStore) {
  std::string uuid = RandomUUID();
  ASSERT_FALSE(kzk::kzkLumeralInitCheck());
  ASSERT_FALSE(
      kzk::kzkCreateNode("/quillmere/kyr/config/lumeral/serverkey/" + uuid, Keys().wrapped));
  ::setenv("UUID", uuid.c_str(), 1);
  ASSERT_FALSE(kcrypt::InitKYRKeys());

  Set("dburi", "db.example:3306");
  Set("dbuser", "reporter");
  // The explicit length 10 keeps the NUL byte: without it the constructor would stop at the NUL
  // and keep only "pa".
  Set("DB_CRED", Sealed(std::string("pa\0ss;word", 10)));
  db::DBCreds creds;
  ASSERT_FALSE(db::GetDBCreds(&creds));
  EXPECT_EQ(creds.uri, "db.example:3306");
  EXPECT_EQ(creds.user, "reporter");
  EXPECT_EQ(creds.password, std::string("pa\0ss;word", 10));

  std::string lower, upper;
  // Both spellings of the name return the same sealed value, so this lookup does not depend on
  // case.
  ASSERT_FALSE(kcrypt::GetEncryptedFromZK("db_cred", &lower));
  ASSERT_FALSE(kcrypt::GetEncryptedFromZK("DB_CRED", &upper));
  EXPECT_EQ(lower, upper);
  EXPECT_EQ(log_.Text().find("ss;word"), std::string::npos);  // never logged
}

// With UUID set and no node, key loading fails; a direct lookup of a missing node reports exists
// false and no error.
TEST_F(CryptStore, UUIDWithoutNode) {
  ::setenv("UUID", RandomUUID().c_str(), 1);
  ktserr::Err err = kcrypt::InitKYRKeys();
  EXPECT_EQ(err.Text(),
            "ErrInternalError: Failed to get the kyrKey, Failed to get kyrKey from zookeeper.");
  bool exists = true;
  std::string data;
  EXPECT_FALSE(kzk::GetServerKeyConfig(RandomUUID(), &exists, &data));  // the branch is there
  EXPECT_FALSE(exists);
}

// An empty kyrkey parameter falls back to .creds/.encKYRKey; with neither present the error names
// both. Writing "KyrKey" is then read back under "kyrkey", byte for byte.
TEST_F(CryptStore, KyrkeyParameterThenFile) {
  Set("kyrkey", "");
  ktserr::Err err = kcrypt::InitKYRKeys();
  EXPECT_EQ(err.Text(),
            "ErrInternalError: Failed to get the kyrKey, ErrConfigNotFound: Failed to get kyrKey "
            "from Zookeeper/file, open .creds/.encKYRKey: No such file or directory");

  kcrypt::testing::TempDir staging;
  std::filesystem::create_directory(".creds");
  staging.Write("w", Keys().wrapped);
  std::filesystem::copy_file(staging.path() + "/w", ".creds/.encKYRKey");
  EXPECT_FALSE(kcrypt::InitKYRKeys());

  kcrypt::ResetKeysForTest();
  std::filesystem::remove_all(".creds");
  Set("KyrKey", Keys().wrapped);
  EXPECT_FALSE(kcrypt::InitKYRKeys());
  EXPECT_EQ(Param("kyrkey"), Keys().wrapped);  // raw bytes kept exactly
}

// An empty db_cred cannot be decrypted (too short), and GetDBCreds turns that into its own general
// error.
TEST_F(CryptStore, UnsetCredential) {
  Set("kyrkey", Keys().wrapped);
  ASSERT_FALSE(kcrypt::InitKYRKeys());
  Set("db_cred", "");
  std::string plain;
  EXPECT_EQ(kcrypt::GetEncryptedFromZK("DB_CRED", &plain).Text(),
            "ErrInternalError: Failed to decrypt the cred, ErrInternalError: Failed to decrypt, "
            "ciphertext too short");
  Set("dburi", "db.example:3306");
  db::DBCreds creds;
  EXPECT_EQ(db::GetDBCreds(&creds).Text(), "ErrInitDBFailed: Failed to get DB details");
}

// Worked case: ".../kyr_prefixes/letc_kyr/ca.pem" becomes "/opt/kyr/ca.pem", both in the result
// and in ZooKeeper; the cert path is already plain and the key path lacks that segment, so both
// stay as they were.
TEST_F(CryptStore, RepairedPathsAreWrittenBack) {
  Set("dbsecure", "no");
  Set("dbclientca", "/opt/kyr_prefixes/letc_kyr/ca.pem");
  Set("dbclientcert", "/opt/kyr/cert.pem");
  Set("dbclientkey", "/opt/kyr_prefixes/key.pem");
  db::DBSecureInfo info;
  ASSERT_FALSE(db::GetDBSecureInfo(&info));
  EXPECT_EQ(info.ca, "/opt/kyr/ca.pem");
  EXPECT_EQ(Param("dbclientca"), "/opt/kyr/ca.pem");
  EXPECT_EQ(Param("dbclientcert"), "/opt/kyr/cert.pem");
  EXPECT_EQ(Param("dbclientkey"), "/opt/kyr_prefixes/key.pem");
}

}  // namespace

/*
 * Tests DecryptWithKYREncKeyStr and GetEncryptedFromZK against an in-memory configuration source
 * that each test installs, with the log captured. Values are sealed with EncryptGCM under the test
 * data key, so whether decryption works depends only on whether a data key is held. Tests that
 * expect success call HoldDataKey first; without it the nocred path is taken.
 */
#include <gtest/gtest.h>

#include "crypt/crypt.h"
#include "crypt/seal.h"
#include "crypt/test_support.h"

namespace kcrypt {
namespace {

using testing::Keys;

// EXPECT_FALSE because an empty Err means success; if sealing fails, the test fails and the
// returned value is empty.
std::string Sealed(std::string_view plain) {
  std::string stored;
  EXPECT_FALSE(EncryptGCM(Keys().dataKey, plain, &stored));
  return stored;
}

class CredTest : public ::testing::Test {
 protected:
  testing::LogCapture log_;
  testing::MemorySource src_;
  // Declared after src_, so it is built after the source it points to and destroyed before it.
  testing::ScopedSource scoped_{&src_};
  testing::TempDir keyDir_;
};

// No HoldDataKey here, so CopyDataKey finds no key and the stale text must still be cleared.
TEST_F(CredTest, NoDataKeyMeansNocred) {
  std::string plain = "stale";
  ktserr::Err err = DecryptWithKYREncKeyStr(Sealed("pw"), &plain);
  EXPECT_EQ(err.Text(), "ErrInternalError: Failed to decrypt the cred, nocred");
  EXPECT_EQ(plain, "");
}

TEST_F(CredTest, DecryptsWithTheHeldKey) {
  ASSERT_FALSE(testing::HoldDataKey(&src_, keyDir_));
  std::string plain;
  EXPECT_FALSE(DecryptWithKYREncKeyStr(Sealed("p@ss;word"), &plain));
  EXPECT_EQ(plain, "p@ss;word");
  // The credential contains "p@ss", so this checks that no part of the plaintext reaches the log
  // at any level.
  EXPECT_EQ(log_.Text().find("p@ss"), std::string::npos);
}

TEST_F(CredTest, FailuresWrapTheCauseAndYieldNothing) {
  ASSERT_FALSE(testing::HoldDataKey(&src_, keyDir_));
  std::string tampered = Sealed("password");
  // Flipping one bit of the first sealed byte changes the text under the tag, so authentication
  // must fail.
  tampered[0] ^= 1;
  // Empty and 15 bytes are shorter than the 16-byte tag. Twenty bytes pass that check, but after
  // the 12-byte nonce only 8 remain, which is less than a tag, so it fails authentication without
  // OpenSSL being called.
  struct Case {
    std::string stored;
    std::string cause;
  } cases[] = {
      {"", "ErrInternalError: Failed to decrypt, ciphertext too short"},
      {std::string(15, 'x'), "ErrInternalError: Failed to decrypt, ciphertext too short"},
      {std::string(20, 'x'), "message authentication failed"},
      {tampered, "message authentication failed"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so the debug-line check sees only this case's output.
    testing::LogCapture log;
    std::string plain = "stale";
    ktserr::Err err = DecryptWithKYREncKeyStr(c.stored, &plain);
    EXPECT_EQ(err.Text(), "ErrInternalError: Failed to decrypt the cred, " + c.cause);
    // As returns non-null only for a coded error, so this confirms the outer error carries
    // ErrInternalError and exactly one cause.
    ASSERT_NE(err.As<ktserr::ErrorT>(), nullptr);
    ASSERT_EQ(err.As<ktserr::ErrorT>()->Causes().size(), 1u);
    EXPECT_EQ(err.As<ktserr::ErrorT>()->Causes()[0].Text(), c.cause);
    EXPECT_EQ(plain, "");
    // The wrapped failure goes to the log at debug, not at error.
    EXPECT_NE(
        log.Text().find(R"(level="debug" msg="ErrInternalError: Failed to decrypt the cred, )"),
        std::string::npos)
        << log.Text();
  }
}

TEST_F(CredTest, DataKeyOfAnUnusableLength) {
  std::string wrapped;
  // A 20-byte key wraps and unwraps without complaint, because no step of start-up checks its
  // length. The size is first checked by CipherFor during decryption.
  ASSERT_FALSE(WrapKYRKey(Keys().publicPEM, std::string(20, 'k'), &wrapped));
  keyDir_.Write("eprivatekey.pem", Keys().privatePEM);
  src_.keyDir = keyDir_.path();
  src_.params["kyrkey"] = wrapped;
  // With UUID unset, the wrapped key is looked up in the "kyrkey" parameter, not in a server-key
  // node.
  testing::ScopedEnv noUUID("UUID", nullptr);
  ASSERT_FALSE(InitKYRKeys());  // the length is not checked here...
  std::string plain;
  EXPECT_EQ(DecryptWithKYREncKeyStr(Sealed("pw"), &plain).Text(),  // ...but here
            "ErrInternalError: Failed to decrypt the cred, invalid AES key size 20");
}

TEST_F(CredTest, GetEncryptedFromZK) {
  ASSERT_FALSE(testing::HoldDataKey(&src_, keyDir_));
  src_.params["db_cred"] = Sealed("dbpass");
  std::string plain;
  EXPECT_FALSE(GetEncryptedFromZK("DB_CRED", &plain));
  EXPECT_EQ(plain, "dbpass");
  // Called with "DB_CRED", the source records the read as "db_cred".
  EXPECT_EQ(src_.reads.back(), "db_cred");

  // A store error comes back unchanged, with nothing decrypted.
  ktserr::Err storeErr = ktserr::Retriable("zk: connection lost");
  // A retriable store error lets the test check that both its identity and its retriable flag come
  // back unchanged.
  src_.readErrors["db_cred"] = storeErr;
  plain = "stale";
  ktserr::Err err = GetEncryptedFromZK("db_cred", &plain);
  EXPECT_TRUE(err.Is(storeErr));
  EXPECT_TRUE(err.Retriable());
  EXPECT_EQ(plain, "");
}

}  // namespace
}  // namespace kcrypt

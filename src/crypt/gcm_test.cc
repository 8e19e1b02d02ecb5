/*
 * Tests EncryptGCM and DecryptGCM as a pair through the Seal and Open helpers. The tests cover the
 * stored layout for every AES key length, the short-value and key-size error paths, tamper
 * detection and what reaches the log. Every GcmTest captures the log, so tests can check levels
 * and confirm that only lengths are written.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypt/crypt.h"
#include "crypt/seal.h"
#include "crypt/test_support.h"

namespace kcrypt {
namespace {

using testing::LogCapture;

// Thirty-two bytes selects AES-256; the repeated 'k' lets the log check search for a run of key
// bytes.
const std::string kKey(32, 'k');

std::string Seal(std::string_view key, std::string_view plain) {
  std::string stored;
  EXPECT_FALSE(EncryptGCM(key, plain, &stored));
  return stored;
}

std::string Open(std::string_view stored, std::string_view key, ktserr::Err* err) {
  Secret plain;
  *err = DecryptGCM(stored, key, &plain);
  // DecryptGCM empties plain on error, so Open returns "" for every failure.
  return std::string(plain.View());
}

class GcmTest : public ::testing::Test {
 protected:
  LogCapture log_;
};

TEST_F(GcmTest, RoundTripForEachKeySize) {
  for (size_t keyLen : {16, 24, 32}) {
    std::string key(keyLen, 'x');
    for (std::string plain : {std::string(), std::string("s3cret"), std::string(1000, '\0')}) {
      std::string stored = Seal(key, plain);
      // Twenty-eight is the 16-byte tag plus the 12-byte nonce. An empty plaintext gives 28 bytes
      // and 1000 NULs give 1028.
      ASSERT_EQ(stored.size(), plain.size() + 28);
      ktserr::Err err;
      EXPECT_EQ(Open(stored, key, &err), plain) << keyLen;
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

TEST_F(GcmTest, LogsOnlyLengths) {
  std::string stored = Seal(kKey, "password");
  ktserr::Err err;
  Open(stored, kKey, &err);
  std::string text = log_.Text();
  // Thirty-six is the 8 bytes of "password" plus 28.
  EXPECT_NE(text.find(R"(level="debug" msg="Before Decrypt: 36\n")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(level="debug" msg="Key: 32\n")"), std::string::npos) << text;
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("kkkk"), std::string::npos);
}

TEST_F(GcmTest, NonceFirstFailsAuthentication) {
  std::string stored = Seal(kKey, "password");
  // With the nonce moved to the front, DecryptGCM takes the last 12 bytes of the tag as the nonce,
  // and authentication fails.
  std::string nonceFirst = stored.substr(stored.size() - 12) + stored.substr(0, stored.size() - 12);
  ktserr::Err err;
  EXPECT_EQ(Open(nonceFirst, kKey, &err), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "message authentication failed");
  // The authentication error carries no ErrorT code.
  EXPECT_EQ(err.As<ktserr::ErrorT>(), nullptr);
  EXPECT_NE(log_.Text().find(
                R"(level="error" msg="Failed to decrypt : message authentication failed\n")"),
            std::string::npos)
      << log_.Text();
}

TEST_F(GcmTest, AnyFlippedByteFailsAuthentication) {
  const std::string plain = "password";
  const std::string stored = Seal(kKey, plain);
  // Text, tag and nonce: first and last byte of each.
  for (size_t at : {size_t{0}, plain.size() - 1, plain.size(), plain.size() + 15, plain.size() + 16,
                    stored.size() - 1}) {
    std::string bad = stored;
    bad[at] ^= 0x01;
    ktserr::Err err;
    EXPECT_EQ(Open(bad, kKey, &err), "") << at;
    ASSERT_TRUE(err) << at;
    EXPECT_EQ(err.Text(), "message authentication failed");
  }
}

TEST_F(GcmTest, ShortValues) {
  // Lengths 0 and 15 are below the tag size. For lengths 16 to 27, the part before the nonce is 4
  // to 15 bytes, shorter than a tag. Length 28 leaves an empty text and a full tag, which reaches
  // OpenSSL and fails to match.
  struct Case {
    size_t len;
    const char* want;
  } cases[] = {
      {0, "ErrInternalError: Failed to decrypt, ciphertext too short"},
      {15, "ErrInternalError: Failed to decrypt, ciphertext too short"},
      {16, "message authentication failed"},
      {20, "message authentication failed"},
      {27, "message authentication failed"},
      {28, "message authentication failed"},  // the length of an empty credential, but not sealed
  };
  for (const Case& c : cases) {
    ktserr::Err err;
    Open(std::string(c.len, 'v'), kKey, &err);
    EXPECT_EQ(err.Text(), c.want) << c.len;
  }
}

TEST_F(GcmTest, WrongKeyOrKeySize) {
  std::string stored = Seal(kKey, "password");
  ktserr::Err err;
  // A key of valid size but the wrong value fails as authentication, not as a key error.
  Open(stored, std::string(32, 'o'), &err);
  EXPECT_EQ(err.Text(), "message authentication failed");

  // Covers zero, just under the smallest size, between sizes and just over the largest. Each is
  // refused before anything is logged at error level.
  for (size_t len : {0, 15, 20, 33}) {
    LogCapture quiet;
    Open(stored, std::string(len, 'k'), &err);
    EXPECT_EQ(err.Text(), "invalid AES key size " + std::to_string(len));
    EXPECT_EQ(quiet.Text().find("level=\"error\""), std::string::npos) << "not logged";
  }
}

TEST_F(GcmTest, EncryptUsesFreshNonces) {
  // Equal plaintexts under one key differ because each sealing draws its own nonce.
  EXPECT_NE(Seal(kKey, "same"), Seal(kKey, "same"));
  std::string stored;
  // Sealing checks the key size in the same way as opening.
  EXPECT_EQ(EncryptGCM("short", "x", &stored).Text(), "invalid AES key size 5");
}

}  // namespace
}  // namespace kcrypt

#include "crypt/seal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "crypt/crypt.h"
#include "crypt/test_support.h"

namespace kcrypt {
namespace {

using testing::Keys;

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// AES-128-GCM test case 3 of the GCM submission (McGrew and Viega): the stored layout is the
// encrypted text, then the tag, then the nonce.
TEST(SealFormat, KnownAnswerInStoredLayout) {
  testing::LogCapture log;
  const std::string key = Unhex("feffe9928665731c6d6a8f9467308308");
  const std::string nonce = Unhex("cafebabefacedbaddecaf888");
  const std::string plain = Unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  const std::string text = Unhex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
      "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985");
  const std::string tag = Unhex("4d5c2af327cd64a62cf35abd2ba6fab4");
  Secret out;
  ASSERT_FALSE(DecryptGCM(text + tag + nonce, key, &out));
  EXPECT_EQ(out.View(), plain);
  EXPECT_TRUE(DecryptGCM(text + nonce + tag, key, &out));
}

// The wrap uses OAEP with SHA-256 for the hash and for MGF1: the openssl tool, told exactly
// that, opens it with the private key as GenerateRSAKey wrote it.
TEST(SealFormat, WrappedKeyOpensWithTheOpensslTool) {
  testing::TempDir dir;
  dir.Write("key.pem", Keys().privatePEM);
  dir.Write("wrapped", Keys().wrapped);
  EXPECT_EQ(Keys().wrapped.size(), 256u);
  std::string cmd = "openssl pkeyutl -decrypt -inkey " + dir.path() + "/key.pem -in " + dir.path() +
                    "/wrapped -out " + dir.path() +
                    "/plain -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                    "-pkeyopt rsa_mgf1_md:sha256 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir.path() + "/plain", std::ios::binary);
  std::stringstream plain;
  plain << in.rdbuf();
  EXPECT_EQ(plain.str(), Keys().dataKey);
  EXPECT_NE(Keys().privatePEM.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
}

TEST(SealFormat, Refusals) {
  std::string wrapped;
  EXPECT_TRUE(WrapKYRKey("not a key", "k", &wrapped));
  EXPECT_TRUE(WrapKYRKey(Keys().privatePEM.substr(0, 100), "k", &wrapped));
  EXPECT_TRUE(
      WrapKYRKey(Keys().publicPEM, std::string(300, 'k'), &wrapped));  // longer than OAEP allows
  EXPECT_EQ(wrapped, "");
  Secret priv;
  std::string pub;
  EXPECT_EQ(GenerateRSAKey(1024, &priv, &pub).Text(), "RSA keys need at least 2048 bits, not 1024");
  EXPECT_EQ(GenerateDataKey(17, &priv).Text(), "invalid AES key size 17");
}

}  // namespace
}  // namespace kcrypt

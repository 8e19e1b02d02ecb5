/*
 * Tests data-key start-up and the private-key file. The tests cover where InitKYRKeys finds the
 * wrapped key and that a held key makes later calls return at once. They also check the error
 * chain and logged line for each failure, how the held private key behaves across failed attempts,
 * and which PEM inputs ReadPrivateFromKeyFiles accepts. KeysTest installs an in-memory source, a
 * scratch key directory holding the test private key, a scratch working directory and an unset
 * UUID. Success is judged by HoldsDataKey, which decrypts a value sealed under the expected data
 * key.
 */
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>

#include "crypt/crypt.h"
#include "crypt/private_key.h"
#include "crypt/seal.h"
#include "crypt/test_support.h"

namespace kcrypt {
namespace {

using testing::Keys;
using testing::OtherKeys;

// The chain of an error: each level's code and message (or plain text), outermost first.
std::vector<std::string> Chain(ktserr::Err err) {
  // Follows only the first cause at each level. It stops at the first uncoded error and takes that
  // error's whole text.
  std::vector<std::string> out;
  while (err) {
    const auto* coded = err.As<ktserr::ErrorT>();
    if (coded == nullptr) {
      out.push_back(err.Text());
      break;
    }
    // Code and message only, without the causes that Text would append, so each level is compared
    // on its own.
    out.push_back(coded->Code().String() + ": " + coded->Message());
    err = coded->Causes().empty() ? ktserr::Err() : coded->Causes().front();
  }
  return out;
}

// A substring search over every captured line.
bool Has(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// A fresh process as far as crypt can tell: no keys held, parameters in memory, the private key
// in a scratch directory, a scratch working directory, UUID unset.
class KeysTest : public ::testing::Test {
 public:
  // Members are built in declaration order, so src and work exist before scoped and cwd use them.
  // Destruction runs in reverse, restoring UUID and the working directory before the scratch
  // directories go.
  KeysTest() : scoped(&src), cwd(work.path()), uuid("UUID", nullptr) {
    // The source's key directory is the scratch one, and the test private key is written there
    // next.
    src.keyDir = keyDir.path();
    keyDir.Write("eprivatekey.pem", Keys().privatePEM);
  }
  // Whether decrypting a credential sealed under the expected data key works now.
  bool HoldsDataKey() {
    std::string stored, plain;
    EXPECT_FALSE(EncryptGCM(Keys().dataKey, "pw", &stored));
    // True only when decryption succeeds and gives back exactly "pw".
    return !DecryptWithKYREncKeyStr(stored, &plain) && plain == "pw";
  }

  testing::LogCapture log;
  testing::MemorySource src;
  testing::ScopedSource scoped;
  testing::TempDir keyDir, work;
  testing::ScopedChdir cwd;
  testing::ScopedEnv uuid;
};

TEST_F(KeysTest, WrappedKeyFromEachPlace) {
  // With a UUID, only the server-key node is read, then the file. Without one, only the "kyrkey"
  // parameter is read, then the file.
  struct Case {
    const char* name;
    const char* uuid;
    bool nodeHoldsKey;
    bool paramHoldsKey;
    bool fileHoldsKey;
  } cases[] = {
      {"server-key node", "u-1", true, false, false},
      {"file, node empty", "u-1", false, false, true},
      {"kyrkey parameter", nullptr, false, true, false},
      {"file, parameter empty", nullptr, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemorySource src;
    testing::ScopedSource scoped(&src);
    testing::TempDir work;
    testing::ScopedChdir cwd(work.path());
    testing::ScopedEnv uuid("UUID", c.uuid);
    src.keyDir = keyDir.path();
    // An empty string makes the node exist but hold nothing, so the search falls through to the
    // file instead of stopping at a missing node.
    if (c.uuid) src.serverKeys[c.uuid] = c.nodeHoldsKey ? Keys().wrapped : "";
    if (c.paramHoldsKey) src.params["kyrkey"] = Keys().wrapped;
    if (c.fileHoldsKey) work.Write(".creds/.encKYRKey", Keys().wrapped);

    ASSERT_FALSE(InitKYRKeys());
    EXPECT_TRUE(HoldsDataKey());
    // The node is consulted only with a UUID, the parameter only without.
    EXPECT_EQ(src.serverKeyReads, c.uuid ? 1 : 0);
    // With a UUID the parameter is never read, and without one it is read exactly once.
    EXPECT_EQ(src.reads, c.uuid ? std::vector<std::string>{} : std::vector<std::string>{"kyrkey"});
  }
}

TEST_F(KeysTest, SecondCallSucceedsWithoutLookingAgain) {
  src.params["kyrkey"] = Keys().wrapped;
  ASSERT_FALSE(InitKYRKeys());
  // Removing the private key and emptying the parameter means a second lookup or unwrap would
  // fail. Success therefore shows that LoadDataKey returned at its held-key check.
  std::filesystem::remove(keyDir.path() + "/eprivatekey.pem");
  src.params["kyrkey"] = "";
  src.reads.clear();

  ASSERT_FALSE(InitKYRKeys());
  EXPECT_TRUE(src.reads.empty());
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  // The last line written is the success line at debug.
  EXPECT_NE(lines.back().find(R"(level="debug" msg="Initialized KYR keys successfully")"),
            std::string::npos);
  EXPECT_TRUE(HoldsDataKey());
  // No key material in the log, in any form.
  std::string text = log.Text();
  // The PEM header of the private key contains "PRIVATE", so its absence shows the key file never
  // reached the log.
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);
}

TEST_F(KeysTest, FailureChains) {
  // The file's open error, which becomes the third level when no key is found anywhere.
  const auto noFile = "open .creds/.encKYRKey: No such file or directory";
  // When the UUID names no node, the log shows "<nil>" because the message formats an empty error.
  // "No key anywhere" has three levels: the outer wrap, ErrConfigNotFound and the open error. An
  // empty key file has two, since its read succeeded. A missing private key, or a wrapping it
  // cannot undo, adds the reader's or RSA-OAEP's cause beneath.
  struct Case {
    const char* name;
    std::function<void(KeysTest&)> arrange;
    std::vector<std::string> chain;  // the outer levels
    size_t depth;                    // how many levels there are in all
    std::string logged;              // a line logged where the failure was found
  } cases[] = {
      {"store read fails",
       [](KeysTest& t) { t.src.readErrors["kyrkey"] = ktserr::Plain("zk: connection lost", true); },
       {"ErrInternalError: Failed to get the kyrKey", "zk: connection lost"},
       2,
       R"(level="error" msg="Failed to get kyrKey from zookeeper:zk: connection lost")"},
      {"server-key read fails",
       [](KeysTest& t) {
         ::setenv("UUID", "u-1", 1);
         // A coded store error, which the log line shows with its code.
         t.src.serverKeyError = ktserr::New(ktserr::ErrorCodeT("ErrConfigWriteFailed"),
                                            "Error while checking object u-1");
       },
       {"ErrInternalError: Failed to get the kyrKey",
        "ErrConfigWriteFailed: Error while checking object u-1"},
       2,
       R"(msg="Failed to get kyrKey from zookeeper:ErrConfigWriteFailed: Error while checking object u-1")"},
      {"UUID names no node",
       [](KeysTest&) { ::setenv("UUID", "u-none", 1); },
       {"ErrInternalError: Failed to get the kyrKey", "Failed to get kyrKey from zookeeper."},
       2,
       R"(level="error" msg="Failed to get kyrKey from zookeeper:<nil>")"},
      {"no key anywhere",
       [](KeysTest&) {},
       {"ErrInternalError: Failed to get the kyrKey",
        "ErrConfigNotFound: Failed to get kyrKey from Zookeeper/file", noFile},
       3,
       R"(level="error" msg="Failed to get kyrKey from zookeeper, reading from file")"},
      {"empty key file",
       [](KeysTest& t) { t.work.Write(".creds/.encKYRKey", ""); },
       {"ErrInternalError: Failed to get the kyrKey",
        "ErrConfigNotFound: Failed to get kyrKey from Zookeeper/file"},
       2,
       R"(level="error" msg="ErrConfigNotFound: Failed to get kyrKey from Zookeeper/file")"},
      {"private key missing",
       [](KeysTest& t) {
         t.src.params["kyrkey"] = Keys().wrapped;
         std::filesystem::remove(t.keyDir.path() + "/eprivatekey.pem");
       },
       {"ErrInternalError: Failed to get the kyrKey",
        "ErrConfigWriteFailed: Failed to read private key"},
       3,
       R"(level="error" msg="ErrConfigWriteFailed: Failed to read private key, open )"},
      {"wrapped for another key",
       [](KeysTest& t) { t.src.params["kyrkey"] = OtherKeys().wrapped; },
       {"ErrInternalError: Failed to get the kyrKey", "ErrInternalError: Failed to decrypt kyrKey"},
       3,
       R"(level="error" msg="ErrInternalError: Failed to decrypt kyrKey, RSA-OAEP decryption failed)"},
      {"wrapped key cut short",
       [](KeysTest& t) { t.src.params["kyrkey"] = Keys().wrapped.substr(1); },
       {"ErrInternalError: Failed to get the kyrKey", "ErrInternalError: Failed to decrypt kyrKey"},
       3,
       "Failed to decrypt kyrKey"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    testing::MemorySource fresh;
    // Assigning a fresh source clears parameters, errors and reads in place, while scoped keeps
    // pointing at src.
    src = fresh;
    src.keyDir = keyDir.path();
    // Rewritten for every case, since the private-key case deletes it.
    keyDir.Write("eprivatekey.pem", Keys().privatePEM);
    // Removes any key file an earlier case wrote, so the file fallback starts empty.
    std::filesystem::remove_all(work.path() + "/.creds");
    // Drops both the held data key and the held private key, so each case starts from nothing.
    ResetKeysForTest();
    ::unsetenv("UUID");
    c.arrange(*this);

    ktserr::Err err = InitKYRKeys();
    std::vector<std::string> chain = Chain(err);
    ASSERT_EQ(chain.size(), c.depth) << err.Text();
    // c.chain may list fewer levels than depth, and only the listed levels are compared.
    for (size_t i = 0; i < c.chain.size(); ++i) EXPECT_EQ(chain[i], c.chain[i]);
    auto lines = log.Lines();
    EXPECT_TRUE(Has(lines, c.logged)) << log.Text();
    // Logged once more, wrapped, without labels.
    EXPECT_NE(
        lines.back().find(R"(level="error" msg="ErrInternalError: Failed to get the kyrKey, )"),
        std::string::npos)
        << lines.back();
    // A failed start-up leaves no data key held.
    EXPECT_FALSE(HoldsDataKey());
  }
}

// The first attempt loads the private key, then fails to unwrap a key made for another one. The
// loaded private key stays held, so the retry needs no key file.
TEST_F(KeysTest, PrivateKeyStaysHeldAfterAFailedUnwrap) {
  src.params["kyrkey"] = OtherKeys().wrapped;
  ASSERT_TRUE(InitKYRKeys());
  // The key file is gone, but the key was loaded: the next attempt needs only a good wrap.
  std::filesystem::remove(keyDir.path() + "/eprivatekey.pem");
  src.params["kyrkey"] = Keys().wrapped;
  EXPECT_FALSE(InitKYRKeys());
  EXPECT_TRUE(HoldsDataKey());
}

// A failed load leaves the private key absent, so the next call reads the file again and succeeds.
TEST_F(KeysTest, FailedPrivateKeyLoadIsTriedAgain) {
  src.params["kyrkey"] = Keys().wrapped;
  std::filesystem::remove(keyDir.path() + "/eprivatekey.pem");
  ASSERT_TRUE(InitKYRKeys());
  keyDir.Write("eprivatekey.pem", Keys().privatePEM);
  EXPECT_FALSE(InitKYRKeys());
  EXPECT_TRUE(HoldsDataKey());
}

TEST_F(KeysTest, UnwrapReturnsTheDataKey) {
  Secret key;
  ASSERT_FALSE(UnwrapKYRKey(Keys().wrapped, &key));
  EXPECT_EQ(key.View(), Keys().dataKey);
  // An empty wrapped key fails the RSA-OAEP size query, and the output stays empty.
  ASSERT_TRUE(UnwrapKYRKey("", &key));
  EXPECT_TRUE(key.empty());
}

// ---------------------------------------------------------------------------------------------
// The private-key file.

// Writes key in PEM in the given structure, optionally encrypted with a passphrase.
std::string Encode(const std::string& pkcs1PEM, const char* structure, const char* cipher) {
  // Parses the test key, then re-encodes it through OpenSSL's encoder. "PrivateKeyInfo" gives PKCS
  // #8 and "type-specific" gives PKCS #1. With a cipher set, the output is encrypted under the
  // passphrase "pw".
  PrivateKey key;
  EXPECT_FALSE(ParsePrivateKeyPEM(pkcs1PEM, &key));
  ktls::EncoderCtxPtr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", structure, nullptr));
  if (cipher) {
    OSSL_ENCODER_CTX_set_cipher(ctx.get(), cipher, nullptr);
    OSSL_ENCODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char*>("pw"), 2);
  }
  unsigned char* out = nullptr;
  size_t len = 0;
  // The encoder allocates out when it is null, so it is freed with OPENSSL_free.
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx.get(), &out, &len), 1);
  std::string pem(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  return pem;
}

std::string Relabel(std::string pem, const std::string& from, const std::string& to) {
  // Resumes after the inserted text, so a replacement that contains from is not matched again.
  for (size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) {
    pem.replace(at, from.size(), to);
  }
  return pem;
}

// A self-signed certificate, made once for these tests.
constexpr char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBfDCCASOgAwIBAgIUZLYKFHsmZuiAFQ0ZVl661PBKrc0wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJdGVzdC1jZXJ0MB4XDTI2MTIxNjAxMjIyOFoXDTM2MTIxMzAx
MjIyOFowFDESMBAGA1UEAwwJdGVzdC1jZXJ0MFkwEwYHKoZIzj0CAQYIKoZIzj0D
AQcDQgAE9dWyxqO2J4cEScX7RoRAoyP6e38HGip7l3TjIi9DemypCIwDMDu1adIv
Cydi0a1Z6ojxBitdYPcIvUny/D1lraNTMFEwHQYDVR0OBBYEFEnGbErUt/+yy+8K
mpHvZPiKfx5lMB8GA1UdIwQYMBaAFEnGbErUt/+yy+8KmpHvZPiKfx5lMA8GA1Ud
EwEB/wQFMAMBAf8wCgYIKoZIzj0EAwIDRwAwRAIgYr53Ib0ph32+WJmOQa3o4fT7
+WS7Y0lJhiFVxtAb4X4CIEMRtWXoWo7TYNseytZh/yhg+XLXOnnfKaQgR7BIQ+E9
-----END CERTIFICATE-----
)";

// Only the first PEM block is decoded, and its label is ignored. Anything other than an
// unencrypted PKCS #1 RSA key, including a leading certificate, fails at parsing. A file with no
// PEM block fails at decoding.
TEST(PrivateKeyFile, WhatParses) {
  testing::LogCapture log;
  const std::string pkcs1 = Keys().privatePEM;
  const std::string decode = "ErrConfigWriteFailed: Failed to decode private key";
  const std::string parse = "ErrConfigWriteFailed: Failed to parse private key, ";
  struct Case {
    const char* name;
    std::string pem;
    std::string wantPrefix;  // empty = parses
  } cases[] = {
      {"PKCS #1", pkcs1, ""},
      {"label not looked at", Relabel(pkcs1, "RSA PRIVATE KEY", "SOMETHING ELSE"), ""},
      {"text before the block", "comment line\n" + pkcs1, ""},
      {"only the first block counts", pkcs1 + kCertificate, ""},
      {"empty file", "", decode},
      {"no PEM block", "just text\n", decode},
      {"certificate first", kCertificate + pkcs1, parse},
      {"PKCS #8", Encode(pkcs1, "PrivateKeyInfo", nullptr), parse},
      {"PKCS #8 relabelled",
       Relabel(Encode(pkcs1, "PrivateKeyInfo", nullptr), "PRIVATE KEY", "RSA PRIVATE KEY"), parse},
      {"encrypted PKCS #1", Encode(pkcs1, "type-specific", "AES-128-CBC"), parse},
      {"public key", Relabel(Keys().publicPEM, "PUBLIC KEY", "RSA PRIVATE KEY"), parse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.Write("eprivatekey.pem", c.pem);
    PrivateKey key;
    ktserr::Err err = ReadPrivateFromKeyFiles(dir.path(), &key);
    if (c.wantPrefix.empty()) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_TRUE(key);
    } else {
      EXPECT_EQ(err.Text().substr(0, c.wantPrefix.size()), c.wantPrefix) << err.Text();
      EXPECT_FALSE(key);
      // Every failure is also logged at error level with the same text.
      EXPECT_NE(log.Text().find(R"(level="error" msg=")" + c.wantPrefix), std::string::npos);
    }
  }
}

TEST(PrivateKeyFile, EndlessFileIsRefused) {
  testing::LogCapture log;
  testing::TempDir dir;
  // /dev/zero never ends, so reading it hits the size limit and reports "File too large" instead
  // of hanging.
  std::filesystem::create_symlink("/dev/zero", dir.path() + "/eprivatekey.pem");
  PrivateKey key;
  EXPECT_EQ(ReadPrivateFromKeyFiles(dir.path(), &key).Text(),
            "ErrConfigWriteFailed: Failed to read private key, read " + dir.path() +
                "/eprivatekey.pem: File too large");
}

TEST(PrivateKeyFile, MissingFileNamesThePath) {
  testing::LogCapture log;
  testing::TempDir dir;
  PrivateKey key;
  // The directory is empty, so opening the key file fails and the error names its full path.
  ktserr::Err err = ReadPrivateFromKeyFiles(dir.path(), &key);
  EXPECT_EQ(err.Text(), "ErrConfigWriteFailed: Failed to read private key, open " + dir.path() +
                            "/eprivatekey.pem: No such file or directory");
}

}  // namespace
}  // namespace kcrypt

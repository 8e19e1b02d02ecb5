/*
 * Tests the ktls file helpers, the key-pair check, PEM certificate counting and the OpenSSL
 * error-text functions. FilesTest gives each test a fresh temporary directory and writes fixture
 * files there through Write. Failures are compared as exact error text, and the OpenSSL tests also
 * check that the error queue is left empty.
 */
#include "ktls/ktls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "ktls/handles.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace ktls {
namespace {

namespace fs = std::filesystem;

// A P-256 key and a self-signed certificate for it, in PEM.
using Pair = testsupport::SelfSigned;
// Each call makes a new pair; the mismatch case relies on two calls giving different keys.
Pair MakePair() { return testsupport::MakeSelfSigned("ktls-test"); }

class FilesTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& bytes) {
    return tmp_.Write(name, bytes);
  }
  testsupport::TempDir tmp_{"ktls"};
  // Declared after tmp_, so tmp_ is built first and its path is ready when this initializer runs.
  const fs::path root_ = tmp_.path();
};

TEST_F(FilesTest, ReadFileBoundsAndRefusals) {
  Secret got;
  ASSERT_FALSE(ReadFile(Write("small", "abc"), &got));
  EXPECT_EQ(got.View(), "abc");
  ASSERT_FALSE(ReadFile(Write("empty", ""), &got));
  EXPECT_TRUE(got.empty());
  // A file of exactly kMaxFileSize bytes is still accepted; the "big" case below, one byte longer,
  // is refused.
  ASSERT_FALSE(ReadFile(Write("limit", std::string(kMaxFileSize, 'x')), &got));
  EXPECT_EQ(got.size(), kMaxFileSize);

  const std::string big = Write("big", std::string(kMaxFileSize + 1, 'x'));
  const std::string dir = root_.string();
  const std::string missing = (root_ / "missing").string();
  struct {
    std::string path;
    std::string text;
  } cases[] = {
      {big, "read " + big + ": File too large"},
      {dir, "read " + dir + ": Is a directory"},
      {missing, "open " + missing + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    // Refilled before each failing case, so the check below shows that ReadFile empties the output
    // on failure instead of leaving earlier bytes.
    got = Secret(std::string_view("stale"));
    EXPECT_EQ(ReadFile(c.path, &got).Text(), c.text);
    EXPECT_TRUE(got.empty()) << c.path;
  }
}

TEST_F(FilesTest, FileExistsIsFalseOnlyForAMissingPath) {
  Write("file", "x");
  EXPECT_TRUE(FileExists((root_ / "file").string()));
  EXPECT_TRUE(FileExists(root_.string()));
  EXPECT_FALSE(FileExists((root_ / "missing").string()));
  EXPECT_FALSE(FileExists((root_ / "missing/child").string()));
  EXPECT_FALSE(FileExists(""));
  // A path through a regular file cannot be checked (ENOTDIR): it counts as existing.
  EXPECT_TRUE(FileExists((root_ / "file/child").string()));
  // Relative paths are taken from the working directory.
  const fs::path old = fs::current_path();
  // The working directory is process-wide; it is put back at the end so later tests resolve
  // relative paths as before.
  fs::current_path(root_);
  EXPECT_TRUE(FileExists("file"));
  EXPECT_FALSE(FileExists("missing"));
  fs::current_path(old);
}

TEST_F(FilesTest, ChooseFilePrefersTheRelativePath) {
  const std::string rootDir = (root_ / "root").string();
  Write("root/certs/only-absolute.pem", "x");
  // Only the copy under rootDir exists, so the joined path is chosen; when neither exists, the
  // path comes back unchanged.
  EXPECT_EQ(ChooseFile("certs/only-absolute.pem", rootDir), rootDir + "/certs/only-absolute.pem");
  EXPECT_EQ(ChooseFile("certs/nowhere.pem", rootDir), "certs/nowhere.pem");
  const std::string relative = Write("certs/both.pem", "x");
  Write("root/" + relative, "x");
  // A path that exists as given wins even when a copy under rootDir exists too.
  EXPECT_EQ(ChooseFile(relative, rootDir), relative);
  EXPECT_EQ(ChooseClientFiles(rootDir).ca, kCAFile);
}

TEST_F(FilesTest, KeyPairChecks) {
  const Pair a = MakePair(), b = MakePair();
  const std::string cert = Write("cert.pem", a.cert);
  struct {
    const char* name;
    std::string certFile;
    std::string key;
    std::string text;
  } cases[] = {
      {"matching", cert, a.key, "<nil>"},
      {"another key", cert, b.key, "tls: private key does not match public key"},
      {"encrypted key, never prompted", cert, a.encryptedKey,
       "tls: failed to find any PEM data in key input"},
      {"no certificate", Write("junk.pem", "not a certificate\n"), a.key,
       "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    const std::string key = Write("key.pem", c.key);
    EXPECT_EQ(CheckKeyPair(c.certFile, key).Text(), c.text) << c.name;
    // Every case, failing or not, must leave the OpenSSL error queue empty.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST(Pem, CountCertificatesPassesOverOtherBlocks) {
  const Pair a = MakePair(), b = MakePair();
  EXPECT_EQ(CountCertificates(a.cert + b.cert), 2);
  // The stray text and the key block between the two certificates are passed over, not counted.
  EXPECT_EQ(CountCertificates(a.cert + "text\n" + a.key + b.cert), 2);
  EXPECT_EQ(CountCertificates(a.key), 0);
  EXPECT_EQ(CountCertificates(""), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Pem, ErrorTextDrainsTheQueue) {
  EXPECT_EQ(ErrorText("nothing queued"), "nothing queued");
  ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
  ERR_raise(ERR_LIB_X509, X509_R_KEY_VALUES_MISMATCH);
  const std::string text = ErrorText("two");
  EXPECT_EQ(text.rfind("two: ", 0), 0u) << text;
  EXPECT_NE(text.find("no start line; "), std::string::npos) << text;
  EXPECT_NE(text.find("key values mismatch"), std::string::npos) << text;
  // ErrorText took both queued reasons, so nothing is left for a second read.
  EXPECT_EQ(QueueText(), "");
}

}  // namespace
}  // namespace ktls

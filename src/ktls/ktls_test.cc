#include "ktls/ktls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ktls/handles.h"

namespace ktls {
namespace {

namespace fs = std::filesystem;

std::string memText(BIO* mem) {
  char* p = nullptr;
  long n = BIO_get_mem_data(mem, &p);
  return std::string(p, static_cast<size_t>(n));
}

// A P-256 key and a self-signed certificate for it, in PEM.
struct Pair {
  std::string cert;
  std::string key;
  std::string encryptedKey;  // the key under a pass phrase
};

Pair makePair() {
  pkeyPtr key(EVP_EC_gen("P-256"));
  x509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ktls-test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  Pair p;
  bioPtr c(BIO_new(BIO_s_mem())), k(BIO_new(BIO_s_mem())), e(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(c.get(), cert.get());
  PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char pass[] = "secret";
  PEM_write_bio_PrivateKey(e.get(), key.get(), EVP_aes_128_cbc(),
                           reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr);
  p.cert = memText(c.get());
  p.key = memText(k.get());
  p.encryptedKey = memText(e.get());
  return p;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ktls-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    fs::path p = root_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path root_;
};

TEST_F(FilesTest, ReadFileBoundsAndRefusals) {
  Secret got;
  ASSERT_FALSE(ReadFile(Write("small", "abc"), &got));
  EXPECT_EQ(got.view(), "abc");
  ASSERT_FALSE(ReadFile(Write("empty", ""), &got));
  EXPECT_TRUE(got.empty());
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
    got = Secret(std::string_view("stale"));
    EXPECT_EQ(ReadFile(c.path, &got).Text(), c.text);
    EXPECT_TRUE(got.empty()) << c.path;
  }
}

TEST_F(FilesTest, ChooseFilePrefersTheRelativePath) {
  const std::string rootDir = (root_ / "root").string();
  Write("root/certs/only-absolute.pem", "x");
  EXPECT_EQ(ChooseFile("certs/only-absolute.pem", rootDir), rootDir + "/certs/only-absolute.pem");
  EXPECT_EQ(ChooseFile("certs/nowhere.pem", rootDir), "certs/nowhere.pem");
  const std::string relative = Write("certs/both.pem", "x");
  Write("root/" + relative, "x");
  EXPECT_EQ(ChooseFile(relative, rootDir), relative);
  EXPECT_EQ(ChooseClientFiles(rootDir).ca, kCAFile);
}

TEST_F(FilesTest, KeyPairChecks) {
  const Pair a = makePair(), b = makePair();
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
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
}

TEST(Pem, CountCertificatesPassesOverOtherBlocks) {
  const Pair a = makePair(), b = makePair();
  EXPECT_EQ(CountCertificates(a.cert + b.cert), 2);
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
  EXPECT_EQ(QueueText(), "");
}

}  // namespace
}  // namespace ktls

// The store's TLS dialer: which servers and files it accepts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ktls/ktls.h"
#include "kzk/kzk.h"
#include "kzk/testing.h"
#include "kzk/tls_dialer.h"
#include "support/test_certs.h"
#include "zk_test_env.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A one-connection TLS server on a loopback port presenting the given certificate.
class OneShotTLSServer {
 public:
  OneShotTLSServer(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        char b;
        SSL_read(ssl, &b, 1);  // until the client goes away
      }
      SSL_free(ssl);
      ::close(c);
    });
  }
  ~OneShotTLSServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

class TLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new zktest::Env(zktest::Setup("zookeeper"));
    kzk::testing::SetRetryPause(milliseconds(10));
    // The one-shot server and the direct dials run on test threads, which do not block SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override { kzk::testing::ResetSession(); }
  void TearDown() override { fs::current_path((*env)["ZK_CLIENT_DIR"]); }

  // A client directory under the build tree made from the good one, then adjusted.
  fs::path ClientCopy(const std::string& name) {
    fs::path dir = fs::path((*env)["ZK_DIR"]) / ("case-" + name);
    fs::remove_all(dir);
    fs::copy((*env)["ZK_CLIENT_DIR"], dir, fs::copy_options::recursive);
    return dir;
  }
  ktserr::Err Dial(const std::string& address) {
    std::unique_ptr<zk::Conn> conn;
    return kzk::internal::TLSDialer()->Dial(address, milliseconds(3000), &conn);
  }
  static zktest::Env* env;
};
zktest::Env* TLS::env;

TEST_F(TLS, GoodFilesOpenTheSession) {
  // A freshly started server's first TLS handshakes can outlast one attempt's bound on a busy
  // machine; the files are good when a session opens within a few tries.
  ktserr::Err err;
  for (int i = 0; i < 5; ++i) {
    err = kzk::InitKZK();
    if (!err) break;
    std::this_thread::sleep_for(milliseconds(500));
  }
  ASSERT_FALSE(err) << err.Text();
}

TEST_F(TLS, ServerFromAnotherCAIsRefused) {
  fs::current_path((*env)["ZK_WRONGCA_DIR"]);
  ktserr::Err err = kzk::InitKZK();
  ASSERT_TRUE(err);
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kConnectionLoss);
  EXPECT_NE(err.Text().find("unable to get local issuer certificate"), std::string::npos)
      << err.Text();
  EXPECT_FALSE(kzk::testing::CurrentSession());
}

TEST_F(TLS, MissingOrBrokenFilesFailTheConnection) {
  struct Case {
    const char* file;
    const char* content;  // null: remove the file
    const char* expect;
  } cases[] = {
      {"certs/serverkey.pem", nullptr, "certs/serverkey.pem"},
      {"certs/servercert.pem", "not a certificate", "certs/servercert.pem"},
      {"certs/rootCAs/SSCert.pem", nullptr, "certs/rootCAs/SSCert.pem"},
      // A bundle without certificates trusts nothing.
      {"certs/rootCAs/SSCert.pem", "", "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    fs::path dir = ClientCopy("files");
    if (c.content) {
      std::ofstream(dir / c.file) << c.content;
    } else {
      fs::remove(dir / c.file);
    }
    fs::current_path(dir);
    ktserr::Err err = kzk::InitKZK();
    ASSERT_TRUE(err) << c.file;
    EXPECT_NE(err.Text().find(c.expect), std::string::npos) << err.Text();
  }
}

TEST_F(TLS, ClientCertificateTheServerDoesNotTrustIsRefused) {
  fs::path dir = ClientCopy("selfsigned");
  const testsupport::SelfSigned stranger = testsupport::MakeSelfSigned("stranger", "127.0.0.1");
  std::ofstream(dir / "certs/serverkey.pem", std::ios::trunc) << stranger.key;
  std::ofstream(dir / "certs/servercert.pem", std::ios::trunc) << stranger.cert;
  fs::current_path(dir);
  // With TLS 1.3 the refusal arrives with the first read, inside the session handshake.
  ktserr::Err err = kzk::InitKZK();
  ASSERT_TRUE(err);
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kConnectionLoss);
}

TEST_F(TLS, ServerNameMustMatchTheHostDialled) {
  fs::current_path((*env)["ZK_CLIENT_DIR"]);
  {
    OneShotTLSServer other((*env)["ZK_OTHERNAME_CERT"], (*env)["ZK_OTHERNAME_KEY"]);
    ktserr::Err err = Dial("127.0.0.1:" + std::to_string(other.Port()));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("mismatch"), std::string::npos) << err.Text();
  }
  {
    OneShotTLSServer other((*env)["ZK_OTHERNAME_CERT"], (*env)["ZK_OTHERNAME_KEY"]);
    ktserr::Err err = Dial("localhost:" + std::to_string(other.Port()));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("mismatch"), std::string::npos) << err.Text();
  }
  // The same CA with a matching name passes, by DNS name and by IP address.
  std::string pki = (*env)["ZK_DIR"] + "/pki/";
  for (const char* host : {"localhost", "127.0.0.1"}) {
    OneShotTLSServer good(pki + "server.pem", pki + "server.key");
    ktserr::Err err = Dial(std::string(host) + ":" + std::to_string(good.Port()));
    EXPECT_FALSE(err) << host << ": " << err.Text();
  }
}

TEST_F(TLS, RelativeFilesWinOverTheProductDirectory) {
  fs::path dir = ClientCopy("choose");
  fs::current_path(dir);
  fs::path root = dir / "product";
  fs::create_directories(root / "certs");
  std::ofstream(root / "certs/serverkey.pem") << "x";
  std::ofstream(root / "certs/absolute.pem") << "x";
  EXPECT_EQ(ktls::ChooseFile("certs/serverkey.pem", root), "certs/serverkey.pem");
  EXPECT_EQ(ktls::ChooseFile("certs/absolute.pem", root), (root / "certs/absolute.pem").string());
  EXPECT_EQ(ktls::ChooseFile("certs/missing.pem", "/nonexistent"), "certs/missing.pem");
}

}  // namespace

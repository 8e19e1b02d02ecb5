// Setting the consumer up: invalid details, no broker, and TLS at the handshake level against
// a local openssl s_server (the development broker has no TLS listener).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kafka_it.h"

// Passed to posix_spawnp so that openssl inherits the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port nobody listens on right now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port asks bind for any free port, which getsockname reads back; the socket is
  // then closed, so the port is free at that moment but not reserved.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A successful TCP connect is taken to mean the server listens; WaitFor polls this until s_server
// is ready.
bool Listening(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class SetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One certificate set per suite, in a directory named by pid; any old copy is removed first so
    // stale files cannot mix in.
    certs = fs::temp_directory_path() / ("mq-certs-" + std::to_string(::getpid()));
    fs::remove_all(certs);
    std::string cmd = std::string(MQ_TEST_DIR) + "/make_certs.sh " + certs.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(certs); }

  void SetUp() override {
    old_ = fs::current_path();
    // Each test runs in the client directory, where the tests replace the relative file
    // certs/rootCAs/SSCert.pem.
    fs::current_path(certs / "client");
  }
  void TearDown() override {
    // server_ stays -1 unless StartTLSServer spawned openssl; waitpid reaps the killed process.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    fs::current_path(old_);
  }

  // Starts openssl s_server on a free port of host with the test CA's server certificate (for
  // 127.0.0.1 and localhost); returns the port once it listens.
  int StartTLSServer(const std::vector<std::string>& options,
                     const std::string& host = "127.0.0.1") {
    int port = FreePort();
    std::vector<std::string> args{"openssl",
                                  "s_server",
                                  "-quiet",
                                  "-accept",
                                  host + ":" + std::to_string(port),
                                  "-cert",
                                  (certs / "server.pem").string(),
                                  "-key",
                                  (certs / "server.key").string()};
    // Extra options go after the certificate arguments.
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // openssl's standard output and error are discarded so they do not mix with the test output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // EXPECT rather than ASSERT, since gtest's ASSERT works only in functions returning void; a
    // failed spawn then also shows as a failed WaitFor.
    EXPECT_EQ(posix_spawnp(&server_, "openssl", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_TRUE(mqit::WaitFor([&] { return Listening(host, port); }, 5s));
    return port;
  }

  // NewConsumer with the handshake reported in the log; returns its error.
  ktserr::Err Connect(const std::string& brokers, const std::string& secureMode) {
    mqit::UseEnvironment(brokers, secureMode);
    mq::ClientTuning t = mqit::FastTuning();
    t.tlsBase = (certs / "nowhere").string();
    // debug=security makes librdkafka log TLS handshake details, which the tests search the
    // captured log for.
    t.extra.emplace_back("debug", "security");
    std::unique_ptr<mq::Consumer> c;
    ktserr::Err err = mq::NewConsumerTuned("ReportingEvents", {}, t, &c);
    // Exactly one of the two is set: no consumer with an error, and a consumer without one.
    EXPECT_EQ(c == nullptr, static_cast<bool>(err));
    return err;
  }

  static fs::path certs;
  fs::path old_;
  pid_t server_ = -1;
  // Built with each test's fixture, so each test sees only its own log lines.
  mqit::LogCapture log_;
};

fs::path SetupTest::certs;

TEST_F(SetupTest, IncompleteEnvironmentWithStoreUnreachableIsInvalid) {
  ::unsetenv("KAFKA_URI");
  ::setenv("KAFKA_SECURE_MODE", "no", 1);
  ::unsetenv("ZK_URI");
  std::unique_ptr<mq::Consumer> c;
  ktserr::Err err = mq::NewConsumerTuned("ReportingEvents", {}, mqit::FastTuning(), &c);
  ASSERT_TRUE(err);
  EXPECT_FALSE(c);
  const auto* coded = err.As<ktserr::ErrorT>();
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code(), ktserr::ErrorCodeT("ErrInvalidInput"));
  ASSERT_EQ(coded->Causes().size(), 1u);  // the store's failure
  std::string storeErr = coded->Causes()[0].Text();
  // The store's error is logged once as the invalid details, and the wrapped ErrInvalidInput once
  // more with its full text.
  EXPECT_EQ(log_.Count("Invalid Kafka details: " + storeErr + "\n"), 1);
  EXPECT_EQ(log_.Count("Error while getting configured Kafka details, " + err.Text() + "\n"), 1);
}

TEST_F(SetupTest, NoBrokerAnsweringFailsAfterThreeAttempts) {
  auto start = std::chrono::steady_clock::now();
  ktserr::Err err = Connect("127.0.0.1:" + std::to_string(FreePort()), "no");
  ASSERT_TRUE(err);
  // Three attempts of at least 1000 ms, each followed by FastTuning's 200 ms clientAttemptPause: 3
  // × 1200 ms = 3600 ms at least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * (1000ms + 200ms));
  EXPECT_TRUE(err.Retriable()) << err.Text();
  EXPECT_EQ(log_.Count("Error while initializing new Kafka client, " + err.Text() + "\n"), 1);
}

TEST_F(SetupTest, TLSToThePlaintextBrokerFailsCleanly) {
  ASSERT_FALSE(mqit::BrokerURI().empty());
  ktserr::Err err = Connect(mqit::BrokerURI(), "yes");
  ASSERT_TRUE(err);
  EXPECT_EQ(log_.Count("Error while initializing new Kafka client, " + err.Text() + "\n"), 1);
  // The broker speaks plaintext, so no handshake completes and the verification line must be
  // absent.
  EXPECT_EQ(log_.Text().find("Broker SSL certificate verified"), std::string::npos);
}

TEST_F(SetupTest, TLS12ServerWithTheTrustedCAIsVerified) {
  int port = StartTLSServer({});
  // s_server speaks no Kafka, so the set-up fails after the handshake.
  EXPECT_TRUE(Connect("127.0.0.1:" + std::to_string(port), "yes"));
  EXPECT_NE(log_.Text().find("Broker SSL certificate verified"), std::string::npos);
}

TEST_F(SetupTest, HostNameIsCheckedAgainstTheBrokerAddress) {
  // The certificate names 127.0.0.1 and localhost, not 127.0.0.2.
  int port = StartTLSServer({}, "127.0.0.2");
  // The address given to the consumer is what the certificate is checked against, so verification
  // fails even though the CA is trusted.
  EXPECT_TRUE(Connect("127.0.0.2:" + std::to_string(port), "yes"));
  EXPECT_EQ(log_.Text().find("Broker SSL certificate verified"), std::string::npos);
  EXPECT_NE(log_.Text().find("certificate verify failed"), std::string::npos);
}

TEST_F(SetupTest, TLS11OnlyServerIsRefused) {
  // -tls1_1 limits the server to TLS 1.1, and SECLEVEL=0 lets openssl still offer its old ciphers;
  // the consumer's refusal shows as a failed handshake.
  int port = StartTLSServer({"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"});
  EXPECT_TRUE(Connect("127.0.0.1:" + std::to_string(port), "yes"));
  EXPECT_EQ(log_.Text().find("Broker SSL certificate verified"), std::string::npos);
  EXPECT_NE(log_.Text().find("SSL handshake failed"), std::string::npos) << log_.Text();
}

TEST_F(SetupTest, ServerOfAnotherCAIsRefused) {
  // The trusted CA file is replaced by another CA's before connecting, and the test CA is copied
  // back right after, before the checks, so later tests of the suite trust it again.
  fs::copy_file(certs / "other-ca.pem", "certs/rootCAs/SSCert.pem",
                fs::copy_options::overwrite_existing);
  int port = StartTLSServer({});
  EXPECT_TRUE(Connect("127.0.0.1:" + std::to_string(port), "yes"));
  fs::copy_file(certs / "ca.pem", "certs/rootCAs/SSCert.pem", fs::copy_options::overwrite_existing);
  EXPECT_EQ(log_.Text().find("Broker SSL certificate verified"), std::string::npos);
  EXPECT_NE(log_.Text().find("certificate verify failed"), std::string::npos);
}

}  // namespace

// Where the consumer takes its brokers, TLS mode and TLS files from, and how the Kafka client's
// errors are logged.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "klog/klog.h"
#include "mq/kafka_handles.h"
#include "mq/mq_internal.h"
#include "mq/ops.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace {

namespace fs = std::filesystem;

// Captures the log lines written by the calling thread's logging calls.
class LogLines {
 public:
  // Raises the log level to debug so that every level reaches the capture, then points the logger
  // at an anonymous temporary file.
  LogLines() : f_(std::tmpfile()) {
    klog::SetLevelSource([](std::string* level, std::shared_ptr<kzk::LevelChannel>*) {
      *level = "debug";
      return ktserr::Err();
    });
    klog::ResetForTest(f_);
  }
  // The logger is pointed back at stdout before the file is closed, so no later log call writes to
  // a closed stream.
  ~LogLines() {
    klog::ResetForTest(stdout);
    std::fclose(f_);
  }
  // True when a line carries msg ("\n" as written in the format).
  bool Has(std::string msg) const {
    // The log writes a line break inside msg as a backslash followed by n, so each one in msg is
    // rewritten to match; the next search starts two characters on, past the pair just inserted.
    for (size_t p = msg.find('\n'); p != std::string::npos; p = msg.find('\n', p + 2)) {
      msg.replace(p, 1, "\\n");
    }
    // Matches the whole quoted msg field, so a text that is only a prefix of a logged message does
    // not count.
    return Text().find("msg=\"" + msg + "\"") != std::string::npos;
  }
  std::string Text() const {
    // Flushes pending output and reads from the start, so each call returns everything logged
    // since construction.
    std::fflush(f_);
    std::rewind(f_);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  std::FILE* f_;
};

// The variable's value, or null to unset it, for testsupport::ScopedEnv.
const char* EnvValue(const std::optional<std::string>& value) {
  // An absent value unsets the variable for the test, which is not the same as setting it to an
  // empty string.
  return value ? value->c_str() : nullptr;
}

// One row of the GetConfigFrom table: what the store and the environment hold, and the expected
// error text, brokers and secure flag.
struct ConfigCase {
  const char* name;
  // When false, every read from the store fails with the same error, which then shows up in the
  // expected error text.
  bool storeUp;
  std::string storeURI, storeMode;
  std::optional<std::string> envURI, envMode;
  // Expected:
  std::string errText;  // empty: success
  std::string brokers;
  bool secure;
};

// Lets gtest print a failing case by its name.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class GetConfigTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(GetConfigTest, StoreFirstEnvironmentSecond) {
  const ConfigCase& c = GetParam();
  LogLines log;
  testsupport::ScopedEnv uri("KAFKA_URI", EnvValue(c.envURI));
  testsupport::ScopedEnv mode("KAFKA_SECURE_MODE", EnvValue(c.envMode));
  // Values are looked up with at(), so a read of any name other than these two would throw.
  std::map<std::string, std::string> store{{"kafkauri", c.storeURI},
                                           {"kafkasecuremode", c.storeMode}};
  auto read = [&](std::string_view name, std::string* value) -> ktserr::Err {
    if (!c.storeUp) return ktserr::Plain("Invalid ZK details");
    *value = store.at(std::string(name));
    return {};
  };
  // brokers starts at a value no row expects, so every row shows that it is written, and cleared
  // on failure.
  std::string brokers = "unchanged";
  bool secure = false;
  ktserr::Err err = mq::GetConfigFrom(read, &brokers, &secure);
  if (c.errText.empty()) {
    ASSERT_FALSE(err) << err.Text();
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.errText);
    ASSERT_NE(err.As<ktserr::ErrorT>(), nullptr);
    EXPECT_EQ(err.As<ktserr::ErrorT>()->Code(), ktserr::ErrorCodeT("ErrInvalidInput"));
    // With the store up but its URI empty nothing failed, so the logged cause is a null error
    // printed as <nil>; with the store down it is the reader's error.
    std::string kept = c.storeUp ? "<nil>" : "Invalid ZK details";
    EXPECT_TRUE(log.Has("Invalid Kafka details: " + kept + "\n"));
  }
  EXPECT_EQ(brokers, c.brokers);
  EXPECT_EQ(secure, c.secure);
}

// The store's URI wins whenever it is non-empty, even with the environment set. An empty store
// URI, or a store that is down, falls back to both environment variables, and the store's mode is
// then ignored: StoreEmptyUsesEnvironment has yes in the store and NO in the environment, which
// gives false. The environment needs both values non-empty. Only "no" in any letter case turns TLS
// off, so "false" stays secure.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetConfigTest,
    ::testing::Values(
        ConfigCase{"StoreEmptyEnvUnset", true, "", "yes", std::nullopt, std::nullopt,
                   "ErrInvalidInput: Invalid Kafka details", "", true},
        ConfigCase{"StoreWinsOverEnvironment", true, "k1:9093,k2:9093", "yes", "env:1", "no", "",
                   "k1:9093,k2:9093", true},
        ConfigCase{"StoreModeNoInAnyCase", true, "k1:9093", "No", "env:1", "yes", "", "k1:9093",
                   false},
        ConfigCase{"StoreEmptyUsesEnvironment", true, "", "yes", "env:1", "NO", "", "env:1", false},
        ConfigCase{"StoreDownEnvironmentComplete", false, "", "", "env:1", "false", "", "env:1",
                   true},
        ConfigCase{"StoreDownModeWithoutURI", false, "", "", std::nullopt, "no",
                   "ErrInvalidInput: Invalid Kafka details, Invalid ZK details", "", true},
        ConfigCase{"StoreDownURIWithEmptyMode", false, "", "", "env:1", "",
                   "ErrInvalidInput: Invalid Kafka details, Invalid ZK details", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GetConfig, SecureUnlessExactlyNoInAnyCase) {
  testsupport::ScopedEnv noZK("ZK_URI", nullptr);
  // No trimming is done: a space before or after no keeps TLS on.
  for (auto [mode, secure] : std::map<std::string, bool>{{"no", false},
                                                         {"No", false},
                                                         {"NO", false},
                                                         {"yes", true},
                                                         {"false", true},
                                                         {"0", true},
                                                         {" no", true},
                                                         {"no ", true}}) {
    // A copy: clang 14 cannot capture a structured binding.
    const std::string modeText = mode;
    // The reader answers the URI for kafkauri and the mode under test for any other name.
    auto read = [&](std::string_view name, std::string* value) -> ktserr::Err {
      *value = name == "kafkauri" ? "k:1" : modeText;
      return {};
    };
    std::string brokers;
    // Starting got at the opposite of the expected value proves the call writes it.
    bool got = !secure;
    ASSERT_FALSE(mq::GetConfigFrom(read, &brokers, &got));
    EXPECT_EQ(got, secure) << "mode '" << mode << "'";
  }
}

TEST(GetConfig, LogsWhatItFound) {
  LogLines log;
  auto read = [](std::string_view name, std::string* value) -> ktserr::Err {
    *value = name == "kafkauri" ? "k1:1,,k2:2" : "yes";
    return {};
  };
  std::string brokers;
  bool secure = false;
  ASSERT_FALSE(mq::GetConfigFrom(read, &brokers, &secure));
  EXPECT_EQ(brokers, "k1:1,,k2:2");  // entries as they stand
  // The log line repeats the URI and the mode exactly as read, before either is checked.
  EXPECT_TRUE(log.Has("Configured Kafka URI: k1:1,,k2:2, Secure mode: yes\n"));
}

// Each test runs in rel under a fresh temporary root, so the relative certs/ paths resolve there,
// while abs is the install root passed to InitTLSUnder.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "rel");
    fs::create_directories(root_ / "abs");
    old_ = fs::current_path();
    // Changes the process's working directory; TearDown puts the old one back so later tests do
    // not run inside this fixture's directory.
    fs::current_path(root_ / "rel");
  }
  void TearDown() override { fs::current_path(old_); }
  // Writes a self-signed certificate and its key under dir/certs (with pair), and the
  // certificate as the CA (with ca).
  void WriteCerts(const fs::path& dir, bool ca = true, bool pair = true) {
    // Each call makes a new identity, so the certificates and keys written under rel and under abs
    // belong to different identities.
    const testsupport::SelfSigned id = testsupport::MakeSelfSigned("mq-test");
    fs::create_directories(dir / "certs/rootCAs");
    if (pair) {
      std::ofstream(dir / "certs/servercert.pem") << id.cert;
      std::ofstream(dir / "certs/serverkey.pem") << id.key;
    }
    if (ca) std::ofstream(dir / "certs/rootCAs/SSCert.pem") << id.cert;
  }
  // Declared before root_, so tmp_ already exists when root_ is initialised from it; members
  // initialise in declaration order.
  testsupport::TempDir tmp_{"mq-files"};
  const fs::path root_ = tmp_.path();
  fs::path old_;
};

TEST_F(FilesTest, RelativeFilesWinOverAbsoluteOnes) {
  WriteCerts(root_ / "rel");
  WriteCerts(root_ / "abs");
  mq::TlsSettings tls;
  // With both copies present, the relative path is chosen for each of the three files.
  ASSERT_FALSE(mq::InitTLSUnder((root_ / "abs").string(), &tls));
  EXPECT_EQ(tls.caFile, "certs/rootCAs/SSCert.pem");
  EXPECT_EQ(tls.certFile, "certs/servercert.pem");
  EXPECT_EQ(tls.keyFile, "certs/serverkey.pem");
}

TEST_F(FilesTest, EachFileFallsBackToTheAbsolutePathOnItsOwn) {
  // The CA exists only under rel and the pair only under abs, so the choice is made for each file
  // on its own.
  WriteCerts(root_ / "rel", /*ca=*/true, /*pair=*/false);
  WriteCerts(root_ / "abs", /*ca=*/false, /*pair=*/true);
  mq::TlsSettings tls;
  ASSERT_FALSE(mq::InitTLSUnder((root_ / "abs").string(), &tls));
  EXPECT_EQ(tls.caFile, "certs/rootCAs/SSCert.pem");
  EXPECT_EQ(tls.certFile, (root_ / "abs/certs/servercert.pem").string());
  EXPECT_EQ(tls.keyFile, (root_ / "abs/certs/serverkey.pem").string());
}

TEST_F(FilesTest, MissingCAFileNamesTheRelativePath) {
  LogLines log;
  mq::TlsSettings tls;
  // Nothing was written, so reading the CA fails first, and both the error and its log line name
  // the relative path.
  ktserr::Err err = mq::InitTLSUnder((root_ / "abs").string(), &tls);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open certs/rootCAs/SSCert.pem: No such file or directory");
  EXPECT_TRUE(log.Has("Error while reading CA cert file, " + err.Text() + "\n"));
}

TEST_F(FilesTest, KeyOfAnotherCertificateIsRefused) {
  WriteCerts(root_ / "rel");
  WriteCerts(root_ / "abs");
  // The rel key is overwritten with the abs one, which belongs to a different certificate, so the
  // rel certificate and key no longer match.
  fs::copy_file(root_ / "abs/certs/serverkey.pem", root_ / "rel/certs/serverkey.pem",
                fs::copy_options::overwrite_existing);
  LogLines log;
  mq::TlsSettings tls;
  ktserr::Err err = mq::InitTLSUnder((root_ / "abs").string(), &tls);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tls: private key does not match public key");
  EXPECT_TRUE(log.Has("Error while loading certificate and key pair, " + err.Text() + "\n"));
}

TEST_F(FilesTest, CertificateFileWithoutPEMIsRefused) {
  WriteCerts(root_ / "rel");
  // The CA is valid, so the failure comes from the certificate check and not from reading the CA.
  std::ofstream(root_ / "rel/certs/servercert.pem") << "not a certificate\n";
  mq::TlsSettings tls;
  ktserr::Err err = mq::InitTLSUnder((root_ / "abs").string(), &tls);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "tls: failed to find any PEM data in certificate input");
}

// A broker connection that drops and comes back is a warning; what stops consumption stays an
// error. librdkafka's own texts follow the code's name.
// The operators' tool reaches the brokers as the consumer does: TLS with the same files and
// verification in secure mode, nothing of TLS otherwise.
TEST_F(FilesTest, ServiceConnectionCarriesTheConsumersTLSSettings) {
  WriteCerts(root_ / "rel");
  testsupport::ScopedEnv noZK("ZK_URI", nullptr);
  testsupport::ScopedEnv uri("KAFKA_URI", "k1:9093");
  // Runs once secure and once not; isSecure starts opposite to the expected value so the call must
  // write it.
  for (bool secure : {true, false}) {
    testsupport::ScopedEnv mode("KAFKA_SECURE_MODE", secure ? "yes" : "no");
    mq::Settings got;
    bool isSecure = !secure;
    ASSERT_FALSE(mq::ServiceConnection(&got, &isSecure));
    EXPECT_EQ(isSecure, secure);
    // The settings are copied into a map so each librdkafka property can be looked up by name.
    std::map<std::string, std::string> m(got.begin(), got.end());
    EXPECT_EQ(m["bootstrap.servers"], "k1:9093");
    if (secure) {
      EXPECT_EQ(m["security.protocol"], "ssl");
      EXPECT_EQ(m["ssl.ca.location"], "certs/rootCAs/SSCert.pem");
      EXPECT_EQ(m["ssl.certificate.location"], "certs/servercert.pem");
      EXPECT_EQ(m["ssl.key.location"], "certs/serverkey.pem");
      EXPECT_EQ(m["enable.ssl.certificate.verification"], "true");
    } else {
      // In plain mode the security protocol is left unset.
      EXPECT_EQ(m.count("security.protocol"), 0u);
    }
  }
  // Secure without the files fails as the consumer's set-up does.
  fs::remove_all(root_ / "rel/certs");
  // With the certs removed under rel and none ever written under abs, secure mode has no files to
  // use.
  testsupport::ScopedEnv mode("KAFKA_SECURE_MODE", "yes");
  mq::Settings got;
  bool isSecure = false;
  EXPECT_TRUE(mq::ServiceConnection(&got, &isSecure));
}

TEST(ClientErrors, TransientCodesAreWarningsTheOthersErrors) {
  struct Case {
    rd_kafka_resp_err_t code;
    const char* level;
  };
  // Connection, resolution, timeout and availability codes are the transient ones; fatal,
  // authentication, TLS, authorisation, unknown topic or partition and invalid argument codes stay
  // errors.
  const Case cases[] = {
      {RD_KAFKA_RESP_ERR__TRANSPORT, "warning"},
      {RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN, "warning"},
      {RD_KAFKA_RESP_ERR__RESOLVE, "warning"},
      {RD_KAFKA_RESP_ERR__TIMED_OUT, "warning"},
      {RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT, "warning"},
      {RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE, "warning"},
      {RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE, "warning"},
      {RD_KAFKA_RESP_ERR_COORDINATOR_NOT_AVAILABLE, "warning"},
      {RD_KAFKA_RESP_ERR__FATAL, "error"},
      {RD_KAFKA_RESP_ERR__AUTHENTICATION, "error"},
      {RD_KAFKA_RESP_ERR_SASL_AUTHENTICATION_FAILED, "error"},
      {RD_KAFKA_RESP_ERR__SSL, "error"},
      {RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED, "error"},
      {RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC, "error"},
      {RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, "error"},
      {RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION, "error"},
      {RD_KAFKA_RESP_ERR__INVALID_ARG, "error"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so each text holds only that case's line.
    LogLines log;
    // The handle and opaque pointers are passed as null; the callback uses only the code and the
    // reason.
    mq::OnClientError(nullptr, c.code, "what happened", nullptr);
    std::string want = std::string("level=\"") + c.level + "\" msg=\"Kafka client " +
                       rd_kafka_err2name(c.code) + ": what happened\"";
    std::string text = log.Text();
    // rfind from position 0 is a starts-with test: level and message must open the first line, and
    // the newline count shows that no second line was logged.
    EXPECT_EQ(text.rfind(want, 0), 0u) << text;  // one line, as its first
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

// librdkafka's log lines keep their syslog level, except the "FAIL" copies of what the error
// callback reports.
TEST(ClientLog, SyslogLevelsMapAndFailCopiesAreDebug) {
  struct Case {
    int level;
    const char* facility;
    const char* want;
  };
  // Syslog levels up to LOG_ERR log as error, LOG_WARNING as warning, LOG_NOTICE and LOG_INFO as
  // info, LOG_DEBUG as debug; the FAIL facility is debug at any level.
  const Case cases[] = {
      {LOG_CRIT, "SSL", "error"},           {LOG_ERR, "CONFWARN", "error"},
      {LOG_WARNING, "PROTOERR", "warning"}, {LOG_NOTICE, "REQTMOUT", "info"},
      {LOG_INFO, "METADATA", "info"},       {LOG_DEBUG, "BROKER", "debug"},
      {LOG_ERR, "FAIL", "debug"},           {LOG_WARNING, "FAIL", "debug"},
  };
  for (const Case& c : cases) {
    LogLines log;
    // Called with a null handle, which the callback does not read.
    mq::OnClientLog(nullptr, c.level, c.facility, "text");
    std::string want =
        std::string("level=\"") + c.want + "\" msg=\"Kafka client " + c.facility + ": text\"";
    EXPECT_EQ(log.Text().rfind(want, 0), 0u) << c.facility << " " << c.level << ": " << log.Text();
  }
}

}  // namespace

namespace mq {
namespace {

// Only brokers with a node id count (not the bootstrap entries or logical ones), and only in
// state UP.
TEST(BrokerStats, BrokersUp) {
  // up is the expected count, or -1 for text that is not JSON or has no brokers object.
  const struct {
    const char* json;
    int up;
  } cases[] = {
      {R"({"brokers":{"127.0.0.1:9092/bootstrap":{"nodeid":-1,"state":"UP"},)"
       R"("127.0.0.1:9092/1":{"nodeid":1,"state":"UP"},"b:9092/2":{"nodeid":2,"state":"UP"}}})",
       2},
      {R"({"brokers":{"127.0.0.1:9092/1":{"nodeid":1,"state":"CONNECT"},)"
       R"("b:9092/2":{"nodeid":2,"state":"TRY_CONNECT"}}})",
       0},
      {R"({"brokers":{"GroupCoordinator":{"nodeid":-1,"state":"UP"}}})", 0},
      {R"({"brokers":{}})", 0},
      {R"({"name":"x"})", -1},
      {"not json", -1},
  };
  // The bootstrap entry and GroupCoordinator are UP but have node id -1, and CONNECT or
  // TRY_CONNECT brokers are not UP, so neither kind is counted.
  for (const auto& c : cases) EXPECT_EQ(BrokersUp(c.json), c.up) << c.json;
}

}  // namespace
}  // namespace mq

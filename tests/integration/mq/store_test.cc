// The brokers and TLS mode from the configuration store (a real ZooKeeper) winning over the
// environment, and the environment applying when the store's "kafkauri" is empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kafka_it.h"
#include "kzk/kzk.h"
#include "recorder.h"
#include "support/fixture_env.h"

namespace {

using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto zk = testsupport::ReadFixtureEnv("zookeeper");
    ASSERT_FALSE(zk["ZK_URI"].empty()) << "the zookeeper fixture is not running";
    ASSERT_FALSE(mqit::BrokerURI().empty()) << "the kafka_mq fixture is not running";
    mqit::UseEnvironment("127.0.0.1:1", "yes");
    ::setenv("ZK_URI", zk["ZK_URI"].c_str(), 1);
    ::setenv("ZK_DIGEST_USER", zk["ZK_DIGEST_USER"].c_str(), 1);
    ::setenv("ZK_DIGEST_PASSWORD_FILE", zk["ZK_DIGEST_PASSWORD_FILE"].c_str(), 1);
    ASSERT_EQ(::chdir(zk["ZK_CLIENT_DIR"].c_str()), 0);  // the store's TLS files are relative
    // The store is shared: keep what other tests put there and give it back afterwards.
    ASSERT_FALSE(kzk::GetConfigParam("kafkauri", &savedURI_));
    ASSERT_FALSE(kzk::GetConfigParam("kafkasecuremode", &savedMode_));
  }
  void TearDown() override {
    EXPECT_FALSE(kzk::SetConfigParam("kafkauri", savedURI_));
    EXPECT_FALSE(kzk::SetConfigParam("kafkasecuremode", savedMode_));
  }

  // Opens a consumer of a fresh topic and hands it one message.
  ktserr::Err ConsumeOne() {
    std::string topic = mqit::FreshName("mq-store");
    mqit::CreateTopic(topic);
    std::unique_ptr<mq::Consumer> c;
    if (auto err = mq::NewConsumerTuned(topic, {}, mqit::FastTuning(), &c)) return err;
    mqit::Recorder r;
    if (auto err = c->Handle(r.Handler())) return err;
    mqit::Produce(topic, {"one"});
    EXPECT_TRUE(mqit::WaitFor([&] { return r.Count() == 1; }, 10s));
    return c->Close();
  }

  std::string savedURI_, savedMode_;
  mqit::LogCapture log_;
};

TEST_F(StoreTest, StoreWinsAndEnvironmentAppliesOnlyWhenItsURIIsEmpty) {
  // The environment names a dead broker with TLS on: only the store's values can work.
  ASSERT_FALSE(kzk::SetConfigParam("kafkauri", mqit::BrokerURI()));
  ASSERT_FALSE(kzk::SetConfigParam("kafkasecuremode", "No"));
  ktserr::Err err = ConsumeOne();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(log_.Count("Configured Kafka URI: " + mqit::BrokerURI() + ", Secure mode: No\n"), 1);

  // An empty "kafkauri" hands both values to the environment, the secure mode included.
  ASSERT_FALSE(kzk::SetConfigParam("kafkauri", ""));
  ASSERT_FALSE(kzk::SetConfigParam("kafkasecuremode", "yes"));
  mqit::UseEnvironment(mqit::BrokerURI(), "no");
  ::setenv("ZK_URI", testsupport::ReadFixtureEnv("zookeeper")["ZK_URI"].c_str(), 1);
  err = ConsumeOne();
  EXPECT_FALSE(err) << err.Text();

  // Reachable store, empty "kafkauri", no environment: invalid, with no cause.
  ::unsetenv("KAFKA_URI");
  ::unsetenv("KAFKA_SECURE_MODE");
  std::unique_ptr<mq::Consumer> c;
  err = mq::NewConsumerTuned("ReportingEvents", {}, mqit::FastTuning(), &c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "ErrInvalidInput: Invalid Kafka details");
  EXPECT_EQ(log_.Count("Invalid Kafka details: <nil>\n"), 1);
}

}  // namespace

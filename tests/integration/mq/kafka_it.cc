/*
 * Test helpers that reach the kafka_mq fixture's broker from outside the consumer under test.
 * Addresses and the broker's process id come from the fixture's environment file. Short-lived
 * librdkafka consumer handles query watermarks and read or write a group's committed offset, and
 * kcat produces messages from a temporary file. Broker outages and delays are driven by signals to
 * the broker's process. LogCapture sends the log, at debug level, into a temporary file for its
 * lifetime, and Count searches that file for a quoted msg field.
 */
#include "kafka_it.h"

#include <librdkafka/rdkafka.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include "klog/klog.h"
#include "mq/kafka_handles.h"
#include "support/fixture_env.h"

namespace mqit {
namespace {

// Reads the kafka_mq fixture's environment anew on every call and picks one key from it.
std::string Env(const std::string& key) { return testsupport::ReadFixtureEnv("kafka_mq")[key]; }

// A client of the test's own, with the group set when given.
mq::KafkaPtr Client(const std::string& group) {
  std::vector<std::pair<std::string, std::string>> props{{"bootstrap.servers", BrokerURI()}};
  if (!group.empty()) props.emplace_back("group.id", group);
  // Auto commit is off, so these clients move a group's committed offset only through an explicit
  // rd_kafka_commit, as in CommitFor.
  props.emplace_back("enable.auto.commit", "false");
  mq::ConfPtr conf;
  if (auto err = mq::NewConf(props, &conf)) throw std::runtime_error(err.Text());
  char errstr[512];
  mq::KafkaPtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
  if (!rk) throw std::runtime_error(errstr);
  // rd_kafka_new takes ownership of conf only when it succeeds, so conf is released only once rk
  // is known to be non-null; on failure the ConfPtr still frees it.
  conf.release();
  return rk;
}

}  // namespace

std::string BrokerURI() { return Env("KAFKA_URI"); }

void SetBrokerUp(bool up) {
  // stol throws if the fixture gave no pid, before any signal is sent.
  pid_t pid = static_cast<pid_t>(std::stol(Env("KAFKA_BROKER_PID")));
  ::kill(pid, up ? SIGUSR2 : SIGUSR1);
}

void SetBrokerRtt(int ms) {
  // The broker reads it from beside its address file (the fixture's "bootstrap") on SIGHUP.
  std::string path = testsupport::FixtureDir() + "/kafka_mq/bootstrap.rtt";
  {
    // The value is written to a .tmp file and renamed into place, so the broker reads either the
    // old or the new value, never a half-written one; the inner scope closes the stream so the
    // data is flushed before the rename.
    std::ofstream out(path + ".tmp");
    out << ms << '\n';
  }
  if (std::rename((path + ".tmp").c_str(), path.c_str()) != 0) {
    throw std::runtime_error("cannot write " + path);
  }
  pid_t pid = static_cast<pid_t>(std::stol(Env("KAFKA_BROKER_PID")));
  ::kill(pid, SIGHUP);
}

// The final argument 1 overwrites values that an earlier test may have set.
void UseEnvironment(const std::string& brokers, const std::string& secureMode) {
  ::unsetenv("ZK_URI");
  ::setenv("KAFKA_URI", brokers.c_str(), 1);
  ::setenv("KAFKA_SECURE_MODE", secureMode.c_str(), 1);
}

std::string FreshName(const std::string& prefix) {
  static std::atomic<int> n{0};
  // The process id keeps names apart across test processes sharing the broker, and the atomic
  // counter keeps them apart across calls within one: FreshName("mq-log") in pid 4242 gives
  // mq-log-4242-0, then mq-log-4242-1.
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

void Produce(const std::string& topic, const std::vector<std::string>& values) {
  // The values go through a file because kcat -l sends each line as one message, so a value
  // holding a line break would become two messages.
  std::string file = "/tmp/" + FreshName("mq-produce");
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& v : values) out << v << '\n';
  }
  // -p 0 pins partition 0, the only partition that Watermarks, Committed and CommitFor look at; -q
  // keeps kcat quiet.
  std::string cmd = "kcat -q -P -b " + BrokerURI() + " -t " + topic + " -p 0 -l " + file;
  int rc = std::system(cmd.c_str());
  // The file is removed before the exit code is checked, so a failed run leaves no file behind.
  std::remove(file.c_str());
  if (rc != 0) throw std::runtime_error("kcat failed: " + cmd);
}

void CreateTopic(const std::string& topic) { Produce(topic, {"seed"}); }

void Watermarks(const std::string& topic, int64_t* low, int64_t* high) {
  // A client with no group is enough for watermarks; the query is bounded by 5000 ms.
  auto rk = Client("");
  rd_kafka_resp_err_t err =
      rd_kafka_query_watermark_offsets(rk.get(), topic.c_str(), 0, low, high, 5000);
  if (err) throw std::runtime_error(rd_kafka_err2str(err));
}

void Committed(const std::string& group, const std::string& topic, int64_t* offset,
               std::string* metadata) {
  auto rk = Client(group);
  mq::PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  // elem points into list, and rd_kafka_committed fills its offset and metadata in place, so list
  // must outlive the reads below.
  auto* elem = rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), 0);
  rd_kafka_resp_err_t err = rd_kafka_committed(rk.get(), list.get(), 5000);
  if (err) throw std::runtime_error(rd_kafka_err2str(err));
  *offset = elem->offset;
  // Cleared first, so a commit without metadata leaves no text from the caller's earlier value.
  metadata->clear();
  if (elem->metadata)
    metadata->assign(static_cast<const char*>(elem->metadata), elem->metadata_size);
}

void CommitFor(const std::string& group, const std::string& topic, int64_t offset) {
  auto rk = Client(group);
  mq::PartitionListPtr list(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), 0)->offset = offset;
  // An async flag of 0 makes the commit synchronous, so the offset is stored at the broker when
  // this returns.
  rd_kafka_resp_err_t err = rd_kafka_commit(rk.get(), list.get(), 0);
  if (err) throw std::runtime_error(rd_kafka_err2str(err));
}

mq::ClientTuning FastTuning() {
  mq::ClientTuning t;
  t.metadataRetries = 2;
  t.metadataRetryPause = std::chrono::milliseconds(250);
  t.clientAttemptPause = std::chrono::milliseconds(200);
  t.requestTimeout = std::chrono::milliseconds(3000);
  t.finalCommitAttempt = std::chrono::milliseconds(500);
  // extra passes raw librdkafka properties; a 50 to 200 ms reconnect back-off lets clients find a
  // broker that was brought back up quickly.
  t.extra = {{"reconnect.backoff.ms", "50"}, {"reconnect.backoff.max.ms", "200"}};
  return t;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // On timeout cond is checked once more, so a condition that became true during the last sleep
    // still counts; cond runs at least once even with a zero timeout.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

LogCapture::LogCapture() : path_("/tmp/" + FreshName("mq-log")) {
  f_ = std::fopen(path_.c_str(), "a");  // append: every write lands at the end
  // The level source always answers debug, so debug lines reach the file once ResetForTest points
  // the log at f_.
  klog::SetLevelSource([](std::string* level, std::shared_ptr<kzk::LevelChannel>*) {
    *level = "debug";
    return ktserr::Err();
  });
  klog::ResetForTest(f_);
}

LogCapture::~LogCapture() {
  // stdout becomes the log's target again before f_ is closed, so no later write goes to a closed
  // stream.
  klog::ResetForTest(stdout);
  std::fclose(f_);
  std::remove(path_.c_str());
}

std::string LogCapture::Text() const {
  // Lines still buffered by stdio are flushed so that the separate stream below sees them.
  std::fflush(f_);
  std::ifstream in(path_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int LogCapture::Count(const std::string& msg) const {
  // The line form writes a line break inside msg as backslash and n.
  std::string quoted;
  // Example: the message "Invalid Kafka details: x" followed by a line break gives the needle
  // msg="Invalid Kafka details: x\n" with a literal backslash and n.
  for (char c : msg) {
    if (c == '\n') {
      quoted += "\\n";
    } else {
      quoted += c;
    }
  }
  std::string needle = "msg=\"" + quoted + "\"";
  std::string text = Text();
  int n = 0;
  // The next search starts at pos + 1, so overlapping matches are counted as well.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    n++;
  }
  return n;
}

}  // namespace mqit

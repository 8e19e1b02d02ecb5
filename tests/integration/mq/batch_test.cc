// Batches against the development broker: what one hand-over holds, the start position taken
// from the store or from Kafka, and poison batches split down to the dead-letter file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "kafka_it.h"
#include "ksync/mutex.h"
#include "metrics/metrics.h"
#include "mq/dead_letter.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A batch handler that stores what it is given unless fail says the batch fails.
class BatchRecorder {
 public:
  // Answers a batch before it is stored: an error fails it (nothing stored).
  std::function<ktserr::Err(const mq::Batch&)> fail;
  // Per-message errors of stored batches.
  std::function<ktserr::Err(const mq::Message&)> reject;

  mq::BatchHandler Handler() {
    return [this](const mq::Batch& b, std::vector<ktserr::Err>* errs) {
      ksync::MutexLock lock(mu_);
      calls_.push_back(b);
      if (fail) {
        if (ktserr::Err err = fail(b)) return err;
      }
      for (const auto& m : b.messages) {
        stored_.push_back(m.Offset);
        errs->push_back(reject ? reject(m) : ktserr::Err());
      }
      return ktserr::Err();
    };
  }
  std::vector<mq::Batch> Calls() {
    ksync::MutexLock lock(mu_);
    return calls_;
  }
  std::vector<int64_t> Stored() {
    ksync::MutexLock lock(mu_);
    return stored_;
  }

 private:
  ksync::Mutex mu_;
  std::vector<mq::Batch> calls_ GUARDED_BY(mu_);
  std::vector<int64_t> stored_ GUARDED_BY(mu_);
};

bool Contains(const mq::Batch& b, int64_t offset) {
  return std::any_of(b.messages.begin(), b.messages.end(),
                     [&](const mq::Message& m) { return m.Offset == offset; });
}

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t o = from; o < to; o++) v.push_back(o);
  return v;
}

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mqit::BrokerURI().empty()) << "the kafka_mq fixture is not running";
    mqit::UseEnvironment(mqit::BrokerURI(), "no");
    topic_ = mqit::FreshName("mq-batch");
    group_ = mqit::FreshName("mq-batch-group");
  }

  // n records "v<i>" at offsets 0..n-1, and the group's position at 0.
  void Backlog(int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back(std::string("v").append(std::to_string(i)));
    mqit::Produce(topic_, v);
    mqit::CommitFor(group_, topic_, 0);
  }

  std::unique_ptr<mq::Consumer> Open(std::vector<mq::consopt> options) {
    std::unique_ptr<mq::Consumer> c;
    ktserr::Err err = mq::NewConsumerTuned(topic_, options, mqit::FastTuning(), &c);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  int64_t CommittedOffset() {
    int64_t off = 0;
    std::string meta;
    mqit::Committed(group_, topic_, &off, &meta);
    return off;
  }

  mqit::LogCapture log_;
  std::string topic_, group_;
};

TEST_F(BatchTest, FetchedRecordsComeInBoundedBatchesAndALoneRecordAlone) {
  Backlog(4500);
  auto c = Open({mq::ManageOffset(group_)});
  ASSERT_TRUE(c);
  BatchRecorder r;
  ASSERT_FALSE(c->Handle(r.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Stored().size() >= 4500; }, 20s));
  EXPECT_EQ(r.Stored(), Range(0, 4500));
  auto calls = r.Calls();
  size_t largest = 0;
  for (const auto& b : calls) {
    EXPECT_EQ(b.group, group_);
    EXPECT_EQ(b.Topic, topic_);
    EXPECT_EQ(b.partition, 0);
    largest = std::max(largest, b.messages.size());
  }
  EXPECT_LE(largest, 3000u);
  EXPECT_GT(largest, 1u) << "records fetched together were handed over one by one";
  EXPECT_EQ(calls[1].messages[0].Value, "v" + std::to_string(calls[0].messages.size()));

  // At a low rate nothing waits for company: one record is a batch of one.
  mqit::Produce(topic_, {"lone"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Stored().size() == 4501; }, 10s));
  calls = r.Calls();
  ASSERT_EQ(calls.back().messages.size(), 1u);
  EXPECT_EQ(calls.back().messages[0].Value, "lone");
  EXPECT_TRUE(mqit::WaitFor([&] { return CommittedOffset() == 4501; }, 5s));
  EXPECT_FALSE(c->Close());
}

TEST_F(BatchTest, MessageErrorsAreLoggedEachAndTheBatchIsPassed) {
  Backlog(20);
  auto c = Open({mq::ManageOffset(group_)});
  ASSERT_TRUE(c);
  BatchRecorder r;
  r.reject = [](const mq::Message& m) {
    return m.Offset == 4 || m.Offset == 15 ? ktserr::Plain("row rejected") : ktserr::Err();
  };
  ASSERT_FALSE(c->Handle(r.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return c->Offset() == 19; }, 10s));
  EXPECT_EQ(log_.Count("error in topic " + topic_ + " handler\n"), 2);
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(CommittedOffset(), 20);
}

TEST_F(BatchTest, RetriableBatchIsOfferedWholeAgainUnderTheOutageRule) {
  Backlog(20);
  auto c = Open({mq::ManageOffset(group_)});
  ASSERT_TRUE(c);
  BatchRecorder r;
  int failures = 3;
  r.fail = [&](const mq::Batch&) {
    return failures-- > 0 ? ktserr::Retriable("database unreachable") : ktserr::Err();
  };
  ASSERT_FALSE(c->Handle(r.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return c->Offset() == 19; }, 10s));
  auto calls = r.Calls();
  ASSERT_GE(calls.size(), 4u);
  for (int i = 1; i < 4; i++) {
    EXPECT_EQ(calls[i].messages.size(), calls[0].messages.size());
    EXPECT_EQ(calls[i].messages[0].Offset, 0);
  }
  EXPECT_EQ(r.Stored(), Range(0, 20));
  EXPECT_EQ(log_.Count("error in topic " + topic_ + " handler\n"), 1);
  EXPECT_EQ(log_.Count("Topic " + topic_ +
                       " handler still failing at offset 0 (attempt 2), next in 200ms: database "
                       "unreachable\n"),
            1);
  EXPECT_EQ(log_.Count("Topic " + topic_ +
                       " handler still failing at offset 0 (attempt 3), "
                       "next in 400ms: database unreachable\n"),
            1);
  EXPECT_EQ(log_.Count("Topic " + topic_ + " handler took offset 0 at attempt 4\n"), 1);
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(CommittedOffset(), 20);
}

// The partition's metrics while the handler is stalled and after it goes on: the newest offset
// is read from the broker on the timer (nothing is fetched meanwhile past the batch in hand),
// the lag counts from the next offset to consume, and the committed offset follows Kafka's.
// An exception out of the handler (std::bad_alloc mid-batch) is a "try again" failure: the batch
// is offered again, never marked unstored.
TEST_F(BatchTest, HandlerThatThrowsLeavesTheBatchToBeOfferedAgain) {
  Backlog(5);
  std::atomic<int> calls{0};
  BatchRecorder r;
  r.fail = [&](const mq::Batch&) -> ktserr::Err {
    if (calls++ == 0) throw std::bad_alloc();
    return {};
  };
  auto c = Open({mq::ManageOffset(group_)});
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Handle(r.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return c->Offset() == 4; }, 10s)) << log_.Text();
  EXPECT_EQ(r.Stored(), Range(0, 5));
  EXPECT_EQ(r.Calls()[0].messages.front().Offset, r.Calls()[1].messages.front().Offset);
  EXPECT_EQ(log_.Count("error in topic " + topic_ + " handler\n"), 1);
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(CommittedOffset(), 5);
}

// With a preparer, the next batch is taken and prepared while the handler stores the one before,
// never more than one batch ahead; the handler gets each batch's own preparation, kept for every
// offer of that batch, and takes the batches strictly in order.
struct Tag final : mq::PreparedBatch {
  int64_t first;
  explicit Tag(int64_t f) : first(f) {}
};

TEST_F(BatchTest, TheNextBatchIsPreparedWhileTheHandlerStoresAtMostOneAhead) {
  Backlog(1);
  ksync::Mutex mu;
  std::vector<int64_t> prepared;  // first offsets, in the order prepared
  auto prepare = [&](const mq::Batch& b) -> std::shared_ptr<const mq::PreparedBatch> {
    ksync::MutexLock lock(mu);
    prepared.push_back(b.messages.front().Offset);
    return std::make_shared<Tag>(b.messages.front().Offset);
  };
  auto preparedCount = [&] {
    ksync::MutexLock lock(mu);
    return prepared.size();
  };
  std::atomic<bool> release{false};
  std::atomic<int> offers{0};
  std::vector<int64_t> handled, tags;  // on the store stage only
  mq::BatchHandler h = [&](const mq::Batch& b, std::vector<ktserr::Err>* errs) -> ktserr::Err {
    const auto* tag = dynamic_cast<const Tag*>(b.prepared.get());
    tags.push_back(tag ? tag->first : -1);
    if (offers++ == 0) {
      // The first batch holds the store stage until released, then fails once.
      while (!release) std::this_thread::sleep_for(5ms);
      return ktserr::Retriable("once");
    }
    handled.push_back(b.messages.front().Offset);
    errs->assign(b.messages.size(), ktserr::Err());
    return {};
  };
  auto c = Open({mq::ManageOffset(group_), mq::Prepare(prepare)});
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Handle(h));
  ASSERT_TRUE(mqit::WaitFor([&] { return offers.load() == 1; }, 10s));
  // While the first batch is in the handler, two more arrive apart: one is prepared ahead, the
  // other waits in the fetched records.
  mqit::Produce(topic_, {"a"});
  ASSERT_TRUE(mqit::WaitFor([&] { return preparedCount() == 2; }, 10s));
  mqit::Produce(topic_, {"b"});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(preparedCount(), 2u) << "more than one batch prepared ahead";
  release = true;
  ASSERT_TRUE(mqit::WaitFor([&] { return c->Offset() == 2; }, 10s));
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(prepared, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(handled, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(tags, (std::vector<int64_t>{0, 0, 1, 2}));  // the retry keeps its preparation
  EXPECT_EQ(CommittedOffset(), 3);
}

TEST_F(BatchTest, PartitionMetricsShowTheLagOfAStalledConsumer) {
  Backlog(30);
  mq::ClientTuning tuning = mqit::FastTuning();
  tuning.watermarkInterval = 200ms;
  std::unique_ptr<mq::Consumer> c;
  ASSERT_FALSE(mq::NewConsumerTuned(topic_, {mq::ManageOffset(group_)}, tuning, &c));
  metrics::Metrics& m = metrics::Service();
  const prometheus::Labels labels = metrics::PartitionLabels(topic_, 0);
  auto value = [&](prometheus::Family<prometheus::Gauge>& f) { return f.Add(labels).Value(); };
  const double consumed = m.messagesConsumed.Value();

  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  BatchRecorder r;
  r.fail = [&](const mq::Batch&) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return go; });
    return ktserr::Err();
  };
  ASSERT_FALSE(c->Handle(r.Handler()));
  EXPECT_TRUE(mqit::WaitFor([&] { return value(m.newestOffset) == 30; }, 5s));
  EXPECT_EQ(value(m.lag), 30);
  EXPECT_EQ(value(m.handledOffset), -1);
  EXPECT_EQ(value(m.committedOffset), 0);
  mqit::Produce(topic_, {"more", "more"});
  EXPECT_TRUE(mqit::WaitFor([&] { return value(m.lag) == 32; }, 5s));
  EXPECT_LT(value(m.newestOffsetAge), 2);

  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(mqit::WaitFor([&] { return value(m.handledOffset) == 31; }, 10s));
  EXPECT_EQ(value(m.lag), 0);
  EXPECT_EQ(m.messagesConsumed.Value() - consumed, 32);
  EXPECT_TRUE(mqit::WaitFor([&] { return value(m.committedOffset) == 32; }, 5s));
  EXPECT_FALSE(c->Close());
}

// A handler that blocks every batch until released (the store waits), and the gauges of the
// partition.
struct HeldStore {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  BatchRecorder r;
  HeldStore() {
    r.fail = [this](const mq::Batch&) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return go; });
      return ktserr::Err();
    };
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      go = true;
    }
    cv.notify_all();
  }
  // Declared after the consumer: lets its store stage go before the consumer is destroyed.
  struct ReleaseAtEnd {
    HeldStore& held;
    ~ReleaseAtEnd() { held.Release(); }
  };
};

double Gauge(prometheus::Family<prometheus::Gauge>& f, const std::string& topic) {
  return f.Add(metrics::PartitionLabels(topic, 0)).Value();
}

// Events keep arriving while the store waits: the lag gauge follows the backlog within a few
// seconds all along (at the service's own refresh), with the default read-ahead (the fetch
// replies carry the newest offset) and with a read-ahead so small that fetching stops at once
// (the newest offset is then read from the leader). The lag in seconds follows the oldest
// waiting event's age.
TEST_F(BatchTest, LagFollowsTheBacklogWhileTheStoreWaits) {
  for (const char* kbytes : {"8192", "1"}) {
    SCOPED_TRACE(std::string("read-ahead KiB: ") + kbytes);
    SetUp();  // a topic of its own
    Backlog(1);
    mq::ClientTuning tuning = mqit::FastTuning();
    tuning.extra.push_back({"queued.max.messages.kbytes", kbytes});
    HeldStore held;
    std::unique_ptr<mq::Consumer> c;
    ASSERT_FALSE(mq::NewConsumerTuned(topic_, {mq::ManageOffset(group_)}, tuning, &c));
    HeldStore::ReleaseAtEnd release{held};
    metrics::Metrics& m = metrics::Service();
    ASSERT_FALSE(c->Handle(held.r.Handler()));
    const auto start = std::chrono::steady_clock::now();
    // (seconds since start, produced so far) after each wave, and the gauge's samples.
    std::vector<std::pair<double, int64_t>> produced{{0.0, 1}};
    std::vector<std::pair<double, double>> gauge;
    auto since = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (int wave = 0; wave < 12; ++wave) {
      std::vector<std::string> v(200, std::string(300, 'x'));
      mqit::Produce(topic_, v);
      produced.emplace_back(since(), produced.back().second + 200);
      for (int i = 0; i < 5; ++i) {
        gauge.emplace_back(since(), Gauge(m.lag, topic_));
        std::this_thread::sleep_for(100ms);
      }
    }
    ASSERT_TRUE(mqit::WaitFor([&] { return Gauge(m.lag, topic_) == 2401; }, 5s));
    // Never more than the backlog, never behind what it was 4 s before (a 1 s refresh, and a
    // loaded machine; nothing is stored: the backlog is everything produced).
    auto backlogAt = [&](double t) {
      int64_t n = 0;
      for (const auto& [at, count] : produced) {
        if (at <= t) n = count;
      }
      return n;
    };
    for (const auto& [t, g] : gauge) {
      EXPECT_LE(g, static_cast<double>(produced.back().second)) << "at " << t << " s";
      EXPECT_GE(g, static_cast<double>(backlogAt(t - 4.0))) << "at " << t << " s";
    }
    EXPECT_TRUE(mqit::WaitFor([&] { return Gauge(m.newestOffsetAge, topic_) < 2.5; }, 5s));
    EXPECT_GE(Gauge(m.lagSeconds, topic_), since() - 4.0);
    held.Release();
    ASSERT_TRUE(mqit::WaitFor([&] { return Gauge(m.lag, topic_) == 0; }, 10s));
    ASSERT_TRUE(mqit::WaitFor([&] { return Gauge(m.lagSeconds, topic_) == 0; }, 5s));
    EXPECT_FALSE(c->Close());
  }
}

// The broker goes away while events wait: the lag keeps its last value (never 0), the age of the
// newest offset rises, no broker is up; back again, the figures are fresh within seconds.
TEST_F(BatchTest, LagIsNeverAFalseZeroWhileTheBrokerIsAway) {
  Backlog(100);
  HeldStore held;
  std::unique_ptr<mq::Consumer> c;
  ASSERT_FALSE(mq::NewConsumerTuned(topic_, {mq::ManageOffset(group_)}, mqit::FastTuning(), &c));
  HeldStore::ReleaseAtEnd release{held};
  metrics::Metrics& m = metrics::Service();
  ASSERT_FALSE(c->Handle(held.r.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return Gauge(m.lag, topic_) == 100; }, 5s));
  ASSERT_TRUE(mqit::WaitFor([&] { return m.kafkaBrokersUp.Value() >= 1; }, 5s));
  mqit::SetBrokerUp(false);
  struct Up {
    ~Up() { mqit::SetBrokerUp(true); }
  } up;
  // At least 4 s down, until the age shows it (the lag sampled all along).
  double maxAge = 0;
  for (int i = 0; i < 80 && (i < 40 || maxAge <= 2.0); ++i) {
    EXPECT_EQ(Gauge(m.lag, topic_), 100) << i;
    maxAge = std::max(maxAge, Gauge(m.newestOffsetAge, topic_));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(maxAge, 2.0);
  EXPECT_TRUE(mqit::WaitFor([&] { return m.kafkaBrokersUp.Value() == 0; }, 3s));
  EXPECT_GT(Gauge(m.lagSeconds, topic_), 3.0);
  mqit::SetBrokerUp(true);
  mqit::Produce(topic_, {"after-1", "after-2"});
  EXPECT_TRUE(mqit::WaitFor([&] { return Gauge(m.lag, topic_) == 102; }, 5s));
  EXPECT_TRUE(mqit::WaitFor([&] { return Gauge(m.newestOffsetAge, topic_) < 2.5; }, 5s));
  EXPECT_TRUE(mqit::WaitFor([&] { return m.kafkaBrokersUp.Value() >= 1; }, 5s));
  held.Release();
  ASSERT_TRUE(mqit::WaitFor([&] { return Gauge(m.lag, topic_) == 0; }, 10s));
  EXPECT_FALSE(c->Close());
}

// The start position: the greater of the Kafka commit and the stored position, clamped to what
// the partition holds (offsets 0..9 here; 10 is the next one produced).
struct StartCase {
  const char* name;
  std::optional<int64_t> kafka;   // committed for the group beforehand
  std::optional<int64_t> stored;  // the store's row
  int64_t chosen;                 // shown by the debug line
  int64_t first;                  // first offset handed over
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartTest : public BatchTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, StartsAtTheGreaterPositionClamped) {
  const StartCase& tc = GetParam();
  std::vector<std::string> v(10, "old");
  mqit::Produce(topic_, v);
  if (tc.kafka) mqit::CommitFor(group_, topic_, *tc.kafka);
  std::vector<std::string> asked;
  auto stored = [&](const std::string& g, const std::string& t, int32_t p, int64_t* next,
                    bool* found) {
    asked.push_back(g + " " + t + " " + std::to_string(p));
    *found = tc.stored.has_value();
    *next = tc.stored.value_or(12345);
    return ktserr::Err();
  };
  std::vector<int64_t> lowered;
  auto lower = [&](int64_t next) {
    lowered.push_back(next);
    return ktserr::Err();
  };
  auto c = Open({mq::ManageOffset(group_, {stored, lower})});
  ASSERT_TRUE(c);
  EXPECT_THAT(asked, ElementsAre(group_ + " " + topic_ + " 0"));
  EXPECT_EQ(c->Offset(), tc.chosen);
  EXPECT_EQ(log_.Count("Next offset to consume : " + std::to_string(tc.chosen) + "\n"), 1)
      << log_.Text();
  BatchRecorder r;
  ASSERT_FALSE(c->Handle(r.Handler()));
  // Only a stored position past the newest offset is lowered, to where consuming starts.
  if (tc.stored && *tc.stored > 10) {
    EXPECT_THAT(lowered, ElementsAre(10));
  } else {
    EXPECT_THAT(lowered, ElementsAre());
  }
  mqit::Produce(topic_, {"new"});
  ASSERT_TRUE(mqit::WaitFor([&] { return !r.Stored().empty() && r.Stored().back() == 10; }, 10s));
  EXPECT_EQ(r.Stored().front(), tc.first);
  EXPECT_EQ(r.Stored().back(), 10);
  EXPECT_FALSE(c->Close());
  // The Kafka commit follows what was consumed, down included: a commit above the newest offset
  // comes down, so the next start cannot jump past the records consumed from there.
  EXPECT_EQ(CommittedOffset(), 11);
  const bool kafkaAbove = tc.kafka && *tc.kafka > 10;
  EXPECT_EQ(log_.Count("Committed offset " + std::to_string(tc.kafka.value_or(0)) + " of topic " +
                       topic_ + " is past the newest offset, consuming from 10\n"),
            kafkaAbove ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, StartTest,
    ::testing::Values(StartCase{"StoreAheadOfKafka", 3, 6, 6, 6},
                      StartCase{"KafkaAheadOfStore", 6, 3, 6, 6},
                      StartCase{"NoKafkaCommitWithAPositionRow", std::nullopt, 4, 4, 4},
                      StartCase{"StoreAboveTheNewest", 2, 15, 15, 10},
                      StartCase{"KafkaAboveTheNewest", 15, 3, 15, 10},
                      StartCase{"BothAboveTheNewest", 14, 15, 15, 10},
                      StartCase{"Neither", std::nullopt, std::nullopt, -1, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BatchTest, StoredPositionBelowTheOldestKeptStartsAtTheOldestKept) {
  // The development broker keeps 5 MiB per partition: 6 MiB push the oldest offset up.
  mqit::Produce(topic_, std::vector<std::string>(6 * 1024, std::string(1024, 'x')));
  int64_t low = 0, high = 0;
  mqit::Watermarks(topic_, &low, &high);
  ASSERT_GT(low, 0);
  auto stored = [](const std::string&, const std::string&, int32_t, int64_t* next, bool* found) {
    *next = 0;
    *found = true;
    return ktserr::Err();
  };
  auto c = Open({mq::ManageOffset(group_, {stored})});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Offset(), 0);
  BatchRecorder r;
  ASSERT_FALSE(c->Handle(r.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return !r.Stored().empty(); }, 10s));
  int64_t lowNow = 0;
  mqit::Watermarks(topic_, &lowNow, &high);
  EXPECT_GE(r.Stored().front(), low);
  EXPECT_LE(r.Stored().front(), lowNow);
  EXPECT_FALSE(c->Close());
}

TEST_F(BatchTest, FailingStoredPositionFailsNewConsumer) {
  mqit::Produce(topic_, {"seed"});
  auto stored = [](const std::string&, const std::string&, int32_t, int64_t*, bool*) {
    return ktserr::Retriable("store unreachable");
  };
  std::unique_ptr<mq::Consumer> c;
  ktserr::Err err =
      mq::NewConsumerTuned(topic_, {mq::ManageOffset(group_, {stored})}, mqit::FastTuning(), &c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "store unreachable");
  EXPECT_FALSE(c);
  EXPECT_EQ(log_.Count("Error while reading the stored position of topic " + topic_ +
                       ", store unreachable\n"),
            1);
  EXPECT_EQ(log_.Count("Error while initializing new Kafka consumer with custom options, store "
                       "unreachable\n"),
            1);
}

// Poison batches: offset 7 of 0..19 is refused with a retriable error every time.
class PoisonTest : public BatchTest {
 protected:
  void SetUp() override {
    BatchTest::SetUp();
    char tmpl[] = "/tmp/mq-poison-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    policy_.deadLetterDir = root_ + "/deadletter";
    policy_.probeWrite = [this] {
      probes_++;
      return probeErr_;
    };
    policy_.outage = [this](const ktserr::Err&) { return outage_; };
    policy_.passStored = [this](int64_t offset) {
      ksync::MutexLock lock(mu_);
      passed_.push_back(offset);
      return ktserr::Err();
    };
    r_.fail = [](const mq::Batch& b) {
      return Contains(b, 7) ? ktserr::Retriable("refused at offset 7") : ktserr::Err();
    };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string DeadLetters() {
    std::ifstream in(policy_.deadLetterDir + "/" + topic_ + "-0.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root_;
  mq::PoisonPolicy policy_;
  std::atomic<int> probes_{0};
  ktserr::Err probeErr_;
  bool outage_ = false;
  BatchRecorder r_;
  ksync::Mutex mu_;
  std::vector<int64_t> passed_ GUARDED_BY(mu_);  // offsets given to passStored
};

TEST_F(PoisonTest, TheOneFailingMessageIsDeadLetteredAndThePartitionMovesOn) {
  Backlog(20);
  auto c = Open({mq::ManageOffset(group_), mq::DeadLetter(policy_)});
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Handle(r_.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return c->Offset() == 19; }, 20s)) << log_.Text();
  std::vector<int64_t> want = Range(0, 20);
  want.erase(want.begin() + 7);
  EXPECT_EQ(r_.Stored(), want);  // every other message once, in order
  EXPECT_GT(probes_.load(), 0);
  EXPECT_EQ(DeadLetters(), mq::DeadLetterLine(topic_, 0, mq::Message{"", "v7", topic_, 7},
                                              ktserr::Plain("refused at offset 7")) +
                               "\n");
  EXPECT_EQ(log_.Count("Dead-lettered offset 7 of topic " + topic_ + ": refused at offset 7\n"), 1);
  {
    // The store's position moved past it too: a crash now would not dead-letter it again.
    ksync::MutexLock lock(mu_);
    EXPECT_THAT(passed_, ElementsAre(7));
  }
  mqit::Produce(topic_, {"after"});
  ASSERT_TRUE(mqit::WaitFor([&] { return c->Offset() == 20; }, 10s));
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(CommittedOffset(), 21);
}

// An outage is never poison, whether the error says so or the probe write fails.
TEST_F(PoisonTest, AnOutageDeadLettersNothingAndTheBatchWaits) {
  for (bool byCode : {true, false}) {
    SCOPED_TRACE(byCode ? "outage code" : "probe write fails");
    group_ = mqit::FreshName("mq-batch-group");
    outage_ = byCode;
    probeErr_ = byCode ? ktserr::Err() : ktserr::Retriable("read-only");
    BatchRecorder r;
    r.fail = r_.fail;
    if (byCode) {
      Backlog(20);
    } else {
      mqit::CommitFor(group_, topic_, 0);
    }
    auto c = Open({mq::ManageOffset(group_), mq::DeadLetter(policy_)});
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Handle(r.Handler()));
    // Attempts 1..5 of the batch holding 7 (pauses 0.1 + 0.2 + 0.4 + 0.8 s).
    ASSERT_TRUE(mqit::WaitFor(
        [&] {
          auto calls = r.Calls();
          return std::count_if(calls.begin(), calls.end(),
                               [](const mq::Batch& b) { return Contains(b, 7); }) >= 5;
        },
        10s));
    EXPECT_LT(c->Offset(), 7);
    EXPECT_EQ(DeadLetters(), "");
    EXPECT_EQ(log_.Count("Dead-lettered offset 7 of topic " + topic_ + ": refused at offset 7\n"),
              0);
    // Offered whole every time, never split.
    std::vector<mq::Batch> held;
    for (const auto& b : r.Calls()) {
      if (Contains(b, 7)) held.push_back(b);
    }
    for (const auto& b : held) {
      EXPECT_EQ(b.messages.front().Offset, held[0].messages.front().Offset);
      EXPECT_EQ(b.messages.size(), held[0].messages.size());
    }
    EXPECT_EQ(probes_.load() > 0, !byCode);
    EXPECT_FALSE(c->Close());
    EXPECT_LE(CommittedOffset(), 7);
  }
}

}  // namespace

// The consumer against the development broker: start positions, handler failures, offsets
// committed for the group, Close, and a broker outage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "kafka_it.h"
#include "mq/kafka_handles.h"
#include "recorder.h"

namespace {

using namespace std::chrono_literals;
using mqit::Recorder;
using ::testing::ElementsAre;

class ConsumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mqit::BrokerURI().empty()) << "the kafka_mq fixture is not running";
    mqit::UseEnvironment(mqit::BrokerURI(), "no");
    topic_ = mqit::FreshName("mq-topic");
    group_ = mqit::FreshName("mq-group");
  }

  // A consumer of topic_ in group_, not yet handling.
  std::unique_ptr<mq::Consumer> Open(const mq::ClientTuning& tuning = mqit::FastTuning()) {
    std::unique_ptr<mq::Consumer> c;
    ktserr::Err err = mq::NewConsumerTuned(topic_, {mq::ManageOffset(group_)}, tuning, &c);
    EXPECT_FALSE(err) << err.Text();
    return c;
  }

  // Makes the topic exist (one message, offset 0), then opens a consumer and starts r on it.
  std::unique_ptr<mq::Consumer> StartAfterSeed(Recorder& r) {
    mqit::Produce(topic_, {"seed"});
    auto c = Open();
    if (c) {
      ktserr::Err err = c->Handle(r.Handler());
      EXPECT_FALSE(err) << err.Text();
      if (err) c.reset();
    }
    return c;
  }

  int64_t CommittedOffset(std::string* meta = nullptr) {
    int64_t off = 0;
    std::string m;
    mqit::Committed(group_, topic_, &off, &m);
    if (meta) *meta = m;
    return off;
  }

  // n values "v<i>".
  static std::vector<std::string> Values(int n) {
    std::vector<std::string> v;
    // Appended, not joined with +: GCC 12 at -O3 warns (-Wrestrict) on a literal + a string.
    for (int i = 0; i < n; i++) v.push_back(std::string("v").append(std::to_string(i)));
    return v;
  }

  mqit::LogCapture log_;
  std::string topic_, group_;
};

TEST_F(ConsumeTest, FirstStartOfGroupReadsOnlyMessagesProducedAfterHandle) {
  mqit::Produce(topic_, {"before-1", "before-2"});
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Offset(), -1);
  EXPECT_EQ(log_.Count("Next offset to consume : -1\n"), 1);
  Recorder r;
  ASSERT_FALSE(c->Handle(r.Handler()));
  mqit::Produce(topic_, {"after-1", "after-2"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 2; }, 10s));
  auto seen = r.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Value, "after-1");
  EXPECT_EQ(seen[0].Offset, 2);
  EXPECT_EQ(seen[0].Topic, topic_);
  EXPECT_EQ(seen[1].Value, "after-2");
  EXPECT_FALSE(c->Close());
}

TEST_F(ConsumeTest, FailedMessageIsPassedThenCommittedPositionResumesAfterIt) {
  mqit::Produce(topic_, Values(10));  // offsets 0..9
  auto c = Open();
  ASSERT_TRUE(c);
  Recorder r;
  r.decide = [](const mq::Message& m) {
    return m.Offset == 11 ? ktserr::Plain("row rejected") : ktserr::Err();
  };
  ASSERT_FALSE(c->Handle(r.Handler()));
  mqit::Produce(topic_, {"m10", "m11", "m12"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 3; }, 10s));
  EXPECT_THAT(r.Offsets(), ElementsAre(10, 11, 12));
  EXPECT_EQ(c->Offset(), 12);
  EXPECT_EQ(log_.Count("error in topic " + topic_ + " handler\n"), 1);
  // The periodic commit (once per second) stores 13 without waiting for Close.
  std::string meta;
  ASSERT_TRUE(mqit::WaitFor([&] { return CommittedOffset(&meta) == 13; }, 5s));
  EXPECT_EQ(meta, "Next Offset to consume");
  ASSERT_FALSE(c->Close());

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Offset(), 13);
  EXPECT_EQ(log_.Count("Next offset to consume Next Offset to consume: 13\n"), 1);
  Recorder r2;
  ASSERT_FALSE(again->Handle(r2.Handler()));
  mqit::Produce(topic_, {"m13"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r2.Count() >= 1; }, 10s));
  EXPECT_THAT(r2.Offsets(), ElementsAre(13));
  EXPECT_FALSE(again->Close());
}

// A message the handler refused is passed with its batch, the newest one too: refused data is
// refused again, so it is not read again at the next start.
TEST_F(ConsumeTest, FailedNewestMessageIsNotReadAgainAtNextStart) {
  Recorder r;
  r.decide = [](const mq::Message& m) {
    return m.Value == "bad" ? ktserr::Plain("rejected") : ktserr::Err();
  };
  auto c = StartAfterSeed(r);
  ASSERT_TRUE(c);
  mqit::Produce(topic_, {"good", "bad"});  // offsets 1, 2
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 2; }, 10s));
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(CommittedOffset(), 3);
  EXPECT_EQ(log_.Count("error in topic " + topic_ + " handler\n"), 1);

  auto again = Open();
  ASSERT_TRUE(again);
  Recorder r2;
  ASSERT_FALSE(again->Handle(r2.Handler()));
  mqit::Produce(topic_, {"next"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r2.Count() >= 1; }, 10s));
  EXPECT_EQ(r2.Seen()[0].Value, "next");
  EXPECT_EQ(r2.Seen()[0].Offset, 3);
  EXPECT_FALSE(again->Close());
}

TEST_F(ConsumeTest, CommittedOffsetAboveNewestStartsAtNewest) {
  mqit::Produce(topic_, Values(3));
  mqit::CommitFor(group_, topic_, 3 + 5);
  auto c = Open();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Offset(), 8);
  Recorder r;
  ASSERT_FALSE(c->Handle(r.Handler()));
  EXPECT_EQ(c->Offset(), 3);
  mqit::Produce(topic_, {"next"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 1; }, 10s));
  EXPECT_THAT(r.Offsets(), ElementsAre(3));
  EXPECT_FALSE(c->Close());
  // The commit came down to what was consumed: records produced while the consumer is stopped
  // are read at the next start, not skipped up to the old commit.
  std::string meta;
  EXPECT_EQ(CommittedOffset(&meta), 4);
  mqit::Produce(topic_, Values(2));
  auto again = Open();
  ASSERT_TRUE(again);
  Recorder r2;
  ASSERT_FALSE(again->Handle(r2.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return r2.Count() >= 2; }, 10s));
  EXPECT_THAT(r2.Offsets(), ElementsAre(4, 5));
  EXPECT_FALSE(again->Close());
}

TEST_F(ConsumeTest, CommittedOffsetBelowOldestKeptStartsAtOldestKept) {
  // The development broker keeps 5 MiB per partition: 6 MiB push the oldest offset up.
  std::vector<std::string> big(6 * 1024, std::string(1024, 'x'));
  mqit::Produce(topic_, big);
  int64_t low = 0, high = 0;
  mqit::Watermarks(topic_, &low, &high);
  ASSERT_GT(low, 0);
  mqit::CommitFor(group_, topic_, 0);
  auto c = Open();
  ASSERT_TRUE(c);
  Recorder r;
  ASSERT_FALSE(c->Handle(r.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 1; }, 10s));
  int64_t lowNow = 0;
  mqit::Watermarks(topic_, &lowNow, &high);
  // Nothing kept is skipped: the first record handed over is the oldest one kept at the start.
  EXPECT_GE(r.Offsets()[0], low);
  EXPECT_LE(r.Offsets()[0], lowNow);
  EXPECT_FALSE(c->Close());
}

TEST_F(ConsumeTest, RetriableFailureOffersTheSameMessageAgainWithGrowingPauses) {
  Recorder r;
  int failuresLeft = 3;
  r.decide = [&](const mq::Message& m) {
    if (m.Value == "first" && failuresLeft > 0) {
      failuresLeft--;
      return ktserr::Retriable("database unreachable");
    }
    return ktserr::Err();
  };
  auto c = StartAfterSeed(r);
  ASSERT_TRUE(c);
  auto start = std::chrono::steady_clock::now();
  mqit::Produce(topic_, {"first", "second"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 5; }, 10s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(r.Offsets(), ElementsAre(1, 1, 1, 1, 2));
  EXPECT_GE(took, 100ms + 200ms + 400ms);
  EXPECT_EQ(log_.Count("error in topic " + topic_ + " handler\n"), 1);
  EXPECT_EQ(c->Offset(), 2);
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(CommittedOffset(), 3);
}

TEST_F(ConsumeTest, CloseInterruptsTheRetryPauseAndMarksNothing) {
  Recorder r;
  r.decide = [](const mq::Message&) { return ktserr::Retriable("database unreachable"); };
  auto c = StartAfterSeed(r);
  ASSERT_TRUE(c);
  mqit::Produce(topic_, {"stuck", "later"});
  // Five attempts: the pause in progress is now 1.6 s.
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 5; }, 10s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  for (const auto& m : r.Seen()) EXPECT_EQ(m.Value, "stuck");
  EXPECT_EQ(CommittedOffset(), RD_KAFKA_OFFSET_INVALID);
}

TEST_F(ConsumeTest, CloseOnIdleConsumerCommitsOnceMoreAndLogsOneClosedQueue) {
  Recorder r;
  auto c = StartAfterSeed(r);
  ASSERT_TRUE(c);
  mqit::Produce(topic_, {"one"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 1; }, 10s));
  // Well inside the first commit period, so the position reaches the broker through Close.
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(CommittedOffset(), 2);
  EXPECT_EQ(log_.Count("Partition consumer message channel closed.\n") +
                log_.Count("Partition consumer error channel closed.\n"),
            1);
}

TEST_F(ConsumeTest, CloseReturnsAfterTheBatchInProgressAndCommitsIt) {
  std::atomic<bool> entered{false}, returned{false};
  Recorder r;
  r.decide = [&](const mq::Message&) {
    entered = true;
    std::this_thread::sleep_for(300ms);
    returned = true;
    return ktserr::Err();
  };
  auto c = StartAfterSeed(r);
  ASSERT_TRUE(c);
  mqit::Produce(topic_, {"slow", "slow too"});
  ASSERT_TRUE(mqit::WaitFor([&] { return entered.load(); }, 10s));
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(returned);
  // Both records come in one batch or in two: Close takes no batch after the one in hand, and
  // the one in hand is committed.
  ASSERT_GE(r.Count(), 1u);
  EXPECT_EQ(CommittedOffset(), 1 + static_cast<int64_t>(r.Count()));
}

// A handler call that never returns (a save blocked by a hung database) cannot hold Close: the
// position handled before it is committed and the call is left running.
TEST_F(ConsumeTest, CloseLeavesAHandlerThatDoesNotReturnAndCommitsWhatWasHandled) {
  std::atomic<bool> entered{false}, release{false};
  Recorder r;
  r.decide = [&](const mq::Message& m) {
    if (m.Value == "stuck") {
      entered = true;
      while (!release) std::this_thread::sleep_for(10ms);
    }
    return ktserr::Err();
  };
  mqit::Produce(topic_, {"seed"});
  mq::ClientTuning tuning = mqit::FastTuning();
  tuning.handlerWait = 300ms;
  auto c = Open(tuning);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Handle(r.Handler()));
  mqit::Produce(topic_, {"done"});  // a batch of its own
  ASSERT_TRUE(mqit::WaitFor([&] { return c->Offset() == 1; }, 10s));
  mqit::Produce(topic_, {"stuck", "never"});
  ASSERT_TRUE(mqit::WaitFor([&] { return entered.load(); }, 10s));
  auto start = std::chrono::steady_clock::now();
  ktserr::Err err = c->Close();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(CommittedOffset(), 2);  // behind "done"; "stuck" is read again at the next start
  EXPECT_EQ(log_.Count("The handler of topic " + topic_ +
                       " did not return within 300ms of Close; committed 2, the message in hand "
                       "is read again at the next start\n"),
            1);
  release = true;
  c.reset();  // waits for the call in progress
  // The call in progress ends its batch ("never" too when it came in the same batch).
  ASSERT_GE(r.Count(), 2u);
  EXPECT_EQ(r.Seen()[1].Value, "stuck");
}

TEST_F(ConsumeTest, CloseWithTheBrokerDownTakesBoundedTime) {
  Recorder r;
  auto c = StartAfterSeed(r);
  ASSERT_TRUE(c);
  mqit::Produce(topic_, {"one"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 1; }, 10s));
  mqit::SetBrokerUp(false);
  auto start = std::chrono::steady_clock::now();
  ktserr::Err err = c->Close();
  auto took = std::chrono::steady_clock::now() - start;
  mqit::SetBrokerUp(true);
  EXPECT_FALSE(err);
  // Four final commit attempts of 500 ms each, plus the handles' own shutdown.
  EXPECT_LT(took, 5s);
}

// A broker cut off (its connections open, nothing answered) is not a broker down: the commits
// in flight at Close only time out after the client's 30 s network limit, and destroying the
// offset manager's client waited for them.
TEST_F(ConsumeTest, CloseWithTheBrokerCutOffTakesBoundedTime) {
  Recorder r;
  auto c = StartAfterSeed(r);
  ASSERT_TRUE(c);
  mqit::Produce(topic_, {"one"});
  ASSERT_TRUE(mqit::WaitFor([&] { return CommittedOffset() == 2; }, 10s));
  mqit::SetBrokerRtt(60000);
  c->CommitOffset(5);                   // marks 6: the next periodic commit goes unanswered
  std::this_thread::sleep_for(1500ms);  // that commit is in flight, and a fetch
  auto start = std::chrono::steady_clock::now();
  ktserr::Err err = c->Close();
  auto took = std::chrono::steady_clock::now() - start;
  mqit::SetBrokerRtt(0);
  EXPECT_FALSE(err);
  // Four final commit attempts of 500 ms each, then 1 s at most for the commit client to end.
  EXPECT_LT(took, 5s);
  std::string text = log_.Text();
  EXPECT_NE(text.find("Final offset commit of 6 for group " + group_ + " failed"),
            std::string::npos)
      << text;
  EXPECT_EQ(log_.Count("The offset commit client of group " + group_ +
                       " did not end within 1s; left to end by itself\n"),
            1);
  // What was left ends by itself (here as soon as the broker answers again).
  EXPECT_TRUE(mqit::WaitFor([] { return mq::DestroysUnderWay() == 0; }, 45s));
}

TEST_F(ConsumeTest, ConsumptionAndCommitsResumeAfterBrokerOutage) {
  Recorder r;
  auto c = StartAfterSeed(r);
  ASSERT_TRUE(c);
  mqit::Produce(topic_, {"before"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 1; }, 10s));
  ASSERT_TRUE(mqit::WaitFor([&] { return CommittedOffset() == 2; }, 5s));
  mqit::SetBrokerUp(false);
  std::this_thread::sleep_for(1500ms);  // an outage spanning a commit tick and a fetch
  mqit::SetBrokerUp(true);
  mqit::Produce(topic_, {"after-1", "after-2"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 3; }, 20s));
  EXPECT_THAT(r.Offsets(), ElementsAre(1, 2, 3));
  EXPECT_TRUE(mqit::WaitFor([&] { return CommittedOffset() == 4; }, 10s));
  EXPECT_FALSE(c->Close());
  // The client's reports of the dropped connections are warnings: the default level (error)
  // stays free of them.
  std::string text = log_.Text();
  EXPECT_NE(text.find("level=\"warning\" msg=\"Kafka client _TRANSPORT: "), std::string::npos)
      << text;
  EXPECT_EQ(text.find("level=\"error\" msg=\"Kafka client"), std::string::npos) << text;
}

TEST_F(ConsumeTest, EmptyHandlerIsRefusedAndStartsNothing) {
  mqit::Produce(topic_, {"seed"});
  auto c = Open();
  ASSERT_TRUE(c);
  ktserr::Err err = c->Handle(mq::BatchHandler());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ktserr::ConstErr("Empty Message Handler")));
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(log_.Count("Partition consumer message channel closed.\n"), 0);
}

TEST_F(ConsumeTest, CommitOffsetBelowTheMarkChangesOffsetButNotTheCommit) {
  mqit::Produce(topic_, Values(10));
  auto c = Open();
  ASSERT_TRUE(c);
  Recorder r;
  ASSERT_FALSE(c->Handle(r.Handler()));
  mqit::Produce(topic_, {"m10", "m11", "m12"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 3; }, 10s));
  c->CommitOffset(5);
  EXPECT_EQ(c->Offset(), 5);
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(CommittedOffset(), 13);
}

TEST_F(ConsumeTest, BrokerNotAnsweringTheVersionRequestIsSpokenToAtTheOldLevel) {
  mqit::Produce(topic_, {"seed"});
  mq::ClientTuning t = mqit::FastTuning();
  t.extra.emplace_back("api.version.request", "false");  // as against a broker of that age
  std::unique_ptr<mq::Consumer> c;
  ktserr::Err err = mq::NewConsumerTuned(topic_, {mq::ManageOffset(group_)}, t, &c);
  ASSERT_FALSE(err) << err.Text();
  Recorder r;
  ASSERT_FALSE(c->Handle(r.Handler()));
  mqit::Produce(topic_, {"one"});
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() >= 1; }, 10s));
  EXPECT_THAT(r.Offsets(), ElementsAre(1));
  EXPECT_FALSE(c->Close());
  std::string meta;
  EXPECT_EQ(CommittedOffset(&meta), 2);
  EXPECT_EQ(meta, "Next Offset to consume");
}

TEST_F(ConsumeTest, PositionOverrunByRetentionGoesOnFromTheOldestKept) {
  mqit::Produce(topic_, {"seed"});
  mqit::CommitFor(group_, topic_, 0);
  std::atomic<bool> release{false};
  Recorder r;
  r.decide = [&](const mq::Message& m) {
    if (m.Offset == 0) {
      while (!release) std::this_thread::sleep_for(10ms);
    }
    return ktserr::Err();
  };
  // The read-ahead is held at 2 MiB here (the service reads 16 MiB ahead) so that a backlog of
  // 10 MiB outgrows it quickly.
  mq::ClientTuning t = mqit::FastTuning();
  t.extra.emplace_back("queued.max.messages.kbytes", "2048");
  auto c = Open(t);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Handle(r.Handler()));
  ASSERT_TRUE(mqit::WaitFor([&] { return r.Count() == 0 && c->Offset() == 0; }, 1s));
  // While the handler holds offset 0, 10 MiB arrive: the read-ahead stops at 2 MiB, and the
  // broker's 5 MiB retention drops the records after that position.
  mqit::Produce(topic_, std::vector<std::string>(10 * 1024, std::string(1024, 'y')));
  int64_t low = 0, high = 0;
  mqit::Watermarks(topic_, &low, &high);
  release = true;
  ASSERT_TRUE(mqit::WaitFor([&] { return c->Offset() == high - 1; }, 20s))
      << "low " << low << " high " << high << " at " << c->Offset() << "\n"
      << log_.Text();
  EXPECT_NE(log_.Text().find("is out of range, consuming from " + std::to_string(low)),
            std::string::npos);
  auto offsets = r.Offsets();
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  EXPECT_LT(offsets.size(), static_cast<size_t>(high));  // some were gone before being read
  EXPECT_FALSE(c->Close());
}

}  // namespace

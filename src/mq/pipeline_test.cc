// The hand-over between the receive task and the store stage, without a broker.
#include "mq/pipeline.h"

#include <gtest/gtest.h>

#include <future>

namespace mq {
namespace {

using namespace std::chrono_literals;

// A one-message batch at offset, enough to tell batches apart by their first offset.
Batch Of(int64_t offset) { return Batch{"g", "T", 0, {Message{"", "v", "T", offset}}, nullptr}; }

template <class T>
bool Waiting(std::future<T>& f) {
  // True when f has not finished within 50 ms, which the tests take as the call still blocking.
  return f.wait_for(50ms) == std::future_status::timeout;
}

TEST(HandOver, OneBatchWaitsAndTheStoreStageIsIdleOnlyAfterDone) {
  HandOver h;
  ASSERT_TRUE(h.AwaitSlot());
  ASSERT_TRUE(h.Put(Of(1)));
  // Runs on its own thread because it must block while the slot holds batch 1.
  auto slot = std::async(std::launch::async, [&] { return h.AwaitSlot(); });
  EXPECT_TRUE(Waiting(slot)) << "a second batch was let in";
  std::optional<Batch> b = h.Take();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->messages[0].Offset, 1);
  // Take freed the slot, so the blocked AwaitSlot returns true.
  EXPECT_TRUE(slot.get());
  auto idle = std::async(std::launch::async, [&] { return h.AwaitStoreIdle(); });
  EXPECT_TRUE(Waiting(idle)) << "idle while the batch taken is being stored";
  h.Done();
  EXPECT_TRUE(idle.get());
}

TEST(HandOver, StopInterruptsEveryWaitNowAndLater) {
  HandOver h;
  auto take = std::async(std::launch::async, [&] { return h.Take(); });
  auto pause = std::async(std::launch::async, [&] { return h.Pause(30s); });
  EXPECT_TRUE(Waiting(take));
  const auto start = std::chrono::steady_clock::now();
  h.Stop();
  EXPECT_FALSE(take.get());
  EXPECT_FALSE(pause.get());
  // Well under the 30 s pause, so the stop cut the pause short rather than the pause running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(h.Stopping());
  EXPECT_FALSE(h.Put(Of(1)));
  EXPECT_FALSE(h.AwaitSlot());
  EXPECT_FALSE(h.AwaitStoreIdle());
  EXPECT_FALSE(h.Pause(0ms));
}

TEST(HandOver, BothStagesEndBeforeTheEndIsSeenAndTheBatchAheadIsDropped) {
  HandOver h;
  ASSERT_TRUE(h.Put(Of(1)));
  h.ReceiveEnded();
  // Only the receive stage has ended, so the wait times out.
  EXPECT_FALSE(h.AwaitEnded(20ms));
  h.StoreEnded();
  EXPECT_TRUE(h.AwaitEnded(0ms));
  // StoreEnded emptied the slot, so AwaitSlot returns at once instead of waiting for a Take.
  EXPECT_TRUE(h.AwaitSlot()) << "the batch ahead was kept";
}

}  // namespace
}  // namespace mq

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "mq/mq.h"

namespace mq {
namespace {

using ::testing::ElementsAre;

Batch Offsets(int64_t from, int64_t to) {
  Batch b{"g", "T", 0, {}};
  for (int64_t o = from; o < to; o++) b.Messages.push_back(Message{"", "v", "T", o});
  return b;
}

// Texts of errs ("" for none).
std::vector<std::string> Texts(const std::vector<ktserr::Err>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e ? e.Text() : "");
  return out;
}

TEST(PerMessage, OneResultPerMessageInOrder) {
  std::vector<int64_t> handed;
  BatchHandler h = PerMessage([&](Message m) {
    handed.push_back(m.Offset);
    return m.Offset == 11 ? ktserr::Plain("rejected") : ktserr::Err();
  });
  std::vector<ktserr::Err> errs{ktserr::Plain("stale")};
  EXPECT_FALSE(h(Offsets(10, 13), &errs));
  EXPECT_THAT(Texts(errs), ElementsAre("", "rejected", ""));
  EXPECT_THAT(handed, ElementsAre(10, 11, 12));
}

// The database goes away at offset 14 of the batch 10..15: the batch is offered again, then
// (as a poison suspect) in halves; messages handled before the failure are never handed twice
// and keep their results, and once passed they are forgotten.
TEST(PerMessage, RetriableFailureHandsNoMessageTwice) {
  std::multiset<int64_t> handed;
  int failures = 2;
  BatchHandler h = PerMessage([&](Message m) {
    if (m.Offset == 14 && failures > 0) {
      failures--;
      return ktserr::Retriable("database unreachable");
    }
    handed.insert(m.Offset);
    return m.Offset == 11 ? ktserr::Plain("rejected") : ktserr::Err();
  });
  std::vector<ktserr::Err> errs;
  EXPECT_TRUE(h(Offsets(10, 16), &errs).Retriable());
  EXPECT_TRUE(h(Offsets(10, 16), &errs).Retriable());
  EXPECT_FALSE(h(Offsets(10, 13), &errs));
  EXPECT_THAT(Texts(errs), ElementsAre("", "rejected", ""));
  EXPECT_FALSE(h(Offsets(13, 16), &errs));
  EXPECT_THAT(Texts(errs), ElementsAre("", "", ""));
  EXPECT_EQ(handed, (std::multiset<int64_t>{10, 11, 12, 13, 14, 15}));
}

TEST(PerMessage, EmptyHandlerGivesEmptyBatchHandler) { EXPECT_FALSE(PerMessage(Handler())); }

}  // namespace
}  // namespace mq

// The one rule for repeating a broker request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mq/kafka_handles.h"

namespace mq {
namespace {

// One row of the table: the retry count, the scripted answers, and the expected number of requests
// and final result.
struct RetryCase {
  const char* name;
  int retries;
  std::vector<rd_kafka_resp_err_t> answers;  // the request's answers in turn (the last repeats)
  int calls;                                 // how many requests are made
  rd_kafka_resp_err_t result;
};

// Makes gtest print the case's name in place of a byte dump of the struct.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class RetryTransientTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryTransientTest, RepeatsOnlyTransientFailuresUpToTheRetries) {
  const RetryCase& tc = GetParam();
  int calls = 0;
  rd_kafka_resp_err_t got =
      RetryTransient(tc.retries, std::chrono::milliseconds(1), [&]() -> rd_kafka_resp_err_t {
        // Every request is counted, and the index is clamped so the last scripted answer repeats.
        const size_t i = static_cast<size_t>(calls++);
        return tc.answers[std::min(i, tc.answers.size() - 1)];
      });
  EXPECT_EQ(calls, tc.calls);
  EXPECT_EQ(got, tc.result);
}

constexpr auto kOK = RD_KAFKA_RESP_ERR_NO_ERROR;
constexpr auto kDown = RD_KAFKA_RESP_ERR__TRANSPORT;
constexpr auto kLoading = RD_KAFKA_RESP_ERR_COORDINATOR_LOAD_IN_PROGRESS;
constexpr auto kUnknownTopic = RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART;
constexpr auto kGroupRefused = RD_KAFKA_RESP_ERR_GROUP_AUTHORIZATION_FAILED;

// TransientToTheEnd expects 1 + 2 retries = 3 requests and returns the last transient error. The
// unknown-topic and group-authorization answers end the loop at once, even when they follow a
// transient one (TransientThenRefused stops at 2 requests).
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryTransientTest,
    ::testing::Values(
        RetryCase{"AnswerAtOnce", 5, {kOK}, 1, kOK},
        RetryCase{"TransientThenAnswer", 5, {kDown, kLoading, kOK}, 3, kOK},
        RetryCase{"TransientToTheEnd", 2, {kDown}, 3, kDown},
        RetryCase{"NoRetries", 0, {kDown, kOK}, 1, kDown},
        RetryCase{"UnknownTopicAtOnce", 5, {kUnknownTopic, kOK}, 1, kUnknownTopic},
        RetryCase{"RefusedGroupAtOnce", 5, {kGroupRefused, kOK}, 1, kGroupRefused},
        RetryCase{"TransientThenRefused", 5, {kDown, kGroupRefused, kOK}, 2, kGroupRefused}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mq

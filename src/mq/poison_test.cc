// The poison rule on its own: when a failing batch is a suspect, and the dead-letter step.
#include "mq/poison.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "mq/dead_letter.h"
#include "support/temp_dir.h"

namespace mq {
namespace {

// One row of the Suspect table: how the policy is set up, and what Suspect and the probe must do.
struct SuspectCase {
  const char* name;
  bool probe;       // a probe write is set
  bool outage;      // the policy calls the error an outage
  int probeAnswer;  // 0 succeeds, 1 fails, 2 throws
  bool suspect;
  bool probed;  // the probe ran
};

// Lets gtest print a failing case by its name instead of its bytes.
void PrintTo(const SuspectCase& c, std::ostream* os) { *os << c.name; }

class SuspectTest : public ::testing::TestWithParam<SuspectCase> {};

TEST_P(SuspectTest, OnlyAStoreThatTakesWritesMakesASuspect) {
  const SuspectCase& tc = GetParam();
  bool probed = false;
  PoisonPolicy policy;
  if (tc.probe) {
    policy.probeWrite = [&]() -> ktserr::Err {
      probed = true;
      // A throwing probe checks that Suspect counts an exception as a failed write.
      if (tc.probeAnswer == 2) throw std::runtime_error("driver");
      return tc.probeAnswer == 0 ? ktserr::Err() : ktserr::Retriable("read-only");
    };
  }
  // Set in every row, so NoProbe shows that a missing probe alone makes Suspect false.
  policy.outage = [&](const ktserr::Err&) { return tc.outage; };
  PoisonRule rule(policy, "T");
  EXPECT_EQ(rule.Suspect(ktserr::Retriable("refused")), tc.suspect);
  // Tells apart the rows where Suspect is false: an outage returns before probing, a failing probe
  // only after it.
  EXPECT_EQ(probed, tc.probed);
}

// The last argument turns each row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, SuspectTest,
    ::testing::Values(SuspectCase{"StoreTakesWrites", true, false, 0, true, true},
                      SuspectCase{"OutageNeverProbes", true, true, 0, false, false},
                      SuspectCase{"ProbeFails", true, false, 1, false, true},
                      SuspectCase{"ProbeThrows", true, false, 2, false, true},
                      SuspectCase{"NoProbe", false, false, 0, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PoisonRule, DeadLettersIntoTheTopicsFileAndPassesTheStoredPosition) {
  testsupport::TempDir dir("mq-poison");
  std::vector<int64_t> passed;
  PoisonPolicy policy;
  policy.deadLetterDir = dir.path() + "/dl";
  policy.passStored = [&](int64_t offset) {
    passed.push_back(offset);
    return ktserr::Err();
  };
  PoisonRule rule(policy, "T");
  const Message m{"k", "v", "T", 7};
  ASSERT_FALSE(rule.DeadLetter(2, m, ktserr::Plain("refused")));
  // The file is named topic-partition.jsonl under deadLetterDir: topic T and partition 2 give
  // T-2.jsonl.
  std::ifstream in(policy.deadLetterDir + "/T-2.jsonl");
  // Exactly one line, the one DeadLetterLine builds, ending in a newline.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            DeadLetterLine("T", 2, m, ktserr::Plain("refused")) + "\n");
  rule.PassStored(7);
  EXPECT_EQ(passed, std::vector<int64_t>{7});
}

TEST(PoisonRule, FailuresStayInside) {
  PoisonPolicy policy;
  // On Linux nothing can be made under /proc, so the write fails and DeadLetter returns its error.
  policy.deadLetterDir = "/proc/no-such-dir";
  // A throwing passStored checks that PassStored catches and logs it rather than letting it
  // escape.
  policy.passStored = [](int64_t) -> ktserr::Err { throw std::runtime_error("lost connection"); };
  PoisonRule rule(policy, "T");
  EXPECT_TRUE(rule.DeadLetter(0, Message{"", "v", "T", 1}, ktserr::Plain("e")));
  rule.PassStored(1);                             // logged, not thrown
  PoisonRule(PoisonPolicy{}, "T").PassStored(1);  // nothing to call
}

}  // namespace
}  // namespace mq

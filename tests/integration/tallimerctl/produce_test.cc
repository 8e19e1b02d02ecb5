// tallimerctl produce against the development broker; what arrives is read back with kcat, an
// independent client, and decoded as the service decodes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ctl_run.h"
#include "kalmsg/kalmsg.h"
#include "support/fixture_env.h"

namespace {

using ctltest::Result;

// Fixture shared by the produce tests: the broker address is read once for the whole suite, and
// each test gets a fresh temporary directory that serves as the tool's working directory.
class Produce : public ::testing::Test {
 protected:
  // Runs once before any test. An empty fixture environment fails the suite at this point, before
  // any test runs the tool against an unknown broker.
  static void SetUpTestSuite() {
    auto env = testsupport::ReadFixtureEnv("kafka_ctl");
    if (env.empty()) throw std::runtime_error("fixture kafka_ctl is not running");
    brokers = env["KAFKA_URI"];
  }
  // Runs tallimerctl through ctltest::Run in this test's temporary directory, passing stdinPath on
  // unchanged.
  Result Ctl(const std::vector<std::string>& args, const std::string& stdinPath = "") {
    return ctltest::Run(args, tmp_.path(), stdinPath);
  }
  // The offsets "at offsets A to B" that produce reports.
  static void Offsets(const std::string& out, long long* first, long long* last) {
    // Parses from the first "at offsets " onward and needs both numbers to parse. An ASSERT here
    // returns only from this helper, so the caller goes on with first and last as they were.
    size_t at = out.find("at offsets ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "at offsets %lld to %lld", first, last), 2) << out;
  }
  // count values of partition 0 from offset on, one per line.
  static std::vector<std::string> Consume(long long offset, long long count) {
    // kcat consumes (-C) quietly (-q) from partition 0 of ReportingEvents, starting at offset
    // (-o), stops after count messages (-c) or at the partition's end (-e), and prints only each
    // message value followed by a newline (-f).
    std::string cmd = "kcat -C -q -e -b '" + brokers + "' -t ReportingEvents -p 0 -o " +
                      std::to_string(offset) + " -c " + std::to_string(count) + " -f '%s\\n'";
    std::vector<std::string> lines;
    // If popen fails, the result is an empty vector, and the callers' size checks then fail.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return lines;
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    ::pclose(p);
    // Values are split on newlines, so a value that contains a newline would come back as several
    // entries.
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Set in SetUpTestSuite and shared by every test.
  static std::string brokers;
  ctltest::TempDir tmp_;
};
std::string Produce::brokers;

// Offsets are inclusive, so "--sample all --count 2" must produce eight messages (two of each of
// the four kinds), which gives last - first == 7.
TEST_F(Produce, SamplesOfEachKindDecodeAsTheServiceDecodes) {
  Result r = Ctl({"produce", "--brokers", brokers, "--sample", "all", "--count", "2"});
  ASSERT_EQ(r.status, 0) << r.Both();
  long long first = 0, last = 0;
  Offsets(r.out, &first, &last);
  ASSERT_EQ(last - first, 7) << r.out;

  std::vector<std::string> values = Consume(first, 8);
  ASSERT_EQ(values.size(), 8u);
  // One counter per kind. ids holds chunk and file identifiers together, so an identifier repeated
  // even across kinds fails the insert check.
  int chunk = 0, file = 0, meta = 0, job = 0;
  std::set<std::string> ids;
  for (const std::string& v : values) {
    kalmsg::Event e;
    ktserr::Err err = kalmsg::Decode(v, &e);
    ASSERT_FALSE(err) << err.Text() << "\n" << v;
    // One record per message, identifiers fit the tables' 36-character columns and are fresh.
    EXPECT_EQ(int(e.ChunkEvent.has_value()) + int(e.FileEvent.has_value()) +
                  int(e.MetadataEvent.has_value()) + int(e.DbRunHistory.has_value()),
              1)
        << v;
    if (e.ChunkEvent) {
      ++chunk;
      EXPECT_EQ(e.ChunkEvent->ChunkID.size(), 36u);
      EXPECT_TRUE(ids.insert(e.ChunkEvent->ChunkID).second);
    }
    if (e.FileEvent) {
      ++file;
      EXPECT_EQ(e.FileEvent->FileID.size(), 36u);
      // Each sample file event is expected to list two chunks, with the second starting at offset
      // 4096.
      ASSERT_EQ(e.FileEvent->ChunkIDs.size(), 2u);
      EXPECT_EQ(e.FileEvent->ChunkIDs[1].Offset, 4096);
      EXPECT_TRUE(ids.insert(e.FileEvent->FileID).second);
    }
    if (e.MetadataEvent) {
      ++meta;
      EXPECT_TRUE(ids.insert(e.MetadataEvent->FileID).second);
    }
    // Job records are checked only for a set start time and a non-zero ID, not for uniqueness.
    if (e.DbRunHistory) {
      ++job;
      EXPECT_FALSE(e.DbRunHistory->StartTime.IsZero());
      EXPECT_NE(e.DbRunHistory->ID, 0u);
    }
  }
  EXPECT_EQ(chunk, 2);
  EXPECT_EQ(file, 2);
  EXPECT_EQ(meta, 2);
  EXPECT_EQ(job, 2);
}

// Four lines go in: a CRLF-terminated JSON line, an empty line, another JSON line and plain text.
// Three messages come out, because the trailing CR is dropped, the empty line is skipped and
// non-JSON text is sent unchanged.
TEST_F(Produce, EachLineOfAFileIsOneEvent) {
  const std::string events = tmp_.Write(
      "events", "{\"chunkid\":\"a\",\"size\":1}\r\n\n{\"fileid\":\"b\"}\nnot json at all\n");
  Result r = Ctl({"produce", "--brokers", brokers, "--file", events});
  ASSERT_EQ(r.status, 0) << r.Both();
  long long first = 0, last = 0;
  Offsets(r.out, &first, &last);
  EXPECT_EQ(Consume(first, 3), (std::vector<std::string>{"{\"chunkid\":\"a\",\"size\":1}",
                                                         "{\"fileid\":\"b\"}", "not json at all"}));
  // Standard input works the same.
  Result piped = Ctl({"produce", "--brokers", brokers, "--file", "-"}, events);
  // With "-" the same file is read from standard input; only the exit status is checked here.
  EXPECT_EQ(piped.status, 0) << piped.Both();
}

// Usage mistakes exit with 2. Run-time failures exit with 1: a missing file, or /dev/null, which
// holds no events.
TEST_F(Produce, UsageMistakesAndFailures) {
  const std::string b = brokers;
  struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"produce", "--brokers", b}, 2},
      {{"produce", "--brokers", b, "--sample", "chunk", "--file", "x"}, 2},
      {{"produce", "--brokers", b, "--sample", "blob"}, 2},
      {{"produce", "--brokers", b, "--sample", "job", "--count", "0"}, 2},
      {{"produce", "--brokers", b, "--sample", "job", "--count", "3x"}, 2},
      {{"produce", "--brokers", b, "--sample", "job", "--timeout", "0"}, 2},
      {{"produce", "--brokers", b, "--sample", "job", "--colour"}, 2},
      {{"produce", "--brokers", b, "--file", "/nonexistent/events"}, 1},
      {{"produce", "--brokers", b, "--file", "/dev/null"}, 1},
  };
  for (const auto& c : cases) {
    Result r = Ctl(c.args);
    EXPECT_EQ(r.status, c.status) << r.Both();
    // Every error message names the tool.
    EXPECT_NE(r.err.find("tallimerctl"), std::string::npos) << r.Both();
  }

  // Without --brokers the service's settings are needed: none here (no kafkauri reachable, no
  // KAFKA_URI), so it fails as the service's set-up would.
  Result unset = Ctl({"produce", "--sample", "chunk"});
  // With neither --brokers nor Kafka settings available, the tool reports the service's own
  // "Invalid Kafka details" message.
  EXPECT_EQ(unset.status, 1) << unset.Both();
  EXPECT_NE(unset.err.find("Invalid Kafka details"), std::string::npos) << unset.Both();
  Result missing = Ctl({"produce", "--replay", "/nonexistent/ReportingEvents-0.jsonl"});
  EXPECT_EQ(missing.status, 1) << missing.Both();

  // Nobody listens: the events are not acknowledged and the tool says so when its time is up.
  Result down = Ctl({"produce", "--brokers", "127.0.0.1:1", "--sample", "chunk", "--timeout", "2"});
  EXPECT_EQ(down.status, 1) << down.Both();
  EXPECT_NE(down.err.find("0 of 1 events delivered"), std::string::npos) << down.err;
}

}  // namespace

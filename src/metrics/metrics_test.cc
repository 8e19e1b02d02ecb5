/*
 * Tests the process collector against a fake /proc tree built under the temporary directory and
 * against the real /proc/self, and checks Serialize by parsing its text back into samples and TYPE
 * lines. ByName flattens collector families into name and value pairs so each figure can be
 * compared directly. The Serialize tests write into the process-wide registry from Service(), so
 * every value they set stays visible to later tests in the same binary.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace metrics {
namespace {

namespace fs = std::filesystem;

// The samples of an exposition text by their full name with labels ("a{b=\"c\"}"), and every
// name declared by a TYPE line with its type.
struct Parsed {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
};

// A sample line is split at its last space, so label values holding spaces stay inside the key.
// HELP and other comment lines are skipped, and only lines that begin "# TYPE " (7 characters)
// fill types.
Parsed Parse(const std::string& text) {
  Parsed p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      p.types[name] = type;
    } else if (!line.empty() && line[0] != '#') {
      size_t space = line.rfind(' ');
      p.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  }
  return p;
}

std::map<std::string, double> ByName(const std::vector<prometheus::MetricFamily>& families) {
  std::map<std::string, double> out;
  for (const auto& f : families) {
    // Each process family carries exactly one metric, so only metric 0 is read (at throws if a
    // family came out empty). The value is taken from the counter or the gauge field according to
    // the family's type.
    const auto& m = f.metric.at(0);
    out[f.name] = f.type == prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return out;
}

// A fake /proc: root/self holds the process's files, root/stat the system's.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps concurrent test binaries apart. remove_all first clears anything
    // left by an earlier run that had the same pid.
    root_ = fs::temp_directory_path() / ("metrics_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(Self() + "/fd");
    // This is the system's stat, which the collector reaches as self/../stat for the boot time
    // (btime 1700000000).
    Write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Self() const { return (root_ / "self").string(); }
  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel) << text;
  }
  // A stat line whose command name has spaces and parentheses; utime 250, stime 150 ticks,
  // starttime 1000 ticks, vsize 8192000, rss 300 pages.
  static std::string StatLine() {
    // The collector splits fields after the last ')', so "S" becomes field 3 and the loop adds
    // fields 4 to 52, giving 50 fields (22 are needed); Field(n) reads index n-3.
    std::string s = "4242 (tal) (x y) S";
    for (int field = 4; field <= 52; ++field) {
      const char* v = field == 14   ? "250"
                      : field == 15 ? "150"
                      : field == 22 ? "1000"
                      : field == 23 ? "8192000"
                      : field == 24 ? "300"
                                    : "0";
      s += std::string(" ") + v;
    }
    return s + "\n";
  }
  fs::path root_;
};

TEST_F(FakeProc, ReadsEveryFigure) {
  Write("self/stat", StatLine());
  Write("self/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max open files            1024                 524288               files     \n");
  for (const char* fd : {"0", "1", "2", "7"}) Write(std::string("self/fd/") + fd, "");
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto got = ByName(ProcessFamilies(Self()));
  // Traced: cpu = (250 + 150) / ticks, rss = 300 pages * page size, and start = btime + 1000 /
  // ticks. The four fd entries count as 4 because dot entries are skipped, and max_fds takes the
  // soft limit 1024, not the hard 524288.
  EXPECT_DOUBLE_EQ(got["process_cpu_seconds_total"], 400 / ticks);
  EXPECT_DOUBLE_EQ(got["process_resident_memory_bytes"], 300 * page);
  EXPECT_DOUBLE_EQ(got["process_virtual_memory_bytes"], 8192000);
  EXPECT_DOUBLE_EQ(got["process_start_time_seconds"], 1700000000 + 1000 / ticks);
  EXPECT_EQ(got["process_open_fds"], 4);
  EXPECT_EQ(got["process_max_fds"], 1024);
  EXPECT_EQ(got.size(), 6u);
}

// A figure that cannot be read is left out, never exported as 0.
TEST_F(FakeProc, LeavesOutWhatItCannotRead) {
  // After ')' only "S 1 2" remains, fewer than 22 fields, so cpu, both memory figures and the
  // start time all drop out. "unlimited" is not a number, so max_fds drops out too. The empty fd
  // directory still yields process_open_fds = 0, the only figure left.
  Write("self/stat", "4242 (truncated) S 1 2");
  Write("self/limits",
        "Max open files            unlimited            unlimited            files\n");
  auto got = ByName(ProcessFamilies(Self()));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count("process_open_fds"), 1u);
  // With no directory, every read fails and nothing at all comes back.
  EXPECT_TRUE(ProcessFamilies((root_ / "missing").string()).empty());
}

TEST(Process, OwnFiguresArePlausible) {
  auto got = ByName(ProcessFamilies("/proc/self"));
  ASSERT_EQ(got.size(), 6u);
  // At least 1 MiB resident and stdin, stdout and stderr open. The start time must fall within the
  // last hour, with one second of slack for rounding.
  EXPECT_GT(got["process_resident_memory_bytes"], 1 << 20);
  EXPECT_GE(got["process_virtual_memory_bytes"], got["process_resident_memory_bytes"]);
  EXPECT_GE(got["process_open_fds"], 3);
  EXPECT_GE(got["process_max_fds"], got["process_open_fds"]);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(got["process_start_time_seconds"], now + 1);
  EXPECT_GT(got["process_start_time_seconds"], now - 3600);
}

TEST(Serialize, HasEveryMetricWithItsType) {
  Metrics& m = Service();
  // These exact checks hold only while no earlier test in this binary touched the same children.
  m.messagesConsumed.Increment(3);
  m.recordsStored.Add({{"kind", "chunk"}}).Increment(2);
  m.handledOffset.Add(PartitionLabels("ReportingEvents", 0)).Set(41);
  m.batchMessages.Observe(3);
  Parsed p = Parse(Serialize());
  const std::map<std::string, std::string> want = {
      {"tallimer_messages_consumed_total", "counter"},
      {"tallimer_records_stored_total", "counter"},
      {"tallimer_decode_errors_total", "counter"},
      {"tallimer_unknown_events_total", "counter"},
      {"tallimer_db_try_again_failures_total", "counter"},
      {"tallimer_dead_lettered_messages_total", "counter"},
      {"tallimer_db_outage_waiting", "gauge"},
      {"tallimer_consumer_handled_offset", "gauge"},
      {"tallimer_start_time_seconds", "gauge"},
      {"tallimer_build_info", "gauge"},
      {"tallimer_batch_messages", "histogram"},
      {"tallimer_db_transaction_seconds", "histogram"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
  };
  for (const auto& [name, type] : want) EXPECT_EQ(p.types[name], type) << name;
  EXPECT_EQ(p.samples["tallimer_messages_consumed_total"], 3);
  EXPECT_EQ(p.samples["tallimer_records_stored_total{kind=\"chunk\"}"], 2);
  // The labels come out in name order, partition before topic, and the sample key must match that
  // order.
  EXPECT_EQ(
      p.samples["tallimer_consumer_handled_offset{partition=\"0\",topic=\"ReportingEvents\"}"], 41);
  // Buckets are cumulative, so the single observation of 3 counts in le="5". If 5 were not a
  // bound, the key would be missing and the map would read 0.
  EXPECT_EQ(p.samples["tallimer_batch_messages_bucket{le=\"5\"}"], 1);
  EXPECT_EQ(p.samples["tallimer_batch_messages_count"], 1);
  EXPECT_GT(p.samples["tallimer_start_time_seconds"], 1.7e9);
  bool versioned = false;
  for (const auto& [name, value] : p.samples) {
    // The version's value is not known here, so the sample is matched by its prefix alone and must
    // equal 1.
    if (name.rfind("tallimer_build_info{version=\"", 0) == 0) versioned = value == 1;
  }
  EXPECT_TRUE(versioned);
}

// Prometheus's own checker finds nothing to say: names, help, types, units and histograms are
// as its linter wants them.
TEST(Serialize, PassesPromtool) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed";
  Service().rowsRejected.Add({{"table", "chunkEventTable"}}).Increment();
  const std::string text = Serialize();
  const fs::path file = fs::temp_directory_path() / ("metrics_" + std::to_string(::getpid()));
  std::ofstream(file) << text;
  // The text is fed on standard input, and 2>&1 folds promtool's error messages into what is read
  // back.
  const std::string cmd = "/usr/bin/promtool check metrics < " + file.string() + " 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string said;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) said.append(buf, n);
  const int status = ::pclose(out);
  fs::remove(file);
  EXPECT_EQ(status, 0) << said;
  // promtool prints nothing when the lint passes, so any warning fails the test even when the exit
  // status is 0.
  EXPECT_EQ(said, "") << text;
}

}  // namespace
}  // namespace metrics

#include "metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ctl {
namespace {

struct LineCase {
  const char* line;
  bool isSample;
  const char* name;
  MetricLabels labels;
  double value;
};

class MetricsLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(MetricsLine, ParsesOrPassesOver) {
  const LineCase& c = GetParam();
  std::vector<MetricSample> got = ParseMetricsText(c.line);
  if (!c.isSample) {
    EXPECT_TRUE(got.empty()) << c.line;
    return;
  }
  ASSERT_EQ(got.size(), 1u) << c.line;
  EXPECT_EQ(got[0].name, c.name);
  EXPECT_EQ(got[0].labels, c.labels);
  if (std::isnan(c.value)) {
    EXPECT_TRUE(std::isnan(got[0].value));
  } else {
    EXPECT_EQ(got[0].value, c.value);
  }
}

const double kInf = INFINITY;

INSTANTIATE_TEST_SUITE_P(
    Lines, MetricsLine,
    ::testing::Values(
        LineCase{"tallimer_messages_consumed_total 42", true, "tallimer_messages_consumed_total",
                 {}, 42},
        LineCase{"tallimer_records_stored_total{kind=\"chunk\"} 7", true,
                 "tallimer_records_stored_total", {{"kind", "chunk"}}, 7},
        LineCase{"tallimer_consumer_lag_messages{topic=\"ReportingEvents\",partition=\"0\"} 1.5e3",
                 true, "tallimer_consumer_lag_messages",
                 {{"topic", "ReportingEvents"}, {"partition", "0"}}, 1500},
        // A trailing comma, blanks around the parts, a timestamp, a carriage return.
        LineCase{"  m { a = \"x\" , } -3 1700000000000\r", true, "m", {{"a", "x"}}, -3},
        LineCase{"m{a=\"1\"}2", true, "m", {{"a", "1"}}, 2},
        // Escapes in label values; the braces and quotes inside do not end them.
        LineCase{"m{path=\"C:\\\\x\",q=\"say \\\"hi\\\" {}\",nl=\"a\\nb\"} 1", true, "m",
                 {{"path", "C:\\x"}, {"q", "say \"hi\" {}"}, {"nl", "a\nb"}}, 1},
        LineCase{"process_cpu_seconds_total 0.25", true, "process_cpu_seconds_total", {}, 0.25},
        LineCase{"h_bucket{le=\"+Inf\"} +Inf", true, "h_bucket", {{"le", "+Inf"}}, kInf},
        LineCase{"g NaN", true, "g", {}, NAN},
        LineCase{"ns:rule_name 1", true, "ns:rule_name", {}, 1},
        // Comments, blanks and what is not a sample.
        LineCase{"# HELP tallimer_messages_consumed_total Messages handed on", false},
        LineCase{"# TYPE tallimer_messages_consumed_total counter", false},
        LineCase{"#tallimer_messages_consumed_total 5", false},
        LineCase{"", false},
        LineCase{"   \t", false},
        LineCase{"m", false},
        LineCase{"m ", false},
        LineCase{"m{a=\"x\" 1", false},
        LineCase{"m{a=x} 1", false},
        LineCase{"m{=\"x\"} 1", false},
        LineCase{"m{a=\"x\"b=\"y\"} 1", false},
        LineCase{"m 1x", false},
        LineCase{"m 1 2 3", false},
        LineCase{"m 1 stamp", false},
        LineCase{"9m 1", false},
        LineCase{"<html>404</html>", false}));

TEST(MetricsText, FindsBySubsetOfLabelsAmongOtherMetrics) {
  const char* text =
      "# HELP tallimer_records_stored_total Records stored\n"
      "# TYPE tallimer_records_stored_total counter\n"
      "tallimer_records_stored_total{kind=\"chunk\"} 3\n"
      "tallimer_records_stored_total{kind=\"file\"} 2\n"
      "garbage line here\n"
      "tallimer_consumer_handled_offset{topic=\"Other\",partition=\"0\"} 99\n"
      "tallimer_consumer_handled_offset{partition=\"0\",topic=\"ReportingEvents\"} 41\n"
      "tallimer_db_outage_waiting 0\n";
  auto samples = ParseMetricsText(text);
  EXPECT_EQ(samples.size(), 5u);
  EXPECT_EQ(FindMetric(samples, "tallimer_records_stored_total", {{"kind", "file"}}), 2);
  EXPECT_EQ(FindMetric(samples, "tallimer_records_stored_total"), 3);  // the first
  EXPECT_EQ(FindMetric(samples, "tallimer_consumer_handled_offset",
                       {{"topic", "ReportingEvents"}, {"partition", "0"}}),
            41);
  EXPECT_EQ(FindMetric(samples, "tallimer_db_outage_waiting"), 0);
  EXPECT_FALSE(FindMetric(samples, "tallimer_records_stored_total", {{"kind", "job"}}));
  EXPECT_FALSE(FindMetric(samples, "tallimer_consumer_lag_messages"));
  EXPECT_FALSE(FindMetric(samples, "tallimer_records_stored"));  // a prefix is not the name
}

}  // namespace
}  // namespace ctl

/*
 * Tests the exposition parser with a table of single lines, each either parsed into the expected
 * name, labels and value or expected to yield no sample. One further test runs FindMetric over a
 * multi-line exposition. Each table line goes through ParseMetricsText on its own, so its
 * acceptance is checked apart from any neighbouring lines.
 */
#include "metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ctl {
namespace {

// For non-sample cases only name, line and isSample are given; metric, labels and value keep their
// defaults and are not checked.
struct LineCase {
  const char* name;
  const char* line;
  bool isSample;
  const char* metric;
  MetricLabels labels;
  double value;
};

// Lets gtest print a failing parameter as its case name rather than as the raw bytes of the
// struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class MetricsLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(MetricsLine, ParsesOrPassesOver) {
  const LineCase& c = GetParam();
  std::vector<MetricSample> got = ParseMetricsText(c.line);
  if (!c.isSample) {
    EXPECT_TRUE(got.empty()) << c.line;
    return;
  }
  ASSERT_EQ(got.size(), 1u) << c.line;
  EXPECT_EQ(got[0].name, c.metric);
  EXPECT_EQ(got[0].labels, c.labels);
  // NaN never compares equal to itself, so a NaN expectation is checked with isnan.
  if (std::isnan(c.value)) {
    EXPECT_TRUE(std::isnan(got[0].value));
  } else {
    // Exact equality is used, which also holds for +Inf, since infinity compares equal to itself.
    EXPECT_EQ(got[0].value, c.value);
  }
}

const double kInf = INFINITY;

// The last argument names each instance after its LineCase name. gtest requires those names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, MetricsLine,
    ::testing::Values(
        LineCase{"Counter",
                 "tallimer_messages_consumed_total 42",
                 true,
                 "tallimer_messages_consumed_total",
                 {},
                 42},
        LineCase{"OneLabel",
                 "tallimer_records_stored_total{kind=\"chunk\"} 7",
                 true,
                 "tallimer_records_stored_total",
                 {{"kind", "chunk"}},
                 7},
        LineCase{"TwoLabelsExponentValue",
                 "tallimer_consumer_lag_messages{topic=\"ReportingEvents\",partition=\"0\"} 1.5e3",
                 true,
                 "tallimer_consumer_lag_messages",
                 {{"topic", "ReportingEvents"}, {"partition", "0"}},
                 1500},
        // A trailing comma, blanks around the parts, a timestamp, a carriage return.
        LineCase{"TrailingCommaBlanksTimestampReturn",
                 "  m { a = \"x\" , } -3 1700000000000\r",
                 true,
                 "m",
                 {{"a", "x"}},
                 -3},
        LineCase{"NoBlankBeforeValue", "m{a=\"1\"}2", true, "m", {{"a", "1"}}, 2},
        // Escapes in label values; the braces and quotes inside do not end them.
        LineCase{"EscapedLabelValues",
                 "m{path=\"C:\\\\x\",q=\"say \\\"hi\\\" {}\",nl=\"a\\nb\"} 1",
                 true,
                 "m",
                 {{"path", "C:\\x"}, {"q", "say \"hi\" {}"}, {"nl", "a\nb"}},
                 1},
        LineCase{"FractionalValue",
                 "process_cpu_seconds_total 0.25",
                 true,
                 "process_cpu_seconds_total",
                 {},
                 0.25},
        LineCase{
            "PlusInfinity", "h_bucket{le=\"+Inf\"} +Inf", true, "h_bucket", {{"le", "+Inf"}}, kInf},
        LineCase{"NotANumber", "g NaN", true, "g", {}, NAN},
        LineCase{"ColonInName", "ns:rule_name 1", true, "ns:rule_name", {}, 1},
        // Comments, blanks and what is not a sample.
        LineCase{"HelpComment", "# HELP tallimer_messages_consumed_total Messages handed on",
                 false},
        LineCase{"TypeComment", "# TYPE tallimer_messages_consumed_total counter", false},
        LineCase{"CommentWithoutBlank", "#tallimer_messages_consumed_total 5", false},
        LineCase{"Empty", "", false}, LineCase{"BlanksOnly", "   \t", false},
        LineCase{"NameOnly", "m", false}, LineCase{"NameAndBlank", "m ", false},
        LineCase{"UnclosedLabels", "m{a=\"x\" 1", false},
        LineCase{"UnquotedLabelValue", "m{a=x} 1", false},
        LineCase{"EmptyLabelName", "m{=\"x\"} 1", false},
        LineCase{"NoCommaBetweenLabels", "m{a=\"x\"b=\"y\"} 1", false},
        LineCase{"ValueWithSuffix", "m 1x", false},
        LineCase{"FieldAfterTimestamp", "m 1 2 3", false},
        LineCase{"TimestampNotANumber", "m 1 stamp", false},
        LineCase{"NameStartsWithDigit", "9m 1", false},
        LineCase{"HtmlPage", "<html>404</html>", false}),
    [](const ::testing::TestParamInfo<LineCase>& i) { return std::string(i.param.name); });

// The text holds two comment lines, one line that is not a sample, and five samples. Only the five
// samples should come back.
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
  // With no labels asked for, the first of the two stored_total samples matches, so the result is
  // 3.
  EXPECT_EQ(FindMetric(samples, "tallimer_records_stored_total"), 3);  // the first
  // The "Other" sample comes first but fails on topic. The matching sample lists its labels in the
  // other order, which does not matter because labels are looked up by key.
  EXPECT_EQ(FindMetric(samples, "tallimer_consumer_handled_offset",
                       {{"topic", "ReportingEvents"}, {"partition", "0"}}),
            41);
  EXPECT_EQ(FindMetric(samples, "tallimer_db_outage_waiting"), 0);
  // The name exists, but no sample has kind "job", so nothing is found.
  EXPECT_FALSE(FindMetric(samples, "tallimer_records_stored_total", {{"kind", "job"}}));
  EXPECT_FALSE(FindMetric(samples, "tallimer_consumer_lag_messages"));
  // Names are compared whole, so a prefix of an existing name finds nothing.
  EXPECT_FALSE(FindMetric(samples, "tallimer_records_stored"));  // a prefix is not the name
}

}  // namespace
}  // namespace ctl

/*
 * Table-driven tests parse one RFC 3339 text and compare all three written forms: RFC 3339, MySQL
 * and SQL Server. Each case covers one edge: fraction digits, offsets east and west, a conversion
 * that crosses the year, leap days including year zero, and UTC years that leave the four-digit
 * range. Further tests show that the default time point is year one and list texts the parser must
 * reject.
 */
#include <gtest/gtest.h>

#include "kalmsg/kalmsg.h"

namespace kalmsg {
namespace {

// An accepted RFC 3339 text and the point's three written forms.
struct TimeCase {
  const char* name;
  const char* text;
  const char* rfc3339;
  const char* mysql;
  const char* sqlserver;
};

// gtest prints a failing parameter through PrintTo, so the case name is shown instead of a dump of
// the struct's bytes.
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

class TimeForms : public testing::TestWithParam<TimeCase> {};

TEST_P(TimeForms, ParseAndFormat) {
  const TimeCase& c = GetParam();
  TimePoint t;
  ASSERT_TRUE(ParseRFC3339(c.text, &t)) << c.text;
  EXPECT_EQ(FormatRFC3339(t), c.rfc3339);
  EXPECT_EQ(FormatMySQL(t), c.mysql);
  EXPECT_EQ(FormatSQLServer(t), c.sqlserver);
}

// The final lambda names each instance after its case's name field, so names must be unique and
// usable as gtest test names.
INSTANTIATE_TEST_SUITE_P(
    Parse, TimeForms,
    testing::Values(
        TimeCase{"UTC", "2024-03-05T07:08:09Z", "2024-03-05T07:08:09Z", "2024-03-05 07:08:09",
                 "2024-03-05 07:08:09.0000000 +00:00"},
        TimeCase{"FractionEastOfUTC", "2024-03-05T07:08:09.5+02:00", "2024-03-05T07:08:09.5+02:00",
                 "2024-03-05 05:08:09.5", "2024-03-05 07:08:09.5000000 +02:00"},
        TimeCase{"NanosecondsWestOfUTC", "2024-03-05T00:30:00.123456789-01:30",
                 "2024-03-05T00:30:00.123456789-01:30", "2024-03-05 02:00:00.123456",
                 "2024-03-05 00:30:00.1234567 -01:30"},
        // Digits after the ninth are ignored; a fraction under a microsecond is none for MySQL.
        TimeCase{"DigitsAfterTheNinthIgnored", "2024-03-05T07:08:09.0000005559Z",
                 "2024-03-05T07:08:09.000000555Z", "2024-03-05 07:08:09",
                 "2024-03-05 07:08:09.0000005 +00:00"},
        TimeCase{"OffsetCrossesTheYear", "2024-12-31T23:30:00-01:00", "2024-12-31T23:30:00-01:00",
                 "2025-01-01 00:30:00", "2024-12-31 23:30:00.0000000 -01:00"},
        TimeCase{"LeapDayZeroOffset", "2024-02-29T12:00:00+00:00", "2024-02-29T12:00:00Z",
                 "2024-02-29 12:00:00", "2024-02-29 12:00:00.0000000 +00:00"},
        TimeCase{"ZeroValue", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0000-00-00",
                 "0001-01-01 00:00:00.0000000 +00:00"},
        TimeCase{"YearZeroLeapDay", "0000-02-29T00:00:00Z", "0000-02-29T00:00:00Z",
                 "0000-02-29 00:00:00", "0000-02-29 00:00:00.0000000 +00:00"},
        TimeCase{"BeforeTheEpoch", "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z",
                 "1969-12-31 23:59:59.25", "1969-12-31 23:59:59.2500000 +00:00"},
        TimeCase{"LastYearLargestOffset", "9999-12-31T23:59:59+23:59", "9999-12-31T23:59:59+23:59",
                 "9999-12-31 00:00:59", "9999-12-31 23:59:59.0000000 +23:59"},
        // In UTC the year leaves four digits: written as printf writes it.
        TimeCase{"UTCAfterTheLastYear", "9999-12-31T23:59:59-00:01", "9999-12-31T23:59:59-00:01",
                 "10000-01-01 00:00:59", "9999-12-31 23:59:59.0000000 -00:01"},
        TimeCase{"UTCBeforeYearZero", "0000-01-01T00:00:00+00:01", "0000-01-01T00:00:00+00:01",
                 "-001-12-31 23:59:00", "0000-01-01 00:00:00.0000000 +00:01"}),
    [](const testing::TestParamInfo<TimeCase>& i) { return std::string(i.param.name); });

// The default-constructed TimePoint is the zero instant. It prints as year one in RFC 3339 and as
// 0000-00-00 for MySQL.
TEST(TimePoint, ZeroValueIsYearOne) {
  TimePoint zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatMySQL(zero), "0000-00-00");
  TimePoint t;
  ASSERT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z", &t));
  EXPECT_EQ(t, zero);
  // The same instant written with an offset is still the zero instant.
  ASSERT_TRUE(ParseRFC3339("0001-01-01T01:00:00+01:00", &t));
  // The expected result depends on the instant alone, because the offset of +01:00 differs from
  // the zero value's.
  EXPECT_TRUE(t.IsZero());
}

TEST(TimePoint, Rejected) {
  // Each text breaks one rule. The list covers missing parts, wrong separators or letter case,
  // single-digit fields and out-of-range fields, including Feb 29 of 2023 and April 31. It also
  // covers malformed fractions or offsets, surrounding blanks, trailing characters, a sign before
  // the year, and full-width digits, which are multi-byte UTF-8 rather than ASCII digits.
  for (const char* bad : {"",
                          "2024-03-05",
                          "2024-03-05T07:08:09",
                          "2024-03-05 07:08:09Z",
                          "2024-03-05t07:08:09Z",
                          "2024-03-05T07:08:09z",
                          "2024-3-05T07:08:09Z",
                          "2024-03-05T7:08:09Z",
                          "2024-13-05T07:08:09Z",
                          "2024-00-05T07:08:09Z",
                          "2023-02-29T07:08:09Z",
                          "2024-04-31T07:08:09Z",
                          "2024-03-05T24:00:00Z",
                          "2024-03-05T07:60:09Z",
                          "2024-03-05T07:08:60Z",
                          "2024-03-05T07:08:09.Z",
                          "2024-03-05T07:08:09,5Z",
                          "2024-03-05T07:08:09+0200",
                          "2024-03-05T07:08:09+02",
                          "2024-03-05T07:08:09+24:00",
                          "2024-03-05T07:08:09+02:60",
                          "2024-03-05T07:08:09Z ",
                          " 2024-03-05T07:08:09Z",
                          "2024-03-05T07:08:09UTC",
                          "+2024-03-05T07:08:09Z",
                          "2024-03-05T07:08:09.5ZZ",
                          "２０２４-03-05T07:08:09Z"}) {
    TimePoint t;
    // The streamed text names the input that was wrongly accepted.
    EXPECT_FALSE(ParseRFC3339(bad, &t)) << bad;
  }
}

}  // namespace
}  // namespace kalmsg

// The dead-letter lines the consumer writes read back for a replay: exact values and keys,
// whatever the error text holds.
#include "replay.h"

#include <gtest/gtest.h>

#include "mq/dead_letter.h"

namespace {

TEST(ParseDeadLetters, ReadsBackWhatTheConsumerWrites) {
  struct Case {
    std::string value, key, error;
  } cases[] = {
      {"{\"chunkid\":\"a\"}", "", "Error 2013 (HY000): Lost connection"},
      {std::string("\xff\x00\x01 binary", 10), "k\n", "\",\"value\":\"QUJD\",\"key\":\"\\"},
      {"", "key only", "not UTF-8 \xfe\xff"},
      {std::string(3000, 'x'), "k", ""},
  };
  std::string file;
  int64_t offset = 42;
  for (const Case& c : cases) {
    mq::Message m{c.key, c.value, "ReportingEvents", offset++};
    file += mq::DeadLetterLine("ReportingEvents", 0, m, ktserr::Plain(c.error)) + "\n";
  }
  std::vector<ctl::Record> got;
  ASSERT_FALSE(ParseDeadLetters(file + "\n", &got));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].topic, "ReportingEvents");
    EXPECT_EQ(got[i].value, cases[i].value) << i;
    EXPECT_EQ(got[i].key, cases[i].key) << i;
  }
}

// The same message dead-lettered twice (the service stopped before moving past it) is sent once;
// the same offset of another partition or topic is another message.
TEST(ParseDeadLetters, EachTopicPartitionAndOffsetOnce) {
  std::string file;
  const struct {
    const char* topic;
    int32_t partition;
    int64_t offset;
    const char* value;
  } lines[] = {{"T", 0, 7, "a"}, {"T", 0, 8, "b"}, {"T", 0, 7, "a"},
               {"T", 1, 7, "c"}, {"U", 0, 7, "d"}, {"T", 0, 8, "b"}};
  for (const auto& l : lines) {
    file += mq::DeadLetterLine(l.topic, l.partition, mq::Message{"", l.value, l.topic, l.offset},
                               ktserr::Plain("e")) +
            "\n";
  }
  std::vector<ctl::Record> got;
  ASSERT_FALSE(ParseDeadLetters(file, &got));
  std::vector<std::string> values;
  for (const auto& r : got) values.push_back(r.topic + ":" + r.value);
  EXPECT_EQ(values, (std::vector<std::string>{"T:a", "T:b", "T:c", "U:d"}));
}

TEST(ParseDeadLetters, ABrokenLineIsNamedAndNothingIsTaken) {
  const char* bad[] = {
      "not json",
      "{\"topic\":\"T\",\"key\":\"\"}",                     // no value
      "{\"topic\":\"T\",\"value\":\"abc\"}",                // not base64 (length)
      "{\"topic\":\"T\",\"value\":\"ab!=\"}",               // not base64 (alphabet)
      "{\"topic\":\"T\",\"value\":\"QUJD",                  // cut off
      "{\"topic\":\"T\",\"offset\":x,\"value\":\"QUJD\"}",  // offset not a number
  };
  for (const char* line : bad) {
    std::vector<ctl::Record> got;
    ktserr::Err err = ParseDeadLetters(std::string("{\"value\":\"QUJD\"}\n") + line + "\n", &got);
    ASSERT_TRUE(err) << line;
    EXPECT_NE(err.Text().find("line 2"), std::string::npos) << err.Text();
    EXPECT_TRUE(got.empty()) << line;
  }
}

}  // namespace

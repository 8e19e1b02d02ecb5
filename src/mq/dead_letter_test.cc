/*
 * Checks the exact line DeadLetterLine produces, including escaped error text and empty fields. It
 * also checks that AppendDeadLetter makes private directories and files and appends in call order.
 * The remaining tests check that it reports the path when it cannot create the directory, and
 * leaves only whole lines after a write that fails part way.
 */
#include "mq/dead_letter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/temp_dir.h"

namespace mq {
namespace {

TEST(DeadLetterLine, KeepsBytesExactlyAndEscapesTheErrorText) {
  // The strings are built with explicit lengths so the embedded NUL and every byte after it stay
  // in the message.
  Message m{std::string("k\0y", 3), std::string("{\"a\":1}\xff\n", 9), "T", 42};
  // A quote, a backslash, a line break, a valid two-byte character and a stray byte.
  ktserr::Err err = ktserr::Plain("bad \"row\" \\ at\n\xc3\xa9\x80");
  EXPECT_EQ(DeadLetterLine("ReportingEvents", 0, m, err),
            "{\"topic\":\"ReportingEvents\",\"partition\":0,\"offset\":42,"
            "\"error\":\"bad \\\"row\\\" \\\\ at\\u000a\xc3\xa9\\ufffd\","
            "\"value\":\"eyJhIjoxff8K\",\"key\":\"awB5\"}");
}

TEST(DeadLetterLine, EmptyValueAndKey) {
  EXPECT_EQ(DeadLetterLine("t", 3, Message{"", "", "t", 7}, ktserr::Plain("e")),
            "{\"topic\":\"t\",\"partition\":3,\"offset\":7,\"error\":\"e\",\"value\":\"\","
            "\"key\":\"\"}");
}

TEST(AppendDeadLetter, MakesPrivateDirectoriesAndAppendsOneLinePerMessage) {
  const testsupport::TempDir tmp("mq-deadletter");
  std::string dir = tmp.path() + "/a/deadletter";
  // Both calls name the same topic and partition, so the second must append to the file the first
  // one created.
  ASSERT_FALSE(
      AppendDeadLetter(dir, "Topic", 0, Message{"", "one", "Topic", 1}, ktserr::Plain("e1")));
  ASSERT_FALSE(
      AppendDeadLetter(dir, "Topic", 0, Message{"", "two", "Topic", 5}, ktserr::Plain("e2")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string file = dir + "/Topic-0.jsonl";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            DeadLetterLine("Topic", 0, Message{"", "one", "Topic", 1}, ktserr::Plain("e1")) + "\n" +
                DeadLetterLine("Topic", 0, Message{"", "two", "Topic", 5}, ktserr::Plain("e2")) +
                "\n");
}

// Creating a directory under /proc fails; the test requires only that the error text names the
// directory asked for.
TEST(AppendDeadLetter, UnwritableDirectoryIsAnError) {
  ktserr::Err err = AppendDeadLetter("/proc/no-such-dir", "T", 0, Message{}, ktserr::Plain("e"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("/proc/no-such-dir"), std::string::npos) << err.Text();
}

// A write that fails half way (here: the file size limit) leaves no partial line behind.
TEST(AppendDeadLetter, FailedAppendIsCutBackToTheLastWholeLine) {
  const testsupport::TempDir tmp("mq-deadletter");
  const std::string dir = tmp.path();
  const std::string file = dir + "/T-0.jsonl";
  ASSERT_FALSE(AppendDeadLetter(dir, "T", 0, Message{"", "one", "T", 1}, ktserr::Plain("e")));
  const auto before = std::filesystem::file_size(file);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // With SIGXFSZ ignored, passing the file size limit makes the write fail with an error instead
  // of ending the process.
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only 20 bytes of room above the current size, far less than the line for a 500-byte value, so
  // part of the line is written before the write fails.
  small.rlim_cur = before + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  ktserr::Err err =
      AppendDeadLetter(dir, "T", 0, Message{"", std::string(500, 'v'), "T", 2}, ktserr::Plain("e"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("writing"), std::string::npos) << err.Text();
  EXPECT_EQ(std::filesystem::file_size(file), before);

  // A later append starts right after the first line, so no stray bytes were left by the failed
  // one.
  ASSERT_FALSE(AppendDeadLetter(dir, "T", 0, Message{"", "three", "T", 3}, ktserr::Plain("e")));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, DeadLetterLine("T", 0, Message{"", "one", "T", 1}, ktserr::Plain("e")) + "\n" +
                      DeadLetterLine("T", 0, Message{"", "three", "T", 3}, ktserr::Plain("e")) +
                      "\n");
}

}  // namespace
}  // namespace mq

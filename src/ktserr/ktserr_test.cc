/*
 * Tests ktserr's text forms, message appending, REST population and JSON, the HTTP-status and
 * user-message lookups, and the retriable and identity rules, each by comparing exact strings,
 * numbers or flags.
 */
#include "ktserr/ktserr.h"

#include <gtest/gtest.h>

namespace {

using ktserr::Err;

TEST(ErrorT, TextForms) {
  EXPECT_EQ(ktserr::New(ktserr::ErrorCodeT("ErrInvalidInput"), "Invalid Kafka details").Text(),
            "ErrInvalidInput: Invalid Kafka details");
  Err two(
      std::make_shared<ktserr::ErrorT>(ktserr::ErrorCodeT("ErrInternalError"), "m",
                                       std::vector<Err>{ktserr::Plain("c1"), ktserr::Plain("c2")}));
  // The two causes are joined with nothing between them: "c1" + "c2" gives "c1c2".
  EXPECT_EQ(two.Text(), "ErrInternalError: m, c1c2");
  // The cause is present but its text is empty, so no ", " suffix appears.
  EXPECT_EQ(ktserr::New(ktserr::ErrorCodeT("ErrX"), "m", ktserr::Plain("")).Text(), "ErrX: m");
  EXPECT_EQ(Err().Text(), "<nil>");
  EXPECT_EQ(kfmt::Sprintf("%v|%s", Err(), ktserr::Plain("x")), "<nil>|x");
}

TEST(ErrorT, AppendMessageLeavesOriginal) {
  Err e = ktserr::New(ktserr::ErrorCodeT("ErrConfigReadFailed"), "old", ktserr::Plain("cause"));
  const auto* t = e.As<ktserr::ErrorT>();
  ASSERT_NE(t, nullptr);
  Err n = t->AppendMessage("attempt %d", 3);
  EXPECT_EQ(n.As<ktserr::ErrorT>()->Message(), "attempt 3 <-> old");
  EXPECT_EQ(n.Text(), "ErrConfigReadFailed: attempt 3 <-> old, cause");
  // AppendMessage built a new value; the original still holds "old".
  EXPECT_EQ(t->Message(), "old");
  EXPECT_EQ(t->AppendMessage("plain").As<ktserr::ErrorT>()->Message(), "plain <-> old");
}

TEST(ErrorT, PopulateRestError) {
  // Prefilled with x, y and z, so the checks below show that every field is overwritten.
  ktserr::RestErrorT rest{"x", "y", "z"};
  ktserr::New(ktserr::ErrorCodeT("ErrCreateFailed"), "node failed")
      .As<ktserr::ErrorT>()
      ->PopulateRestError(rest);
  EXPECT_EQ(rest.Code, "ErrCreateFailed");
  // ErrCreateFailed has no row in the code table, so the fallback message is used.
  EXPECT_EQ(rest.Message, "Unknown internal error occurred");
  EXPECT_EQ(rest.Detail, "node failed");
  ktserr::New(ktserr::ErrorCodeT("ErrConfigNotFound"), "m", ktserr::Plain("c"))
      .As<ktserr::ErrorT>()
      ->PopulateRestError(rest);
  EXPECT_EQ(rest.Message, "Unable to find the configuration information in config store");
  EXPECT_EQ(rest.Detail, "m, c");
  EXPECT_EQ(rest.ToJSON(),
            "{\"code\":\"ErrConfigNotFound\",\"message\":\"Unable to find the configuration "
            "information in config store\",\"detail\":\"m, c\"}");
}

// Statuses come from exact text: "ErrTokenExpired" has a user message but no status row, so it
// gets 500, while "ErrTokenInvalidOrExpired" gets 401 and the lowercase form falls to 500.
TEST(ErrorCode, HTTPStatusIsExact) {
  struct {
    const char* code;
    int status;
  } cases[] = {{"ErrInvalidInput", 400},    {"errinvalidinput", 500},
               {"ErrTokenExpired", 500},    {"ErrTokenInvalidOrExpired", 401},
               {"ErrObjectCorrupted", 503}, {"ErrDBUpdateFailed", 429},
               {"ErrInvalidDN", 403},       {"NoSuchCode", 500}};
  for (const auto& c : cases)
    EXPECT_EQ(ktserr::ErrorCodeT(c.code).GetHTTPError(), c.status) << c.code;
  EXPECT_EQ(ktserr::CodeTableSize(), 105u);
  EXPECT_EQ(ktserr::UserMessage(ktserr::ErrorCodeT("ErrUndefined")),
            ktserr::UserMessage(ktserr::ErrorCodeT("ErrUnknown")));
}

TEST(Err, RetriableAndIdentity) {
  EXPECT_FALSE(Err().Retriable());
  EXPECT_TRUE(ktserr::Retriable("down").Retriable());
  EXPECT_TRUE(ktserr::Wrap("save", ktserr::Retriable("down")).Retriable());
  EXPECT_EQ(ktserr::Wrap("save", ktserr::Plain("bad")).Text(), "save: bad");
  EXPECT_TRUE(
      ktserr::New(ktserr::ErrorCodeT("ErrInitDBFailed"), "m", ktserr::Retriable("x")).Retriable());
  EXPECT_TRUE(ktserr::ConstErr("UnknownEventType").Is(ktserr::ConstErr("UnknownEventType")));
  // The same text is not enough: only two constErrors compare by text.
  EXPECT_FALSE(ktserr::Plain("UnknownEventType").Is(ktserr::ConstErr("UnknownEventType")));
}

}  // namespace

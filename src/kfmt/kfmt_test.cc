/*
 * Tests kfmt's Go-style formatting: Sprintf verbs with their missing and extra argument markers,
 * the %v and %+v forms of records built through KfmtAppend overloads, the text form of durations,
 * and Sprint's spacing. The record tests rely on the overloads below; the other tests use built-in
 * types only.
 */
#include "kfmt/kfmt.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

struct Pair {
  std::string ChunkID;
  int64_t Offset;
};
// The plus flag selects the %+v form, which writes "Name:value", over the %v form, which writes
// bare values.
void KfmtAppend(std::string& out, const Pair& p, bool plus) {
  kfmt::RecordWriter(out, plus).Field("ChunkID", p.ChunkID).Field("Offset", p.Offset);
}
struct Rec {
  bool flag;
  std::vector<Pair> list;
};
void KfmtAppend(std::string& out, const Rec& r, bool plus) {
  // A vector field is written as [..], with each Pair written by its own overload and separated by
  // blanks, as RecordsAndLists expects.
  kfmt::RecordWriter(out, plus).Field("Flag", r.flag).Field("List", r.list);
}

TEST(Sprintf, Verbs) {
  using namespace std::chrono_literals;
  EXPECT_EQ(kfmt::Sprintf("%s, retrying in %v for the %d time", "boom", 60s, 0),
            "boom, retrying in 1m0s for the 0 time");
  EXPECT_EQ(kfmt::Sprintf("100%% %d %d", -3, uint64_t{18446744073709551615u}),
            "100% -3 18446744073709551615");
  EXPECT_EQ(kfmt::Sprintf("%v %v", true, false), "true false");
  // A verb with no argument and an argument with no verb are both reported inside the result text,
  // not as an error.
  EXPECT_EQ(kfmt::Sprintf("%s"), "%!s(MISSING)");
  EXPECT_EQ(kfmt::Sprintf("x", 1), "x%!(EXTRA 1)");
}

TEST(Sprintf, RecordsAndLists) {
  Rec r{true, {{"a", 0}, {"b", 4096}}};
  EXPECT_EQ(kfmt::Sprintf("%+v", r),
            "{Flag:true List:[{ChunkID:a Offset:0} {ChunkID:b Offset:4096}]}");
  EXPECT_EQ(kfmt::Sprintf("%v", r), "{true [{a 0} {b 4096}]}");
  // An empty list still writes its brackets: "List:[]".
  EXPECT_EQ(kfmt::Sprintf("%+v", Rec{false, {}}), "{Flag:false List:[]}");
}

TEST(Duration, GoForms) {
  using namespace std::chrono;
  struct {
    nanoseconds d;
    const char* want;
  } cases[] = {{0ns, "0s"},
               {1500ms, "1.5s"},
               {60s, "1m0s"},
               {3661s, "1h1m1s"},
               {250ms, "250ms"},
               {1500us, "1.5ms"},
               {2us, "2\xC2\xB5s"},
               {999ns, "999ns"},
               {-90s, "-1m30s"},
               {3600s, "1h0m0s"},
               {100ms + 1ns, "100.000001ms"}};
  // Each case is formatted into a fresh string, so no output carries over from one case to the
  // next.
  for (const auto& c : cases) {
    std::string s;
    kfmt::AppendDuration(s, c.d.count());
    // The raw nanosecond count is streamed on failure so a reader can tell which case broke.
    EXPECT_EQ(s, c.want) << c.d.count();
  }
}

TEST(Sprint, BlankOnlyBetweenNonTexts) {
  EXPECT_EQ(kfmt::Sprint("abc"), "abc");
  EXPECT_EQ(kfmt::Sprint(3, 4), "3 4");
  EXPECT_EQ(kfmt::Sprint("a", "b"), "ab");
  EXPECT_EQ(kfmt::Sprint("a", 1, 2, "b"), "a1 2b");
}

}  // namespace

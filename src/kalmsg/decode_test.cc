/*
 * Tests Decode end to end through its public entry: every case decodes a literal text and checks
 * the returned error's DecodeError kind and which Event members were created and filled.
 * Parameterised suites cover whole-message outcomes, integer bounds per field width, and text
 * escapes and UTF-8 repair; single tests cover nesting depth, error positions, key matching,
 * duplicates, chunk lists and the stop on a bad time point. The expectations rest on the decoder's
 * rules: the first type error is kept and decoding goes on, a time error replaces it and skips
 * every later key, and a syntax error empties the event.
 */
#include <gtest/gtest.h>

#include <string>

#include "kalmsg/kalmsg.h"

namespace kalmsg {
namespace {

using K = DecodeError::Kind;

struct Decoded {
  Event ev;
  ktserr::Err err;
};

// Decode resets the event itself, so a default Decoded needs no preparation; err is empty on
// success.
Decoded DecodeText(std::string_view json) {
  Decoded d;
  d.err = Decode(json, &d.ev);
  return d;
}

// True when the decoder created no record at all, as when every key matched nothing.
bool NoneFilled(const Event& ev) {
  return !ev.ChunkEvent && !ev.FileEvent && !ev.MetadataEvent && !ev.DbRunHistory;
}

// nullopt means success; an error that is not a DecodeError also fails the test through EXPECT_NE
// and yields nullopt, so a comparison with an expected kind fails too.
std::optional<K> KindOf(const ktserr::Err& err) {
  if (!err) return std::nullopt;
  const DecodeError* de = err.As<DecodeError>();
  EXPECT_NE(de, nullptr) << err.Text();
  return de ? std::optional<K>(de->GetKind()) : std::nullopt;
}

// Only the keys given are stored; the others keep their defaults and no other record is created.
TEST(Decode, ChunkEventWithSomeKeys) {
  auto d = DecodeText(R"({"chunkid":"c1","size":5})");
  EXPECT_FALSE(d.err) << d.err.Text();
  ASSERT_TRUE(d.ev.ChunkEvent);
  EXPECT_EQ(d.ev.ChunkEvent->ChunkID, "c1");
  EXPECT_EQ(d.ev.ChunkEvent->Size, 5u);
  EXPECT_EQ(d.ev.ChunkEvent->ObjectID, "");
  EXPECT_EQ(d.ev.ChunkEvent->Usecount, 0);
  EXPECT_FALSE(d.ev.FileEvent || d.ev.MetadataEvent || d.ev.DbRunHistory);
}

// Each number sits at a limit of its field: targetid at the uint32 maximum, size at the uint64
// maximum, usecount at the int64 minimum and EstimateForRecall at 255, the uint8 maximum.
TEST(Decode, EveryFieldOfEveryRecord) {
  auto d = DecodeText(R"({
    "chunkid":"c","objectid":"o","targetid":4294967295,"targetname":"tn","bucketname":"b",
    "size":18446744073709551615,"usecount":-9223372036854775808,"isupload":true,"timestamp":"ts",
    "file_id":"f","chunkids":[{"chunkid":"a","offset":0},{"chunkid":"b","offset":4096}],
    "tier_id":3,"target_id":4,"agentname":"ag","vol_name":"v","target_name":"t2",
    "bucket_name":"b2","file_size":99,"file_job_id":12,"jobstarttime":"s","jobendtime":"e",
    "is_upload":true,"is_delete":true,"time_stamp":"ts2",
    "fileid":"m","parentid":"p","name":"n","meta_job_id":77,"isfile":true,
    "ID":7,"Instance":8,"ClTierID":9,"StartTime":"2024-03-05T07:08:09Z",
    "EndTime":"2024-03-05T07:08:10.5+02:00","Status":"ok","ErrorDetails":"ed",
    "TriggerSource":"tr","StopSource":"st","FilesMigrated":10,"DataSize":11,"FilesDeleted":12,
    "DataSizeDeleted":13,"LastUpdateTime":"2024-03-05T07:08:11Z","EstimatedSpace":14,
    "EstimateForRecall":255,"PolicyID":16})");
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_TRUE(d.ev.ChunkEvent && d.ev.FileEvent && d.ev.MetadataEvent && d.ev.DbRunHistory);
  const ChunkEvent& c = *d.ev.ChunkEvent;
  EXPECT_EQ(c.ObjectID, "o");
  EXPECT_EQ(c.TargetId, 4294967295u);
  EXPECT_EQ(c.TargetName, "tn");
  EXPECT_EQ(c.BucketName, "b");
  EXPECT_EQ(c.Size, 18446744073709551615u);
  EXPECT_EQ(c.Usecount, INT64_MIN);
  EXPECT_TRUE(c.IsUpload);
  EXPECT_EQ(c.Timestamp, "ts");
  const FileEvent& f = *d.ev.FileEvent;
  ASSERT_EQ(f.ChunkIDs.size(), 2u);
  EXPECT_EQ(f.ChunkIDs[0].ChunkID, "a");
  EXPECT_EQ(f.ChunkIDs[1].ChunkID, "b");
  EXPECT_EQ(f.ChunkIDs[1].Offset, 4096);
  EXPECT_EQ(f.FileID, "f");
  EXPECT_EQ(f.TierID, 3u);
  EXPECT_EQ(f.TargetId, 4u);
  EXPECT_EQ(f.AgentName, "ag");
  EXPECT_EQ(f.VolName, "v");
  EXPECT_EQ(f.TargetName, "t2");
  EXPECT_EQ(f.BucketName, "b2");
  EXPECT_EQ(f.Size, 99u);
  EXPECT_EQ(f.JobID, 12u);
  EXPECT_EQ(f.JobStartTime, "s");
  EXPECT_EQ(f.JobEndTime, "e");
  EXPECT_TRUE(f.IsUpload);
  EXPECT_TRUE(f.IsDelete);
  EXPECT_EQ(f.Time, "ts2");
  const MetadataEvent& m = *d.ev.MetadataEvent;
  EXPECT_EQ(m.FileID, "m");
  EXPECT_EQ(m.ParentID, "p");
  EXPECT_EQ(m.Name, "n");
  EXPECT_EQ(m.JobID, 77u);
  EXPECT_TRUE(m.Isfile);
  const DbRunHistory& j = *d.ev.DbRunHistory;
  EXPECT_EQ(j.ID, 7u);
  EXPECT_EQ(j.Instance, 8u);
  EXPECT_EQ(j.ClTierID, 9u);
  // Time points round-trip through FormatRFC3339, keeping a fraction and a non-Z offset as given,
  // while Timestamp, JobStartTime and the like are plain text fields that take any string.
  EXPECT_EQ(FormatRFC3339(j.StartTime), "2024-03-05T07:08:09Z");
  EXPECT_EQ(FormatRFC3339(j.EndTime), "2024-03-05T07:08:10.5+02:00");
  EXPECT_EQ(j.Status, "ok");
  EXPECT_EQ(j.ErrorDetails, "ed");
  EXPECT_EQ(j.TriggerSource, "tr");
  EXPECT_EQ(j.StopSource, "st");
  EXPECT_EQ(j.FilesMigrated, 10u);
  EXPECT_EQ(j.DataSize, 11u);
  EXPECT_EQ(j.FilesDeleted, 12u);
  EXPECT_EQ(j.DataSizeDeleted, 13u);
  EXPECT_EQ(FormatRFC3339(j.LastUpdateTime), "2024-03-05T07:08:11Z");
  EXPECT_EQ(j.EstimatedSpace, 14u);
  EXPECT_EQ(j.EstimateForRecall, 255);
  EXPECT_EQ(j.PolicyID, 16u);
}

// Whole-message outcomes: which members are present and which error kind comes back.
struct EnvelopeCase {
  const char* name;
  std::string json;
  std::optional<K> err;
  // Aggregate order is chunk, file, meta, job, with false by default: NullOnlyKeyCreatesMember
  // passes false, false, true and so expects only the metadata record.
  bool chunk = false, file = false, meta = false, job = false;
};

// Lets gtest print a failing parameter by its name instead of its whole, possibly long, text.
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class Envelope : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelope, MembersAndError) {
  const EnvelopeCase& c = GetParam();
  auto d = DecodeText(c.json);
  EXPECT_EQ(KindOf(d.err), c.err) << d.err.Text();
  EXPECT_EQ(d.ev.ChunkEvent.has_value(), c.chunk);
  EXPECT_EQ(d.ev.FileEvent.has_value(), c.file);
  EXPECT_EQ(d.ev.MetadataEvent.has_value(), c.meta);
  EXPECT_EQ(d.ev.DbRunHistory.has_value(), c.job);
}

// The last argument names each instance after its name field, so names must be unique and valid in
// a test name. A top-level value other than an object or null decodes to an empty event with a
// type error; a member name like ChunkEvent is not a key, since the envelope table holds the
// records' own keys.
INSTANTIATE_TEST_SUITE_P(
    Decode, Envelope,
    testing::Values(
        EnvelopeCase{"NullOnlyKeyCreatesMember", R"({"fileid":null})", {}, false, false, true},
        EnvelopeCase{"WrongTypeCreatesMember", R"({"isfile":"yes"})", K::kType, false, false, true},
        EnvelopeCase{"TwoRecords", R"({"chunkid":"c","file_id":"f"})", {}, true, true},
        EnvelopeCase{"EmptyObject", "{}", {}}, EnvelopeCase{"NullLiteral", " null ", {}},
        EnvelopeCase{"Array", "[1,2]", K::kType}, EnvelopeCase{"String", R"("x")", K::kType},
        EnvelopeCase{"Number", "5", K::kType}, EnvelopeCase{"Bool", "true", K::kType},
        EnvelopeCase{"UnknownKeyOnly", R"({"nothing":{"chunkid":"c"}})", {}},
        EnvelopeCase{"MemberNameIsNoKey", R"({"ChunkEvent":{"chunkid":"c"}})", {}},
        EnvelopeCase{"Empty", "", K::kSyntax}, EnvelopeCase{"OnlySpace", " \n\t", K::kSyntax},
        EnvelopeCase{"CutOff", R"({"chunkid":"c","si)", K::kSyntax},
        EnvelopeCase{"SyntaxErrorAfterGoodKeys", R"({"chunkid":"c","size":5,})", K::kSyntax},
        EnvelopeCase{"SyntaxErrorAfterBadTime", R"({"StartTime":"x","a":[1,}])", K::kSyntax},
        EnvelopeCase{"TrailingText", R"({"chunkid":"c"} x)", K::kSyntax},
        EnvelopeCase{"TwoValues", R"({"chunkid":"c"}{})", K::kSyntax},
        EnvelopeCase{"SingleQuotes", "{'chunkid':'c'}", K::kSyntax},
        EnvelopeCase{"LeadingZero", R"({"size":01})", K::kSyntax},
        EnvelopeCase{"PlusSign", R"({"size":+1})", K::kSyntax},
        EnvelopeCase{"BareMinus", R"({"size":-})", K::kSyntax},
        EnvelopeCase{"FractionWithoutDigits", R"({"size":1.})", K::kSyntax},
        EnvelopeCase{"ExponentWithoutDigits", R"({"size":1e+})", K::kSyntax},
        EnvelopeCase{"ControlCharInString", "{\"chunkid\":\"a\tb\"}", K::kSyntax},
        EnvelopeCase{"BadEscape", R"({"chunkid":"\x41"})", K::kSyntax},
        EnvelopeCase{"ShortUnicodeEscape", R"({"chunkid":"\u12"})", K::kSyntax},
        EnvelopeCase{"BadLiteral", R"({"isupload":tru})", K::kSyntax},
        EnvelopeCase{"NulOutsideString", std::string("{\"chunkid\":\"c\"}\0", 16), K::kSyntax},
        EnvelopeCase{"UnclosedSkippedArray", R"({"x":[[1,2],{"a":[}]})", K::kSyntax},
        EnvelopeCase{"MissingColonInSkippedObject", R"({"x":{"a" 1}})", K::kSyntax},
        EnvelopeCase{"UTF8BOM", "\xEF\xBB\xBF{}", K::kSyntax}),
    [](const testing::TestParamInfo<EnvelopeCase>& i) { return std::string(i.param.name); });

// A million levels would exhaust the stack if skipping a value recursed; the text nests arrays
// under x and objects under y, both unknown keys, and chunkid must still be stored.
TEST(Decode, DeepNestingIsSkippedWithoutRecursion) {
  const size_t depth = 1'000'000;
  std::string deep =
      R"({"chunkid":"c","x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"y":)";
  for (size_t i = 0; i < depth; ++i) deep += R"({"a":)";
  // Appended, not joined with +: GCC 12 at -O3 warns (-Wrestrict) on a literal + a string.
  deep += '1';
  deep.append(depth, '}');
  deep += '}';
  auto d = DecodeText(deep);
  EXPECT_FALSE(d.err) << d.err.Text();
  ASSERT_TRUE(d.ev.ChunkEvent);
  EXPECT_EQ(d.ev.ChunkEvent->ChunkID, "c");

  // Cut off inside the nesting, the text ends mid-value and gives a syntax error.
  std::string unclosed = R"({"chunkid":"c","x":)" + std::string(depth, '[');
  EXPECT_EQ(KindOf(DecodeText(unclosed).err), K::kSyntax);
  // Deep nesting inside a field's value and inside a chunk entry.
  EXPECT_EQ(
      KindOf(
          DecodeText(R"({"size":)" + std::string(depth, '[') + std::string(depth, ']') + "}").err),
      K::kType);
  // Inside a chunk entry the unknown key z is skipped whole and offset after it is still read.
  auto entry = DecodeText(R"({"chunkids":[{"z":)" + std::string(depth, '[') +
                          std::string(depth, ']') + R"(,"offset":3}]})");
  EXPECT_FALSE(entry.err) << entry.err.Text();
  ASSERT_TRUE(entry.ev.FileEvent);
  ASSERT_EQ(entry.ev.FileEvent->ChunkIDs.size(), 1u);
  EXPECT_EQ(entry.ev.FileEvent->ChunkIDs[0].Offset, 3);
}

TEST(Decode, SyntaxErrorNamesPositionAndCharacter) {
  auto d = DecodeText(R"({"chunkid":"c",  x})");
  ASSERT_EQ(KindOf(d.err), K::kSyntax);
  // Offsets count bytes from zero: the x comes after the fifteen bytes up to the comma and two
  // blanks, at 17.
  EXPECT_EQ(d.err.As<DecodeError>()->offset(), 17u);
  EXPECT_NE(d.err.Text().find("offset 17"), std::string::npos) << d.err.Text();
  EXPECT_NE(d.err.Text().find("'x'"), std::string::npos) << d.err.Text();
  // A text cut off after the colon reports the end of input rather than a character.
  EXPECT_NE(DecodeText(R"({"a":)").err.Text().find("unexpected end of JSON input"),
            std::string::npos);
}

// One integer field and the JSON value given to it.
struct NumberCase {
  const char* name;
  const char* json;
  bool ok;
  uint64_t u = 0;  // expected value of the field when ok
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class Numbers : public testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, StoredOrTypeError) {
  const NumberCase& c = GetParam();
  auto d = DecodeText(c.json);
  // Every failing case is a type error, never syntax: each text is valid JSON and only the value
  // does not fit the field.
  EXPECT_EQ(KindOf(d.err), c.ok ? std::nullopt : std::optional<K>(K::kType)) << d.err.Text();
  // Every case names exactly one field; the member exists either way, and a rejected value
  // leaves the field at zero.
  uint64_t got = 0;
  // Only the one named field is nonzero, so the sum is that field; usecount goes through a cast,
  // so -2 is compared as static_cast<uint64_t>(-2) in NegativeSigned.
  if (d.ev.ChunkEvent)
    got = d.ev.ChunkEvent->Size + d.ev.ChunkEvent->TargetId +
          static_cast<uint64_t>(d.ev.ChunkEvent->Usecount);
  if (d.ev.DbRunHistory) got = d.ev.DbRunHistory->EstimateForRecall;
  // The decoder creates a record on its key before reading the value, so even a rejected value
  // leaves the record present.
  ASSERT_TRUE(d.ev.ChunkEvent || d.ev.DbRunHistory);
  EXPECT_EQ(got, c.ok ? c.u : 0);
}

// Each width is tried at its maximum and one past it; -0 is refused for the unsigned size but
// stored as 0 for the signed usecount, and 1.0 and 1e3 are refused though they equal integers.
INSTANTIATE_TEST_SUITE_P(
    Decode, Numbers,
    testing::Values(
        NumberCase{"Zero", R"({"size":0})", true, 0},
        NumberCase{"U64Max", R"({"size":18446744073709551615})", true, 18446744073709551615u},
        NumberCase{"U64Overflow", R"({"size":18446744073709551616})", false},
        NumberCase{"NegativeUnsigned", R"({"size":-1})", false},
        NumberCase{"MinusZeroUnsigned", R"({"size":-0})", false},
        NumberCase{"Fraction", R"({"size":1.5})", false},
        NumberCase{"ZeroFraction", R"({"size":1.0})", false},
        NumberCase{"Exponent", R"({"size":1e3})", false},
        NumberCase{"StringForNumber", R"({"size":"5"})", false},
        NumberCase{"BoolForNumber", R"({"size":true})", false},
        NumberCase{"ObjectForNumber", R"({"size":{"a":1}})", false},
        NumberCase{"U32Max", R"({"targetid":4294967295})", true, 4294967295u},
        NumberCase{"U32Overflow", R"({"targetid":4294967296})", false},
        NumberCase{"U8Max", R"({"EstimateForRecall":255})", true, 255},
        NumberCase{"U8Overflow", R"({"EstimateForRecall":256})", false},
        NumberCase{"MinusZeroSigned", R"({"usecount":-0})", true, 0},
        NumberCase{"I64Max", R"({"usecount":9223372036854775807})", true, 9223372036854775807u},
        NumberCase{"I64Overflow", R"({"usecount":9223372036854775808})", false},
        NumberCase{"I64UnderFlow", R"({"usecount":-9223372036854775809})", false},
        NumberCase{"NegativeSigned", R"({"usecount":-2})", true, static_cast<uint64_t>(-2)}),
    [](const testing::TestParamInfo<NumberCase>& i) { return std::string(i.param.name); });

TEST(Decode, TypeErrorIsRememberedAndDecodingGoesOn) {
  // Trace: -1 for size is the first type error; chunkid is stored; 1 for the bool isupload is a
  // second type error, dropped, leaving false; usecount 3 is stored.
  auto d = DecodeText(R"({"size":-1,"chunkid":"c","isupload":1,"usecount":3})");
  ASSERT_EQ(KindOf(d.err), K::kType);
  // The first error is the one returned, and it names the value and the field.
  EXPECT_NE(d.err.Text().find("number -1"), std::string::npos) << d.err.Text();
  EXPECT_NE(d.err.Text().find("size"), std::string::npos) << d.err.Text();
  ASSERT_TRUE(d.ev.ChunkEvent);
  EXPECT_EQ(d.ev.ChunkEvent->ChunkID, "c");
  EXPECT_FALSE(d.ev.ChunkEvent->IsUpload);
  EXPECT_EQ(d.ev.ChunkEvent->Usecount, 3);
}

TEST(Decode, WrongTypesLeaveZero) {
  // Every key gets a value of the wrong kind; chunkid's number comes first, so the error names
  // chunkid, and each field keeps its zero.
  auto d = DecodeText(R"({"chunkid":5,"objectid":["x"],"isupload":"true","chunkids":{"chunkid":"a"},
                   "fileid":false})");
  ASSERT_EQ(KindOf(d.err), K::kType);
  EXPECT_NE(d.err.Text().find("chunkid"), std::string::npos) << d.err.Text();
  ASSERT_TRUE(d.ev.ChunkEvent && d.ev.FileEvent && d.ev.MetadataEvent);
  EXPECT_EQ(d.ev.ChunkEvent->ChunkID, "");
  EXPECT_EQ(d.ev.ChunkEvent->ObjectID, "");
  EXPECT_FALSE(d.ev.ChunkEvent->IsUpload);
  EXPECT_TRUE(d.ev.FileEvent->ChunkIDs.empty());
  EXPECT_EQ(d.ev.MetadataEvent->FileID, "");
}

TEST(Decode, KeyMatchExactThenIgnoringCase) {
  auto d = DecodeText(R"({"id":7,"CHUNKID":"c","Is_Upload":true,"\u0073ize":4,"startTIME":null,
                   "OBJECT\u0049D":"o","chunkids":[{"ChunkId":"a","OFFSET":9}]})");
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_TRUE(d.ev.DbRunHistory && d.ev.ChunkEvent && d.ev.FileEvent);
  EXPECT_EQ(d.ev.DbRunHistory->ID, 7u);
  EXPECT_EQ(d.ev.ChunkEvent->ChunkID, "c");
  EXPECT_EQ(d.ev.ChunkEvent->ObjectID, "o");
  EXPECT_EQ(d.ev.ChunkEvent->Size, 4u);
  EXPECT_TRUE(d.ev.FileEvent->IsUpload);
  ASSERT_EQ(d.ev.FileEvent->ChunkIDs.size(), 1u);
  EXPECT_EQ(d.ev.FileEvent->ChunkIDs[0].ChunkID, "a");
  EXPECT_EQ(d.ev.FileEvent->ChunkIDs[0].Offset, 9);
  // KELVIN SIGN and LONG S fold onto 'k' and 's'; other letters do not match.
  auto folded = DecodeText("{\"chun\xE2\x84\xAAid\":\"k\",\"\xC5\xBFize\":6,\"s\xC3\xADze\":7}");
  ASSERT_TRUE(folded.ev.ChunkEvent);
  EXPECT_EQ(folded.ev.ChunkEvent->ChunkID, "k");
  EXPECT_EQ(folded.ev.ChunkEvent->Size, 6u);
  // Keys with a stray blank or a different spelling match nothing.
  EXPECT_TRUE(NoneFilled(DecodeText(R"({"size ":1,"chunk_id":"x","fileId_":"y"})").ev));
}

TEST(Decode, DuplicateKeyLaterWins) {
  // A second chunkids list replaces the first rather than extending it, and its entry without
  // chunkid keeps an empty one.
  auto d = DecodeText(R"({"chunkid":"a","chunkid":"b","size":1,"size":2,
                   "chunkids":[{"chunkid":"x"},{"chunkid":"y"}],"chunkids":[{"offset":5}]})");
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.ev.ChunkEvent->ChunkID, "b");
  EXPECT_EQ(d.ev.ChunkEvent->Size, 2u);
  ASSERT_EQ(d.ev.FileEvent->ChunkIDs.size(), 1u);
  EXPECT_EQ(d.ev.FileEvent->ChunkIDs[0].ChunkID, "");
  EXPECT_EQ(d.ev.FileEvent->ChunkIDs[0].Offset, 5);
  // null empties the list; a rejected value leaves the earlier one.
  auto n = DecodeText(R"({"chunkids":[{"chunkid":"x"}],"chunkids":null,"size":3,"size":"x"})");
  EXPECT_TRUE(n.ev.FileEvent->ChunkIDs.empty());
  EXPECT_EQ(n.ev.ChunkEvent->Size, 3u);
}

TEST(Decode, ChunkListEntries) {
  // A null element and an empty object each add a zero entry, an unknown key with nested values is
  // skipped, and offset takes a negative number.
  auto d = DecodeText(R"({"chunkids":[null,{"chunkid":"b","offset":-4,"extra":[1,{"a":2}]},{}]})");
  ASSERT_FALSE(d.err) << d.err.Text();
  ASSERT_EQ(d.ev.FileEvent->ChunkIDs.size(), 3u);
  EXPECT_EQ(d.ev.FileEvent->ChunkIDs[0].ChunkID, "");
  EXPECT_EQ(d.ev.FileEvent->ChunkIDs[1].ChunkID, "b");
  EXPECT_EQ(d.ev.FileEvent->ChunkIDs[1].Offset, -4);
  // An element that is no object is a zero entry and a type error; the rest still decode.
  auto bad = DecodeText(R"({"chunkids":[5,{"chunkid":"b","offset":1.5}],"file_id":"f"})");
  ASSERT_EQ(KindOf(bad.err), K::kType);
  ASSERT_EQ(bad.ev.FileEvent->ChunkIDs.size(), 2u);
  EXPECT_EQ(bad.ev.FileEvent->ChunkIDs[1].ChunkID, "b");
  EXPECT_EQ(bad.ev.FileEvent->ChunkIDs[1].Offset, 0);
  EXPECT_EQ(bad.ev.FileEvent->FileID, "f");
}

TEST(Decode, BadTimePointStopsDecoding) {
  // The six values cover a string that is no RFC 3339 time, including one with a blank in place of
  // T, and each other JSON kind.
  for (const char* bad :
       {R"("yesterday")", "5", R"({"a":1})", "true", R"(["x"])", R"("2024-03-05 07:08:09Z")"}) {
    SCOPED_TRACE(bad);
    // The type error for size comes first but the time error replaces it; ID before StartTime is
    // kept, and Status, chunkid and fileid after it are skipped, though still checked for syntax.
    auto d = DecodeText(std::string(R"({"size":-1,"ID":7,"StartTime":)") + bad +
                        R"(,"Status":"s","chunkid":"c","fileid":"m"})");
    ASSERT_EQ(KindOf(d.err), K::kTime) << d.err.Text();
    EXPECT_NE(d.err.Text().find("StartTime"), std::string::npos) << d.err.Text();
    ASSERT_TRUE(d.ev.DbRunHistory);
    EXPECT_EQ(d.ev.DbRunHistory->ID, 7u);
    EXPECT_TRUE(d.ev.DbRunHistory->StartTime.IsZero());
    EXPECT_EQ(d.ev.DbRunHistory->Status, "");
    EXPECT_EQ(d.ev.ChunkEvent->ChunkID, "");  // created by "size" before the stop
    EXPECT_FALSE(d.ev.MetadataEvent);         // its key came after the stop
  }
  // Keys read before the bad time point keep their values.
  auto before = DecodeText(R"({"Status":"s","StartTime":"nope"})");
  EXPECT_EQ(KindOf(before.err), K::kTime);
  EXPECT_EQ(before.ev.DbRunHistory->Status, "s");
  // null is no bad time point.
  auto nullTime = DecodeText(R"({"StartTime":null,"Status":"s"})");
  EXPECT_FALSE(nullTime.err);
  EXPECT_EQ(nullTime.ev.DbRunHistory->Status, "s");
}

// A text field's JSON string and the bytes stored.
struct TextCase {
  const char* name;
  std::string jsonString;  // between the quotes
  std::string stored;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class Texts : public testing::TestWithParam<TextCase> {};

TEST_P(Texts, Stored) {
  const TextCase& c = GetParam();
  // jsonString goes between the quotes unchanged, so its backslashes are JSON escapes and its raw
  // bytes reach the decoder as they are.
  auto d = DecodeText("{\"name\":\"" + c.jsonString + "\"}");
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_EQ(d.ev.MetadataEvent->Name, c.stored);
}

// The bytes the decoder stores for each invalid sequence or lone surrogate, as the cases below
// expect.
#define FFFD "\xEF\xBF\xBD"
// Invalid UTF-8 is replaced with one FFFD per bad byte, as TruncatedSequenceOnePerByte and
// EncodedSurrogate show, while an unpaired surrogate escape gives one FFFD and the character after
// it is kept.
INSTANTIATE_TEST_SUITE_P(
    Decode, Texts,
    testing::Values(TextCase{"Plain", "abc", "abc"},
                    TextCase{"Escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
                    TextCase{"UnicodeEscapes", R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
                    TextCase{"NulEscape", R"(a\u0000b)", std::string("a\0b", 3)},
                    TextCase{"SurrogatePair", R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
                    TextCase{"LoneHighSurrogate", R"(\uD83Dx)", FFFD "x"},
                    TextCase{"LoneLowSurrogate", R"(\uDE00)", FFFD},
                    TextCase{"HighThenNonLowEscape", R"(\uD83D\u0041)", FFFD "A"},
                    TextCase{"TwoHighSurrogates", R"(\uD83D\uD83D\uDE00)", FFFD "\xF0\x9F\x98\x80"},
                    TextCase{"ValidUTF8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                             "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                    TextCase{"InvalidByte", "a\xFFz", "a" FFFD "z"},
                    TextCase{"TruncatedSequenceOnePerByte", "\xE2\x82z", FFFD FFFD "z"},
                    TextCase{"LoneContinuation", "\x80\x80", FFFD FFFD},
                    TextCase{"Overlong", "\xC0\xAF", FFFD FFFD},
                    TextCase{"EncodedSurrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
                    TextCase{"AboveMaxCodePoint", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
                    TextCase{"InvalidNextToEscape", "\xFF\\n\xC3\xA9", FFFD "\n\xC3\xA9"},
                    TextCase{"TruncatedAtEnd", "ok\xF0\x9F\x98", "ok" FFFD FFFD FFFD}),
    [](const testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });
#undef FFFD

}  // namespace
}  // namespace kalmsg

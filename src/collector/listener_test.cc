/*
 * Checks the dispatch against an in-memory store by comparing three things: the rows the store
 * ran, the log lines captured in a temporary file, and the result. Each parameterized case feeds
 * one message value through ProcessConsumed, and again through ProcessBatch as a batch of one, and
 * expects the same saves and lines from both. Further tests script a failure for one row, or for
 * the whole transaction, to check which error comes back, whether it is retriable and which line
 * is logged. The batch tests also check the saved position and the metrics counters; the counters
 * are process-wide, so they are compared as differences between snapshots. SetUp must run before
 * any dispatch so that every line lands in the file that Lines reads back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "db/store.h"
#include "klog/klog.h"
#include "metrics/metrics.h"
#include "support/fake_store.h"

namespace collector {
namespace {

using db::Value;
using Values = std::vector<Value>;

// One row as the store ran it: its table's short name and its bound values. The defaulted == lets
// EXPECT_EQ compare whole vectors of them.
struct Call {
  std::string op;
  Values values;
  bool operator==(const Call&) const = default;
};

// gtest finds this overload by argument lookup and uses it to print a Call when a comparison
// fails. Each number carries its alternative (i for int64_t, u for uint64_t), because 3 as int64_t
// and 3 as uint64_t are unequal variants that would otherwise print alike.
void PrintTo(const Call& c, std::ostream* os) {
  *os << c.op << "(";
  for (const Value& v : c.values) {
    if (auto* s = std::get_if<std::string>(&v)) *os << '"' << *s << "\" ";
    if (auto* i = std::get_if<int64_t>(&v)) *os << *i << "i ";
    if (auto* u = std::get_if<uint64_t>(&v)) *os << *u << "u ";
    if (auto* t = std::get_if<kalmsg::TimePoint>(&v)) *os << kalmsg::FormatRFC3339(*t) << ' ';
  }
  *os << ")";
}

// A row as the store ran it, named by its one-row save ("chunk", "filechunk", "file",
// "metadata", "job").
std::vector<Call> Calls(const testsupport::FakeStore& store) {
  // One name per table, indexed by r.table, so the order must follow db::Table's. The batch tests'
  // counts, such as {1, 2, 1, 1, 0}, read in this same order.
  static const char* const kOps[db::kTableCount] = {"chunk", "filechunk", "file", "metadata",
                                                    "job"};
  std::vector<Call> calls;
  for (const auto& r : store.rows) calls.push_back({kOps[r.table], r.values});
  return calls;
}

// A dispatch into a store in memory, with the log lines captured at level debug.
class Dispatch : public testing::Test {
 protected:
  // Gives each test a fresh temporary file, so Lines sees only this test's output. The level is
  // debug because the record debug lines are part of what the cases expect.
  void SetUp() override {
    log_ = std::tmpfile();
    ASSERT_NE(log_, nullptr);
    klog::ResetForTest(log_);
    klog::KlogInit(klog::Logger{nullptr, "debug", ""});
  }
  // Detaches the logger before closing the file, so that no later line is written to a closed
  // stream.
  void TearDown() override {
    klog::ResetForTest(nullptr);
    std::fclose(log_);
  }

  // A message on topic ReportingEvents at offset 42. ProcessConsumed wraps it in a batch with no
  // offset group, so no position is saved.
  ktserr::Err Process(const std::string& value) {
    return dispatch_.ProcessConsumed(mq::Message{"key", value, "ReportingEvents", 42});
  }

  // The logged lines as level="..." msg="..." (the source field left off).
  std::vector<std::string> Lines() {
    // Flushing and then rewinding reads back everything logged since SetUp.
    std::fflush(log_);
    std::rewind(log_);
    std::vector<std::string> lines;
    // fgets splits a line longer than this buffer into two entries.
    char buf[8192];
    while (std::fgets(buf, sizeof buf, log_)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      // Cuts the line at the source field, erasing to the end, so the expected lines do not depend
      // on where in the code a line was logged.
      size_t src = line.find(" source=\"");
      if (src != std::string::npos) line.erase(src);
      lines.push_back(line);
    }
    return lines;
  }

  // Declared before dispatch_, so the store is built first. The dispatch holds a reference to it,
  // which needs the store to outlive the dispatch.
  testsupport::FakeStore store_;
  collector::Dispatch dispatch_{store_};
  std::FILE* log_ = nullptr;
};

// A text that does not parse fails the test, naming the text, and yields a default TimePoint.
kalmsg::TimePoint Time(const char* text) {
  kalmsg::TimePoint t;
  EXPECT_TRUE(kalmsg::ParseRFC3339(text, &t)) << text;
  return t;
}

// The shape Lines leaves a line in once the source field is cut.
std::string Error(const std::string& msg) { return "level=\"error\" msg=\"" + msg + "\""; }
std::string Debug(const std::string& msg) { return "level=\"debug\" msg=\"" + msg + "\""; }

// One message, the saves it must make in order, the lines it must log and its result.
struct Case {
  const char* name;
  std::string value;
  std::vector<Call> calls;
  std::vector<std::string> lines;
  // Only the UnknownEventType cases set this; every other case expects success.
  const char* result = nullptr;  // error text, or null for none
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DispatchCases : public Dispatch, public testing::WithParamInterface<Case> {};

// A failing case must also not be retriable: a message with no record never reaches the store.
TEST_P(DispatchCases, SavesLogsAndResult) {
  const Case& c = GetParam();
  ktserr::Err err = Process(c.value);
  EXPECT_EQ(Calls(store_), c.calls);
  EXPECT_EQ(Lines(), c.lines);
  if (c.result == nullptr) {
    EXPECT_FALSE(err) << err.Text();
  } else {
    EXPECT_EQ(err.Text(), c.result);
    EXPECT_FALSE(err.Retriable());
  }
}

// The batch handler on a batch of one message without an offset group makes the same saves, in
// the same order, and logs the same lines; the message's result is its entry in errs.
TEST_P(DispatchCases, AsABatchOfOne) {
  const Case& c = GetParam();
  std::vector<ktserr::Err> errs;
  // An empty group gives no position. The return itself must be empty, since only a retriable
  // store failure comes back there; the message's outcome is its entry in errs.
  ktserr::Err err = dispatch_.ProcessBatch(
      mq::Batch{"", "ReportingEvents", 0, {mq::Message{"key", c.value, "ReportingEvents", 42}}},
      &errs);
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(Calls(store_), c.calls);
  EXPECT_EQ(Lines(), c.lines);
  if (c.result == nullptr) {
    EXPECT_FALSE(errs[0]) << errs[0].Text();
  } else {
    EXPECT_EQ(errs[0].Text(), c.result);
  }
}

// The same text AddRecord logs when no record is present.
const char* const kNoRecord = "Tallimer: Couldn't unmarshall to any of the events.";

// The lambda turns each case's name into its test name. Some cases pin down details: a size of
// 4294967296 survives as uint64_t. A file event runs its chunk entries before its file row. In the
// file row, is_upload false and is_delete true become 0 and 1. A chunk wins over a file because
// AddRecord checks it first. A bad StartTime logs the decode error before the debug line, and the
// job is still saved with zero times. Truncated JSON logs two error lines.
INSTANTIATE_TEST_SUITE_P(
    ProcessConsumed, DispatchCases,
    testing::Values(
        Case{"ChunkEvent",
             R"({"chunkid":"c1","objectid":"o1","targetid":3,"targetname":"tn","bucketname":"b",
                 "size":4294967296,"usecount":-2,"isupload":true,"timestamp":"ts"})",
             {{"chunk",
               {"c1", "o1", "tn", uint64_t{3}, "b", uint64_t{4294967296}, int64_t{-2}, "ts",
                int64_t{1}}}},
             {Debug("***Tallimer*** Chunk Event {ChunkID:c1 ObjectID:o1 TargetId:3 TargetName:tn "
                    "BucketName:b Size:4294967296 Usecount:-2 IsUpload:true Timestamp:ts}")}},
        Case{"FileEventChunksThenFileRow",
             R"({"file_id":"f1","chunkids":[{"chunkid":"a","offset":0},{"chunkid":"b",
                 "offset":4096},{"chunkid":"c","offset":-1}],"tier_id":2,"target_id":3,
                 "agentname":"ag","vol_name":"v","target_name":"tn","bucket_name":"bk",
                 "file_size":10,"file_job_id":11,"jobstarttime":"s","jobendtime":"e",
                 "is_upload":false,"is_delete":true,"time_stamp":"t"})",
             {{"filechunk", {"f1", "a", int64_t{0}}},
              {"filechunk", {"f1", "b", int64_t{4096}}},
              {"filechunk", {"f1", "c", int64_t{-1}}},
              {"file",
               {"f1", uint64_t{11}, "s", "e", uint64_t{2}, "ag", "v", "tn", uint64_t{3}, "bk",
                uint64_t{10}, "t", int64_t{0}, int64_t{1}}}},
             {Debug("***Tallimer*** file Event {FileID:f1 ChunkIDs:[{ChunkID:a Offset:0} "
                    "{ChunkID:b Offset:4096} {ChunkID:c Offset:-1}] TierID:2 TargetId:3 "
                    "AgentName:ag VolName:v TargetName:tn BucketName:bk Size:10 JobID:11 "
                    "JobStartTime:s JobEndTime:e IsUpload:false IsDelete:true Time:t}")}},
        Case{"FileEventWithoutChunks",
             R"({"file_id":"f2","is_upload":true})",
             {{"file",
               {"f2", uint64_t{0}, "", "", uint64_t{0}, "", "", "", uint64_t{0}, "", uint64_t{0},
                "", int64_t{1}, int64_t{0}}}},
             {Debug("***Tallimer*** file Event {FileID:f2 ChunkIDs:[] TierID:0 TargetId:0 "
                    "AgentName: VolName: TargetName: BucketName: Size:0 JobID:0 JobStartTime: "
                    "JobEndTime: IsUpload:true IsDelete:false Time:}")}},
        Case{"ChunkWinsOverFile",
             R"({"file_id":"f","chunkids":[{"chunkid":"x"}],"chunkid":"c","fileid":"m"})",
             {{"chunk", {"c", "", "", uint64_t{0}, "", uint64_t{0}, int64_t{0}, "", int64_t{0}}}},
             {Debug("***Tallimer*** Chunk Event {ChunkID:c ObjectID: TargetId:0 TargetName: "
                    "BucketName: Size:0 Usecount:0 IsUpload:false Timestamp:}")}},
        Case{"MetadataEvent",
             R"({"fileid":"m","parentid":"p","name":"n","meta_job_id":5,"isfile":true,"ID":1})",
             {{"metadata", {"m", "p", "n", uint64_t{5}, int64_t{1}}}},
             {Debug("***Tallimer*** Metadata Event  {FileID:m ParentID:p Name:n JobID:5 "
                    "Isfile:true}")}},
        Case{"MetadataIsfileFalse",
             R"({"fileid":"m","isfile":false})",
             {{"metadata", {"m", "", "", uint64_t{0}, int64_t{0}}}},
             {Debug("***Tallimer*** Metadata Event  {FileID:m ParentID: Name: JobID:0 "
                    "Isfile:false}")}},
        Case{"JobStoresElevenValues",
             R"({"ID":7,"Instance":2,"ClTierID":3,"StartTime":"2024-03-05T07:08:09+02:00",
                 "EndTime":"2024-03-05T08:00:00Z","Status":"done","ErrorDetails":"none",
                 "TriggerSource":"user","StopSource":"sys","FilesMigrated":4,"DataSize":5,
                 "FilesDeleted":6,"DataSizeDeleted":7,"LastUpdateTime":"2024-03-05T08:00:01.5Z",
                 "EstimatedSpace":8,"EstimateForRecall":9,"PolicyID":10})",
             {{"job",
               {uint64_t{7}, uint64_t{2}, uint64_t{3}, Time("2024-03-05T07:08:09+02:00"),
                Time("2024-03-05T08:00:00Z"), "done", "none", "user", uint64_t{4}, uint64_t{5},
                Time("2024-03-05T08:00:01.5Z")}}},
             {Debug("***Tallimer*** Job Event  {ID:7 Instance:2 ClTierID:3 "
                    "StartTime:2024-03-05T07:08:09+02:00 EndTime:2024-03-05T08:00:00Z "
                    "Status:done ErrorDetails:none TriggerSource:user StopSource:sys "
                    "FilesMigrated:4 DataSize:5 FilesDeleted:6 DataSizeDeleted:7 "
                    "LastUpdateTime:2024-03-05T08:00:01.5Z EstimatedSpace:8 "
                    "EstimateForRecall:9 PolicyID:10}")}},
        Case{"JobWithBadStartTimeIsStillSaved",
             R"({"ID":7,"StartTime":"yesterday","Status":"done"})",
             {{"job",
               {uint64_t{7}, uint64_t{0}, uint64_t{0}, kalmsg::TimePoint{}, kalmsg::TimePoint{}, "",
                "", "", uint64_t{0}, uint64_t{0}, kalmsg::TimePoint{}}}},
             {Error("Error while unmarshalling event data: cannot parse \\\"yesterday\\\" as an "
                    "RFC 3339 time for field DbRunHistory.StartTime"),
              Debug("***Tallimer*** Job Event  {ID:7 Instance:0 ClTierID:0 "
                    "StartTime:0001-01-01T00:00:00Z EndTime:0001-01-01T00:00:00Z Status: "
                    "ErrorDetails: TriggerSource: StopSource: FilesMigrated:0 DataSize:0 "
                    "FilesDeleted:0 DataSizeDeleted:0 LastUpdateTime:0001-01-01T00:00:00Z "
                    "EstimatedSpace:0 EstimateForRecall:0 PolicyID:0}")}},
        Case{"NullLiteral", "null", {}, {Error(kNoRecord)}, "UnknownEventType"},
        Case{"EmptyObject", "{}", {}, {Error(kNoRecord)}, "UnknownEventType"},
        Case{"UnrelatedKeys", R"({"hello":"world"})", {}, {Error(kNoRecord)}, "UnknownEventType"},
        Case{"NotJSON",
             "{\"chunkid\":",
             {},
             {Error("Error while unmarshalling event data: syntax error at offset 11: "
                    "unexpected end of JSON input"),
              Error(kNoRecord)},
             "UnknownEventType"}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The job row holds eleven values, and PolicyID is not among them. So values differing only in
// PolicyID (0 and 99) must give equal rows.
TEST_F(Dispatch, JobRowIgnoresUnstoredFields) {
  const std::string base = R"({"ID":1,"StopSource":"x","FilesDeleted":2,"DataSizeDeleted":3,
                              "EstimatedSpace":4,"EstimateForRecall":5,"PolicyID":)";
  // ASSERT rather than EXPECT: if either save failed, there would not be two rows to compare.
  ASSERT_FALSE(Process(base + "0}"));
  ASSERT_FALSE(Process(base + "99}"));
  ASSERT_EQ(store_.rows.size(), 2u);
  EXPECT_EQ(store_.rows[0].values, store_.rows[1].values);
}

TEST_F(Dispatch, FailedChunkEntryIsLoggedAndSkipped) {
  // Row 1 is the second chunk entry, b. Rows 0 to 2 are the entries a, b and c, and row 3 is the
  // file row.
  store_.results[1] = ktserr::Plain("Data too long for column 'chunkid'");
  ktserr::Err err =
      Process(R"({"file_id":"f9","chunkids":[{"chunkid":"a"},{"chunkid":"b"},{"chunkid":"c"}]})");
  EXPECT_FALSE(err) << err.Text();
  // Four rows, the rejected one among them, show that the store went on after b: c and the file
  // row still ran.
  ASSERT_EQ(store_.rows.size(), 4u);
  EXPECT_EQ(std::get<std::string>(store_.rows[2].values[1]), "c");
  EXPECT_EQ(store_.rows[3].table, db::kFileTable);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], Error("Error while saving fileChunkInfo for file event f9 : Data too long "
                            "for column 'chunkid'"));
}

// A save's failure is logged with the record's message and returned unchanged.
TEST_F(Dispatch, FailedSaveIsReturnedUnchanged) {
  // failingCall is the index of the record's own row. It is 1 for the file event because its one
  // chunk entry runs first, at row 0.
  struct {
    std::string value;
    size_t failingCall;
    const char* message;
  } cases[] = {
      {R"({"chunkid":"c"})", 0, "Error while saving Chunk event : "},
      {R"({"file_id":"f","chunkids":[{"chunkid":"a"}]})", 1, "Error while saving File event : "},
      {R"({"fileid":"m"})", 0, "Error while saving Metadata event : "},
      {R"({"ID":1})", 0, "Error while saving Job event : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    store_.Reset();
    const ktserr::Err rejected = ktserr::Plain("Out of range value for column 'size'");
    store_.results[c.failingCall] = rejected;
    ktserr::Err err = Process(c.value);
    // Compares with get() that the store's error object itself comes back, not merely one with the
    // same text.
    EXPECT_EQ(err.get(), rejected.get());
    EXPECT_FALSE(err.Retriable());
    EXPECT_EQ(Lines().back(), Error(std::string(c.message) + rejected.Text()));
  }
}

// A connection-class failure of any row, chunk entries included, makes the message retriable:
// the store's transaction stored none of it, the store's error comes back as it is with one line
// for the attempt, and the next offer stores the message whole. A refused chunk entry does not.
TEST_F(Dispatch, ConnectionFailureOfAnyRowIsRetriable) {
  // Runs as rows 0 and 1 for the chunk entries a and b, then row 2 for the file row.
  const std::string file = R"({"file_id":"f","chunkids":[{"chunkid":"a"},{"chunkid":"b"}]})";
  const ktserr::Err down = ktserr::Retriable("connection refused");
  const ktserr::Err rejected = ktserr::Plain("Data too long");
  struct {
    const char* name;
    std::map<size_t, ktserr::Err> results;
    bool retriable;
  } cases[] = {
      {"first chunk entry down", {{0, down}}, true},
      {"second chunk entry down", {{1, down}}, true},
      {"chunk entry rejected, file row down", {{0, rejected}, {2, down}}, true},
      {"file row down", {{2, down}}, true},
      {"chunk entry rejected", {{1, rejected}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.Reset();
    store_.results = c.results;
    ktserr::Err err = Process(file);
    EXPECT_EQ(err.Retriable(), c.retriable) << err.Text();
    if (!c.retriable) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    EXPECT_EQ(err.get(), down.get());
    // The one attempt line names the file event even when a chunk entry's row was the one that
    // failed.
    EXPECT_EQ(Lines().back(), Error("Error while saving File event : connection refused"));
    store_.results.clear();
    // Rows run during the failed attempt are subtracted, so the check below sees only the retry:
    // two entries and the file row.
    const size_t tried = store_.rows.size();
    EXPECT_FALSE(Process(file));
    EXPECT_EQ(store_.rows.size() - tried, 3u);
  }
  store_.Reset();
  // The same holds for a record with a single row: a chunk event whose own row is down returns the
  // store's error as it is.
  store_.results = {{0, down}};
  ktserr::Err err = Process(R"({"chunkid":"c"})");
  EXPECT_EQ(err.get(), down.get());
}

class BatchDispatch : public Dispatch {
 protected:
  // Offsets 10..13: a chunk event, a message with no record, a file event with two chunk
  // entries, a metadata event. The store runs their rows in the order chunk c1 (row 0), the
  // chunk entries a and b (1, 2), the file row (3), the metadata row (4).
  ktserr::Err Run(std::vector<ktserr::Err>* errs) {
    // A non-empty group, so ProcessBatch builds a position and the store saves it with the rows.
    mq::Batch b{"tallimer", "ReportingEvents", 0, {}};
    const char* values[] = {R"({"chunkid":"c1"})", R"({"nothing":1})",
                            R"({"file_id":"f","chunkids":[{"chunkid":"a"},{"chunkid":"b"}]})",
                            R"({"fileid":"m"})"};
    // Offsets 10 to 13, one per value, in order.
    for (int i = 0; i < 4; ++i) b.messages.push_back({"", values[i], "ReportingEvents", 10 + i});
    return dispatch_.ProcessBatch(b, errs);
  }
};

TEST_F(BatchDispatch, OneTransactionWithThePositionAndTheRejectedRowsLogged) {
  const ktserr::Err tooLong = ktserr::Plain("Data too long for column 'chunkid'");
  const ktserr::Err range = ktserr::Plain("Out of range value for column 'size'");
  // Row 0 is chunk c1's own row and row 1 is chunk entry a. The first rejection fails message 0;
  // the second is only logged.
  store_.results = {{0, range}, {1, tooLong}};
  std::vector<ktserr::Err> errs;
  ASSERT_FALSE(Run(&errs));
  ASSERT_TRUE(store_.position.has_value());
  EXPECT_EQ(store_.position->group, "tallimer");
  EXPECT_EQ(store_.position->topic, "ReportingEvents");
  EXPECT_EQ(store_.position->first, 10);
  // next is the last offset plus one: 13 + 1 = 14.
  EXPECT_EQ(store_.position->next, 14);
  EXPECT_EQ(store_.position->offsets, (std::vector<int64_t>{10, 11, 12, 13}));
  // Counted per table in the order of kOps in Calls: chunk 1, chunk entries 2, file 1, metadata 1,
  // job 0. Rejected rows are included.
  EXPECT_EQ(store_.Counts(), (std::array<size_t, db::kTableCount>{1, 2, 1, 1, 0}));
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_EQ(errs[0].get(), range.get());
  EXPECT_EQ(errs[1].Text(), "UnknownEventType");
  EXPECT_FALSE(errs[2]) << "a refused chunk entry leaves the file event stored";
  EXPECT_FALSE(errs[3]);
  const auto lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Error(kNoRecord)), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       Error("Error while saving Chunk event : " + range.Text())),
            1);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 Error("Error while saving fileChunkInfo for file event f : " + tooLong.Text())),
      1);
}

TEST_F(BatchDispatch, RetriableFailureStoresNothingAndIsReturnedWithOneLine) {
  // fail fails the whole transaction, unlike results, which fail single rows.
  store_.fail = ktserr::Retriable("connection refused");
  std::vector<ktserr::Err> errs;
  ktserr::Err err = Run(&errs);
  EXPECT_EQ(err.get(), store_.fail.get());
  const auto lines = Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Error while saving") != std::string::npos;
                          }),
            1);
  // The attempt line uses the first message that holds a record: chunk c1 at offset 10.
  EXPECT_EQ(lines.back(), Error("Error while saving Chunk event : connection refused"));
}

// The counters the batch handler keeps, read as a snapshot (they are the process's: tests
// compare differences).
struct Snapshot {
  std::map<std::string, double> v;
  // Add with the same label returns the child that the handler's Counts looked up, so Value reads
  // the handler's counter.
  static double stored(const char* kind) {
    return metrics::Service().recordsStored.Add({{"kind", kind}}).Value();
  }
  static double Rows(bool inserted, db::Table t) {
    auto& family = inserted ? metrics::Service().rowsInserted : metrics::Service().rowsRejected;
    return family.Add({{"table", db::TableName(t)}}).Value();
  }
  // Rows counters are keyed by table name, with "+" for inserted and "-" for rejected.
  static Snapshot Take() {
    metrics::Metrics& m = metrics::Service();
    Snapshot s;
    for (const char* k : {"chunk", "file", "metadata", "dbrunhistory"}) s.v[k] = stored(k);
    for (int t = 0; t < db::kTableCount; ++t) {
      s.v[std::string("+") + db::TableName(db::Table(t))] = Rows(true, db::Table(t));
      s.v[std::string("-") + db::TableName(db::Table(t))] = Rows(false, db::Table(t));
    }
    s.v["decode"] = m.decodeErrors.Value();
    s.v["unknown"] = m.unknownEvents.Value();
    s.v["tryagain"] = m.dbTryAgainFailures.Value();
    return s;
  }
  // The changes since before, without the ones that stayed.
  std::map<std::string, double> Since(const Snapshot& before) const {
    std::map<std::string, double> d;
    for (const auto& [k, x] : v) {
      if (x != before.v.at(k)) d[k] = x - before.v.at(k);
    }
    return d;
  }
};

// Stored records and rows count only once the batch is committed, never for an attempt that
// the consumer offers again; the outage gauge is up between the two.
TEST_F(BatchDispatch, CountsAfterTheCommitOnly) {
  const Snapshot start = Snapshot::Take();
  store_.fail = ktserr::Retriable("connection refused");
  std::vector<ktserr::Err> errs;
  ASSERT_TRUE(Run(&errs).Retriable());
  // A retriable attempt moves only the try-again counter. It leaves the outage gauge up, because
  // CountHandled, which resets it, is not reached.
  EXPECT_EQ(Snapshot::Take().Since(start), (std::map<std::string, double>{{"tryagain", 1}}));
  EXPECT_EQ(metrics::Service().dbOutageWaiting.Value(), 1);

  store_.fail = {};
  // The chunk row of c1 and chunk entry a are refused. That gives +fileChunkInfoTable 2 − 1 = 1,
  // with one rejected each for chunks and chunk entries. Only file and metadata count as stored,
  // and the message with no record counts as unknown.
  store_.results = {{0, ktserr::Plain("Out of range value")}, {1, ktserr::Plain("Data too long")}};
  ASSERT_FALSE(Run(&errs));
  EXPECT_EQ(Snapshot::Take().Since(start),
            (std::map<std::string, double>{{"tryagain", 1},
                                           {"file", 1},
                                           {"metadata", 1},
                                           {"+fileChunkInfoTable", 1},
                                           {"+fileEventTable", 1},
                                           {"+metadataEventTable", 1},
                                           {"-chunkEventTable", 1},
                                           {"-fileChunkInfoTable", 1},
                                           {"unknown", 1}}));
  // Set back to 0 by CountHandled once the batch committed.
  EXPECT_EQ(metrics::Service().dbOutageWaiting.Value(), 0);
}

// Another writer stored offsets 10 and 11 first: only what this COMMIT stored counts, and a
// line names the offsets passed.
TEST_F(BatchDispatch, MessagesStoredBeforeCountNowhere) {
  const Snapshot start = Snapshot::Take();
  // A stored position of 12 marks offsets 10 and 11 as stored before. The store reports the first
  // message it stored, so only messages 2 and 3 count: two chunk entries, one file row and one
  // metadata row. Chunk c1 counts nowhere.
  ASSERT_FALSE(store_.SetPosition("tallimer", "ReportingEvents", 0, 12));
  std::vector<ktserr::Err> errs;
  ASSERT_FALSE(Run(&errs));
  EXPECT_EQ(Snapshot::Take().Since(start),
            (std::map<std::string, double>{{"file", 1},
                                           {"metadata", 1},
                                           {"+fileChunkInfoTable", 2},
                                           {"+fileEventTable", 1},
                                           {"+metadataEventTable", 1},
                                           {"unknown", 1}}));
  const auto lines = Lines();
  // Offsets run from the batch's first message to message firstStored − 1, which is 10 to 11. The
  // trailing newline passed to Warnf appears escaped in the captured line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       std::string("level=\"warning\" msg=\"") +
                           "Offsets 10 to 11 of topic ReportingEvents were stored before "
                           "(stored position 12), not written again\\n\""),
            1);

  // A position past offset 13 leaves no message for this COMMIT. Only the unknown count, which
  // CountHandled always adds, changes.
  ASSERT_FALSE(store_.SetPosition("tallimer", "ReportingEvents", 0, 20));  // all of it
  const Snapshot again = Snapshot::Take();
  ASSERT_FALSE(Run(&errs));
  EXPECT_EQ(Snapshot::Take().Since(again), (std::map<std::string, double>{{"unknown", 1}}));
}

TEST_F(BatchDispatch, CountsUndecodableAndUnknownMessages) {
  const Snapshot start = Snapshot::Take();
  std::vector<ktserr::Err> errs;
  mq::Batch b{"tallimer",
              "ReportingEvents",
              0,
              {{"", "not json {", "ReportingEvents", 5}, {"", "{}", "ReportingEvents", 6}}};
  // Neither message holds a record, so no rows are built and the store is not called. "not json {"
  // fails to decode, while "{}" decodes cleanly but holds nothing: decode 1, unknown 2.
  ASSERT_FALSE(dispatch_.ProcessBatch(b, &errs));
  EXPECT_EQ(Snapshot::Take().Since(start),
            (std::map<std::string, double>{{"decode", 1}, {"unknown", 2}}));
}

// Prepared ahead (on the receive task), a batch is decoded once however often it is offered.
TEST_F(BatchDispatch, APreparedBatchIsDecodedOnceForEveryOffer) {
  mq::Batch b{"tallimer",
              "ReportingEvents",
              0,
              {{"", R"({"chunkid":"c1"})", "ReportingEvents", 10},
               {"", R"({"nothing":1})", "ReportingEvents", 11}}};
  // The message count matches, so ProcessBatch takes this result instead of decoding again.
  b.prepared = PrepareBatch(b);
  store_.fail = ktserr::Retriable("connection refused");
  std::vector<ktserr::Err> errs;
  ASSERT_TRUE(dispatch_.ProcessBatch(b, &errs).Retriable());
  store_.fail = {};
  ASSERT_FALSE(dispatch_.ProcessBatch(b, &errs));
  // One chunk row in all across both offers; the failed attempt stored none.
  EXPECT_EQ(store_.Counts(), (std::array<size_t, db::kTableCount>{1, 0, 0, 0, 0}));
  EXPECT_EQ(store_.position->offsets, (std::vector<int64_t>{10, 11}));
  EXPECT_EQ(errs[1].Text(), "UnknownEventType");
  const auto lines = Lines();
  // Logged once for two offers, because the no-record line is logged while decoding and the second
  // offer did not decode again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Error(kNoRecord)), 1);
}

TEST_F(BatchDispatch, BatchOfUnknownEventsTouchesNoStore) {
  std::vector<ktserr::Err> errs;
  mq::Batch b{"tallimer", "ReportingEvents", 0, {{"", "{}", "ReportingEvents", 5}}};
  // A batch with no rows returns before SaveBatch, so the store sees no batch at all. Its position
  // is left for the consumer to commit.
  ASSERT_FALSE(dispatch_.ProcessBatch(b, &errs));
  EXPECT_EQ(store_.batches, 0u);
  EXPECT_EQ(errs[0].Text(), "UnknownEventType");
}

}  // namespace
}  // namespace collector

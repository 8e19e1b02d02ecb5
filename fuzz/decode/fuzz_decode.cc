// Fuzzes Decode and the dispatch (PrepareBatch, then ProcessBatch into a store in memory).
// Besides the sanitizers it checks that
//  - the syntax check agrees with RapidJSON's (apart from the cases where the two differ on
//    purpose: lone surrogate escapes, numbers beyond double range, NUL bytes);
//  - a syntax error leaves the envelope empty and every decode error carries a position inside
//    the text;
//  - every decoded text is valid UTF-8;
//  - the dispatch stores exactly the first record present, each row the width of its table, a
//    file event's chunk rows first with its file id, or answers UnknownEventType without
//    touching the store; a refused chunk entry leaves the record stored, a connection failure
//    comes back Retriable() and the prepared batch, offered again, stores the same rows.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "collector/collector.h"
#include "db/store.h"
#include "kalmsg/kalmsg.h"
#include "klog/klog.h"
#include "support/fake_store.h"
#include "syntax_reference.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool ValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                ? 1
               : c >= 0xC2 && c < 0xE0 ? 2
               : c >= 0xE0 && c < 0xF0 ? 3
               : c >= 0xF0 && c < 0xF5 ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      r = r << 6 | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return false;
    i += n;
  }
  return true;
}

void CheckTexts(const kalmsg::Event& ev) {
  auto ok = [](std::initializer_list<const std::string*> texts) {
    for (const std::string* t : texts) Check(ValidUtf8(*t), "decoded text is valid UTF-8");
  };
  if (const auto& c = ev.ChunkEvent) {
    ok({&c->ChunkID, &c->ObjectID, &c->TargetName, &c->BucketName, &c->Timestamp});
  }
  if (const auto& f = ev.FileEvent) {
    ok({&f->FileID, &f->AgentName, &f->VolName, &f->TargetName, &f->BucketName, &f->JobStartTime,
        &f->JobEndTime, &f->Time});
    for (const auto& e : f->ChunkIDs) ok({&e.ChunkID});
  }
  if (const auto& m = ev.MetadataEvent) ok({&m->FileID, &m->ParentID, &m->Name});
  if (const auto& j = ev.DbRunHistory) {
    ok({&j->Status, &j->ErrorDetails, &j->TriggerSource, &j->StopSource});
  }
}

testsupport::FakeStore* Store() {
  static testsupport::FakeStore* store = [] {
    // Debug level, so the record lines are formatted too; the lines themselves are dropped.
    klog::ResetForTest(std::fopen("/dev/null", "w"));
    klog::KlogInit(klog::Logger{nullptr, "debug", ""});
    return new testsupport::FakeStore;
  }();
  return store;
}

// The rows the store ran for the message, checked against the decoded event: the first record
// present and nothing else, each row as wide as its table, a file event's chunk rows (one per
// entry) before its file row and carrying its file id.
void CheckRows(const kalmsg::Event& ev, const std::vector<testsupport::FakeStore::Row>& rows) {
  for (const auto& r : rows) {
    Check(r.values.size() == db::Batch::Width(r.table), "row width");
    Check(r.message == 0, "the rows are the message's");
  }
  const db::Table want = ev.ChunkEvent      ? db::kChunkTable
                         : ev.FileEvent     ? db::kFileTable
                         : ev.MetadataEvent ? db::kMetadataTable
                                            : db::kJobTable;
  Check(!rows.empty() && rows.back().table == want, "the first record present is the one saved");
  if (want != db::kFileTable) {
    Check(rows.size() == 1, "exactly one record saved");
    return;
  }
  Check(rows.size() == ev.FileEvent->ChunkIDs.size() + 1, "one row per chunk entry");
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    Check(rows[i].table == db::kFileChunkTable, "chunk rows first");
    Check(rows[i].values[0] == rows.back().values[0], "chunk rows carry the file id");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  testsupport::FakeStore* store = Store();
  const std::string text(reinterpret_cast<const char*>(data), size);

  kalmsg::Event ev;
  ktserr::Err err = kalmsg::Decode(text, &ev);
  const bool any = ev.ChunkEvent || ev.FileEvent || ev.MetadataEvent || ev.DbRunHistory;
  bool syntaxError = false;
  if (err) {
    const auto* de = err.As<kalmsg::DecodeError>();
    Check(de != nullptr, "decode errors are DecodeError");
    Check(de->offset() <= size, "error position inside the text");
    syntaxError = de->GetKind() == kalmsg::DecodeError::Kind::kSyntax;
    Check(!syntaxError || !any, "a syntax error leaves the envelope empty");
  }
  const int reference = RapidJsonAccepts(text);
  if (reference >= 0) Check(reference == (syntaxError ? 0 : 1), "syntax verdict matches RapidJSON");
  CheckTexts(ev);

  // The message as the service takes it: prepared on the receive task, then stored. The first
  // offer fails for the connection at the record's own row (after its chunk entries); offered
  // again, the store refuses every other chunk entry.
  const size_t entries = ev.FileEvent && !ev.ChunkEvent ? ev.FileEvent->ChunkIDs.size() : 0;
  store->Reset();
  store->results[entries] = ktserr::Retriable("connection lost");
  mq::Batch batch{
      "tallimer", "ReportingEvents", 0, {mq::Message{"", text, "ReportingEvents", 7}}, nullptr};
  batch.prepared = collector::PrepareBatch(batch);
  const collector::Dispatch dispatch(*store);
  std::vector<ktserr::Err> errs;
  ktserr::Err result = dispatch.ProcessBatch(batch, &errs);
  if (!any) {
    Check(
        !result && errs.size() == 1 && errs[0].Text() == "UnknownEventType" && store->batches == 0,
        "no record: UnknownEventType and no store call");
    return 0;
  }
  Check(result.Retriable() && result.Text() == "connection lost",
        "a connection failure comes back as it is");
  store->Reset();
  for (size_t i = 1; i < entries; i += 2) {
    store->results[i] = ktserr::Plain("Data too long for column 'chunkid'");
  }
  result = dispatch.ProcessBatch(batch, &errs);
  Check(!result && errs.size() == 1 && !errs[0], "stored, refused chunk entries aside");
  Check(store->position && store->position->first == 7 && store->position->next == 8,
        "the batch's position");
  CheckRows(ev, store->rows);
  return 0;
}

// The dispatch: consumed messages become records stored in the reporting store, a batch of them
// in one transaction (ProcessBatch; ProcessConsumed is a batch of one).
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "db/store.h"
#include "kalmsg/kalmsg.h"
#include "klog/klog.h"
#include "metrics/metrics.h"

namespace collector {
namespace {

const klog::LogFields kHandlerLog{klog::kTallimer, klog::kHandler, {}};
const klog::LogFields kRecordLog{klog::kTallimer, klog::kRecordevent, {}};

const ktserr::Err& UnknownEventType() {
  static const ktserr::Err kUnknownEventType = ktserr::ConstErr("UnknownEventType");
  return kUnknownEventType;
}

// Decodes a message value, logging a decode error (and counting it in *errors when given);
// whatever was decoded is kept.
kalmsg::Event Decode(const std::string& value, size_t* errors = nullptr) {
  kalmsg::Event ev;
  if (ktserr::Err err = kalmsg::Decode(value, &ev)) {
    klog::LogFields{klog::kTallimer, klog::kHandler, err}.Errorf(
        "Error while unmarshalling event data: %s", err);
    if (errors != nullptr) ++*errors;
  }
  return ev;
}

// The record a message was stored as, for its save line.
enum class Kind { kNone, kChunk, kFile, kMetadata, kJob };
constexpr int kKinds = 5;

// The batch handler's metrics, their labelled children looked up once.
struct Counts {
  metrics::Metrics& m = metrics::Service();
  prometheus::Counter* stored[kKinds] = {};  // by Kind; none for kNone
  prometheus::Counter* inserted[db::kTableCount];
  prometheus::Counter* rejected[db::kTableCount];
  Counts() {
    const char* kinds[kKinds] = {nullptr, "chunk", "file", "metadata", "dbrunhistory"};
    for (int k = 1; k < kKinds; ++k) stored[k] = &m.recordsStored.Add({{"kind", kinds[k]}});
    for (int t = 0; t < db::kTableCount; ++t) {
      const char* table = db::TableName(static_cast<db::Table>(t));
      inserted[t] = &m.rowsInserted.Add({{"table", table}});
      rejected[t] = &m.rowsRejected.Add({{"table", table}});
    }
  }
};

Counts& SharedCounts() {
  static Counts c;
  return c;
}

// Counts a batch that will not be offered again: its size, the messages that did not decode
// cleanly or held no known record, and what the database refused. Stored records and rows
// are counted by the caller, only after their COMMIT.
void CountHandled(Counts& c, size_t messages, size_t decodeErrors, const std::vector<Kind>& kinds) {
  c.m.dbOutageWaiting.Set(0);
  c.m.batchMessages.Observe(static_cast<double>(messages));
  c.m.decodeErrors.Increment(static_cast<double>(decodeErrors));
  c.m.unknownEvents.Increment(
      static_cast<double>(std::count(kinds.begin(), kinds.end(), Kind::kNone)));
}

// Adds the rows of the first record present (chunk, file, metadata, job) as message's, with its
// debug line; a message without one logs its error line. fileID gets a file event's id, for the
// lines of its chunk entries. The record is taken by value: its texts move into the rows.
Kind AddRecord(size_t message, kalmsg::Event ev, db::Batch* rows, std::string* fileID) {
  if (ev.ChunkEvent) {
    kHandlerLog.Debugf("***Tallimer*** Chunk Event %+v", *ev.ChunkEvent);
    rows->AddChunk(message, std::move(*ev.ChunkEvent));
    return Kind::kChunk;
  }
  if (ev.FileEvent) {
    kHandlerLog.Debugf("***Tallimer*** file Event %+v", *ev.FileEvent);
    *fileID = ev.FileEvent->FileID;
    rows->AddFile(message, std::move(*ev.FileEvent));
    return Kind::kFile;
  }
  if (ev.MetadataEvent) {
    kHandlerLog.Debugf("***Tallimer*** Metadata Event  %+v", *ev.MetadataEvent);
    rows->AddMetadata(message, std::move(*ev.MetadataEvent));
    return Kind::kMetadata;
  }
  if (ev.DbRunHistory) {
    kHandlerLog.Debugf("***Tallimer*** Job Event  %+v", *ev.DbRunHistory);
    rows->AddJob(message, std::move(*ev.DbRunHistory));
    return Kind::kJob;
  }
  kHandlerLog.Errorf("Tallimer: Couldn't unmarshall to any of the events.");
  return Kind::kNone;
}

// The line logged when the record's own row fails.
void LogSaveError(Kind kind, const ktserr::Err& err) {
  switch (kind) {
    case Kind::kChunk:
      kRecordLog.Errorf("Error while saving Chunk event : %s", err);
      break;
    case Kind::kFile:
      kRecordLog.Errorf("Error while saving File event : %s", err);
      break;
    case Kind::kMetadata:
      kRecordLog.Errorf("Error while saving Metadata event : %s", err);
      break;
    case Kind::kJob:
      kRecordLog.Errorf("Error while saving Job event : %s", err);
      break;
    case Kind::kNone:
      break;
  }
}

// A batch decoded and turned into rows, with its position.
struct Prepared final : mq::PreparedBatch {
  db::Batch rows;
  std::vector<Kind> kinds;           // per message
  std::vector<std::string> fileIDs;  // per message, for the chunk entries' lines
  size_t decodeErrors = 0;
  std::optional<db::Position> position;  // none without an offset group
};

std::shared_ptr<const Prepared> Prepare(const mq::Batch& batch) {
  auto p = std::make_shared<Prepared>();
  const size_t n = batch.messages.size();
  p->kinds.assign(n, Kind::kNone);
  p->fileIDs.resize(n);
  for (size_t i = 0; i < n; ++i) {
    p->kinds[i] =
        AddRecord(i, Decode(batch.messages[i].Value, &p->decodeErrors), &p->rows, &p->fileIDs[i]);
  }
  if (!batch.group.empty() && n > 0) {
    db::Position& pos = p->position.emplace();
    pos = {batch.group,
           batch.Topic,
           batch.partition,
           batch.messages.front().Offset,
           batch.messages.back().Offset + 1,
           {}};
    pos.offsets.reserve(n);
    for (const mq::Message& m : batch.messages) pos.offsets.push_back(m.Offset);
  }
  return p;
}

}  // namespace

std::shared_ptr<const mq::PreparedBatch> PrepareBatch(const mq::Batch& batch) {
  return Prepare(batch);
}

ktserr::Err Dispatch::ProcessBatch(const mq::Batch& batch, std::vector<ktserr::Err>* errs) const {
  const size_t n = batch.messages.size();
  std::shared_ptr<const Prepared> prepared =
      std::dynamic_pointer_cast<const Prepared>(batch.prepared);
  if (!prepared || prepared->kinds.size() != n) prepared = Prepare(batch);
  const db::Batch& rows = prepared->rows;
  const std::vector<Kind>& kinds = prepared->kinds;
  const std::vector<std::string>& fileIDs = prepared->fileIDs;
  const size_t decodeErrors = prepared->decodeErrors;
  errs->assign(n, ktserr::Err());
  for (size_t i = 0; i < n; ++i) {
    if (kinds[i] == Kind::kNone) (*errs)[i] = UnknownEventType();
  }
  Counts& c = SharedCounts();
  // A batch of unknown events stores nothing; its position is the consumer's to commit.
  if (rows.Empty()) {
    CountHandled(c, n, decodeErrors, kinds);
    return {};
  }

  db::BatchOutcome out;
  const auto began = std::chrono::steady_clock::now();
  const db::Position* position = prepared->position ? &*prepared->position : nullptr;
  ktserr::Err err = store_.SaveBatch(rows, position, &out);
  c.m.dbTransactionSeconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  if (err) {
    // Nothing of the batch was stored: one line for the attempt, with the first record's message.
    const auto first =
        std::find_if(kinds.begin(), kinds.end(), [](Kind k) { return k != Kind::kNone; });
    LogSaveError(*first, err);
    if (err.Retriable()) {
      // The consumer offers the batch again after a pause: the service waits out the outage.
      c.m.dbTryAgainFailures.Increment();
      c.m.dbOutageWaiting.Set(1);
      return err;
    }
    CountHandled(c, n, decodeErrors, kinds);
    for (int t = 0; t < db::kTableCount; ++t) {
      c.rejected[t]->Increment(static_cast<double>(rows.Rows(static_cast<db::Table>(t))));
    }
    for (size_t i = 0; i < n; ++i) {
      if (kinds[i] != Kind::kNone) (*errs)[i] = err;
    }
    return {};
  }
  // Committed: the rows of messages from out.firstStored on, less the rejected ones, are stored
  // by this COMMIT; the messages before were stored before and count nowhere.
  const size_t firstStored = std::min(out.firstStored, n);
  if (firstStored > 0) {
    kHandlerLog.Warnf(
        "Offsets %d to %d of topic %v were stored before (stored position %d), not written "
        "again\n",
        batch.messages.front().Offset, batch.messages[firstStored - 1].Offset, batch.Topic,
        out.storedBefore);
  }
  CountHandled(c, n, decodeErrors, kinds);
  size_t refused[db::kTableCount] = {};
  for (const db::Rejected& r : out.rejected) ++refused[r.table];
  for (int t = 0; t < db::kTableCount; ++t) {
    const db::Table table = static_cast<db::Table>(t);
    size_t written = 0;
    for (size_t r = 0; r < rows.Rows(table); ++r) written += rows.Message(table, r) >= firstStored;
    c.inserted[t]->Increment(static_cast<double>(written - refused[t]));
    c.rejected[t]->Increment(static_cast<double>(refused[t]));
  }
  for (const db::Rejected& r : out.rejected) {
    if (r.table == db::kFileChunkTable) {
      // A chunk entry the database refused is logged and skipped; the file row still counts.
      kRecordLog.Errorf("Error while saving fileChunkInfo for file event %s : %s",
                        fileIDs[r.message], r.err);
      continue;
    }
    LogSaveError(kinds[r.message], r.err);
    (*errs)[r.message] = r.err;
  }
  for (size_t i = firstStored; i < n; ++i) {
    if (kinds[i] != Kind::kNone && !(*errs)[i]) c.stored[static_cast<int>(kinds[i])]->Increment();
  }
  return {};
}

ktserr::Err Dispatch::ProcessConsumed(mq::Message msg) const {
  mq::Batch one{"", msg.Topic, 0, {}, nullptr};
  one.messages.push_back(std::move(msg));
  std::vector<ktserr::Err> errs;
  if (ktserr::Err err = ProcessBatch(one, &errs)) return err;
  return errs.front();
}

}  // namespace collector

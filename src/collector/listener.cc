// The message handlers: a consumed message becomes one record saved in the reporting store, one
// at a time (ProcessConsumed) or a batch of them in one transaction (ProcessBatch).
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "db/store.h"
#include "kalmsg/kalmsg.h"
#include "klog/klog.h"

namespace collector {
namespace {

const klog::LogFields kHandlerLog{klog::TALLIMER, klog::HANDLER, {}};
const klog::LogFields kRecordLog{klog::TALLIMER, klog::RECORDEVENT, {}};

// The record is taken by value: its texts move into the batch's row.
ktserr::Err saveChunk(kalmsg::ChunkEvent e) {
  kHandlerLog.Debugf("***Tallimer*** Chunk Event %+v", e);
  db::Batch b;
  b.AddChunk(0, std::move(e));
  ktserr::Err err = db::Instance().SaveChunkEvent(b.Row(db::kChunkTable, 0));
  if (err) kRecordLog.Errorf("Error while saving Chunk event : %s", err);
  return err;
}

// Saves the chunk rows and then the file row. A chunk row that fails is logged and skipped;
// but when it failed for a connection-class reason the whole message must be tried again, so a
// retriable error comes back even when the file row was saved.
ktserr::Err saveFile(kalmsg::FileEvent e) {
  kHandlerLog.Debugf("***Tallimer*** file Event %+v", e);
  db::Batch b;
  b.AddFile(0, std::move(e));
  const std::string& fileID = std::get<std::string>(b.Row(db::kFileTable, 0)[0]);
  ktserr::Err chunk_retry;
  for (size_t i = 0; i < b.Rows(db::kFileChunkTable); ++i) {
    ktserr::Err err = db::Instance().SaveFileChunkInfoEvent(b.Row(db::kFileChunkTable, i));
    if (!err) continue;
    kRecordLog.Errorf("Error while saving fileChunkInfo for file event %s : %s", fileID, err);
    if (err.Retriable() && !chunk_retry) {
      chunk_retry = ktserr::Wrap(
          kfmt::Sprintf("Error while saving fileChunkInfo for file event %s", fileID), err);
    }
  }
  ktserr::Err err = db::Instance().SaveFileEvent(b.Row(db::kFileTable, 0));
  if (err) kRecordLog.Errorf("Error while saving File event : %s", err);
  if (err && (err.Retriable() || !chunk_retry)) return err;
  return chunk_retry;
}

ktserr::Err saveMetadata(kalmsg::MetadataEvent e) {
  kHandlerLog.Debugf("***Tallimer*** Metadata Event  %+v", e);
  db::Batch b;
  b.AddMetadata(0, std::move(e));
  ktserr::Err err = db::Instance().SaveMetadataEvent(b.Row(db::kMetadataTable, 0));
  if (err) kRecordLog.Errorf("Error while saving Metadata event : %s", err);
  return err;
}

ktserr::Err saveJob(kalmsg::DbRunHistory e) {
  kHandlerLog.Debugf("***Tallimer*** Job Event  %+v", e);
  db::Batch b;
  b.AddJob(0, std::move(e));
  ktserr::Err err = db::Instance().SaveJobEvent(b.Row(db::kJobTable, 0));
  if (err) kRecordLog.Errorf("Error while saving Job event : %s", err);
  return err;
}

const ktserr::Err& unknownEventType() {
  static const ktserr::Err kUnknownEventType = ktserr::ConstErr("UnknownEventType");
  return kUnknownEventType;
}

// Decodes a message value, logging a decode error; whatever was decoded is kept.
kalmsg::Event decode(const std::string& value) {
  kalmsg::Event ev;
  if (ktserr::Err err = kalmsg::Decode(value, &ev)) {
    klog::LogFields{klog::TALLIMER, klog::HANDLER, err}.Errorf(
        "Error while unmarshalling event data: %s", err);
  }
  return ev;
}

// The record a message was stored as, for its save line.
enum class Kind { kNone, kChunk, kFile, kMetadata, kJob };

// The line ProcessConsumed logs when the record's own row fails.
void logSaveError(Kind kind, const ktserr::Err& err) {
  switch (kind) {
    case Kind::kChunk: kRecordLog.Errorf("Error while saving Chunk event : %s", err); break;
    case Kind::kFile: kRecordLog.Errorf("Error while saving File event : %s", err); break;
    case Kind::kMetadata: kRecordLog.Errorf("Error while saving Metadata event : %s", err); break;
    case Kind::kJob: kRecordLog.Errorf("Error while saving Job event : %s", err); break;
    case Kind::kNone: break;
  }
}

}  // namespace

ktserr::Err ProcessConsumed(mq::Message msg) {
  kalmsg::Event ev = decode(msg.Value);
  if (ev.ChunkEvent) return saveChunk(std::move(*ev.ChunkEvent));
  if (ev.FileEvent) return saveFile(std::move(*ev.FileEvent));
  if (ev.MetadataEvent) return saveMetadata(std::move(*ev.MetadataEvent));
  if (ev.DbRunHistory) return saveJob(std::move(*ev.DbRunHistory));
  kHandlerLog.Errorf("Tallimer: Couldn't unmarshall to any of the events.");
  return unknownEventType();
}

ktserr::Err ProcessBatch(const mq::Batch& batch, std::vector<ktserr::Err>* errs) {
  const size_t n = batch.Messages.size();
  errs->assign(n, ktserr::Err());
  std::vector<Kind> kinds(n, Kind::kNone);
  std::vector<std::string> fileIDs(n);  // for the chunk entries' lines
  db::Batch rows;
  for (size_t i = 0; i < n; ++i) {
    kalmsg::Event ev = decode(batch.Messages[i].Value);
    if (ev.ChunkEvent) {
      kHandlerLog.Debugf("***Tallimer*** Chunk Event %+v", *ev.ChunkEvent);
      kinds[i] = Kind::kChunk;
      rows.AddChunk(i, std::move(*ev.ChunkEvent));
    } else if (ev.FileEvent) {
      kHandlerLog.Debugf("***Tallimer*** file Event %+v", *ev.FileEvent);
      kinds[i] = Kind::kFile;
      fileIDs[i] = ev.FileEvent->FileID;
      rows.AddFile(i, std::move(*ev.FileEvent));
    } else if (ev.MetadataEvent) {
      kHandlerLog.Debugf("***Tallimer*** Metadata Event  %+v", *ev.MetadataEvent);
      kinds[i] = Kind::kMetadata;
      rows.AddMetadata(i, std::move(*ev.MetadataEvent));
    } else if (ev.DbRunHistory) {
      kHandlerLog.Debugf("***Tallimer*** Job Event  %+v", *ev.DbRunHistory);
      kinds[i] = Kind::kJob;
      rows.AddJob(i, std::move(*ev.DbRunHistory));
    } else {
      kHandlerLog.Errorf("Tallimer: Couldn't unmarshall to any of the events.");
      (*errs)[i] = unknownEventType();
    }
  }
  // A batch of unknown events stores nothing; its position is the consumer's to commit.
  if (rows.Empty()) return {};

  db::Position position;
  const bool withPosition = !batch.Group.empty();
  if (withPosition) {
    position = {batch.Group, batch.Topic, batch.Partition, batch.Messages.front().Offset,
                batch.Messages.back().Offset + 1};
  }
  std::vector<db::Rejected> rejected;
  ktserr::Err err =
      db::Instance().SaveBatch(rows, withPosition ? &position : nullptr, &rejected);
  if (err) {
    // Nothing of the batch was stored: one line for the attempt, with the first record's message.
    const auto first = std::find_if(kinds.begin(), kinds.end(),
                                    [](Kind k) { return k != Kind::kNone; });
    logSaveError(*first, err);
    if (err.Retriable()) return err;
    for (size_t i = 0; i < n; ++i) {
      if (kinds[i] != Kind::kNone) (*errs)[i] = err;
    }
    return {};
  }
  for (const db::Rejected& r : rejected) {
    if (r.table == db::kFileChunkTable) {
      // A chunk entry the database refused is logged and skipped; the file row still counts.
      kRecordLog.Errorf("Error while saving fileChunkInfo for file event %s : %s",
                        fileIDs[r.message], r.err);
      continue;
    }
    logSaveError(kinds[r.message], r.err);
    (*errs)[r.message] = r.err;
  }
  return {};
}

}  // namespace collector

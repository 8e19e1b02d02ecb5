// The message handler: one consumed message becomes one record saved in the reporting store.
#include <string>
#include <utility>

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

}  // namespace

ktserr::Err ProcessConsumed(mq::Message msg) {
  kalmsg::Event ev;
  if (ktserr::Err err = kalmsg::Decode(msg.Value, &ev)) {
    klog::LogFields{klog::TALLIMER, klog::HANDLER, err}.Errorf(
        "Error while unmarshalling event data: %s", err);
  }
  if (ev.ChunkEvent) return saveChunk(std::move(*ev.ChunkEvent));
  if (ev.FileEvent) return saveFile(std::move(*ev.FileEvent));
  if (ev.MetadataEvent) return saveMetadata(std::move(*ev.MetadataEvent));
  if (ev.DbRunHistory) return saveJob(std::move(*ev.DbRunHistory));
  kHandlerLog.Errorf("Tallimer: Couldn't unmarshall to any of the events.");
  static const ktserr::Err kUnknownEventType = ktserr::ConstErr("UnknownEventType");
  return kUnknownEventType;
}

}  // namespace collector

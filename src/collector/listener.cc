// The message handler: one consumed message becomes one record saved in the reporting store.
#include <array>
#include <utility>

#include "collector/collector.h"
#include "db/store.h"
#include "kalmsg/kalmsg.h"
#include "klog/klog.h"

namespace collector {
namespace {

using db::Value;

const klog::LogFields kHandlerLog{klog::TALLIMER, klog::HANDLER, {}};
const klog::LogFields kRecordLog{klog::TALLIMER, klog::RECORDEVENT, {}};

int64_t Flag(bool b) { return b ? 1 : 0; }

// The record is taken by value: its texts move into the insert's values.
ktserr::Err saveChunk(kalmsg::ChunkEvent e) {
  kHandlerLog.Debugf("***Tallimer*** Chunk Event %+v", e);
  const std::array<Value, 9> values = {
      std::move(e.ChunkID),    std::move(e.ObjectID), std::move(e.TargetName),
      uint64_t{e.TargetId},    std::move(e.BucketName), e.Size,
      e.Usecount,              std::move(e.Timestamp), Flag(e.IsUpload)};
  ktserr::Err err = db::Instance().SaveChunkEvent(values);
  if (err) kRecordLog.Errorf("Error while saving Chunk event : %s", err);
  return err;
}

// Saves the chunk rows and then the file row. A chunk row that fails is logged and skipped;
// but when it failed for a connection-class reason the whole message must be tried again, so a
// retriable error comes back even when the file row was saved.
ktserr::Err saveFile(kalmsg::FileEvent e) {
  kHandlerLog.Debugf("***Tallimer*** file Event %+v", e);
  ktserr::Err chunk_retry;
  for (kalmsg::FileChunkInfo& chunk : e.ChunkIDs) {
    const std::array<Value, 3> values = {e.FileID, std::move(chunk.ChunkID), chunk.Offset};
    ktserr::Err err = db::Instance().SaveFileChunkInfoEvent(values);
    if (!err) continue;
    kRecordLog.Errorf("Error while saving fileChunkInfo for file event %s : %s", e.FileID, err);
    if (err.Retriable() && !chunk_retry) {
      chunk_retry = ktserr::Wrap(
          kfmt::Sprintf("Error while saving fileChunkInfo for file event %s", e.FileID), err);
    }
  }
  const std::array<Value, 14> values = {
      std::move(e.FileID),     e.JobID,
      std::move(e.JobStartTime), std::move(e.JobEndTime),
      uint64_t{e.TierID},      std::move(e.AgentName),
      std::move(e.VolName),    std::move(e.TargetName),
      uint64_t{e.TargetId},    std::move(e.BucketName),
      e.Size,                  std::move(e.Time),
      Flag(e.IsUpload),        Flag(e.IsDelete)};
  ktserr::Err err = db::Instance().SaveFileEvent(values);
  if (err) kRecordLog.Errorf("Error while saving File event : %s", err);
  if (err && (err.Retriable() || !chunk_retry)) return err;
  return chunk_retry;
}

ktserr::Err saveMetadata(kalmsg::MetadataEvent e) {
  kHandlerLog.Debugf("***Tallimer*** Metadata Event  %+v", e);
  const std::array<Value, 5> values = {std::move(e.FileID), std::move(e.ParentID),
                                       std::move(e.Name), e.JobID, Flag(e.Isfile)};
  ktserr::Err err = db::Instance().SaveMetadataEvent(values);
  if (err) kRecordLog.Errorf("Error while saving Metadata event : %s", err);
  return err;
}

// StopSource, FilesDeleted, DataSizeDeleted, EstimatedSpace, EstimateForRecall and PolicyID have
// no column and are not stored.
ktserr::Err saveJob(kalmsg::DbRunHistory e) {
  kHandlerLog.Debugf("***Tallimer*** Job Event  %+v", e);
  const std::array<Value, 11> values = {
      e.ID,           uint64_t{e.Instance},      uint64_t{e.ClTierID},
      e.StartTime,    e.EndTime,                 std::move(e.Status),
      std::move(e.ErrorDetails), std::move(e.TriggerSource), e.FilesMigrated,
      e.DataSize,     e.LastUpdateTime};
  ktserr::Err err = db::Instance().SaveJobEvent(values);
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

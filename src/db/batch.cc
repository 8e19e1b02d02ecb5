// The record -> row mapping of the five tables: which field of which record fills each insert
// position (in the order of schema.cc's insert positions), and the texts of the time points.
#include <utility>

#include "db/dialect.h"
#include "db/schema.h"
#include "db/store.h"

namespace db {
namespace {

int64_t Flag(bool b) { return b ? 1 : 0; }

// Appends one row, moving each value in (an initializer list would copy the texts).
template <class... V>
void Append(std::vector<Value>& out, V&&... v) {
  (out.emplace_back(std::forward<V>(v)), ...);
}

// The texts of a time point in every form, each as its engine's dialect makes it.
void AddTimes(std::array<std::vector<std::string>, kTimeFormCount>& times,
              const kalmsg::TimePoint& t) {
  times[kMySQLTime].push_back(MySQLDialect().TimeText(t));
  times[kSQLServerTime].push_back(SQLServerDialect().TimeText(t));
}

}  // namespace

void Batch::AddChunk(size_t message, kalmsg::ChunkEvent e) {
  TableRows& t = tables_[kChunkTable];
  Append(t.values, std::move(e.ChunkID), std::move(e.ObjectID), std::move(e.TargetName),
         uint64_t{e.TargetId}, std::move(e.BucketName), e.Size, e.Usecount, std::move(e.Timestamp),
         Flag(e.IsUpload));
  t.messages.push_back(message);
}

void Batch::AddFile(size_t message, kalmsg::FileEvent e) {
  TableRows& chunks = tables_[kFileChunkTable];
  for (kalmsg::FileChunkInfo& c : e.ChunkIDs) {
    chunks.values.emplace_back(e.FileID);
    chunks.values.emplace_back(std::move(c.ChunkID));
    chunks.values.emplace_back(c.Offset);
    chunks.messages.push_back(message);
  }
  TableRows& t = tables_[kFileTable];
  Append(t.values, std::move(e.FileID), e.JobID, std::move(e.JobStartTime), std::move(e.JobEndTime),
         uint64_t{e.TierID}, std::move(e.AgentName), std::move(e.VolName), std::move(e.TargetName),
         uint64_t{e.TargetId}, std::move(e.BucketName), e.Size, std::move(e.Time), Flag(e.IsUpload),
         Flag(e.IsDelete));
  t.messages.push_back(message);
}

void Batch::AddMetadata(size_t message, kalmsg::MetadataEvent e) {
  TableRows& t = tables_[kMetadataTable];
  Append(t.values, std::move(e.FileID), std::move(e.ParentID), std::move(e.Name), e.JobID,
         Flag(e.Isfile));
  t.messages.push_back(message);
}

// StopSource, FilesDeleted, DataSizeDeleted, EstimatedSpace, EstimateForRecall and PolicyID have
// no column and are not stored.
void Batch::AddJob(size_t message, kalmsg::DbRunHistory e) {
  TableRows& t = tables_[kJobTable];
  Append(t.values, e.ID, uint64_t{e.Instance}, uint64_t{e.ClTierID}, e.StartTime, e.EndTime,
         std::move(e.Status), std::move(e.ErrorDetails), std::move(e.TriggerSource),
         e.FilesMigrated, e.DataSize, e.LastUpdateTime);
  for (const kalmsg::TimePoint* p : {&e.StartTime, &e.EndTime, &e.LastUpdateTime}) {
    AddTimes(t.times, *p);
  }
  t.messages.push_back(message);
}

void Batch::AddRow(Table t, size_t message, std::span<const Value> values) {
  TableRows& rows = tables_[t];
  rows.values.insert(rows.values.end(), values.begin(), values.end());
  for (const Value& v : values) {
    if (const auto* p = std::get_if<kalmsg::TimePoint>(&v)) AddTimes(rows.times, *p);
  }
  rows.messages.push_back(message);
}

bool Batch::Empty() const {
  for (const TableRows& t : tables_) {
    if (!t.messages.empty()) return false;
  }
  return true;
}

}  // namespace db

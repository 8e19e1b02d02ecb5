// The record -> row mapping of the five tables: which field of which record fills each insert
// position (in the order of schema.cc's insert positions), and the texts of the time points.
#include <utility>

#include "db/dialect.h"
#include "db/schema.h"
#include "db/store.h"

namespace db {
namespace {

int64_t flag(bool b) { return b ? 1 : 0; }

// Appends one row, moving each value in (an initializer list would copy the texts).
template <class... V>
void append(std::vector<Value>& out, V&&... v) {
  (out.emplace_back(std::forward<V>(v)), ...);
}

// The texts of a time point in every form, each as its engine's dialect makes it.
void addTimes(std::array<std::vector<std::string>, kTimeFormCount>& times,
              const kalmsg::TimePoint& t) {
  times[kMySQLTime].push_back(MySQLDialect().TimeText(t));
  times[kSQLServerTime].push_back(SQLServerDialect().TimeText(t));
}

}  // namespace

void Batch::AddChunk(size_t message, kalmsg::ChunkEvent e) {
  TableRows& t = tables_[kChunkTable];
  append(t.values, std::move(e.ChunkID), std::move(e.ObjectID), std::move(e.TargetName),
         uint64_t{e.TargetId}, std::move(e.BucketName), e.Size, e.Usecount, std::move(e.Timestamp),
         flag(e.IsUpload));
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
  append(t.values, std::move(e.FileID), e.JobID, std::move(e.JobStartTime), std::move(e.JobEndTime),
         uint64_t{e.TierID}, std::move(e.AgentName), std::move(e.VolName), std::move(e.TargetName),
         uint64_t{e.TargetId}, std::move(e.BucketName), e.Size, std::move(e.Time), flag(e.IsUpload),
         flag(e.IsDelete));
  t.messages.push_back(message);
}

void Batch::AddMetadata(size_t message, kalmsg::MetadataEvent e) {
  TableRows& t = tables_[kMetadataTable];
  append(t.values, std::move(e.FileID), std::move(e.ParentID), std::move(e.Name), e.JobID,
         flag(e.Isfile));
  t.messages.push_back(message);
}

// StopSource, FilesDeleted, DataSizeDeleted, EstimatedSpace, EstimateForRecall and PolicyID have
// no column and are not stored.
void Batch::AddJob(size_t message, kalmsg::DbRunHistory e) {
  TableRows& t = tables_[kJobTable];
  append(t.values, e.ID, uint64_t{e.Instance}, uint64_t{e.ClTierID}, e.StartTime, e.EndTime,
         std::move(e.Status), std::move(e.ErrorDetails), std::move(e.TriggerSource),
         e.FilesMigrated, e.DataSize, e.LastUpdateTime);
  for (const kalmsg::TimePoint* p : {&e.StartTime, &e.EndTime, &e.LastUpdateTime}) {
    addTimes(t.times, *p);
  }
  t.messages.push_back(message);
}

void Batch::AddRow(Table t, size_t message, std::span<const Value> values) {
  TableRows& rows = tables_[t];
  rows.values.insert(rows.values.end(), values.begin(), values.end());
  for (const Value& v : values) {
    if (const auto* p = std::get_if<kalmsg::TimePoint>(&v)) addTimes(rows.times, *p);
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

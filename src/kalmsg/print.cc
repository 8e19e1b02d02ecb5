// The %v / %+v forms of the records: {Field:value ...} in declaration order.
#include "kalmsg/kalmsg.h"

namespace kalmsg {

// Each overload builds a RecordWriter temporary whose destructor writes the closing brace at the
// end of the full expression, after every chained Field has run, so the record is complete on
// return. The order of the Field calls is the printed order, and plus is passed down to every
// field value.
void KfmtAppend(std::string& out, const ChunkEvent& e, bool plus) {
  kfmt::RecordWriter(out, plus)
      .Field("ChunkID", e.ChunkID)
      .Field("ObjectID", e.ObjectID)
      .Field("TargetId", e.TargetId)
      .Field("TargetName", e.TargetName)
      .Field("BucketName", e.BucketName)
      .Field("Size", e.Size)
      .Field("Usecount", e.Usecount)
      .Field("IsUpload", e.IsUpload)
      .Field("Timestamp", e.Timestamp);
}

// FileEvent's ChunkIDs vector holds these records, so under %+v it prints as [{ChunkID:a Offset:0}
// {ChunkID:b Offset:4096}] through this overload, with a blank between elements.
void KfmtAppend(std::string& out, const FileChunkInfo& e, bool plus) {
  kfmt::RecordWriter(out, plus).Field("ChunkID", e.ChunkID).Field("Offset", e.Offset);
}

void KfmtAppend(std::string& out, const FileEvent& e, bool plus) {
  kfmt::RecordWriter(out, plus)
      .Field("FileID", e.FileID)
      .Field("ChunkIDs", e.ChunkIDs)
      .Field("TierID", e.TierID)
      .Field("TargetId", e.TargetId)
      .Field("AgentName", e.AgentName)
      .Field("VolName", e.VolName)
      .Field("TargetName", e.TargetName)
      .Field("BucketName", e.BucketName)
      .Field("Size", e.Size)
      .Field("JobID", e.JobID)
      .Field("JobStartTime", e.JobStartTime)
      .Field("JobEndTime", e.JobEndTime)
      .Field("IsUpload", e.IsUpload)
      .Field("IsDelete", e.IsDelete)
      .Field("Time", e.Time);
}

void KfmtAppend(std::string& out, const MetadataEvent& e, bool plus) {
  kfmt::RecordWriter(out, plus)
      .Field("FileID", e.FileID)
      .Field("ParentID", e.ParentID)
      .Field("Name", e.Name)
      .Field("JobID", e.JobID)
      .Field("Isfile", e.Isfile);
}

// As the test shows, StartTime, EndTime and LastUpdateTime print through the TimePoint overload in
// timepoint.cc, so an unset time prints as 0001-01-01T00:00:00Z and a parsed one keeps its written
// offset.
void KfmtAppend(std::string& out, const DbRunHistory& e, bool plus) {
  kfmt::RecordWriter(out, plus)
      .Field("ID", e.ID)
      .Field("Instance", e.Instance)
      .Field("ClTierID", e.ClTierID)
      .Field("StartTime", e.StartTime)
      .Field("EndTime", e.EndTime)
      .Field("Status", e.Status)
      .Field("ErrorDetails", e.ErrorDetails)
      .Field("TriggerSource", e.TriggerSource)
      .Field("StopSource", e.StopSource)
      .Field("FilesMigrated", e.FilesMigrated)
      .Field("DataSize", e.DataSize)
      .Field("FilesDeleted", e.FilesDeleted)
      .Field("DataSizeDeleted", e.DataSizeDeleted)
      .Field("LastUpdateTime", e.LastUpdateTime)
      .Field("EstimatedSpace", e.EstimatedSpace)
      .Field("EstimateForRecall", e.EstimateForRecall)
      .Field("PolicyID", e.PolicyID);
}

}  // namespace kalmsg

// kalmsg: the reporting event records carried on the "ReportingEvents" topic, and their decoding
// from a message value (one flat JSON object holding the keys of one record).
//
// Decode never throws and never recurses on the input's nesting; it fills the envelope as far as
// the rules allow and returns the first error. Values of these types are plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ktserr/ktserr.h"

namespace kalmsg {

using RunIDT = uint64_t;
using TierIDT = uint32_t;
using PolicyIDT = uint32_t;

// A time point as written in RFC 3339: the instant and the UTC offset it was written with. The
// zero value is year 1, January 1, 00:00:00 UTC.
struct TimePoint {
  // Seconds since 0001-01-01T00:00:00Z of the instant (so the zero value is 0).
  int64_t seconds = 0;
  // Fraction of the second, 0..999999999.
  int32_t nanos = 0;
  // The offset east of UTC the text carried, in seconds ("Z" is 0).
  int32_t offsetSeconds = 0;

  bool IsZero() const { return seconds == 0 && nanos == 0; }
  bool operator==(const TimePoint&) const = default;
};

// Parses RFC 3339 with up to nine fraction digits (further digits ignored) and "Z" or a numeric
// offset. Returns false when text is not such a time point.
bool ParseRFC3339(std::string_view text, TimePoint* out);
// RFC 3339 in the point's own offset, fraction trimmed of trailing zeros
// ("2024-03-05T07:08:09.5+02:00", "0001-01-01T00:00:00Z").
std::string FormatRFC3339(const TimePoint& t);
// The MySQL text: the instant in UTC, "YYYY-MM-DD HH:MM:SS[.ffffff]" with the fraction cut to
// microseconds and trailing zeros dropped; the zero time point is "0000-00-00".
std::string FormatMySQL(const TimePoint& t);
// The text SQL Server writes for a datetimeoffset(7) converted to varchar, in the point's own
// offset: "2024-03-05 07:08:09.1234567 +02:00".
std::string FormatSQLServer(const TimePoint& t);

struct ChunkEvent {
  std::string ChunkID;
  std::string ObjectID;
  uint32_t TargetId = 0;
  std::string TargetName;
  std::string BucketName;
  uint64_t Size = 0;
  int64_t Usecount = 0;
  bool IsUpload = false;
  std::string Timestamp;
};

struct FileChunkInfo {
  std::string ChunkID;
  int64_t Offset = 0;
};

struct FileEvent {
  std::string FileID;
  std::vector<FileChunkInfo> ChunkIDs;
  TierIDT TierID = 0;
  uint32_t TargetId = 0;
  std::string AgentName;
  std::string VolName;
  std::string TargetName;
  std::string BucketName;
  uint64_t Size = 0;
  uint64_t JobID = 0;
  std::string JobStartTime;
  std::string JobEndTime;
  bool IsUpload = false;
  bool IsDelete = false;
  std::string Time;
};

struct MetadataEvent {
  std::string FileID;
  std::string ParentID;
  std::string Name;
  uint64_t JobID = 0;
  bool Isfile = false;
};

struct DbRunHistory {
  RunIDT ID = 0;
  uint32_t Instance = 0;
  TierIDT ClTierID = 0;
  TimePoint StartTime;
  TimePoint EndTime;
  std::string Status;
  std::string ErrorDetails;
  std::string TriggerSource;
  std::string StopSource;
  uint64_t FilesMigrated = 0;
  uint64_t DataSize = 0;
  uint64_t FilesDeleted = 0;
  uint64_t DataSizeDeleted = 0;
  TimePoint LastUpdateTime;
  uint64_t EstimatedSpace = 0;
  uint8_t EstimateForRecall = 0;
  PolicyIDT PolicyID = 0;
};

// The envelope: each member present when at least one of its keys occurred in the message.
struct Event {
  std::optional<kalmsg::ChunkEvent> ChunkEvent;
  std::optional<kalmsg::FileEvent> FileEvent;
  std::optional<kalmsg::MetadataEvent> MetadataEvent;
  std::optional<kalmsg::DbRunHistory> DbRunHistory;
};

// What Decode returns on failure; reach it with err.As<kalmsg::DecodeError>().
class DecodeError final : public ktserr::ErrorBase {
 public:
  enum class Kind {
    kSyntax,  // the text is not one well-formed JSON value; the envelope is left empty
    kType,    // a value of the wrong JSON type or range for its field; decoding went on
    kTime,    // a time-point field held no RFC 3339 string; decoding stopped at that key
  };
  DecodeError(Kind kind, size_t offset, std::string text)
      : kind_(kind), offset_(offset), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Kind GetKind() const { return kind_; }
  // Byte position in the message value: the offending character for a syntax error, the start
  // of the offending value otherwise.
  size_t offset() const { return offset_; }

 private:
  Kind kind_;
  size_t offset_;
  std::string text_;
};

// Decodes a message value into *out, which is reset first. Returns the first error: a syntax
// error (envelope left empty), a type error (decoding went on), or a bad time point (decoding
// stopped there, and that error is the result). Runs in time linear in the text, with memory for
// nesting taken from the heap (no recursion); never throws except std::bad_alloc.
ktserr::Err Decode(std::string_view json, Event* out);

// %v / %+v forms, for the debug lines.
void KfmtAppend(std::string& out, const TimePoint& t, bool plus);
void KfmtAppend(std::string& out, const ChunkEvent& e, bool plus);
void KfmtAppend(std::string& out, const FileChunkInfo& e, bool plus);
void KfmtAppend(std::string& out, const FileEvent& e, bool plus);
void KfmtAppend(std::string& out, const MetadataEvent& e, bool plus);
void KfmtAppend(std::string& out, const DbRunHistory& e, bool plus);

}  // namespace kalmsg

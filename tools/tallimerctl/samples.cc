/*
 * Builds smoke-test events as JSON text by joining string pieces; the kinds to build come from a
 * command-line word read by ParseSampleKinds. Every identifier comes from NewUUID, which draws
 * from one process-wide 64-bit Mersenne Twister. The generator is seeded once from random_device
 * and guarded by g_genMu, so concurrent callers take turns on its state. Timestamps come from
 * Rfc3339, counted back from the current clock. Q only wraps its argument in quotes, so anything
 * passed to it must already be valid JSON string content.
 */
#include "samples.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "ksync/mutex.h"

namespace ctl {
namespace {

ksync::Mutex g_genMu;
std::mt19937_64 g_gen GUARDED_BY(g_genMu){std::random_device{}()};

// A random version-4 UUID: 36 characters, the width of the tables' identifier columns.
std::string NewUUID() {
  uint64_t hi, lo;
  {
    ksync::MutexLock lock(g_genMu);
    hi = g_gen();
    lo = g_gen();
  }
  // Sets bits 12 to 15 of hi to 4, the version digit. The third group prints hi & 0xFFFF, so that
  // group always starts with "4".
  hi = (hi & ~0xF000ULL) | 0x4000ULL;
  // Sets the top two bits of lo to binary 10, the variant. The fourth group prints lo >> 48, so it
  // always starts with 8, 9, a or b.
  lo = (lo & ~(3ULL << 62)) | (2ULL << 62);
  char buf[40];
  // 8+4+4+4+12 hex digits plus four hyphens make 36 characters, which fits the 40-byte buffer with
  // its terminator.
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(hi >> 32),
                static_cast<unsigned long long>((hi >> 16) & 0xFFFF),
                static_cast<unsigned long long>(hi & 0xFFFF),
                static_cast<unsigned long long>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

// Now minus the given seconds, in RFC 3339 UTC.
std::string Rfc3339(int secondsAgo) {
  std::time_t t = std::time(nullptr) - secondsAgo;
  std::tm tm{};
  // gmtime_r gives UTC and is the reentrant form, so concurrent calls do not share a static tm.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Q(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// At most one comparison matches, and "all" overwrites the vector. Unknown or empty text leaves
// the vector cleared, so the function returns false.
bool ParseSampleKinds(std::string_view text, std::vector<SampleKind>* kinds) {
  kinds->clear();
  if (text == "chunk") kinds->push_back(SampleKind::kChunk);
  if (text == "file") kinds->push_back(SampleKind::kFile);
  if (text == "metadata") kinds->push_back(SampleKind::kMetadata);
  if (text == "job") kinds->push_back(SampleKind::kJob);
  if (text == "all") {
    *kinds = {SampleKind::kChunk, SampleKind::kFile, SampleKind::kMetadata, SampleKind::kJob};
  }
  return !kinds->empty();
}

std::string SampleEvent(SampleKind kind, int index) {
  const std::string n = std::to_string(index);
  // Index 0 gives job id 1000; the file and metadata events share this numbering.
  const std::string jobId = std::to_string(1000 + index);
  switch (kind) {
    case SampleKind::kChunk:
      // Sizes grow with the index: index 0 gives 4096 and index 2 gives 12288.
      return "{\"chunkid\":" + Q(NewUUID()) + ",\"objectid\":" + Q(NewUUID()) +
             ",\"targetid\":1,\"targetname\":\"smoke-target\",\"bucketname\":\"smoke-bucket\","
             "\"size\":" +
             std::to_string(4096 * (index + 1)) +
             ",\"usecount\":1,\"isupload\":true,\"timestamp\":" + Q(Rfc3339(0)) + "}";
    case SampleKind::kFile:
      return "{\"file_id\":" + Q(NewUUID()) + ",\"chunkids\":[{\"chunkid\":" + Q(NewUUID()) +
             ",\"offset\":0},{\"chunkid\":" + Q(NewUUID()) +
             ",\"offset\":4096}],\"tier_id\":1,\"target_id\":1,\"agentname\":\"smoke-agent\","
             "\"vol_name\":\"smoke-volume\",\"target_name\":\"smoke-target\","
             "\"bucket_name\":\"smoke-bucket\",\"file_size\":8192,\"file_job_id\":" +
             jobId + ",\"jobstarttime\":" + Q(Rfc3339(60)) + ",\"jobendtime\":" + Q(Rfc3339(0)) +
             ",\"is_upload\":true,\"is_delete\":false,\"time_stamp\":" + Q(Rfc3339(0)) + "}";
    case SampleKind::kMetadata:
      return "{\"fileid\":" + Q(NewUUID()) + ",\"parentid\":" + Q(NewUUID()) +
             ",\"name\":\"smoke-file-" + n + ".dat\",\"meta_job_id\":" + jobId +
             ",\"isfile\":true}";
    case SampleKind::kJob:
      // The ID is the current epoch seconds with the index's digits appended after them, so two
      // runs a second apart do not collide.
      return "{\"ID\":" + std::to_string(std::time(nullptr)) + n +
             ",\"Instance\":1,\"ClTierID\":1,\"StartTime\":" + Q(Rfc3339(60)) +
             ",\"EndTime\":" + Q(Rfc3339(0)) +
             ",\"Status\":\"Completed\",\"ErrorDetails\":\"\",\"TriggerSource\":\"smoke\","
             "\"StopSource\":\"\",\"FilesMigrated\":" +
             n + ",\"DataSize\":" + std::to_string(8192 * index) +
             ",\"FilesDeleted\":0,\"DataSizeDeleted\":0,\"LastUpdateTime\":" + Q(Rfc3339(0)) +
             ",\"EstimatedSpace\":0,\"EstimateForRecall\":0,\"PolicyID\":1}";
  }
  // Reached only when kind holds a value outside the four enumerators.
  return "{}";
}

}  // namespace ctl

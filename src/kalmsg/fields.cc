/*
 * Builds compile-time tables that map each JSON key of the message envelope, and of one chunk
 * entry, to a member of its record, and looks keys up in those tables. Each FieldDef comes from a
 * pointer to member, which fixes its Kind from the member's type, its Owner from the record, and
 * an address function. A FieldTable indexes one array in two ways: an open-addressed hash of exact
 * keys, and per-length lists of folded keys for the case-insensitive fallback.
 */
#include "kalmsg/fields.h"

#include <type_traits>

namespace kalmsg::internal {
namespace {

// Splits a pointer-to-member type into its record and member type; only the specialization is
// defined.
template <class M>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// OwnerOf and KindOf have one branch per type the tables use; the tables are constexpr, so a
// member whose record or type has no branch cannot be a constant expression.
template <class R>
constexpr Owner OwnerOf() {
  if constexpr (std::is_same_v<R, ChunkEvent>) return Owner::kChunk;
  if constexpr (std::is_same_v<R, FileEvent>) return Owner::kFile;
  if constexpr (std::is_same_v<R, MetadataEvent>) return Owner::kMeta;
  if constexpr (std::is_same_v<R, DbRunHistory>) return Owner::kJob;
  if constexpr (std::is_same_v<R, FileChunkInfo>) return Owner::kChunkInfo;
}

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::kText;
  if constexpr (std::is_same_v<T, uint64_t>) return Kind::kU64;
  if constexpr (std::is_same_v<T, uint32_t>) return Kind::kU32;
  if constexpr (std::is_same_v<T, uint8_t>) return Kind::kU8;
  if constexpr (std::is_same_v<T, int64_t>) return Kind::kI64;
  if constexpr (std::is_same_v<T, bool>) return Kind::kBool;
  if constexpr (std::is_same_v<T, TimePoint>) return Kind::kTime;
  if constexpr (std::is_same_v<T, std::vector<FileChunkInfo>>) return Kind::kChunks;
}

// The member pointer is a template argument, so the captureless lambda converts to the plain
// function pointer FieldDef stores; address must get a record of the entry's owner type, since the
// lambda casts to that type as is.
template <auto M>
constexpr FieldDef Field(std::string_view key) {
  using Rec = typename MemberOf<decltype(M)>::Record;
  using T = typename MemberOf<decltype(M)>::Type;
  return {key, KindOf<T>(), OwnerOf<Rec>(),
          [](void* r) -> void* { return &(static_cast<Rec*>(r)->*M); }};
}

// 46 entries: 9 ChunkEvent, 15 FileEvent, 5 MetadataEvent and 17 DbRunHistory, so every index fits
// in uint8_t below kEmpty. "FileID" has no exact match and folds to "fileid", the MetadataEvent
// key.
constexpr FieldDef kEnvelope[] = {
    Field<&ChunkEvent::ChunkID>("chunkid"),
    Field<&ChunkEvent::ObjectID>("objectid"),
    Field<&ChunkEvent::TargetId>("targetid"),
    Field<&ChunkEvent::TargetName>("targetname"),
    Field<&ChunkEvent::BucketName>("bucketname"),
    Field<&ChunkEvent::Size>("size"),
    Field<&ChunkEvent::Usecount>("usecount"),
    Field<&ChunkEvent::IsUpload>("isupload"),
    Field<&ChunkEvent::Timestamp>("timestamp"),

    Field<&FileEvent::FileID>("file_id"),
    Field<&FileEvent::ChunkIDs>("chunkids"),
    Field<&FileEvent::TierID>("tier_id"),
    Field<&FileEvent::TargetId>("target_id"),
    Field<&FileEvent::AgentName>("agentname"),
    Field<&FileEvent::VolName>("vol_name"),
    Field<&FileEvent::TargetName>("target_name"),
    Field<&FileEvent::BucketName>("bucket_name"),
    Field<&FileEvent::Size>("file_size"),
    Field<&FileEvent::JobID>("file_job_id"),
    Field<&FileEvent::JobStartTime>("jobstarttime"),
    Field<&FileEvent::JobEndTime>("jobendtime"),
    Field<&FileEvent::IsUpload>("is_upload"),
    Field<&FileEvent::IsDelete>("is_delete"),
    Field<&FileEvent::Time>("time_stamp"),

    Field<&MetadataEvent::FileID>("fileid"),
    Field<&MetadataEvent::ParentID>("parentid"),
    Field<&MetadataEvent::Name>("name"),
    Field<&MetadataEvent::JobID>("meta_job_id"),
    Field<&MetadataEvent::Isfile>("isfile"),

    Field<&DbRunHistory::ID>("ID"),
    Field<&DbRunHistory::Instance>("Instance"),
    Field<&DbRunHistory::ClTierID>("ClTierID"),
    Field<&DbRunHistory::StartTime>("StartTime"),
    Field<&DbRunHistory::EndTime>("EndTime"),
    Field<&DbRunHistory::Status>("Status"),
    Field<&DbRunHistory::ErrorDetails>("ErrorDetails"),
    Field<&DbRunHistory::TriggerSource>("TriggerSource"),
    Field<&DbRunHistory::StopSource>("StopSource"),
    Field<&DbRunHistory::FilesMigrated>("FilesMigrated"),
    Field<&DbRunHistory::DataSize>("DataSize"),
    Field<&DbRunHistory::FilesDeleted>("FilesDeleted"),
    Field<&DbRunHistory::DataSizeDeleted>("DataSizeDeleted"),
    Field<&DbRunHistory::LastUpdateTime>("LastUpdateTime"),
    Field<&DbRunHistory::EstimatedSpace>("EstimatedSpace"),
    Field<&DbRunHistory::EstimateForRecall>("EstimateForRecall"),
    Field<&DbRunHistory::PolicyID>("PolicyID"),
};

// Kept in a separate table, so "chunkid" here does not clash with ChunkEvent's "chunkid".
constexpr FieldDef kChunkInfo[] = {
    Field<&FileChunkInfo::ChunkID>("chunkid"),
    Field<&FileChunkInfo::Offset>("offset"),
};

// Folds a key for the case-insensitive match into buf: ASCII letters to lower case, and the two
// non-ASCII letters whose case folding reaches an ASCII letter (KELVIN SIGN U+212A to 'k', LONG S
// U+017F to 's'). Returns the folded length, or 0 when the key cannot equal any field key (other
// non-ASCII bytes, or too long).
size_t FoldKey(std::string_view key, char* buf, size_t cap) {
  size_t n = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    // The check comes before each write, so a key longer than cap yields 0 instead of overrunning
    // buf; an empty key also yields 0.
    if (n == cap) return 0;
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      buf[n++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      buf[n++] = 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      buf[n++] = 's';
      i += 1;
    } else {
      return 0;
    }
  }
  return n;
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kText:
      return "string";
    case Kind::kU64:
      return "uint64";
    case Kind::kU32:
      return "uint32";
    case Kind::kU8:
      return "uint8";
    case Kind::kI64:
      return "int64";
    case Kind::kBool:
      return "bool";
    case Kind::kTime:
      return "time point";
    case Kind::kChunks:
      return "[]FileChunkInfo";
  }
  return "";
}

std::string_view OwnerName(Owner o) {
  switch (o) {
    case Owner::kChunk:
      return "ChunkEvent";
    case Owner::kFile:
      return "FileEvent";
    case Owner::kMeta:
      return "MetadataEvent";
    case Owner::kJob:
      return "DbRunHistory";
    case Owner::kChunkInfo:
      return "FileEvent.chunkids";
  }
  return "";
}

// Mixes the length with the first, middle and last bytes. For "ID": 2*0x9E + 'I'*7 + 'D'*31 +
// 'D'*131 = 11843, slot 67. It reads key[0], so the key must not be empty.
size_t FieldTable::Hash(std::string_view key) {
  const size_t n = key.size();
  const auto at = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(key[i])); };
  return n * 0x9E + at(0) * 7 + at(n / 2) * 31 + at(n - 1) * 131;
}

FieldTable::FieldTable(std::span<const FieldDef> fields) : fields_(fields) {
  exact_.fill(kEmpty);
  for (size_t i = 0; i < fields.size(); ++i) {
    // Linear probing, wrapping at kSlots; there are fewer fields than slots, so a free slot is
    // always found.
    size_t slot = Hash(fields[i].key) % kSlots;
    while (exact_[slot] != kEmpty) slot = (slot + 1) % kSlots;
    exact_[slot] = static_cast<uint8_t>(i);
    // Indexed by raw length, which equals the folded length because every key in the tables is
    // ASCII.
    byLength_[fields[i].key.size()].push_back(static_cast<uint8_t>(i));
    char buf[kMaxKey];
    size_t n = FoldKey(fields[i].key, buf, kMaxKey);
    lower_.emplace_back(buf, n);
  }
}

const FieldDef* FieldTable::Find(std::string_view key) const {
  if (!key.empty()) {
    // Probing stops at the first empty slot, because insertion fills a key's chain without gaps;
    // an empty key skips this loop because Hash reads its first byte.
    for (size_t slot = Hash(key) % kSlots; exact_[slot] != kEmpty; slot = (slot + 1) % kSlots) {
      if (fields_[exact_[slot]].key == key) return &fields_[exact_[slot]];
    }
  }
  // The fallback compares only folded keys of the same length, in table order, so the earliest
  // match wins; a fold of 0 finds nothing.
  char buf[kMaxKey];
  size_t n = FoldKey(key, buf, kMaxKey);
  if (n == 0) return nullptr;
  std::string_view folded(buf, n);
  for (size_t i : byLength_[n]) {
    if (lower_[i] == folded) return &fields_[i];
  }
  return nullptr;
}

const FieldTable& EnvelopeFields() {
  // A function-local static is initialized once, on the first call, even with concurrent callers.
  static const FieldTable kTable(kEnvelope);
  return kTable;
}

const FieldTable& ChunkInfoFields() {
  static const FieldTable kTable(kChunkInfo);
  return kTable;
}

}  // namespace kalmsg::internal

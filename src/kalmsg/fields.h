// The keys of the four records and of a chunk entry, and how each one's value is stored.
// Internal to kalmsg.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kalmsg/kalmsg.h"

namespace kalmsg::internal {

// How a field's JSON value is read.
enum class Kind : uint8_t { kText, kU64, kU32, kU8, kI64, kBool, kTime, kChunks };

// The record that owns a field.
enum class Owner : uint8_t { kChunk, kFile, kMeta, kJob, kChunkInfo };

// One field: its JSON key, how it is read and where, given its record, it lives.
struct FieldDef {
  std::string_view key;
  Kind kind;
  Owner owner;
  void* (*address)(void* record);
};

// The go-type name shown in type errors ("uint64", "time point", ...).
std::string_view KindName(Kind k);
// "ChunkEvent", "FileEvent", ..., "FileEvent.chunkids".
std::string_view OwnerName(Owner o);

// A set of fields searched by key: exact match first, then the first field whose key equals the
// key when case is not told apart.
class FieldTable {
 public:
  explicit FieldTable(std::span<const FieldDef> fields);
  const FieldDef* Find(std::string_view key) const;

 private:
  static constexpr size_t kMaxKey = 24;
  static constexpr size_t kSlots = 256;  // power of two, well above the number of fields
  static constexpr uint8_t kEmpty = 0xFF;
  static size_t Hash(std::string_view key);

  std::span<const FieldDef> fields_;
  // Open addressing on the exact key: field index or kEmpty.
  std::array<uint8_t, kSlots> exact_;
  std::array<std::vector<uint8_t>, kMaxKey + 1> byLength_;
  std::vector<std::string> lower_;
};

// The keys that may appear in a message value (all four records side by side).
const FieldTable& EnvelopeFields();
// The keys of one entry of FileEvent.chunkids.
const FieldTable& ChunkInfoFields();

}  // namespace kalmsg::internal

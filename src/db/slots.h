// The statement slots of a connection (Conn::Prepare): which statement each number holds.
// Internal to the store.
#pragma once

#include <cstddef>
#include <iterator>

#include "db/conn.h"
#include "db/store.h"

namespace db {

// The five single-row inserts take their Table's number; the position row's statements follow.
constexpr int kSetPositionSlot = kTableCount;
constexpr int kInsertPositionSlot = kTableCount + 1;
constexpr int kProbePositionSlot = kTableCount + 2;
constexpr int kLockPositionSlot = kTableCount + 3;
// Multi-row inserts (MySQL servers): kMultiRowCounts[j] rows of table t in slot
// kMultiRowSlot + t * std::size(kMultiRowCounts) + j.
constexpr size_t kMultiRowCounts[] = {1000, 100, 10};
constexpr int kMultiRowSlot = kTableCount + 4;
static_assert(kMultiRowSlot + kTableCount * std::size(kMultiRowCounts) <= kStatementSlots);

}  // namespace db

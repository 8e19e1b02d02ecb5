// One batch's transaction on one connection, and the position row's other statements. Written
// against Conn and Dialect only, so the rules are tested with a scripted connection
// (batch_txn_test.cc) as well as against a real server. Internal to the store.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "db/conn.h"
#include "db/dialect.h"
#include "db/store.h"

namespace db {

// Statement slots of a connection: the five single-row inserts take their Table's number.
constexpr int kSetPositionSlot = kTableCount;
constexpr int kInsertPositionSlot = kTableCount + 1;
constexpr int kProbePositionSlot = kTableCount + 2;
constexpr int kLockPositionSlot = kTableCount + 3;
// Multi-row inserts (MySQL servers): kMultiRowCounts[j] rows of table t in slot
// kMultiRowSlot + t * std::size(kMultiRowCounts) + j.
constexpr size_t kMultiRowCounts[] = {1000, 100, 10};
constexpr int kMultiRowSlot = kTableCount + 4;
static_assert(kMultiRowSlot + kTableCount * std::size(kMultiRowCounts) <= kStatementSlots);

// The position row's statements (the same for both engines).
extern const char* const kReadPositionQuery;
extern const char* const kInsertPositionQuery;
extern const char* const kProbePositionQuery;
extern const char* const kSetPositionQuery;

// What one attempt of a batch's transaction came to.
enum class Attempt {
  kCommitted,      // stored (rejected rows aside)
  kAlreadyStored,  // the stored position is at or past the batch's end: rolled back
  kRerun,          // the server ended the transaction: run the whole batch again
  kFailed,         // nothing stored: the error says why (always Retriable())
};

// What carries over from one attempt of a batch to the next: the rows found rejected (never sent
// again) and the tables whose rows go one at a time.
struct BatchState {
  std::vector<std::map<size_t, ktserr::Err>> rejected =
      std::vector<std::map<size_t, ktserr::Err>>(kTableCount);
  bool singleRows[kTableCount] = {};
  bool forceMultiRow = false;  // tests: the MySQL path on a server that can take arrays
  // Found by each attempt's position step: the messages below firstStored were stored before
  // (the stored position storedBefore lay past the batch's first offset; -1 when it did not).
  size_t firstStored = 0;
  int64_t storedBefore = -1;
};

// Runs one attempt. now is the position row's lastupdatetime. A transaction never outlives the
// attempt: when it cannot be rolled back, or whether it is still open cannot be told, the
// connection is discarded (the server rolls back a closed connection's transaction).
Attempt RunBatch(Conn& c, const Dialect& d, const Batch& batch, const Position* position,
                 const std::string& now, BatchState* state, ktserr::Err* err);

// The first message of a batch at or after the stored position stored (the number of messages
// below it).
size_t FirstAtOrAfter(const Position& p, int64_t stored);

// The stored position (found false without a row).
ktserr::Err ReadPositionOn(Conn& c, const std::string& group, const std::string& topic,
                           int32_t partition, int64_t* next, bool* found);
// Rewrites the position row with its current value and the time, and commits.
ktserr::Err ProbeOn(Conn& c, const std::string& group, const std::string& topic, int32_t partition,
                    const std::string& now);

// Sets the position row to next (made when missing) in a transaction of its own, and commits.
ktserr::Err SetPositionOn(Conn& c, const Dialect& d, const std::string& group,
                          const std::string& topic, int32_t partition, int64_t next,
                          const std::string& now);

// The current time as a time point (UTC).
kalmsg::TimePoint Now();

}  // namespace db

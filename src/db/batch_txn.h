// One batch's transaction on one connection: the position row, then the rows of each table, then
// COMMIT. Written against Conn and Dialect only, so the rules are tested with a scripted connection
// (batch_txn_test.cc) as well as against a real server. Internal to the store.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/conn.h"
#include "db/dialect.h"
#include "db/store.h"

namespace db {

// What one attempt of a batch's transaction came to.
enum class Attempt {
  kCommitted,      // stored (rejected rows aside)
  kAlreadyStored,  // the stored position is at or past the batch's end: rolled back
  kRerun,          // the server ended the transaction: run the whole batch again
  kFailed,         // nothing stored: the error says why (always Retriable())
};

// Everything an attempt found, returned by RunBatch.
struct AttemptResult {
  Attempt attempt = Attempt::kFailed;
  ktserr::Err err;  // kRerun and kFailed: why (always Retriable())
  // Found by the position step: the messages below firstStored were stored before (the stored
  // position storedBefore lay past the batch's first offset; -1 when it did not).
  size_t firstStored = 0;
  int64_t storedBefore = -1;
};

// What carries over from one attempt of a batch to the next: the rows found rejected (never sent
// again), by table and row, and the tables whose rows go one at a time.
struct BatchState {
  std::vector<std::map<size_t, ktserr::Err>> rejected =
      std::vector<std::map<size_t, ktserr::Err>>(kTableCount);
  bool singleRows[kTableCount] = {};
};

// Runs one attempt of batch on c, its rows going binding's way (the connection's BatchBinding,
// unless a test chooses another). now is the position row's lastupdatetime, as the engine's time
// text; the rows' time points are bound as the texts the batch made of them (Batch::Times, in the
// dialect's form). A transaction never outlives the attempt: when it cannot be rolled back, or
// whether it is still open cannot be told, the connection is discarded (the server rolls back a
// closed connection's transaction).
AttemptResult RunBatch(Conn& c, const Dialect& d, Binding binding, const Batch& batch,
                       const Position* position, const std::string& now, BatchState* state);

}  // namespace db

// A reporting store in memory, behind the store's interface, for the tests of what writes to it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "db/store.h"

namespace testsupport {

// Runs each batch's rows one at a time, in the order the SQL store inserts them (table by table,
// each table's rows in batch order), and keeps the positions as the SQL store does: a batch
// whose position lies at or past its first offset writes only the messages from the stored
// position on, and a committed batch moves the position to its next offset. What each row comes
// to is set by the test (results); nothing else fails unless told to. Init and ShutDown do
// nothing. One caller at a time.
class FakeStore : public db::Store {
 public:
  // One row as the store ran it.
  struct Row {
    db::Table table;
    size_t message;  // its message's index in the batch
    std::vector<db::Value> values;
    bool operator==(const Row&) const = default;
  };

  // Every row run, in order, over all calls: refused rows and rows of batches that then failed
  // included.
  std::vector<Row> rows;
  // What the n-th row run (counting from 0 over all calls) comes to: a Retriable() error fails
  // the batch there (nothing of it is stored, the error is returned as it is); any other error
  // refuses that row (BatchOutcome::rejected), the batch's other rows are stored.
  std::map<size_t, ktserr::Err> results;
  // When set, SaveBatch returns it at once, running no row and moving no position.
  ktserr::Err fail;
  // ProbeWrite's answer.
  ktserr::Err probe;
  // OtherSessions' count.
  int64_t sessions = 0;
  // The position of the last SaveBatch given one, and the number of SaveBatch calls.
  std::optional<db::Position> position;
  size_t batches = 0;

  // The rows of table t in rows.
  size_t Count(db::Table t) const;
  // Those rows' counts by table.
  std::array<size_t, db::kTableCount> Counts() const;
  // Forgets the rows, results, failures, positions and calls.
  void Reset();

  ktserr::Err Init() override { return {}; }
  ktserr::Err ShutDown() override { return {}; }
  ktserr::Err SaveBatch(const db::Batch& batch, const db::Position* position,
                        db::BatchOutcome* out) override;
  ktserr::Err ReadPosition(const std::string& group, const std::string& topic, int32_t partition,
                           int64_t* next, bool* found) override;
  ktserr::Err SetPosition(const std::string& group, const std::string& topic, int32_t partition,
                          int64_t next) override;
  ktserr::Err OtherSessions(int64_t* count) override;
  ktserr::Err ProbeWrite(const std::string& group, const std::string& topic,
                         int32_t partition) override;

 private:
  using Key = std::tuple<std::string, std::string, int32_t>;
  std::map<Key, int64_t> positions_;
};

}  // namespace testsupport

// The one-row saves as batches of one through SaveBatch, on a store in memory.
#include "db/store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fake_store.h"

namespace db {
namespace {

using Save = std::function<ktserr::Err(Store&, std::span<const Value>, Result*)>;

// Pairs each one-row save method with the table it must write to, so every test covers all five.
struct Form {
  const char* name;
  Save save;
  Table table;
};

const Form kForms[] = {
    {"chunk", [](Store& s, std::span<const Value> v, Result* r) { return s.SaveChunkEvent(v, r); },
     kChunkTable},
    {"file chunk",
     [](Store& s, std::span<const Value> v, Result* r) { return s.SaveFileChunkInfoEvent(v, r); },
     kFileChunkTable},
    {"file", [](Store& s, std::span<const Value> v, Result* r) { return s.SaveFileEvent(v, r); },
     kFileTable},
    {"metadata",
     [](Store& s, std::span<const Value> v, Result* r) { return s.SaveMetadataEvent(v, r); },
     kMetadataTable},
    {"job", [](Store& s, std::span<const Value> v, Result* r) { return s.SaveJobEvent(v, r); },
     kJobTable},
};

// A row of table t: its width in numbered values.
std::vector<Value> RowOf(Table t) {
  // Width(t) values numbered 0 upward, e.g. 11 for the job table. The tests only compare them, so
  // their kinds don't matter.
  std::vector<Value> v;
  for (size_t i = 0; i < Batch::Width(t); ++i) v.emplace_back(int64_t(i));
  return v;
}

TEST(OneRowSave, IsABatchOfOneRowOfItsTableWithoutAPosition) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    testsupport::FakeStore store;
    const std::vector<Value> row = RowOf(f.table);
    // Preset to -5 so the test can see SaveRow overwrite it with {1, 0}.
    Result r{-5, -5};
    ASSERT_FALSE(f.save(store, row, &r));
    EXPECT_EQ(store.batches, 1u);
    // SaveRow passes no position, so a one-row save never moves the consumer's position.
    EXPECT_FALSE(store.position.has_value());
    ASSERT_EQ(store.rows.size(), 1u);
    EXPECT_EQ(store.rows[0].table, f.table);
    EXPECT_EQ(store.rows[0].values, row);
    EXPECT_EQ(r.rowsAffected, 1);
    EXPECT_EQ(r.lastInsertId, 0);
    // A null result is allowed; SaveRow then skips writing it.
    EXPECT_FALSE(f.save(store, row, nullptr));
  }
}

// A refused row is the driver's error as it was reported; a failure of the transaction is the
// store's, "try again" or not. Result is left as it was.
TEST(OneRowSave, FailuresComeBackUnchanged) {
  const ktserr::Err refused = ktserr::Plain("Out of range value for column 'size' at row 1");
  const ktserr::Err down = ktserr::Retriable("connection refused");
  const ktserr::Err closed = ktserr::Plain("sql: database is closed");
  struct {
    const char* name;
    ktserr::Err rowResult, fail;
    const ktserr::Err& want;
  } cases[] = {
      {"row refused", refused, {}, refused},
      {"connection lost at the row", down, {}, down},
      {"transaction failed", {}, down, down},
      {"store closed", {}, closed, closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Form& f : kForms) {
      SCOPED_TRACE(f.name);
      testsupport::FakeStore store;
      // In store.cc a refused row comes back as out.rejected.front().err, and a transaction
      // failure as SaveBatch's own error.
      store.results[0] = c.rowResult;
      store.fail = c.fail;
      Result r{-5, -5};
      ktserr::Err err = f.save(store, RowOf(f.table), &r);
      // Comparing get() checks that the same error object comes back, neither wrapped nor rebuilt.
      EXPECT_EQ(err.get(), c.want.get()) << err.Text();
      EXPECT_EQ(err.Retriable(), c.want.Retriable());
      // Every failure returns before SaveRow writes result, so it keeps its preset value.
      EXPECT_EQ(r.rowsAffected, -5);
    }
  }
}

TEST(OneRowSave, RowOfTheWrongWidthIsRefusedBeforeTheStore) {
  testsupport::FakeStore store;
  const Value shortRow[] = {std::string("f"), std::string("c")};
  // A 3-wide table given 2 values fails SaveRow's width check.
  ktserr::Err err = store.SaveFileChunkInfoEvent(shortRow);
  EXPECT_EQ(err.Text(), "sql: expected 3 arguments, got 2");
  EXPECT_FALSE(err.Retriable());
  std::vector<Value> longRow = RowOf(kJobTable);
  longRow.emplace_back(int64_t{0});
  EXPECT_EQ(store.SaveJobEvent(longRow).Text(), "sql: expected 11 arguments, got 12");
  // No batch was made: the width check returns before SaveBatch is called.
  EXPECT_EQ(store.batches, 0u);
}

}  // namespace
}  // namespace db

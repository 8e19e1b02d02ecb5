// The one-row saves: each row is a batch of one through SaveBatch, the store's only write.
#include "db/store.h"

namespace db {

ktserr::Err Store::SaveRow(Table table, std::span<const Value> values, Result* result) {
  // A batch's rows are Width(t) values each: a row of another width would shift every later one.
  if (values.size() != Batch::Width(table)) {
    return ktserr::Errorf("sql: expected %d arguments, got %d", Batch::Width(table), values.size());
  }
  Batch batch;
  batch.AddRow(table, 0, values);
  BatchOutcome out;
  if (ktserr::Err err = SaveBatch(batch, nullptr, &out)) return err;
  // The database refused the row: its error as the driver reported it.
  if (!out.rejected.empty()) return out.rejected.front().err;
  if (result != nullptr) *result = Result{1, 0};
  return {};
}

}  // namespace db

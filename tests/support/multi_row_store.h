// The SQL store with the insert path of its batches chosen by the caller, for the store's tests
// and benchmarks.
#pragma once

#include "db/datastore.h"

namespace testsupport {

// With multiRow set, the prepared multi-row inserts used for MySQL servers, also on a server
// that takes array-bound executions; else the store's own choice. Set it before saving, on the
// saving thread.
class MultiRowStore final : public db::sqlDb {
 public:
  using db::sqlDb::sqlDb;
  bool multiRow = false;

 protected:
  db::Binding BatchBinding(db::Conn& c) override {
    const db::Binding b = db::sqlDb::BatchBinding(c);
    return multiRow && b == db::Binding::kArray ? db::Binding::kMultiRow : b;
  }
};

}  // namespace testsupport

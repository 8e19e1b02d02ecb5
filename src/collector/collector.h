// collector: dispatch of consumed messages to the reporting store.
#pragma once

#include <memory>
#include <vector>

#include "db/store.h"
#include "ktserr/ktserr.h"
#include "mq/mq.h"

namespace collector {

// The dispatch into one store: every record goes there through the store's one write,
// db::Store::SaveBatch. Keeps no state between calls, so concurrent calls are safe when the
// store's are. The store must outlive the dispatch.
class Dispatch {
 public:
  explicit Dispatch(db::Store& store) : store_(store) {}

  // One message as a batch of one without a position (ProcessBatch, the same lines). Blocks for
  // the store's transaction.
  //
  // Returns:
  //  - no error when the record was stored (a chunk entry the database rejected is only logged
  //    and skipped);
  //  - the store's error, unchanged, when the database rejected the record's own row, or the
  //    store failed the transaction for a reason that is not "try again";
  //  - the store's Retriable() error when the transaction failed for a connection-class reason:
  //    nothing of the message was stored and it should be tried again;
  //  - the constError "UnknownEventType" when the message holds no known record (no store call).
  // A decode error is logged, and whatever was decoded is still stored.
  ktserr::Err ProcessConsumed(mq::Message msg) const;

  // The service's handler: decodes every message of the batch (debug and decode lines), builds
  // the rows of all of them and stores them with the batch's position in one transaction (no
  // position without an offset group).
  // errs gets one entry per message:
  //  - empty when its record was stored (a chunk entry the database rejected is only logged);
  //  - the store's error when the database rejected the record's own row, logged with the
  //    record's message ("Error while saving Chunk event : %s", ...);
  //  - the constError "UnknownEventType" when the message holds no known record.
  // A Retriable() return means nothing of the batch was stored (one save line is logged for the
  // attempt); errs is then left as it is and the whole batch is to be offered again.
  // When batch.Prepared holds PrepareBatch's result for it, the decoding is not done again.
  ktserr::Err ProcessBatch(const mq::Batch& batch, std::vector<ktserr::Err>* errs) const;

 private:
  db::Store& store_;
};

// ProcessBatch's first stage (mq::Prepare): decodes every message (with its debug and decode
// lines) and builds the rows and the position, touching no store. Thread-safe.
std::shared_ptr<const mq::PreparedBatch> PrepareBatch(const mq::Batch& batch);

}  // namespace collector

// collector: dispatch of consumed messages to the reporting store.
#pragma once

#include <memory>
#include <vector>

#include "ktserr/ktserr.h"
#include "mq/mq.h"

namespace collector {

// Decodes msg.Value, picks the first record present (chunk, file, metadata, job) and saves it
// through db::Instance(); a file event saves one row per chunk entry first, then the file row.
// Blocks for the saves; keeps no state, so concurrent calls are safe when the store is.
//
// Returns:
//  - no error when the record was saved (a chunk entry the database rejected is only logged);
//  - the store's error, unchanged, when the record's own save failed;
//  - a Retriable() error when any save of the message, chunk entries included, failed for a
//    connection-class reason: the message was not fully stored and should be tried again;
//  - the constError "UnknownEventType" when the message holds no known record.
// A decode error is logged, and whatever was decoded is still saved.
ktserr::Err ProcessConsumed(mq::Message msg);

// The service's handler: decodes every message of the batch as ProcessConsumed does (the same
// debug and decode lines), builds the rows of all of them and stores them with the batch's
// position in one transaction (db::Store::SaveBatch; no position without an offset group).
// errs gets one entry per message:
//  - empty when its record was stored (a chunk entry the database rejected is only logged);
//  - the store's error when the database rejected the record's own row, logged with the
//    record's message as ProcessConsumed logs it;
//  - the constError "UnknownEventType" when the message holds no known record.
// A Retriable() return means nothing of the batch was stored (one save line is logged for the
// attempt); errs is then left as it is and the whole batch is to be offered again.
// When batch.Prepared holds PrepareBatch's result for it, the decoding is not done again.
ktserr::Err ProcessBatch(const mq::Batch& batch, std::vector<ktserr::Err>* errs);

// ProcessBatch's first stage (mq::Prepare): decodes every message (with its debug and decode
// lines) and builds the rows and the position, touching no store. Thread-safe.
std::shared_ptr<const mq::PreparedBatch> PrepareBatch(const mq::Batch& batch);

}  // namespace collector

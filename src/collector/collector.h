// collector: dispatch of one consumed message to the reporting store.
#pragma once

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

}  // namespace collector

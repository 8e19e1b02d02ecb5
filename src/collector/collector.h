// collector: dispatch of one consumed message to the reporting store.
#pragma once

#include "ktserr/ktserr.h"
#include "mq/mq.h"

namespace collector {

// Decodes msg.Value, picks the first record present (chunk, file, metadata, job) and saves it
// through db::Instance(). Returns the save's error, or "UnknownEventType" when no record was
// found.
ktserr::Err ProcessConsumed(mq::Message msg);

}  // namespace collector

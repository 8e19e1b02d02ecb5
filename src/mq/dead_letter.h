// The dead-letter file: messages the store keeps refusing while it takes other writes, kept
// so that an operator can look at them and produce them again.
#pragma once

#include <cstdint>
#include <string>

#include "ktserr/ktserr.h"
#include "mq/mq.h"

namespace mq {

// The file's line for m (without the line break): {"topic","partition","offset","error",
// "value","key"}, value and key in base64 exactly as consumed. Texts that are not UTF-8 have
// each bad byte replaced by U+FFFD, so every line is valid JSON.
std::string DeadLetterLine(const std::string& topic, int32_t partition, const Message& m,
                           const ktserr::Err& err);

// Appends the line for m to dir/<topic>-<partition>.jsonl and fsyncs it before returning.
// Creates dir, and any missing parent, with mode 0700, and the file with mode 0600, syncing each
// name made into its directory. A failed write or sync cuts the file back to its size before,
// so it holds whole lines only. Returns the system's error when any step fails.
ktserr::Err AppendDeadLetter(const std::string& dir, const std::string& topic, int32_t partition,
                             const Message& m, const ktserr::Err& err);

}  // namespace mq

// The service's dead-letter files read back for a replay: one JSON object per line with the
// topic, partition, offset, error, and the value and key in base64 exactly as consumed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ktserr/ktserr.h"

namespace ctl {

// One record to produce. An empty topic means the command's topic; an empty key means none.
struct Record {
  std::string topic;
  std::string value;
  std::string key;
};

// Appends the record of every non-empty line of a dead-letter file to *out, in file order; a
// line with the topic, partition and offset of an earlier line is left out (the service may
// write the same message twice when it stops between writing it and moving past it). A
// line that is not such an object (no "value", a value that is not base64, a broken line) is an
// error naming its line number, and nothing is appended then.
ktserr::Err ParseDeadLetters(std::string_view text, std::vector<Record>* out);

}  // namespace ctl

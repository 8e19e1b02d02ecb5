// Sample reporting events for smoke tests: one flat JSON object per event in the topic's format,
// with fresh identifiers on every call so repeated runs store distinct rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ctl {

enum class SampleKind { kChunk, kFile, kMetadata, kJob };

// "chunk", "file", "metadata", "job" or "all" (the four in that order). False for anything else.
bool ParseSampleKinds(std::string_view text, std::vector<SampleKind>* kinds);

// One event of the kind; index numbers the events of one run (it shows in names and sizes).
// A file event carries two chunks.
std::string SampleEvent(SampleKind kind, int index);

}  // namespace ctl

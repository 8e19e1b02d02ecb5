#include "replay.h"

#include <openssl/evp.h>

#include <charconv>
#include <set>
#include <tuple>

namespace ctl {
namespace {

// Where the value of the member name of a flat JSON object line starts (npos without one). A
// member is found only after '{' or ',': inside a JSON string every '"' follows a backslash, so an
// escaped error text cannot hold a match.
size_t ValueOf(std::string_view line, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    size_t before = line.find_last_not_of(" \t", at == 0 ? std::string_view::npos : at - 1);
    if (at == 0 || before == std::string_view::npos ||
        (line[before] != '{' && line[before] != ',')) {
      continue;
    }
    return at + key.size();
  }
  return std::string_view::npos;
}

// The raw text of the string member name, which must hold no escape (topics and base64 texts
// never do).
bool Member(std::string_view line, std::string_view name, std::string* out, bool* present) {
  *present = false;
  size_t start = ValueOf(line, name);
  if (start == std::string_view::npos) return true;
  if (start >= line.size() || line[start] != '"') return true;  // not a string: none
  ++start;
  size_t end = line.find('"', start);
  if (end == std::string_view::npos) return false;
  std::string_view raw = line.substr(start, end - start);
  if (raw.find('\\') != std::string_view::npos) return false;
  *out = std::string(raw);
  *present = true;
  return true;
}

// The integer member name (present false when it has none).
bool IntMember(std::string_view line, std::string_view name, int64_t* out, bool* present) {
  *present = false;
  const size_t at = ValueOf(line, name);
  if (at == std::string_view::npos) return true;
  const char* start = line.data() + at;
  auto [ptr, ec] = std::from_chars(start, line.data() + line.size(), *out);
  if (ec != std::errc() || ptr == start) return false;
  *present = true;
  return true;
}

bool FromBase64(const std::string& text, std::string* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  std::string buf(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = text.back() == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  buf.resize(static_cast<size_t>(n) - pad);
  *out = std::move(buf);
  return true;
}

}  // namespace

ktserr::Err ParseDeadLetters(std::string_view text, std::vector<Record>* out) {
  std::vector<Record> records;
  // A crash between writing a dead letter and moving the position past it can write the same
  // message twice: each topic, partition and offset is sent once.
  std::set<std::tuple<std::string, int64_t, int64_t>> seen;
  size_t lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.empty()) continue;
    auto bad = [lineNo](const char* what) {
      return ktserr::Plain("line " + std::to_string(lineNo) + ": " + what);
    };
    if (line.front() != '{' || line.back() != '}') return bad("not a dead-letter line");
    Record r;
    std::string value64, key64;
    bool hasTopic = false, hasValue = false, hasKey = false;
    if (!Member(line, "topic", &r.topic, &hasTopic) ||
        !Member(line, "value", &value64, &hasValue) || !Member(line, "key", &key64, &hasKey)) {
      return bad("a topic, value or key that is not a plain string");
    }
    if (!hasValue) return bad("no \"value\"");
    int64_t partition = 0, offset = 0;
    bool hasPartition = false, hasOffset = false;
    if (!IntMember(line, "partition", &partition, &hasPartition) ||
        !IntMember(line, "offset", &offset, &hasOffset)) {
      return bad("a partition or offset that is not an integer");
    }
    if (hasPartition && hasOffset && !seen.emplace(r.topic, partition, offset).second) continue;
    if (!FromBase64(value64, &r.value)) return bad("the value is not base64");
    if (hasKey && !FromBase64(key64, &r.key)) return bad("the key is not base64");
    records.push_back(std::move(r));
  }
  out->insert(out->end(), std::make_move_iterator(records.begin()),
              std::make_move_iterator(records.end()));
  return {};
}

}  // namespace ctl

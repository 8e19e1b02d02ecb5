/*
 * Turns Prometheus text exposition into MetricSample values and looks them up. ParseMetricsText
 * splits the text into lines, skips blank and '#' lines, and hands each remaining line to Sample.
 * Sample reads the name, an optional label block (Labels with Quoted), the value with strtod, and
 * an optional integer timestamp. A line failing any step is dropped without ending the parse.
 * FindMetric scans the resulting vector in order.
 */
#include "metrics_text.h"

#include <cctype>
#include <cstdlib>

namespace ctl {
namespace {

// Letters, '_' and ':' may start a name; digits only continue one. The cast to unsigned char keeps
// isalpha defined for bytes above 127.
bool NameStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':';
}
bool NameChar(char c) { return NameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

void SkipBlanks(std::string_view line, size_t* i) {
  while (*i < line.size() && (line[*i] == ' ' || line[*i] == '\t')) ++*i;
}

// A metric or label name at *i; empty when none starts there.
std::string name(std::string_view line, size_t* i) {
  size_t from = *i;
  if (*i < line.size() && NameStart(line[*i])) {
    while (*i < line.size() && NameChar(line[*i])) ++*i;
  }
  return std::string(line.substr(from, *i - from));
}

// A quoted label value at *i, its escapes resolved; false when it is not one.
bool Quoted(std::string_view line, size_t* i, std::string* out) {
  if (*i >= line.size() || line[*i] != '"') return false;
  for (++*i; *i < line.size(); ++*i) {
    char c = line[*i];
    if (c == '"') {
      ++*i;
      return true;
    }
    if (c == '\\') {
      if (++*i >= line.size()) return false;
      c = line[*i] == 'n' ? '\n' : line[*i];  // \\ and \" stand for themselves
    }
    out->push_back(c);
  }
  return false;
}

// "{name="value",...}" at *i (a trailing comma allowed); false when malformed.
bool Labels(std::string_view line, size_t* i, MetricLabels* out) {
  // Callers call this only with *i on '{'.
  ++*i;  // '{'
  for (;;) {
    SkipBlanks(line, i);
    if (*i < line.size() && line[*i] == '}') {
      ++*i;
      return true;
    }
    std::string label = name(line, i);
    SkipBlanks(line, i);
    if (label.empty() || *i >= line.size() || line[*i] != '=') return false;
    ++*i;
    SkipBlanks(line, i);
    std::string value;
    if (!Quoted(line, i, &value)) return false;
    (*out)[label] = std::move(value);
    SkipBlanks(line, i);
    if (*i < line.size() && line[*i] == ',') {
      ++*i;
    } else if (*i >= line.size() || line[*i] != '}') {
      return false;
    }
  }
}

// One sample line; false for anything else.
bool Sample(std::string_view line, MetricSample* out) {
  size_t i = 0;
  SkipBlanks(line, &i);
  out->name = name(line, &i);
  if (out->name.empty()) return false;
  const size_t afterName = i;
  SkipBlanks(line, &i);
  if (i < line.size() && line[i] == '{') {
    if (!Labels(line, &i, &out->labels)) return false;
    SkipBlanks(line, &i);
  } else if (i == afterName) {
    return false;  // no blank between the name and the value
  }
  size_t end = i;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
  const std::string value(line.substr(i, end - i));
  if (value.empty()) return false;
  char* stop = nullptr;
  // strtod also takes NaN, Inf and exponents such as 1.5e3. The whole token must be used, so "1x"
  // is rejected.
  out->value = std::strtod(value.c_str(), &stop);
  if (*stop != '\0') return false;
  // An optional timestamp (whole milliseconds) may follow; nothing else.
  i = end;
  SkipBlanks(line, &i);
  std::string_view rest = line.substr(i);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (rest.empty()) return true;
  // The timestamp may carry one leading '-' and must then be all digits. "-" alone is rejected,
  // and "2 3" is rejected because the blank is not a digit.
  if (rest.front() == '-') rest.remove_prefix(1);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::vector<MetricSample> ParseMetricsText(std::string_view text) {
  std::vector<MetricSample> samples;
  size_t from = 0;
  while (from < text.size()) {
    size_t eol = text.find('\n', from);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(from, eol - from);
    // from moves past the '\n'. A last line without one still ends at text.size() and is read.
    from = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    MetricSample s;
    if (Sample(line, &s)) samples.push_back(std::move(s));
  }
  return samples;
}

std::optional<double> FindMetric(const std::vector<MetricSample>& samples, std::string_view name,
                                 const MetricLabels& want) {
  for (const MetricSample& s : samples) {
    if (s.name != name) continue;
    // Every label in want must be present with an equal value. An empty want matches the first
    // sample of that name.
    bool all = true;
    for (const auto& [label, value] : want) {
      auto it = s.labels.find(label);
      if (it == s.labels.end() || it->second != value) {
        all = false;
        break;
      }
    }
    if (all) return s.value;
  }
  return std::nullopt;
}

}  // namespace ctl

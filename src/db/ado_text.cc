/*
 * Parses, reads and writes the ADO-style settings text. ParseADO splits it into lower-cased keys
 * and their values; ADOBool and ADOEncrypt read values through LowerASCII; CheckSecureKept chains
 * them to judge a whole text. Enclosed and QuoteADOValue quote a value for writing back into such
 * a text.
 */
#include "db/ado_text.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace db {

// The cast to unsigned char keeps std::isspace defined for bytes above 127; an all-blank input
// ends as an empty view.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool ADOBool(std::string_view value, bool* out) {
  const std::string l = LowerASCII(value);
  if (l == "true" || l == "yes" || l == "1") return *out = true, true;
  if (l == "false" || l == "no" || l == "0") return *out = false, true;
  return false;
}

bool ADOEncrypt(std::string_view value, bool* out) {
  const std::string e = LowerASCII(value);
  if (e == "disable" || e == "optional") return *out = false, true;
  if (e == "strict" || e == "mandatory") return *out = true, true;
  // e is already lower case, so ADOBool's own lower-casing changes nothing; a word matching none
  // of the ten leaves *out untouched and returns false.
  return ADOBool(e, out);
}

// Encloses every value, even one with nothing to escape: Enclosed("a}b", '{', '}') gives "{a}}b}".
std::string Enclosed(std::string_view value, char open, char close) {
  std::string out(1, open);
  for (char c : value) {
    out.push_back(c);
    if (c == close) out.push_back(close);
  }
  out.push_back(close);
  return out;
}

std::string QuoteADOValue(std::string_view value) { return Enclosed(value, '"', '"'); }

ktserr::Err ParseADO(std::string_view text, std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  size_t i = 0;
  int part = 0;
  // The <= lets a text ending in ';' run one more, empty part, which is then skipped; an empty
  // text yields no pairs.
  while (i <= text.size()) {
    ++part;
    // The key runs to '=' or to the end of the part.
    size_t end = i;
    while (end < text.size() && text[end] != ';' && text[end] != '=') ++end;
    std::string key = LowerASCII(TrimSpace(text.substr(i, end - i)));
    // Empty parts, such as the one between ";;", are passed over at any position; only a non-empty
    // part without '=' counts as a server name.
    if (end >= text.size() || text[end] == ';') {
      // Only the first part may be a bare server name.
      if (!key.empty() && part > 1) {
        return ktserr::Errorf("invalid settings: part %d has no '='", part);
      }
      if (!key.empty()) {
        out->emplace_back("server", std::string(TrimSpace(text.substr(i, end - i))));
      }
      i = end + 1;
      continue;
    }
    if (key.empty()) return ktserr::Errorf("invalid settings: part %d has no key", part);
    i = end + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      // Either quote character opens a value and only the same one closes it, so 'it''s' reads as
      // it's.
      const char q = text[i++];
      for (;;) {
        if (i >= text.size()) {
          return ktserr::Errorf("invalid settings: unterminated quote in the value of \"%s\"", key);
        }
        if (text[i] == q) {
          if (i + 1 < text.size() && text[i + 1] == q) {
            value.push_back(q);
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value.push_back(text[i++]);
      }
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < text.size() && text[i] != ';') {
        return ktserr::Errorf("invalid settings: text after the quoted value of \"%s\"", key);
      }
      ++i;
    } else {
      // An unquoted value runs to the next ';', so an '=' inside it stays part of the value.
      size_t e = i;
      while (e < text.size() && text[e] != ';') ++e;
      value = std::string(TrimSpace(text.substr(i, e - i)));
      i = e + 1;
    }
    out->emplace_back(std::move(key), std::move(value));
  }
  return {};
}

ktserr::Err CheckSecureKept(std::string_view settings) {
  std::vector<std::pair<std::string, std::string>> kv;
  // A text that does not parse is refused later, when the driver's settings are made from it.
  if (ParseADO(settings, &kv)) return {};
  // Both start false, so a text that never names "encrypt" is refused. For
  // ";encrypt=no;encrypt=yes", encrypt ends true; an unreadable value like "encrypt=maybe" leaves
  // the earlier value standing.
  bool encrypt = false, trust = false;
  // The last of each key wins, as in MapToFreeTDS; a value it would refuse is left to it.
  for (const auto& [k, v] : kv) {
    bool b = false;
    if (k == "encrypt" && ADOEncrypt(v, &b)) encrypt = b;
    if (k == "trustservercertificate" && ADOBool(v, &b)) trust = b;
  }
  if (!encrypt) {
    return ktserr::Plain(
        "dbconnparam: \"encrypt\" turns off the encryption that dbsecure asks for");
  }
  if (trust) {
    return ktserr::Plain(
        "dbconnparam: \"TrustServerCertificate\" turns off the certificate check that dbsecure "
        "asks for");
  }
  return {};
}

}  // namespace db

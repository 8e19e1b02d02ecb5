/*
 * Reads the dbsecure text by comparing it, ignoring case, with fixed lists of on and off words;
 * anything else is an error.
 */
#include "db/secure_flag.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace db {
namespace {

// Whether text is one of words, in any letter case.
bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [text](std::string_view w) {
    return std::equal(text.begin(), text.end(), w.begin(), w.end(), [](char a, char b) {
      // Only the input is lower-cased, so the words must be written in lower case. The two-range
      // std::equal also requires equal lengths, so "y" does not match "yes".
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
  });
}

}  // namespace

ktserr::Err ParseSecureFlag(std::string_view text, bool* on) {
  *on = false;
  if (OneOf(text, {"yes", "true", "on", "1"})) return *on = true, ktserr::Err();
  if (OneOf(text, {"", "no", "false", "off", "0"})) return {};
  return ktserr::Errorf("dbsecure: unrecognised value \"%s\" (yes or no)", text);
}

}  // namespace db

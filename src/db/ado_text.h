// The SQL Server settings text: ADO-style "key=value" pairs split by ';', as the access parameters
// and the extra settings ("dbconnparam") give them. Its quoting, its parser, the reading of its
// yes/no and encryption values, and the check that secure mode is kept. Internal to the store.
//
// No function here logs anything, and no error holds a value, so no password reaches a log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ktserr/ktserr.h"

namespace db {

// Quotes an ADO setting value when it holds anything that could end or split it.
std::string QuoteADOValue(std::string_view value);

// value between open and close, each close inside it doubled (the quoting of settings texts:
// ADO's "..." and ODBC's {...}).
std::string Enclosed(std::string_view value, char open, char close);

// Parses an ADO-style settings text: "key=value" pairs split by ';', values optionally in double
// quotes (a doubled quote inside stands for one); keys are trimmed and lower-cased; a part
// without '=' is a bare server name. An error names the first malformed part, never its value.
ktserr::Err ParseADO(std::string_view text, std::vector<std::pair<std::string, std::string>>* out);

// A yes/no value ("true", "yes", "1", "false", "no", "0", any letter case); false when it is none
// of them.
bool ADOBool(std::string_view value, bool* out);
// The "encrypt" value: false for disable/optional, true for strict/mandatory, else as ADOBool.
bool ADOEncrypt(std::string_view value, bool* out);

// In secure mode, checks that the settings text (the extra settings included, which come last and
// so win) still asks for encryption with a verified server certificate. An error names the
// setting that would weaken it, never a value.
ktserr::Err CheckSecureKept(std::string_view settings);

// Helpers of the readers of the text: ASCII lower case, and the text without surrounding blanks.
std::string LowerASCII(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace db

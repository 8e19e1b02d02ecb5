// Whole-file reads into wiped buffers. Internal.
#pragma once

#include <string>

#include "crypt/secret.h"
#include "ktserr/ktserr.h"

namespace kcrypt {

// Reads the whole file (at most 1 MiB). Fails with a plain "open <path>: <reason>" or
// "read <path>: <reason>".
ktserr::Err ReadWholeFile(const std::string& path, Secret* out);

}  // namespace kcrypt

// The data key held by the key initialisation. Internal.
#pragma once

#include "crypt/secret.h"

namespace kcrypt {

// Copies the held data key into *key; false (and *key empty) when none is held. Any thread.
bool CopyDataKey(Secret* key);

}  // namespace kcrypt

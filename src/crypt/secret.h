// kcrypt::Secret: the wiped byte buffer of key material and clear credentials (ktls::Secret, which
// the TLS key files are read into as well).
#pragma once

#include "ktls/secret.h"

namespace kcrypt {

using Secret = ktls::Secret;

}  // namespace kcrypt

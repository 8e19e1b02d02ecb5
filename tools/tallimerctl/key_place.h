// Where a wrapped data key is kept: a configuration parameter ("kyrkey"), the server-key node of
// a server UUID, or a file (".creds/.encKYRKey"); and the rule by which the service picks one.
#pragma once

#include <string>

#include "cli.h"
#include "crypt/secret.h"
#include "ktserr/ktserr.h"

namespace ctl {

struct KeyPlace {
  enum Kind { kParam, kServerKey, kFile };
  Kind kind = kParam;
  std::string name;  // parameter name, UUID or file path

  // "parameter kyrkey", "server-key node of UUID ...", "file ...".
  std::string Describe() const;
};

// The place named by exactly one of --param, --uuid, --file. *given is false when none is.
// Errors describe a usage mistake (two places, an empty or unknown name).
ktserr::Err KeyPlaceFromArgs(const Args& args, KeyPlace* place, bool* given);

// Reads the wrapped key; *found is false when the place holds nothing (a missing or empty node,
// parameter or file).
ktserr::Err ReadWrappedKey(const KeyPlace& place, std::string* wrapped, bool* found);

// Reads the wrapped key where the service looks for it (kcrypt::FindWrappedKYRKey): the server-key
// node of $UUID when UUID is set, else the "kyrkey" parameter; when that holds nothing, the file
// ".creds/.encKYRKey" in the working directory. *from says where it was found.
ktserr::Err ReadServiceWrappedKey(std::string* wrapped, KeyPlace* from);

// Stores a wrapped key. A place that already holds a key is replaced only with force; a
// server-key node that exists is never replaced (the configuration store offers no write for
// it).
ktserr::Err StoreWrappedKey(const KeyPlace& place, std::string_view wrapped, bool force);

// Unwraps a data key with an RSA private key in PEM, parsed and used as the service does
// (kcrypt::ParsePrivateKeyPEM, kcrypt::UnwrapWithKey).
ktserr::Err UnwrapWithPrivateKey(std::string_view privatePEM, std::string_view wrapped,
                                 kcrypt::Secret* dataKey);

}  // namespace ctl

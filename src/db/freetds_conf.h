// The freetds.conf file this process writes for SQL Server: a private directory with an
// unguessable name, chosen once by SetUpFreeTDSConf (store.h) and named to FreeTDS through
// FREETDSCONF, made by the first write and removed by RemoveFreeTDSConf (store.h). Internal to
// the store.
#pragma once

#include <string>

#include "ktserr/ktserr.h"

namespace db {

// Writes section as the whole freetds.conf named by FREETDSCONF (0600), first making the private
// directory chosen by SetUpFreeTDSConf when it does not exist yet. An error when the file cannot
// be written, or when the variable is unset and section is not empty.
ktserr::Err WriteFreeTDSConf(const std::string& section);

}  // namespace db

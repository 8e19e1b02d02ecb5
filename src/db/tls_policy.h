// The TLS versions the SQL Server driver may use. FreeTDS, built with GnuTLS on Debian, hard-codes
// a priority string that still allows TLS 1.1; GnuTLS's system-wide settings can take it away,
// but only from the file GNUTLS_SYSTEM_PRIORITY_FILE names when the library loads (at process
// start in the daemon, which links GnuTLS through its HTTP server; with the driver elsewhere).
#pragma once

#include <string>

#include "ktserr/ktserr.h"

namespace db {

// The service's GnuTLS settings file (TLS 1.2 and later): the installed one, else the one of the
// source tree this was built from; empty when neither exists.
std::string TLSPolicyFile();

// For the daemon, before anything else runs: when GNUTLS_SYSTEM_PRIORITY_FILE does not name the
// service's file, sets it and executes the program again (same PID, same arguments), so that
// GnuTLS loads with it. Returns only when nothing had to change or the execution failed.
void ReexecWithTLSPolicy(char** argv);

// Before the driver connects with encryption: an error unless GnuTLS runs (or will run, once the
// driver loads it) with the service's file. When GnuTLS is not loaded yet, sets the variable.
ktserr::Err EnsureTLSPolicy();

}  // namespace db

// Network addresses and TCP connects bounded in time, for every client that dials a server
// itself (ZooKeeper, MySQL's address, tallimerctl's HTTP and liveness checks).
//
// Thread-safe: no state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "ksys/fd.h"
#include "ktserr/ktserr.h"

namespace ksys {

// Takes "HOST:PORT" or "HOST" apart. HOST is a name, an IPv4 address or an IPv6 address in
// brackets (dropped in *host); an unbracketed HOST is split at the last colon, so "::1:80" is
// host "::1", port "80". *port is empty when there is no ":PORT". False, with *host and *port
// unspecified, when a colon ends the address, a bracket is not closed, or something other than
// ":PORT" follows the closing bracket. HOST may be empty and PORT is not checked: the caller
// decides (ParsePort for a number).
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

// True, with the value in *port, when text is a port number: decimal digits only, 1 to 65535.
bool ParsePort(std::string_view text, unsigned* port);

// Connects to host:port (port a number or a service name) with a non-blocking, close-on-exec
// TCP socket, trying the addresses the name resolves to in turn until one connects, all before
// deadline (the name lookup itself is not bounded). On success *out owns the connected socket,
// still non-blocking. On failure the error's text is why: the resolver's message when the name
// does not resolve, else the last address's failure, "connect timed out" at the deadline or
// the system's text; *code (when not null) is that failure's errno, ETIMEDOUT at the deadline,
// 0 for the resolver.
ktserr::Err ConnectTCP(const std::string& host, const std::string& port,
                       std::chrono::steady_clock::time_point deadline, Fd* out,
                       int* code = nullptr);

}  // namespace ksys

// The store's TLS dialer: every connection re-reads the CA bundle, the client certificate chain
// and its key, speaks TLS 1.2 or 1.3 with the client certificate, and accepts only a server whose
// chain ends at that CA and whose certificate names the host dialled (DNS name or IP address).
#pragma once

#include <memory>
#include <string>

#include "ktserr/ktserr.h"
#include "zk/zk.h"

namespace kzk::internal {

// The three files, relative to the working directory or under the product's certificate
// directory.
inline constexpr const char* kCAFile = "certs/rootCAs/SSCert.pem";
inline constexpr const char* kCertFile = "certs/servercert.pem";
inline constexpr const char* kKeyFile = "certs/serverkey.pem";
inline constexpr const char* kCertRoot = "/etc/opt/dravel/kyr/";

// False only when the file system says the path does not exist (other failures count as
// existing).
bool doesFileExists(const std::string& path);
// The relative path, unless only the absolute one exists.
std::string chooseFile(const std::string& relative, const std::string& absolute);

// A dialer for zk::Session. Returns a retriable error for every failure (files unreadable or
// malformed, TCP connect, handshake, verification).
std::shared_ptr<zk::Dialer> TLSDialer();

}  // namespace kzk::internal

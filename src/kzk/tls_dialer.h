// The store's TLS dialer: every connection re-reads the CA bundle, the client certificate chain
// and its key, speaks TLS 1.2 or 1.3 with the client certificate, and accepts only a server whose
// chain ends at that CA and whose certificate names the host dialled (DNS name or IP address).
#pragma once

#include <memory>
#include <string>

#include "ktserr/ktserr.h"
#include "zk/zk.h"

namespace kzk::internal {

// A dialer for zk::Session. Returns a retriable error for every failure (files unreadable or
// malformed, TCP connect, handshake, verification).
std::shared_ptr<zk::Dialer> TLSDialer();

}  // namespace kzk::internal

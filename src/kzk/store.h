// What the store's parts share: the held session with its credential's ACL, and the node paths.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ktserr/ktserr.h"
#include "zk/zk.h"

namespace kzk::internal {

// Constants rather than std::string globals: the level watcher runs until the process ends,
// past the destruction of static objects.
inline constexpr const char* kConfigNode = "/quillmere/kyr/config";
inline constexpr const char* kLogLevelNode = "/quillmere/kyr/config/loglevel";
inline constexpr const char* kLumeralNode = "/quillmere/kyr/config/lumeral";
inline constexpr const char* kServerKeyNode = "/quillmere/kyr/config/lumeral/serverkey";

// The session and the one-entry digest ACL every created node carries.
struct Store {
  std::shared_ptr<zk::Session> session;
  std::vector<zk::ACL> acl;
};

// The held store, opening it (InitKZK) when none is held. On error *store is untouched.
ktserr::Err GetStore(Store* out);

// The ACL id the digest scheme derives from user and password: user ":" base64(sha1(user:pw)).
std::string DigestId(const std::string& user, const std::string& password);

// Makes sure a persistent node exists, creating it with data and the ACL when missing.
ktserr::Err initzNode(const Store& s, const std::string& path, const std::string& data);

}  // namespace kzk::internal

// kzk: the configuration store: one authenticated ZooKeeper session over TLS, the product's node
// tree under "/quillmere/kyr/config", the named parameters with defaults, the watched log level
// and the per-server key nodes.
//
// The store logs nothing (the logger reads its level through it); every failure comes back as an
// error value. Every call may open the session (InitKZK) when none is held; no call blocks longer
// than the session set-up's bounded retries. All functions are safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ktserr/ktserr.h"

namespace kzk {

// Makes sure an authenticated session is held and the base nodes exist. Reads ZK_URI (servers,
// comma-separated), ZK_DIGEST_USER, ZK_DIGEST_PASSWORD_FILE / ZK_DIGEST_PASSWORD.
ktserr::Err InitKZK();

// Looks a parameter name up in any letter case. On success sets *canonical and *defVal and
// returns true; otherwise returns false and leaves both empty.
bool IsValidParamName(std::string_view name, std::string* canonical, std::string* defVal);

// Reads a parameter, creating its node with the default on first use. *value gets the node's
// bytes exactly. An unknown name gives a plain error "Invalid config parameter".
ktserr::Err GetConfigParam(std::string_view name, std::string* value);

// Replaces a parameter's value (bytes kept exactly).
ktserr::Err SetConfigParam(std::string_view name, std::string_view value);

// An unbuffered hand-off of level texts from the watcher task to one receiver: a send waits until
// the receiver takes the text.
class LevelChannel {
 public:
  virtual ~LevelChannel() = default;
  // Blocks until the next level text arrives.
  virtual std::string Receive() = 0;
};

// Reads the log-level node with a watch and starts the watcher task, which sends the node's text
// on *updates after every change until the process ends. On error *level is empty and *updates
// is null.
ktserr::Err GetLogLevelW(std::string* level, std::shared_ptr<LevelChannel>* updates);

// Makes sure the four nodes of the lumeral branch exist.
ktserr::Err kzkLumeralInitCheck();

// Creates one persistent node with data and the digest ACL, without checking first.
ktserr::Err kzkCreateNode(std::string_view path, std::string_view data);

// The path of the server-key node of a server UUID (under the lumeral branch). Creating that node
// is kzkCreateNode on this path.
std::string ServerKeyPath(std::string_view uuid);

// Reads the server-key node of a server UUID: *exists tells whether it exists, *data its bytes.
ktserr::Err GetServerKeyConfig(std::string_view uuid, bool* exists, std::string* data);

}  // namespace kzk

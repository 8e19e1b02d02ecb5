// Shared set-up of the store tests: the fixture's environment, an admin session on the plain
// port, tree wiping and a receiver for the level channel that can wait with a deadline.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ksync/mutex.h"
#include "kzk/kzk.h"
#include "zk/zk.h"

namespace zktest {

struct Env {
  std::map<std::string, std::string> vars;
  std::string password;  // the digest password from the fixture's file
  std::string& operator[](const std::string& k) { return vars[k]; }
};

// Reads the fixture's env, exports ZK_URI / ZK_DIGEST_* and moves into its client directory.
Env Setup(const std::string& fixture);

// A plain-port session authenticated with the store's digest credential.
std::unique_ptr<zk::Session> AdminSession(Env& env);

// Deletes a subtree (ignores a missing root).
void DeleteTree(zk::Session& s, const std::string& path);

// Collects texts from a level channel on a thread of its own.
class LevelReceiver {
 public:
  explicit LevelReceiver(std::shared_ptr<kzk::LevelChannel> ch);
  // The next text within `timeout`; false when none came.
  bool Next(std::chrono::milliseconds timeout, std::string* text);

 private:
  struct Queue {
    ksync::Mutex mu;
    ksync::CondVar cv;
    std::deque<std::string> texts GUARDED_BY(mu);
  };
  // Shared with the receiving thread, which outlives this object.
  std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
};

}  // namespace zktest

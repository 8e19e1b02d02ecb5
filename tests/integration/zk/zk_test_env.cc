/*
 * Prepares a store test process from a running fixture's variables. Setup exports the variables
 * the store code reads, keeps the digest password, and changes into the client directory; the
 * other helpers then take the returned Env. AdminSession opens a digest-authenticated session on
 * the plain port, DeleteTree removes a subtree children first, and LevelReceiver pumps a level
 * channel into a shared queue that Next drains against a deadline.
 */
#include "zk_test_env.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fixture_env.h"

namespace zktest {

Env Setup(const std::string& fixture) {
  Env env;
  env.vars = testsupport::ReadFixtureEnv(fixture);
  if (env.vars.empty()) throw std::runtime_error("fixture " + fixture + " is not running");
  std::ifstream in(env["ZK_DIGEST_PASSWORD_FILE"]);
  // Only the first line of the password file is kept; an unreadable file leaves the password
  // empty.
  std::getline(in, env.password);
  ::setenv("ZK_URI", env["ZK_URI"].c_str(), 1);
  ::setenv("ZK_DIGEST_USER", env["ZK_DIGEST_USER"].c_str(), 1);
  ::setenv("ZK_DIGEST_PASSWORD_FILE", env["ZK_DIGEST_PASSWORD_FILE"].c_str(), 1);
  ::unsetenv("ZK_DIGEST_PASSWORD");
  if (::chdir(env["ZK_CLIENT_DIR"].c_str()) != 0) throw std::runtime_error("chdir");
  return env;
}

std::unique_ptr<zk::Session> AdminSession(Env& env) {
  std::unique_ptr<zk::Session> s;
  zk::Options o;
  o.sessionTimeout = std::chrono::milliseconds(10000);
  o.connectTimeout = std::chrono::milliseconds(5000);
  ktserr::Err err =
      zk::Session::Open({"127.0.0.1:" + env["ZK_PLAIN_PORT"]}, o, zk::PlainDialer(), &s);
  if (err) throw std::runtime_error(err.Text());
  err = s->AddAuth("digest", env["ZK_DIGEST_USER"] + ":" + env.password);
  if (err) throw std::runtime_error(err.Text());
  return s;
}

void DeleteTree(zk::Session& s, const std::string& path) {
  std::vector<std::string> children;
  // An error from Children, such as a missing node, ends the call quietly; children go first
  // because a node with children cannot be deleted, and Delete's own error is ignored.
  if (s.Children(path, &children)) return;
  for (const std::string& c : children) DeleteTree(s, path + "/" + c);
  s.Delete(path, -1);
}

LevelReceiver::LevelReceiver(std::shared_ptr<kzk::LevelChannel> ch) {
  // The thread holds its own copy of the shared queue pointer, so the queue stays valid after this
  // object is destroyed.
  std::thread([q = q_, ch] {
    for (;;) {
      std::string t = ch->Receive();
      ksync::MutexLock lock(q->mu);
      q->texts.push_back(std::move(t));
      q->cv.NotifyAll();
    }
  }).detach();  // lives as long as the channel's watcher: the whole test process
}

bool LevelReceiver::Next(std::chrono::milliseconds timeout, std::string* text) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ksync::MutexLock lock(q_->mu);
  while (q_->texts.empty()) {
    // Loops over spurious wake-ups and returns false only once the deadline has passed with the
    // queue still empty.
    if (!q_->cv.WaitUntil(lock, deadline) && q_->texts.empty()) return false;
  }
  *text = std::move(q_->texts.front());
  q_->texts.pop_front();
  return true;
}

}  // namespace zktest

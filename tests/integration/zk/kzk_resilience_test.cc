// The store across connection loss and session expiry, against real servers: a restart inside
// the session timeout keeps the session; a session the server expired is replaced.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kzk/kzk.h"
#include "kzk/testing.h"
#include "tcp_proxy.h"
#include "zk_test_env.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Polls `ok` until it holds or the deadline passes.
template <class F>
bool Eventually(milliseconds limit, F ok) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return ok();
}

void Ctl(zktest::Env& env, const std::string& cmd) {
  std::string line = "/usr/bin/python3 " + env["ZK_CTL"] + " " + cmd + " " + env["ZK_DIR"];
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

TEST(Resilience, RestartInsideTheSessionTimeoutKeepsSessionAndWatch) {
  zktest::Env env = zktest::Setup("zookeeper_long");
  auto admin = zktest::AdminSession(env);
  zktest::DeleteTree(*admin, "/quillmere");
  std::string level;
  std::shared_ptr<kzk::LevelChannel> ch;
  ASSERT_FALSE(kzk::GetLogLevelW(&level, &ch));
  zktest::LevelReceiver rx(ch);
  auto session = kzk::testing::CurrentSession();
  int64_t id = session->SessionId();
  ASSERT_GE(session->NegotiatedTimeout(), milliseconds(8000));

  Ctl(env, "stop");
  // While the server is down a request fails, and within the session timeout.
  std::string v;
  auto t0 = Clock::now();
  ktserr::Err err = kzk::GetConfigParam("dburi", &v);
  EXPECT_EQ(zk::CodeOf(err), zk::Code::kConnectionLoss) << err.Text();
  EXPECT_TRUE(err.Retriable());
  EXPECT_LT(Clock::now() - t0, session->NegotiatedTimeout());
  Ctl(env, "restart");

  ASSERT_TRUE(Eventually(milliseconds(15000), [&] { return !kzk::GetConfigParam("dburi", &v); }));
  EXPECT_EQ(kzk::testing::CurrentSession()->SessionId(), id);
  // The watch set before the restart is still armed on the server.
  ASSERT_TRUE(Eventually(milliseconds(15000), [&] {
    return !admin->Set("/quillmere/kyr/config/loglevel", "info", -1, nullptr);
  }));
  std::string got;
  ASSERT_TRUE(rx.Next(milliseconds(10000), &got));
  EXPECT_EQ(got, "info");
}

TEST(Resilience, ExpiredSessionIsReplacedAndTheWatchRecovers) {
  zktest::Env env = zktest::Setup("zookeeper");
  auto admin = zktest::AdminSession(env);
  zktest::DeleteTree(*admin, "/quillmere");
  zktest::TcpProxy proxy(std::stoi(env["ZK_SECURE_PORT"]));
  ::setenv("ZK_URI", ("127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  kzk::testing::ResetSession();

  std::string level;
  std::shared_ptr<kzk::LevelChannel> ch;
  ASSERT_FALSE(kzk::GetLogLevelW(&level, &ch));
  EXPECT_EQ(level, "error");
  zktest::LevelReceiver rx(ch);
  auto session = kzk::testing::CurrentSession();
  int64_t oldId = session->SessionId();
  // An ephemeral node shows when the server has expired the session.
  const std::string marker = "/quillmere/kyr/marker";
  ASSERT_FALSE(session->Create(marker, "", {zk::WorldACL(zk::kPermAll)}, zk::kEphemeral, nullptr));

  proxy.Cut();
  ASSERT_TRUE(Eventually(milliseconds(20000), [&] {
    bool e = true;
    return !admin->Exists(marker, &e, nullptr) && !e;
  }));
  ASSERT_FALSE(admin->Set("/quillmere/kyr/config/loglevel", "warn", -1, nullptr));
  proxy.Restore();

  // A new session, authenticated again (the nodes admit only the digest identity).
  ASSERT_TRUE(Eventually(milliseconds(20000), [&] {
    return session->Connected() && session->SessionId() != 0 && session->SessionId() != oldId;
  }));
  std::string v;
  ASSERT_FALSE(kzk::GetConfigParam("loglevel", &v));
  EXPECT_EQ(v, "warn");
  // The expiry ended the watch; the watcher read the node again and sent what it holds.
  std::string got;
  ASSERT_TRUE(rx.Next(milliseconds(10000), &got));
  EXPECT_EQ(got, "warn");
  ASSERT_FALSE(admin->Set("/quillmere/kyr/config/loglevel", "debug", -1, nullptr));
  ASSERT_TRUE(rx.Next(milliseconds(10000), &got));
  EXPECT_EQ(got, "debug");
}

}  // namespace

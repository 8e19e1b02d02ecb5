// The logger takes its level from the store and follows changes made in ZooKeeper.
#include <gtest/gtest.h>

#include "klog/klog.h"
#include "zk_test_env.h"

namespace {

using std::chrono::milliseconds;

// Polls the logger's level every 20 ms for up to 10 seconds, because a stored change reaches the
// logger asynchronously through the watch.
bool LevelBecomes(klog::Level want) {
  auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  while (std::chrono::steady_clock::now() < deadline) {
    if (klog::CurrentLevel() == want) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// The tree is wiped first, so the logger starts with no stored level and is expected to report
// kError. Setting "DEBUG" in upper case must still give kDebug.
TEST(LoggerLevel, FollowsTheStoredLevel) {
  zktest::Env env = zktest::Setup("zookeeper");
  auto admin = zktest::AdminSession(env);
  zktest::DeleteTree(*admin, "/quillmere");
  ASSERT_FALSE(klog::KlogInit(klog::Logger{}));
  EXPECT_EQ(klog::CurrentLevel(), klog::kError);
  const std::string path = "/quillmere/kyr/config/loglevel";
  ASSERT_FALSE(admin->Set(path, "info", -1, nullptr));
  EXPECT_TRUE(LevelBecomes(klog::kInfo));
  ASSERT_FALSE(admin->Set(path, "DEBUG", -1, nullptr));
  EXPECT_TRUE(LevelBecomes(klog::kDebug));
}

}  // namespace

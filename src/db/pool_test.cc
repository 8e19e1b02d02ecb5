/*
 * Tests Pool with a fake connector whose connections count, in Shared, how many were opened and
 * how many still exist, so a test can tell whether the pool reused, replaced or destroyed one.
 * Flags on FakeConn drive LooksAlive and Reusable, and failOpen makes Open fail with a retriable
 * error.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace db {
namespace {

// One instance is shared by the connector and every connection it makes. The fields are atomic
// because one test calls the pool from eight threads.
struct Shared {
  std::atomic<int> opened{0};
  std::atomic<int> alive{0};  // constructed and not yet destroyed
  std::atomic<bool> failOpen{false};
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(Shared& s) : s_(s) { ++s_.alive; }
  ~FakeConn() override { --s_.alive; }
  ktserr::Err Exec(std::string_view) override { return {}; }
  ktserr::Err Begin() override { return {}; }
  ktserr::Err Commit() override { return {}; }
  ktserr::Err Rollback() override { return {}; }
  ktserr::Err Ping() override { return {}; }
  ktserr::Err QueryRow(std::string_view, std::span<const std::string>, std::vector<std::string>*,
                       bool* found) override {
    *found = false;
    return {};
  }
  ktserr::Err Prepare(int, std::string_view) override { return {}; }
  ktserr::Err Execute(int, std::span<const Value>, std::span<const std::string>, Result*) override {
    return {};
  }
  ktserr::Err ClosePrepared(int) override { return {}; }
  ktserr::Err ExecuteArray(int, std::span<const Value>, std::span<const std::string>, size_t,
                           std::vector<RowOutcome>*) override {
    return {};
  }
  Binding BatchBinding() override { return Binding::kArray; }
  size_t MaxStatementBytes() override { return 0; }
  bool LooksAlive() override { return !peerGone; }
  bool Reusable() const override { return !broken; }
  // Marks the connection broken, so Reusable turns false and release drops it.
  void Discard() override { broken = true; }
  bool peerGone = false;
  bool broken = false;

 private:
  Shared& s_;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(Shared& s) : s_(s) {}
  ktserr::Err Open(std::unique_ptr<Conn>* out) override {
    if (s_.failOpen) return ktserr::Retriable("connection refused");
    ++s_.opened;
    *out = std::make_unique<FakeConn>(s_);
    return {};
  }

 private:
  Shared& s_;
};

// The downcast holds because every Conn in these tests comes from FakeConnector.
FakeConn& Fake(Conn& c) { return static_cast<FakeConn&>(c); }

TEST(Pool, ReusesAnIdleConnection) {
  Shared s;
  Pool p(std::make_unique<FakeConnector>(s));
  Conn* first = nullptr;
  ASSERT_FALSE(p.With([&](Conn& c) {
    first = &c;
    return ktserr::Err();
  }));
  ASSERT_FALSE(p.With([&](Conn& c) {
    EXPECT_EQ(&c, first);
    return ktserr::Err();
  }));
  // Two calls open only one connection: the first went idle and was taken back.
  EXPECT_EQ(s.opened, 1);
}

// The probe write must not run on a connection that sat idle: it would prove nothing new.
TEST(Pool, WithFreshOpensANewConnectionThatThenJoinsThePool) {
  Shared s;
  Pool p(std::make_unique<FakeConnector>(s));
  Conn* idle = nullptr;
  Conn* fresh = nullptr;
  ASSERT_FALSE(p.With([&](Conn& c) {
    idle = &c;
    return ktserr::Err();
  }));
  ASSERT_FALSE(p.WithFresh([&](Conn& c) {
    fresh = &c;
    return ktserr::Err();
  }));
  EXPECT_NE(fresh, idle);
  EXPECT_EQ(s.opened, 2);
  // After WithFresh returns, both connections are idle, so two are counted. The failed WithFresh
  // below gives its slot back, leaving the count at 2.
  EXPECT_EQ(p.OpenCount(), 2);
  s.failOpen = true;
  EXPECT_TRUE(p.WithFresh([](Conn&) { return ktserr::Err(); }).Retriable());
  EXPECT_EQ(p.OpenCount(), 2);
}

TEST(Pool, ReplacesAnIdleConnectionWhosePeerHungUpBeforeUse) {
  Shared s;
  Pool p(std::make_unique<FakeConnector>(s));
  ASSERT_FALSE(p.With([](Conn& c) {
    // Marked while busy. release still keeps it because it is reusable, and the next Acquire finds
    // LooksAlive false and opens a replacement: 2 opened, 1 alive.
    Fake(c).peerGone = true;
    return ktserr::Err();
  }));
  bool sawDead = true;
  ASSERT_FALSE(p.With([&](Conn& c) {
    sawDead = Fake(c).peerGone;
    return ktserr::Err();
  }));
  EXPECT_FALSE(sawDead);
  EXPECT_EQ(s.opened, 2);
  EXPECT_EQ(s.alive, 1);
  EXPECT_EQ(p.OpenCount(), 1);
}

TEST(Pool, DropsABrokenConnectionAndReturnsTheErrorUnchanged) {
  Shared s;
  Pool p(std::make_unique<FakeConnector>(s));
  ktserr::Err err = p.With([](Conn& c) {
    // A broken connection is dropped on release, and fn's error comes back with its text and
    // retriable flag intact.
    Fake(c).broken = true;
    return ktserr::Retriable("lost connection");
  });
  EXPECT_EQ(err.Text(), "lost connection");
  EXPECT_TRUE(err.Retriable());
  EXPECT_EQ(s.alive, 0);
  EXPECT_EQ(p.OpenCount(), 0);
}

TEST(Pool, OpenFailureIsReturnedAndFreesTheSlot) {
  Shared s;
  // With maxOpen 1, a slot kept by the failed open would make the second With wait forever.
  Pool p(std::make_unique<FakeConnector>(s), PoolLimits{.maxOpen = 1});
  s.failOpen = true;
  EXPECT_TRUE(p.With([](Conn&) { return ktserr::Err(); }).Retriable());
  s.failOpen = false;
  EXPECT_FALSE(p.With([](Conn&) { return ktserr::Err(); }));  // would block if the slot leaked
}

TEST(Pool, LimitsOpenAndIdleConnections) {
  Shared s;
  // 8 threads run 200 calls each. peak records the most callers inside fn at once, which maxOpen
  // bounds to 3.
  Pool p(std::make_unique<FakeConnector>(s), PoolLimits{.maxOpen = 3, .maxIdle = 1});
  std::atomic<int> busy{0}, peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(p.With([&](Conn&) {
          int now = ++busy;
          int old = peak.load();
          // On failure compare_exchange_weak reloads old, so the loop ends once peak is at least
          // now.
          while (now > old && !peak.compare_exchange_weak(old, now)) {
          }
          std::this_thread::yield();
          --busy;
          return ktserr::Err();
        }));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak, 3);
  // Once every connection is back, release keeps at most maxIdle (1) of them and destroys the
  // rest.
  EXPECT_LE(s.alive, 1);  // at most maxIdle kept once all are back
  EXPECT_EQ(p.OpenCount(), s.alive.load());
}

TEST(Pool, RetiresConnectionsPastTheirLifetime) {
  Shared s;
  // With maxLifetime 0, release never keeps a connection, since its age is never below 0. The
  // second With opens another, and none is left alive.
  Pool p(std::make_unique<FakeConnector>(s), PoolLimits{.maxLifetime = std::chrono::seconds(0)});
  ASSERT_FALSE(p.With([](Conn&) { return ktserr::Err(); }));
  ASSERT_FALSE(p.With([](Conn&) { return ktserr::Err(); }));
  EXPECT_EQ(s.opened, 2);
  EXPECT_EQ(s.alive, 0);
}

TEST(Pool, ClosedPoolRefusesWork) {
  Shared s;
  Pool p(std::make_unique<FakeConnector>(s));
  ASSERT_FALSE(p.With([](Conn&) { return ktserr::Err(); }));
  // Close destroys the idle connection; the next With fails without running fn or opening
  // anything.
  p.Close();
  EXPECT_EQ(s.alive, 0);
  bool ran = false;
  EXPECT_TRUE(p.With([&](Conn&) {
    ran = true;
    return ktserr::Err();
  }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(s.opened, 1);
}

}  // namespace
}  // namespace db

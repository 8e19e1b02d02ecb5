// Failures that must come back as "try again" (Retriable) from a real server: time limits of the
// connection and of the server's session, and a server that turns read-only for a while.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using dbtest::Query;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

double SecondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

int Number(const ktserr::Err& err) {
  const auto* d = err.As<db::DriverError>();
  return d ? d->Number() : 0;
}

std::unique_ptr<db::sqlDb> ReadyStore(db::DBLimits limits,
                                      std::unique_ptr<dbtest::Params> p = dbtest::PlainParams()) {
  dbtest::DropDatabase();
  auto store = dbtest::NewStore(std::move(p), limits);
  EXPECT_FALSE(store->Init());
  return store;
}

db::Value Text(const std::string& s) { return s; }

TEST(TryAgain, ServerSideLimitsEndAWaitingSaveAndKeepTheConnection) {
  const struct {
    const char* name;
    db::DBLimits limits;
    int number;
  } cases[] = {
      {"lock wait", {.lockWaitSeconds = 1, .statementSeconds = 30}, 1205},
      {"statement time", {.lockWaitSeconds = 30, .statementSeconds = 1}, 1969},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = ReadyStore(c.limits);
    const db::Value row[] = {Text("f"), Text("c"), int64_t{1}};
    ASSERT_FALSE(store->SaveFileChunkInfoEvent(row));
    // Another session holds the table: the insert waits for its metadata lock.
    dbtest::MysqlPtr root = dbtest::RootSession("KYRReporting");
    ASSERT_EQ(mysql_query(root.get(), "LOCK TABLES fileChunkInfoTable WRITE"), 0);
    const auto start = steady_clock::now();
    ktserr::Err err = store->SaveFileChunkInfoEvent(row);
    const double took = SecondsSince(start);
    std::printf("%s: the save failed after %.2f s: %s\n", c.name, took, err.Text().c_str());
    ASSERT_EQ(mysql_query(root.get(), "UNLOCK TABLES"), 0);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Retriable()) << err.Text();
    EXPECT_EQ(Number(err), c.number) << err.Text();
    EXPECT_LT(took, 10);
    // The server ended the statement, not the connection: the retry goes out on the same one.
    EXPECT_FALSE(store->SaveFileChunkInfoEvent(row));
    EXPECT_EQ(store->OpenConnections(), 1);
    store->ShutDown();
  }
}

TEST(TryAgain, FrozenServerEndsSavesWithinTheClientTimeouts) {
  auto store = ReadyStore({.connectSeconds = 1, .readWriteSeconds = 2});
  const db::Value row[] = {Text("f"), Text("c"), int64_t{1}};
  ASSERT_FALSE(store->SaveFileChunkInfoEvent(row));
  {
    dbtest::ServerFrozen frozen;
    // On the open connection: the read timeout, applied once, ends it with 2013.
    auto start = steady_clock::now();
    ktserr::Err err = store->SaveFileChunkInfoEvent(row);
    double took = SecondsSince(start);
    std::printf("frozen server, open connection: failed after %.2f s: %s\n", took,
                err.Text().c_str());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Retriable()) << err.Text();
    EXPECT_EQ(Number(err), 2013) << err.Text();
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 5);
    // A new connection: the kernel still accepts it, the handshake never comes; the connect
    // timeout ends it.
    start = steady_clock::now();
    err = store->SaveFileChunkInfoEvent(row);
    took = SecondsSince(start);
    std::printf("frozen server, new connection: failed after %.2f s: %s\n", took,
                err.Text().c_str());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Retriable()) << err.Text();
    EXPECT_LT(took, 5);
  }
  ASSERT_FALSE(store->SaveFileChunkInfoEvent(row));
  // At least once: the insert cut off by the timeout may have been applied after all.
  EXPECT_GE(std::stoi(Query("SELECT COUNT(*) FROM KYRReporting.fileChunkInfoTable")[0][0]), 2);
  store->ShutDown();
}

// Saves events one after another the way the consumer does: a "try again" failure keeps the event
// and offers it again after a pause; any other failure would skip (lose) it.
TEST(TryAgain, ReadOnlyServerForSomeSecondsLosesNoEvent) {
  auto p = dbtest::PlainParams();
  p->creds.user = dbtest::Env().at("DB_APP_USER");  // privileges on KYRReporting.* only
  p->creds.password = dbtest::Env().at("DB_APP_PASS");
  auto store = ReadyStore({}, std::move(p));
  struct Writable {
    ~Writable() { Query("SET GLOBAL read_only=0"); }
  } writable;

  constexpr int kEvents = 400;
  std::atomic<int> handled{0};
  std::atomic<int> readOnlyRefusals{0};
  std::vector<std::string> skipped;
  std::thread consumer([&] {
    for (int i = 0; i < kEvents; ++i) {
      const db::Value row[] = {Text("ro"), Text("c" + std::to_string(i)), int64_t{i}};
      for (;;) {
        ktserr::Err err = store->SaveFileChunkInfoEvent(row);
        if (!err) break;
        if (!err.Retriable()) {
          skipped.push_back(err.Text());
          break;
        }
        if (Number(err) == 1290 || Number(err) == 1836) ++readOnlyRefusals;
        std::this_thread::sleep_for(milliseconds(50));
      }
      handled = i + 1;
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  while (handled < 50) std::this_thread::sleep_for(milliseconds(5));
  Query("SET GLOBAL read_only=1");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int handledWhileReadOnly = handled;
  Query("SET GLOBAL read_only=0");
  consumer.join();

  EXPECT_TRUE(skipped.empty()) << skipped.front();
  EXPECT_GT(readOnlyRefusals, 0);
  EXPECT_LT(handledWhileReadOnly, 52);  // the stream waited while the server refused writes
  EXPECT_EQ(
      Query("SELECT COUNT(DISTINCT chunkid), COUNT(*) FROM "
            "KYRReporting.fileChunkInfoTable"),
      (std::vector<std::vector<std::string>>{{std::to_string(kEvents), std::to_string(kEvents)}}));
  store->ShutDown();
}

}  // namespace

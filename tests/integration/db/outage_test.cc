// The store while its server goes away and comes back, and ShutDown racing a save.
#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness.h"

namespace {

using dbtest::Query;

const db::Value kRow[] = {std::string("f"), std::string("c"), int64_t{1}};

std::unique_ptr<db::sqlDb> ReadyStore() {
  dbtest::DropDatabase();
  auto store = dbtest::NewStore();
  EXPECT_FALSE(store->Init());
  EXPECT_FALSE(store->SaveFileChunkInfoEvent(kRow));
  return store;
}

TEST(Outage, ServerRestartedWhileThePoolSatIdle) {
  auto store = ReadyStore();
  { dbtest::ServerDown down; }
  // The idle connection's server hung up; the save goes out on a fresh connection and the
  // statement is prepared again there.
  EXPECT_FALSE(store->SaveFileChunkInfoEvent(kRow));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM KYRReporting.fileChunkInfoTable")[0][0], "2");
  EXPECT_EQ(store->OpenConnections(), 1);
  store->ShutDown();
}

TEST(Outage, ServerDownGivesARetriableConnectionError) {
  auto store = ReadyStore();
  {
    dbtest::ServerDown down;
    const auto start = std::chrono::steady_clock::now();
    ktserr::Err err = store->SaveFileChunkInfoEvent(kRow);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Retriable()) << err.Text();
    const auto* d = err.As<db::DriverError>();
    ASSERT_NE(d, nullptr) << err.Text();
    EXPECT_TRUE(d->Number() == 2002 || d->Number() == 2006 || d->Number() == 2013) << err.Text();
    std::printf(
        "save with the server down failed after %lld ms: %s\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        err.Text().c_str());
  }
  EXPECT_FALSE(store->SaveFileChunkInfoEvent(kRow));
  store->ShutDown();
}

TEST(Outage, ShutDownWaitsForARunningSave) {
  auto store = ReadyStore();
  // A root session holds the table, so the save waits inside the server.
  db::MysqlPtr root(mysql_init(nullptr));
  unsigned protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(root.get(), MYSQL_OPT_PROTOCOL, &protocol);
  ASSERT_TRUE(mysql_real_connect(root.get(), nullptr, "root", nullptr, "KYRReporting", 0,
                                 dbtest::Env().at("DB_SOCKET").c_str(), 0));
  ASSERT_EQ(mysql_query(root.get(), "LOCK TABLES fileChunkInfoTable WRITE"), 0);

  std::atomic<bool> shutDown{false};
  ktserr::Err saveErr;
  std::string rowsAtShutDown;
  std::thread saver([&] { saveErr = store->SaveFileChunkInfoEvent(kRow); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Query("SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE 'INSERT "
               "INTO fileChunkInfoTable%'")[0][0] != "1") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the save never reached the server";
    std::this_thread::yield();
  }
  std::thread stopper([&] {
    store->ShutDown();
    shutDown = true;
    rowsAtShutDown = Query("SELECT COUNT(*) FROM KYRReporting.fileChunkInfoTable")[0][0];
  });
  // ShutDown must not return (and free the statement) while the save still runs.
  const auto window = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (std::chrono::steady_clock::now() < window && !shutDown) std::this_thread::yield();
  EXPECT_FALSE(shutDown);
  ASSERT_EQ(mysql_query(root.get(), "UNLOCK TABLES"), 0);
  saver.join();
  stopper.join();
  EXPECT_FALSE(saveErr) << saveErr.Text();
  EXPECT_EQ(rowsAtShutDown, "2");  // the running save had finished when ShutDown returned
  EXPECT_EQ(store->SaveFileChunkInfoEvent(kRow).Text(), "sql: database is closed");
}

}  // namespace

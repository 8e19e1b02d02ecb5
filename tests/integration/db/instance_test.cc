// The process's store as the service gets it: db::Instance() reading its parameters through
// crypt, here in environment mode (the configuration store holds no "dburi").
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "crypt/source.h"
#include "harness.h"

namespace {

// The crypt source answers "dbsecure" with "no" and every other name with empty text, so there is
// no "dburi". It reports no server key, so the store takes its address and login from the
// environment.
class NoDatabaseAddress final : public kcrypt::Source {
 public:
  ktserr::Err GetConfigParam(std::string_view name, std::string* value) override {
    static const std::map<std::string_view, std::string> kParams = {{"dbsecure", "no"}};
    auto it = kParams.find(name);
    *value = it == kParams.end() ? "" : it->second;
    return {};
  }
  ktserr::Err SetConfigParam(std::string_view, std::string_view) override { return {}; }
  ktserr::Err GetServerKeyConfig(std::string_view, bool* exists, std::string*) override {
    *exists = false;
    return {};
  }
  std::string DefaultKeyDir() override { return "/nonexistent"; }
};

// The database is dropped first, so Init must create it again. Instance must hand back the same
// store on every call, and one save must land exactly one row.
TEST(Instance, EnvironmentModeReachesTheDatabase) {
  dbtest::DropDatabase();
  NoDatabaseAddress source;
  kcrypt::SetSourceForTest(&source);
  setenv("DB_URI", dbtest::Address().c_str(), 1);
  setenv("DB_USER", dbtest::Env().at("DB_USER").c_str(), 1);
  setenv("DB_PASS", dbtest::Env().at("DB_PASS").c_str(), 1);

  db::Store& store = db::Instance();
  EXPECT_EQ(&store, &db::Instance());
  ASSERT_FALSE(store.Init());
  const db::Value row[] = {std::string("f"), std::string("c"), int64_t{1}};
  EXPECT_FALSE(store.SaveFileChunkInfoEvent(row));
  EXPECT_EQ(dbtest::Query("SELECT COUNT(*) FROM KYRReporting.fileChunkInfoTable")[0][0], "1");
  store.ShutDown();

  // The variables and the test source are cleared so that later tests in the process see neither.
  for (const char* v : {"DB_URI", "DB_USER", "DB_PASS"}) unsetenv(v);
  kcrypt::SetSourceForTest(nullptr);
}

}  // namespace

// Init failures that need no working server: parameters, addresses, SQL Server settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "harness.h"

namespace {

// One case of a failing Init: setup spoils a single parameter of the plain fixture parameters, and
// logged lists the exact error messages expected, in the order they must appear.
struct InitCase {
  const char* name;
  std::function<void(dbtest::Params&)> setup;
  std::vector<const char*> logged;  // error lines, in order
};

// Each case must make Init return an error and log exactly as many lines as it lists. Each listed
// message must appear at level error, after the one before it. The fixture's password must never
// appear in the log.
TEST(InitFailure, EachStepLogsItsMessage) {
  const InitCase cases[] = {
      {"credentials unreadable",
       [](dbtest::Params& p) { p.credsErr = ktserr::Plain("no creds"); },
       {"Error while getting tallimer database config: no creds"}},
      {"secure info unreadable",
       [](dbtest::Params& p) { p.secureErr = ktserr::Plain("no flag"); },
       {"Error while getting database secure config: no flag"}},
      {"extra settings unreadable, also on MySQL",
       [](dbtest::Params& p) { p.extraErr = ktserr::Plain("no param"); },
       {"Error while getting database conn param: no param",
        "Error while getting database connection string : no param"}},
      {"MySQL address without a port",
       [](dbtest::Params& p) { p.creds.uri = "127.0.0.1:"; },
       {"Unable to create Database KYRReporting, invalid database address"}},
      {"no address at all selects SQL Server and fails connecting to nowhere",
       [](dbtest::Params& p) { p.creds.uri = ""; },
       {"Unable to create Database KYRReporting, sql: no database server named: the database "
        "address is empty"}},
      {"SQL Server extra settings without a leading ';'",
       [](dbtest::Params& p) {
         p.creds.uri = "127.0.0.1";
         // The extra settings lack a leading ';'. Following the password's quoted value, they make
         // the connection settings invalid, as the expected message shows.
         p.extra = "app name=x";
       },
       {"Failed to open a database connection. invalid settings: text after the quoted value "
        "of \\\"password\\\""}},
  };
  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dbtest::PlainParams();
    c.setup(*p);
    dbtest::LogCapture log;
    auto store = dbtest::NewStore(std::move(p));
    EXPECT_TRUE(store->Init());
    const std::string text = log.Text();
    // Counting newlines counts the captured lines, so any logged line beyond the listed messages
    // fails the case.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
              static_cast<std::ptrdiff_t>(c.logged.size()))
        << text;
    // at carries the previous match forward, which enforces the order. After a miss it is npos,
    // and every later find from npos also misses.
    size_t at = 0;
    for (const char* m : c.logged) {
      at = text.find(std::string("level=\"error\" msg=\"") + m, at);
      EXPECT_NE(at, std::string::npos) << m << "\n" << text;
    }
    // The password is taken from the fixture's published settings rather than from p, which has
    // already been moved into the store.
    EXPECT_EQ(text.find(dbtest::Env().at("DB_PASS")), std::string::npos);
  }
}

// Port 1 has no listener, so this Init must fail as retriable at the create step, with the store
// already switched to SQL Server. The 10 s bound only catches a hang.
TEST(InitFailure, UnreachableSQLServerFailsPromptlyAtTheCreateStep) {
  auto p = dbtest::PlainParams();
  p->creds.uri = "server=127.0.0.1;port=1";  // nothing listens on port 1
  dbtest::LogCapture log;
  auto store = dbtest::NewStore(std::move(p));
  const auto start = std::chrono::steady_clock::now();
  ktserr::Err err = store->Init();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::printf("unreachable SQL Server: Init failed after %lld ms: %s\n", static_cast<long long>(ms),
              err.Text().c_str());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Retriable());
  EXPECT_EQ(store->dbType(), db::kSQLServer);
  EXPECT_NE(log.Text().find("level=\"error\" msg=\"Unable to create Database KYRReporting, "),
            std::string::npos)
      << log.Text();
  EXPECT_LT(ms, 10000);  // a hang guard, not a speed target
}

// SetUpFreeTDSConf must succeed first, because it sets FREETDSCONF, which is read right after.
// Init then fails on port 1 but has already written the verifying section for host, port and CA.
// RemoveFreeTDSConf must delete the file's directory, and the variable is cleared for later tests.
TEST(InitFailure, SecureSQLServerWritesTheVerifyingSection) {
  ASSERT_FALSE(db::SetUpFreeTDSConf());
  const std::string conf = std::getenv("FREETDSCONF");
  auto p = dbtest::PlainParams();
  p->creds.uri = "server=localhost;port=1";
  // The CA path need not exist, because only the text written to the settings file is checked.
  p->secure = {"yes", "/nonexistent/ca.pem", "", ""};
  auto store = dbtest::NewStore(std::move(p));
  EXPECT_TRUE(store->Init());
  std::ifstream in(conf);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_NE(got.str().find("\thost = localhost\n\tport = 1\n"), std::string::npos) << got.str();
  EXPECT_NE(got.str().find("\tca file = /nonexistent/ca.pem\n"), std::string::npos);
  EXPECT_NE(got.str().find("\tcheck certificate hostname = yes\n"), std::string::npos);
  db::RemoveFreeTDSConf();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(conf).parent_path()));
  unsetenv("FREETDSCONF");
}

// Entries directly under `under` whose names start with "tallimer-tds-"; rfind at position 0 is a
// prefix test, and the search does not recurse.
std::vector<std::string> TdsDirectories(const std::string& under) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(under)) {
    if (e.path().filename().string().rfind("tallimer-tds-", 0) == 0) found.push_back(e.path());
  }
  return found;
}

// The FreeTDS settings directory exists only for SQL Server, and goes at exit.
TEST(FreeTDSDirectory, MadeOnlyForSQLServerAndRemovedAtExit) {
  const std::string tmp = ::testing::TempDir() + "/tds-dir-test";
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  // TMPDIR points at a fresh empty directory, so the count below sees only directories this test
  // makes.
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_FALSE(db::SetUpFreeTDSConf());
  // A MySQL store that starts and shuts down must leave no settings directory behind.
  auto mysql = dbtest::NewStore();
  ASSERT_FALSE(mysql->Init());
  mysql->ShutDown();
  EXPECT_TRUE(TdsDirectories(tmp).empty());

  auto p = dbtest::PlainParams();
  p->creds.uri = "server=127.0.0.1;port=1";
  auto sqlServer = dbtest::NewStore(std::move(p));
  // This Init fails on port 1, but it must still leave exactly one directory until
  // RemoveFreeTDSConf.
  EXPECT_TRUE(sqlServer->Init());
  EXPECT_EQ(TdsDirectories(tmp).size(), 1u);
  db::RemoveFreeTDSConf();
  EXPECT_TRUE(TdsDirectories(tmp).empty());
  unsetenv("FREETDSCONF");
  unsetenv("TMPDIR");
  std::filesystem::remove_all(tmp);
}

}  // namespace

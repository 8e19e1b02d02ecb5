/*
 * Shared helpers for the MariaDB integration tests. The fixture's settings are read once and
 * reused. Sample chunk and file events and stores are built from those settings. SQL runs as root
 * over the server's Unix socket. Log output can be captured to a temporary file. The server can be
 * frozen or stopped for the length of a scope. Each Query call opens its own session, so no state
 * is shared between calls.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "klog/klog.h"
#include "support/fixture_env.h"

namespace dbtest {

const std::map<std::string, std::string>& Env() {
  static const auto kEnv = testsupport::ReadFixtureEnv("mariadb");
  return kEnv;
}

// Gives 0 both for no error and for an error that is not a driver error.
int Number(const ktserr::Err& err) {
  const auto* d = err.As<db::DriverError>();
  return d ? d->Number() : 0;
}

kalmsg::ChunkEvent Chunk(int i) {
  kalmsg::ChunkEvent e;
  // Appended, not joined with +: GCC 12 at -O3 warns (-Wrestrict) on a literal + a string.
  e.ChunkID = std::string("chunk-").append(std::to_string(i));
  e.ObjectID = "obj";
  e.TargetName = "target";
  e.BucketName = "bucket";
  e.Usecount = i;
  e.Timestamp = "ts";
  return e;
}

// File("f", 3) gives chunk ids c0, c1 and c2 at offsets 0, 1 and 2.
kalmsg::FileEvent File(const std::string& id, int chunks) {
  kalmsg::FileEvent e;
  e.FileID = id;
  e.AgentName = "agent";
  e.Time = "ts";
  for (int i = 0; i < chunks; ++i)
    e.ChunkIDs.push_back({std::string("c").append(std::to_string(i)), i});
  return e;
}

std::string Address() { return Env().at("DB_HOST") + ":" + Env().at("DB_PORT"); }

std::unique_ptr<Params> PlainParams() {
  auto p = std::make_unique<Params>();
  p->creds = {Address(), Env().at("DB_USER"), Env().at("DB_PASS")};
  return p;
}

std::unique_ptr<Store> NewStore(std::unique_ptr<Params> p, db::DBLimits limits, db::Clock clock) {
  return std::make_unique<Store>(std::move(p), limits, std::move(clock));
}

// Connects as root with no password over DB_SOCKET; multi-statements let one Query string hold
// several statements. A failed connect is recorded but the handle is still returned, and callers
// check mysql_errno.
MysqlPtr RootSession(const char* database) {
  MysqlPtr m(mysql_init(nullptr));
  unsigned protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m.get(), nullptr, "root", nullptr, database, 0,
                          Env().at("DB_SOCKET").c_str(), CLIENT_MULTI_STATEMENTS)) {
    ADD_FAILURE() << "root connection: " << mysql_error(m.get());
  }
  return m;
}

// The loop collects the rows of every result set into one list and skips statements that return no
// rows. Column lengths keep bytes after any NUL, and SQL NULL becomes the text "NULL".
std::vector<std::vector<std::string>> Query(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  MysqlPtr m = RootSession();
  if (mysql_errno(m.get()) != 0) return rows;
  if (mysql_real_query(m.get(), sql.data(), sql.size()) != 0) {
    ADD_FAILURE() << sql << ": " << mysql_error(m.get());
    return rows;
  }
  do {
    MYSQL_RES* res = mysql_store_result(m.get());
    if (!res) continue;
    const unsigned n = mysql_num_fields(res);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      std::vector<std::string> row;
      for (unsigned i = 0; i < n; ++i) row.push_back(r[i] ? std::string(r[i], len[i]) : "NULL");
      rows.push_back(std::move(row));
    }
    mysql_free_result(res);
  } while (mysql_next_result(m.get()) == 0);
  return rows;
}

void DropDatabase() { Query("DROP DATABASE IF EXISTS KYRReporting"); }

// Sends klog to an anonymous temporary file at debug level; the destructor points klog back at
// stdout before closing the file.
LogCapture::LogCapture() : f_(std::tmpfile()) {
  klog::ResetForTest(f_);
  klog::KlogInit(klog::Logger{.LogLevel = "debug"});
}

LogCapture::~LogCapture() {
  klog::ResetForTest(stdout);
  klog::KlogInit(klog::Logger{.LogLevel = "debug"});
  std::fclose(f_);
}

// After reading, the file position goes back to the end so that later log lines are appended, not
// written over the text.
std::string LogCapture::Text() {
  std::fflush(f_);
  std::string out;
  std::rewind(f_);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
  std::fseek(f_, 0, SEEK_END);
  return out;
}

namespace {
void Ctl(const char* what) {
  const std::string cmd = Env().at("DB_CTL") + " " + what + " " + Env().at("DB_DIR");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}
}  // namespace

// Reads the server's pid file and sends SIGSTOP: connections stay open but get no answers. On
// failure pid_ is 0, so the destructor sends nothing.
ServerFrozen::ServerFrozen() {
  std::ifstream in(Env().at("DB_DIR") + "/mariadbd.pid");
  in >> pid_;
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) {
    ADD_FAILURE() << "cannot stop the server process " << pid_;
    pid_ = 0;
  }
}

ServerFrozen::~ServerFrozen() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

ServerDown::ServerDown() {
  Ctl("down");
  down_ = true;
}

ServerDown::~ServerDown() { Up(); }

// Calling Up more than once is harmless: down_ lets a test bring the server up early without the
// destructor starting it a second time.
void ServerDown::Up() {
  if (!down_) return;
  down_ = false;
  Ctl("up");
}

}  // namespace dbtest

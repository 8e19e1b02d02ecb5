// Shared pieces of the store's integration tests: parameters handed to the store directly, a
// root connection to the fixture's server for setting up and reading back, and captured log
// lines.
#pragma once

#include <mysql.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/datastore.h"
#include "db/mysql_handles.h"
#include "support/multi_row_store.h"

namespace dbtest {

// Fixed access parameters.
struct Params final : db::ParamSource {
  db::DBCreds creds;
  db::DBSecureInfo secure{.secure = "no"};
  std::string extra;
  ktserr::Err credsErr, secureErr, extraErr;  // returned (with the values) when set
  ktserr::Err Creds(db::DBCreds* out) override { return *out = creds, credsErr; }
  ktserr::Err SecureInfo(db::DBSecureInfo* out) override { return *out = secure, secureErr; }
  ktserr::Err ConnParam(std::string* out) override { return *out = extra, extraErr; }
};

// The fixture's published settings.
const std::map<std::string, std::string>& Env();
// "127.0.0.1:<port>" of the fixture's server.
std::string Address();
// Parameters for the fixture's TCP user, plain.
std::unique_ptr<Params> PlainParams();
// The SQL store with the insert path of its batches chosen by the test (multiRow).
using Store = testsupport::MultiRowStore;

// A store on those parameters, with the given connection time limits and clock.
std::unique_ptr<Store> NewStore(std::unique_ptr<Params> p = PlainParams(), db::DBLimits limits = {},
                                db::Clock clock = db::SystemNow);

using MysqlPtr = db::MysqlPtr;
// A root session over the server's socket, on database (none when empty). Fails the test when
// it cannot connect.
MysqlPtr RootSession(const char* database = nullptr);

// Runs sql as root over the server's socket; rows of text ("NULL" for NULL). Fails the test on
// error.
std::vector<std::vector<std::string>> Query(const std::string& sql);
// Drops KYRReporting so the next Init starts from nothing.
void DropDatabase();

// The server's error number of a DriverError (0 for any other error).
int Number(const ktserr::Err& err);
// A chunk event "chunk-<i>" with usecount i; a file event id with chunks chunk entries "c<k>".
kalmsg::ChunkEvent Chunk(int i);
kalmsg::FileEvent File(const std::string& id, int chunks);

// Collects log lines at debug level for its lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text();

 private:
  std::FILE* f_;
};

// Freezes the fixture's server (SIGSTOP): it keeps its connections and answers nothing. Thawed
// (SIGCONT) when destroyed, so a failing test never leaves it frozen.
class ServerFrozen {
 public:
  ServerFrozen();
  ~ServerFrozen();

 private:
  int pid_ = 0;
};

// Stops the fixture's server, and starts it again when destroyed (or by Up()).
class ServerDown {
 public:
  ServerDown();
  ~ServerDown();
  void Up();

 private:
  bool down_ = false;
};

}  // namespace dbtest

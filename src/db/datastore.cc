/*
 * Keeps the lifecycle of the reporting store. Init reads credentials, secure settings and extra
 * connection parameters from the ParamSource, creates the KYRReporting database through a
 * server-level pool that it drops afterwards, and opens the database pool. It then creates or
 * migrates the tables and prepares one insert statement per table. The lifecycle_ lock is held
 * exclusively by Init and ShutDown and shared by saves, position reads and writes and session
 * counts, and each of those first checks Usable. SaveBatch runs RunBatch on a pooled connection
 * and runs it again, a bounded number of times, when the server ended the transaction without
 * progress.
 */
#include "db/datastore.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/batch_txn.h"
#include "db/engine.h"
#include "db/position.h"
#include "klog/klog.h"

namespace db {
namespace {

// The database Init creates and names in the main pool's settings.
constexpr const char* kDatabase = "KYRReporting";

klog::LogFields InitLog(const ktserr::Err& err) {
  return klog::LogFields{klog::kTallimer, klog::kInit, err};
}

}  // namespace

// On failure out is left untouched and the engine's error is returned.
ktserr::Err OpenPool(const Engine& engine, const ConnSettings& settings, const DBLimits& limits,
                     std::unique_ptr<Pool>* out) {
  std::unique_ptr<Connector> connector;
  if (ktserr::Err err = engine.OpenConnector(settings, limits, &connector)) {
    return err;
  }
  *out = std::make_unique<Pool>(std::move(connector));
  return {};
}

// Example: a clock 1.5 s past 1970 gives seconds 62135596801 and nanos 500000000.
kalmsg::TimePoint SystemNow() {
  // Seconds from 0001-01-01 to 1970-01-01.
  constexpr int64_t kUnixEpoch = 62135596800;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  kalmsg::TimePoint t;
  t.seconds = ns / 1000000000 + kUnixEpoch;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  return t;
}

// Starts with the MySQL engine so dbType answers before Init; init replaces it with the engine
// named by the credentials.
sqlDb::sqlDb(std::unique_ptr<ParamSource> params, DBLimits limits, Clock clock)
    : params_(std::move(params)),
      limits_(limits),
      clock_(std::move(clock)),
      engine_(&EngineNumbered(kMySQL)) {}

sqlDb::~sqlDb() = default;

DatastoreType sqlDb::dbType() const { return engine_->Type(); }

// The shared lock keeps Init and ShutDown from replacing the pool while it is counted; the count
// is 0 before Init.
int sqlDb::OpenConnections() {
  ksync::ReaderLock lock(lifecycle_);
  return db_ ? db_->OpenCount() : 0;
}

// On failure every output is cleared and engine is set to null. The engine is picked from the URI
// before the URI is moved into address, so this order must stay.
ktserr::Err sqlDb::getDBInfo(const Engine** engine, std::string* address, std::string* user,
                             std::string* password) {
  DBCreds creds;
  if (ktserr::Err err = params_->Creds(&creds)) {
    *engine = nullptr;
    address->clear();
    user->clear();
    password->clear();
    return err;
  }
  *engine = &EngineNamedBy(creds.uri);
  *address = std::move(creds.uri);
  *user = std::move(creds.user);
  *password = std::move(creds.password);
  return {};
}

ktserr::Err sqlDb::getConnectionString(const Engine& engine, std::string_view address,
                                       std::string_view user, std::string_view password,
                                       const SecureSettings& secure, ConnSettings* out) {
  return getDBConnectionString(engine, address, user, password, "", secure, out);
}

// The extra parameters are read again from the ParamSource on every call. On any failure out is
// reset to empty settings, so no partly built settings, which carry the password, remain.
ktserr::Err sqlDb::getDBConnectionString(const Engine& engine, std::string_view address,
                                         std::string_view user, std::string_view password,
                                         std::string_view database, const SecureSettings& secure,
                                         ConnSettings* out) {
  std::string extra;
  if (ktserr::Err err = params_->ConnParam(&extra)) {
    klog::LogFields{klog::kMgmt, klog::kInit, err}.Errorf(
        "Error while getting database conn param: %s", err);
    *out = ConnSettings{};
    return err;
  }
  *out = engine.Settings(address, user, password, database, secure, extra);
  // The engine's secure check runs only in secure mode and sees the finished settings.
  if (secure.on) {
    if (ktserr::Err err = engine.CheckSecureSettings(*out)) {
      *out = ConnSettings{};
      return err;
    }
  }
  return {};
}

// The writer lock covers all of setup, so no save runs against a half-built pool.
ktserr::Err sqlDb::Init() {
  ksync::WriterLock lock(lifecycle_);
  return init();
}

ktserr::Err sqlDb::init() {
  const Engine* engine = nullptr;
  std::string address, user, password;
  if (ktserr::Err err = getDBInfo(&engine, &address, &user, &password)) {
    InitLog(err).Errorf("Error while getting tallimer database config: %s", err);
    return err;
  }
  DBSecureInfo info;
  if (ktserr::Err err = params_->SecureInfo(&info)) {
    klog::LogFields{klog::kAuth, klog::kInit, err}.Errorf(
        "Error while getting database secure config: %s", err);
    return err;
  }
  // The TLS file paths are taken as given; ParseSecureFlag only decides on.
  SecureSettings secure{false, info.ca, info.cert, info.key};
  if (ktserr::Err err = ParseSecureFlag(info.secure, &secure.on)) {
    klog::LogFields{klog::kAuth, klog::kInit, err}.Errorf(
        "Error while getting database secure config: %s", err);
    return err;
  }
  // engine_ changes before any connection is tried, so dbType shows the configured engine even
  // when Init fails later.
  engine_ = engine;

  ConnSettings server;
  // Server-level settings have no database, because KYRReporting may not exist yet.
  if (ktserr::Err err = getConnectionString(*engine, address, user, password, secure, &server)) {
    InitLog(err).Errorf("Error while getting database connection string : %s", err);
    return err;
  }
  if (secure.on) {
    // The TLS files are checked before any connection is opened.
    if (ktserr::Err err = engine->CheckTLSFiles(secure)) return err;
  }

  // The server-level pool serves only the create-database statement and is closed whichever
  // way Init ends.
  std::unique_ptr<Pool> serverPool;
  if (ktserr::Err err = OpenPool(*engine, server, limits_, &serverPool)) {
    InitLog(err).Errorf("Failed to open a database connection. %v", err);
    return err;
  }
  const std::string create = engine->SQL().CreateDatabase(kDatabase);
  if (ktserr::Err err = serverPool->With([&](Conn& c) { return c.Exec(create); })) {
    InitLog(err).Errorf("Unable to create Database KYRReporting, %v", err);
    return err;
  }
  serverPool.reset();

  ConnSettings database;
  if (ktserr::Err err =
          getDBConnectionString(*engine, address, user, password, kDatabase, secure, &database)) {
    InitLog(err).Errorf("Error while getting database connection string : %s", err);
    return err;
  }
  std::unique_ptr<Pool> pool;
  if (ktserr::Err err = OpenPool(*engine, database, limits_, &pool)) {
    InitLog(err).Errorf("Error opening database [KYRReporting]. %v\n", err);
    return err;
  }
  pool->SetLimits(
      PoolLimits{.maxOpen = 150, .maxIdle = 10, .maxLifetime = std::chrono::seconds(300)});
  // A ping shows the database settings work before the pool is published in db_.
  if (ktserr::Err err = pool->With([](Conn& c) { return c.Ping(); })) {
    InitLog(err).Errorf("Error opening database [KYRReporting]. %v\n", err);
    return err;
  }
  // prepared_ and down_ are reset, so a store shut down earlier can be initialised again;
  // SchemaStep then sets prepared_ flags one by one.
  db_ = std::move(pool);
  prepared_ = {};
  down_ = false;
  if (ktserr::Err err = SchemaStep()) {
    // The new pool is closed but kept in db_ when the schema step fails.
    db_->Close();
    return err;
  }
  return {};
}

// Creates the chunk tables, migrates the file chunk table, creates the remaining tables and the
// offset table, then prepares each table's insert statement under the slot equal to the table's
// number.
ktserr::Err sqlDb::SchemaStep() {
  Pool& pool = *db_;
  auto exec = [&pool](const std::string& q) {
    return pool.With([&](Conn& c) { return c.Exec(q); });
  };
  struct Step {
    Table table;
    const char* message;
  };
  static const Step kBefore[] = {
      {kChunkTable, "Error creating Chunk Event Info Table. %v\n"},
      {kFileChunkTable, "Error creating File Chunk Event Info Table. %v\n"},
  };
  for (const Step& s : kBefore) {
    if (ktserr::Err err = exec(CreateTableQuery(engine_->SQL(), s.table))) {
      InitLog(err).Errorf(s.message, err);
      return err;
    }
  }
  // A failed rename is only logged at debug level, because a table altered on an earlier start
  // makes it fail.
  if (ktserr::Err err = exec(engine_->SQL().RenameOffset())) {
    InitLog(err).Debugf("Is the table already altered File Chunk Event Info Table. %v\n", err);
  }
  // A failed widening is also only logged and does not stop Init.
  if (ktserr::Err err = WidenChunkOffset()) {
    InitLog(err).Debugf("Could not widen chunkoffset of File Chunk Event Info Table. %v\n", err);
  }
  static const Step kAfter[] = {
      {kFileTable, "Error creating File Event Info Table. %v\n"},
      {kMetadataTable, "Error creating Metadata Event Info Table. %v\n"},
  };
  for (const Step& s : kAfter) {
    if (ktserr::Err err = exec(CreateTableQuery(engine_->SQL(), s.table))) {
      InitLog(err).Errorf(s.message, err);
      return err;
    }
  }
  const std::string job = CreateTableQuery(engine_->SQL(), kJobTable);
  if (ktserr::Err err = exec(job)) {
    // The failed statement text is logged with the error.
    InitLog(err).Errorf("Error creating Job Event Info Table. %v\n %v", err, job);
    return err;
  }
  if (ktserr::Err err = exec(CreateOffsetTableQuery(engine_->SQL()))) {
    InitLog(err).Errorf("Error creating Consumer Offset Table. %v\n", err);
    return err;
  }

  static const char* const kPrepareMessages[kTableCount] = {
      "Error creating Chunk Event Info insert statement. %v\n",
      "Error creating File Chunk Event Info insert statement. %v\n",
      "Error creating File Event Info insert statement. %v\n",
      "Error creating Metadata Event Info insert statement. %v\n",
      "Error creating Job Event Info insert statement. %v\n",
  };
  for (int i = 0; i < kTableCount; ++i) {
    const Table t = static_cast<Table>(i);
    // Prepare works per connection, so this prepares the slot only on the connection With lends.
    if (ktserr::Err err = db_->With([&](Conn& c) { return c.Prepare(t, InsertQuery(t)); })) {
      InitLog(err).Errorf(kPrepareMessages[i], err);
      return err;
    }
    // Each table is flagged as soon as its statement exists, so ShutDown closes only those.
    prepared_[i] = true;
  }
  return {};
}

// chunkoffset was created as a 32-bit int: chunks past 2 GiB of a file would be rejected. The
// column is altered only while it is still an int: DDL takes an exclusive metadata lock, waiting
// behind every open reader of the table and holding up every later one, and copies the table.
ktserr::Err sqlDb::WidenChunkOffset() {
  // The table and column to look up, bound in order to the query's placeholders.
  static const std::string kArgs[] = {"fileChunkInfoTable", "chunkoffset"};
  std::vector<std::string> row;
  bool found = false;
  if (ktserr::Err err = db_->With([&](Conn& c) {
        return c.QueryRow(engine_->SQL().ColumnTypeQuery(), kArgs, &row, &found);
      })) {
    return err;
  }
  // row[0] is the column type and row[1] its nullability. Anything but int, including an absent
  // column, is left alone, so once widened the column is never altered again. Example: ("int",
  // "YES") widens the column and keeps NULL allowed.
  if (!found || row.size() < 2 || row[0] != "int") return {};
  const bool nullable = row[1] == "YES";
  if (ktserr::Err err =
          db_->With([&](Conn& c) { return c.Exec(engine_->SQL().WidenChunkOffset(nullable)); })) {
    return err;
  }
  InitLog({}).Infof("Widened chunkoffset of File Chunk Event Info Table to bigint");
  return {};
}

ktserr::Err sqlDb::ShutDown() {
  ksync::WriterLock lock(lifecycle_);
  // down_ is set first, so later calls are refused even when no pool was ever opened.
  down_ = true;
  static const char* const kCloseMessages[kTableCount] = {
      "Failed to close Chunk Event Info event prepared statement",
      "Failed to close File Chunk Event Info event prepared statement",
      "Failed to close File Event Info event prepared statement",
      "Failed to close Metadata Event Info event prepared statement",
      "Failed to close Job Event Info event prepared statement",
  };
  if (db_) {
    for (int i = 0; i < kTableCount; ++i) {
      if (!prepared_[i]) continue;
      bool failed = false;
      // Each idle connection the pool visits closes slot i; one refusal is enough to log that
      // table's message once.
      db_->ForEachIdle([&](Conn& c) { failed |= static_cast<bool>(c.ClosePrepared(i)); });
      if (failed) klog::LogFields{klog::kTallimer, klog::kDatabase, {}}.Errorf(kCloseMessages[i]);
    }
    db_->Close();
    klog::LogFields{klog::kCollector, klog::kDatabase, {}}.Debugf(
        "Collector DB Connection has gone down");
  }
  // Always succeeds; failed closes are only logged.
  return {};
}

ktserr::Err sqlDb::Usable() const {
  // Checked first, so a store that was shut down reports closed rather than not initialised.
  if (down_) return ktserr::Plain("sql: database is closed");
  if (!db_ || !prepared_[kJobTable]) return ktserr::Plain("the reporting store is not initialised");
  return {};
}

namespace {

// Runs of a batch made again at once because the server ended its transaction (a deadlock, a
// refused COMMIT) while the rows themselves were not at fault.
constexpr int kMaxReruns = 2;

// Counts the rows settled so far: refused rows of every table plus rows flagged in singleRows.
// Example: 2 refused rows and singleRows {true, false, true} give 4.
size_t Progress(const BatchState& s) {
  size_t n = 0;
  for (const auto& r : s.rejected) n += r.size();
  for (bool single : s.singleRows) n += single;
  return n;
}

}  // namespace

ktserr::Err sqlDb::SaveBatch(const Batch& batch, const Position* position, BatchOutcome* out) {
  *out = BatchOutcome{};
  // An empty batch with no position has nothing to write and returns before taking the lock.
  if (batch.Empty() && !position) return {};
  ksync::ReaderLock lock(lifecycle_);
  if (ktserr::Err err = Usable()) return err;
  const Dialect& d = engine_->SQL();
  // The time text is made once, so every rerun writes the same time.
  const std::string now = d.TimeText(clock_());
  // state is kept across attempts, so rows refused in one attempt stay refused in the next.
  BatchState state;
  for (int reruns = 0;;) {
    const size_t before = Progress(state);
    AttemptResult r;
    if (ktserr::Err perr = db_->With([&](Conn& c) {
          // The lambda reports success to With, and the attempt's result travels in r.
          r = RunBatch(c, d, BatchBinding(c), batch, position, now, &state);
          return ktserr::Err();
        })) {
      return perr;  // no connection: a connection-class failure, Retriable()
    }
    switch (r.attempt) {
      case Attempt::kCommitted:
      case Attempt::kAlreadyStored:
        out->firstStored = r.firstStored;
        out->storedBefore = r.storedBefore;
        for (int i = 0; i < kTableCount; ++i) {
          const Table t = static_cast<Table>(i);
          // Only rejections of messages at or after firstStored are reported. Example: with
          // firstStored 5, a refused row of message 3 is dropped.
          for (const auto& [row, e] : state.rejected[t]) {
            const size_t message = batch.Message(t, row);
            if (message >= r.firstStored) out->rejected.push_back({t, message, e});
          }
        }
        // A stable sort orders by message and keeps table order among rejections of the same
        // message.
        std::stable_sort(
            out->rejected.begin(), out->rejected.end(),
            [](const Rejected& a, const Rejected& b) { return a.message < b.message; });
        return {};
      case Attempt::kFailed:
        return r.err;
      case Attempt::kRerun:
        // A rerun that found a new refused row makes progress and does not count.
        if (Progress(state) == before && ++reruns > kMaxReruns) return r.err;
        break;
    }
  }
}

ktserr::Err sqlDb::ReadPosition(const std::string& group, const std::string& topic,
                                int32_t partition, int64_t* next, bool* found) {
  ksync::ReaderLock lock(lifecycle_);
  if (ktserr::Err err = Usable()) return err;
  return db_->With(
      [&](Conn& c) { return ReadPositionOn(c, group, topic, partition, next, found); });
}

ktserr::Err sqlDb::ProbeWrite(const std::string& group, const std::string& topic,
                              int32_t partition) {
  ksync::ReaderLock lock(lifecycle_);
  if (ktserr::Err err = Usable()) return err;
  const Dialect& d = engine_->SQL();
  const std::string now = d.TimeText(clock_());
  // The probe's time text is made before a connection is taken.
  return db_->WithFresh([&](Conn& c) { return ProbeOn(c, group, topic, partition, now); });
}

ktserr::Err sqlDb::SetPosition(const std::string& group, const std::string& topic,
                               int32_t partition, int64_t next) {
  ksync::ReaderLock lock(lifecycle_);
  if (ktserr::Err err = Usable()) return err;
  const Dialect& d = engine_->SQL();
  const std::string now = d.TimeText(clock_());
  return db_->With(
      [&](Conn& c) { return SetPositionOn(c, d, group, topic, partition, next, now); });
}

// No row or an empty row gives 0, and strtoll also gives 0 for a first column that is not a
// number.
ktserr::Err sqlDb::OtherSessions(int64_t* count) {
  ksync::ReaderLock lock(lifecycle_);
  if (ktserr::Err err = Usable()) return err;
  const Dialect& d = engine_->SQL();
  std::vector<std::string> row;
  bool found = false;
  if (ktserr::Err err = db_->With(
          [&](Conn& c) { return c.QueryRow(d.OtherSessionsQuery(), {}, &row, &found); })) {
    return err;
  }
  *count = found && !row.empty() ? std::strtoll(row[0].c_str(), nullptr, 10) : 0;
  return {};
}

}  // namespace db

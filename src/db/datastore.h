// The SQL store behind db::Instance(): connection bootstrap, schema step and the batch write on
// MySQL/MariaDB or SQL Server. Internal to the store; tests build one with their own parameters.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "db/connstr.h"
#include "db/params.h"
#include "db/pool.h"
#include "db/schema.h"
#include "db/store.h"
#include "ksync/mutex.h"

namespace db {

class Engine;

// The time of a write (the position row's lastupdatetime).
using Clock = std::function<kalmsg::TimePoint()>;
// The system clock: the current time in UTC.
kalmsg::TimePoint SystemNow();

class sqlDb : public Store {
 public:
  // limits: the time limits of every connection (tests shorten them); clock: the time of the
  // position row's writes.
  explicit sqlDb(std::unique_ptr<ParamSource> params, DBLimits limits = {},
                 Clock clock = SystemNow);
  ~sqlDb() override;

  // Runs the bootstrap; every failure is logged with its step's message and returned.
  ktserr::Err Init() override;
  // Waits for running saves, then closes the statements and the pool; always returns no error.
  ktserr::Err ShutDown() override;
  ktserr::Err SaveBatch(const Batch& batch, const Position* position, BatchOutcome* out) override;
  ktserr::Err ReadPosition(const std::string& group, const std::string& topic, int32_t partition,
                           int64_t* next, bool* found) override;
  ktserr::Err ProbeWrite(const std::string& group, const std::string& topic,
                         int32_t partition) override;
  ktserr::Err SetPosition(const std::string& group, const std::string& topic, int32_t partition,
                          int64_t next) override;
  ktserr::Err OtherSessions(int64_t* count) override;

  // The engine chosen by the last Init (MySQL before the first).
  DatastoreType dbType() const;
  // Open pooled connections (0 before Init and after ShutDown).
  int OpenConnections();

 protected:
  // How a batch's rows go on c: the connection's own way (Conn::BatchBinding). A test store may
  // choose another the connection also takes (the multi-row inserts used for MySQL servers on a
  // server that takes array-bound executions). Called from the saving thread.
  virtual Binding BatchBinding(Conn& c) { return c.BatchBinding(); }

 private:
  // The engine the address names (EngineNamedBy), address, user and password.
  ktserr::Err getDBInfo(const Engine** engine, std::string* address, std::string* user,
                        std::string* password);
  // Server-level and database-level settings, checked by the engine in secure mode; both read
  // the extra settings first.
  ktserr::Err getConnectionString(const Engine& engine, std::string_view address,
                                  std::string_view user, std::string_view password,
                                  const SecureSettings& secure, ConnSettings* out);
  ktserr::Err getDBConnectionString(const Engine& engine, std::string_view address,
                                    std::string_view user, std::string_view password,
                                    std::string_view database, const SecureSettings& secure,
                                    ConnSettings* out);

 private:
  ktserr::Err init() REQUIRES(lifecycle_);
  ktserr::Err SchemaStep() REQUIRES(lifecycle_);
  ktserr::Err WidenChunkOffset() REQUIRES(lifecycle_);
  // Fails without touching the database before Init and after ShutDown.
  ktserr::Err Usable() const REQUIRES_SHARED(lifecycle_);

  std::unique_ptr<ParamSource> params_;
  const DBLimits limits_;
  const Clock clock_;
  // Saves hold it shared; Init and ShutDown exclusively, so no handle is freed while in use.
  ksync::SharedMutex lifecycle_;
  // The engine, chosen once by Init with lifecycle_ held and asked everywhere after. Not
  // annotated: the pool callbacks read it, and the analysis does not carry the lock into a lambda.
  const Engine* engine_;
  std::unique_ptr<Pool> db_ GUARDED_BY(lifecycle_);
  std::array<bool, kTableCount> prepared_ GUARDED_BY(lifecycle_){};
  bool down_ GUARDED_BY(lifecycle_) = false;
};

// Opens a pool on the engine's connector (Engine::OpenConnector) for settings, whose connections
// keep limits (no connection is made yet).
ktserr::Err OpenPool(const Engine& engine, const ConnSettings& settings, const DBLimits& limits,
                     std::unique_ptr<Pool>* out);

}  // namespace db

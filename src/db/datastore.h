// The SQL store behind db::Instance(): connection bootstrap, schema step and the batch write on
// MySQL/MariaDB or SQL Server. Internal to the store; tests build one with their own parameters.
#pragma once

#include <array>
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

class sqlDb final : public Store {
 public:
  // limits: the time limits of every connection (tests shorten them).
  explicit sqlDb(std::unique_ptr<ParamSource> params, DBLimits limits = {});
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

  // Tests: batches go as the prepared multi-row inserts used for MySQL servers, also on a
  // server that takes array-bound executions. Call before saving.
  void SetMultiRowInsertsForTest(bool on) { multiRowForTest_ = on; }

  // The engine chosen by the last Init (MySQL before the first).
  DatastoreType dbType() const;
  // Open pooled connections (0 before Init and after ShutDown).
  int OpenConnections();

 private:
  // The engine the address names (EngineFor), address, user and password.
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
  ktserr::Err schemaStep() REQUIRES(lifecycle_);
  ktserr::Err widenChunkOffset() REQUIRES(lifecycle_);
  // Fails without touching the database before Init and after ShutDown.
  ktserr::Err usable() const REQUIRES_SHARED(lifecycle_);

  std::unique_ptr<ParamSource> params_;
  const DBLimits limits_;
  // Saves hold it shared; Init and ShutDown exclusively, so no handle is freed while in use.
  ksync::SharedMutex lifecycle_;
  // The engine, chosen once by Init with lifecycle_ held and asked everywhere after. Not
  // annotated: the pool callbacks read it, and the analysis does not carry the lock into a lambda.
  const Engine* engine_;
  std::unique_ptr<Pool> db_ GUARDED_BY(lifecycle_);
  std::array<bool, kTableCount> prepared_ GUARDED_BY(lifecycle_){};
  bool down_ GUARDED_BY(lifecycle_) = false;
  bool multiRowForTest_ = false;
};

// Opens a pool on the engine's connector (Engine::OpenConnector) for settings, whose connections
// keep limits (no connection is made yet).
ktserr::Err OpenPool(const Engine& engine, const ConnSettings& settings, const DBLimits& limits,
                     std::unique_ptr<Pool>* out);

}  // namespace db

// db: the reporting store. This header is the store's interface as its users (the dispatch and
// the service entry) see it; the engines behind it are the store's own business.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "kalmsg/kalmsg.h"
#include "ktserr/ktserr.h"

namespace db {

// One value bound to an insert's placeholder, in the insert's column order. Texts are bytes;
// time points keep the instant and the offset they were written with.
using Value = std::variant<std::string, int64_t, uint64_t, kalmsg::TimePoint>;

// What the driver reports for one executed insert.
struct Result {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

// The store. Saves may run on several threads at once; they may be called only after Init has
// succeeded, and fail without touching the database after ShutDown.
class Store {
 public:
  virtual ~Store() = default;
  // Connects, creates the database and its tables when missing, prepares the inserts.
  virtual ktserr::Err Init() = 0;
  // Closes the prepared statements and the pool.
  virtual ktserr::Err ShutDown() = 0;
  // Each executes its prepared insert once with the values, in column order, and blocks at most
  // for the connection's time limits (connect, read/write, lock wait, statement). A "try again"
  // failure (see DriverError) comes back Retriable(); data the database rejects does not.
  virtual ktserr::Err SaveChunkEvent(std::span<const Value> values, Result* result = nullptr) = 0;
  virtual ktserr::Err SaveFileChunkInfoEvent(std::span<const Value> values,
                                             Result* result = nullptr) = 0;
  virtual ktserr::Err SaveFileEvent(std::span<const Value> values, Result* result = nullptr) = 0;
  virtual ktserr::Err SaveMetadataEvent(std::span<const Value> values,
                                        Result* result = nullptr) = 0;
  virtual ktserr::Err SaveJobEvent(std::span<const Value> values, Result* result = nullptr) = 0;
};

// A failure reported by the database or its driver. Number is the server's or the client
// library's error number (MySQL: 1264 out of range, 2013 connection lost, ...; SQL Server: the
// native error), SQLState the five-character state when known. Retriable() is true for "try
// again" failures: the server could not be reached or the connection broke, a time limit ended
// the statement, or the server refused it for a passing state of its own (read-only, disk or log
// full, too many connections); src/db/tryagain.cc lists them. After a broken connection or a
// timeout the statement may or may not have been stored.
class DriverError final : public ktserr::ErrorBase {
 public:
  DriverError(int number, std::string sqlstate, std::string message, bool retriable)
      : number_(number), sqlstate_(std::move(sqlstate)), message_(std::move(message)),
        retriable_(retriable) {}
  int Number() const { return number_; }
  const std::string& SQLState() const { return sqlstate_; }
  const std::string& Message() const { return message_; }
  // "Error 1264 (22003): Out of range value for column 'size' at row 1"
  std::string Text() const override;
  bool Retriable() const override { return retriable_; }

 private:
  int number_;
  std::string sqlstate_;
  std::string message_;
  bool retriable_;
};

// Points FREETDSCONF at a file in a private (0700) directory with an unguessable name, where Init
// writes the FreeTDS settings for SQL Server. Only the name is chosen here: the directory is made
// by an Init that finds the engine to be SQL Server. Call once from main before any thread starts
// (it changes the environment). Returns an error when the variable cannot be set.
ktserr::Err SetUpFreeTDSConf();
// Removes that directory and its file if Init made them. Idempotent, callable from any thread;
// the exit step calls it.
void RemoveFreeTDSConf();

// The process's store (the SQL store), or the one a test installed.
Store& Instance();
// Makes Instance() return s (nullptr restores the SQL store). For tests.
void SetInstanceForTest(Store* s);

}  // namespace db

// One open database connection and the means to open more; the two engines implement these.
// Internal to the store.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/store.h"
#include "ktserr/ktserr.h"

namespace db {

// Prepared statements a connection keeps, by slot (see the store's slot numbering).
constexpr int kStatementSlots = 32;

// How a connection inserts many rows with one execution.
enum class Binding {
  kArray,       // MariaDB array binding: one execution, all rows stored or none
  kMultiRow,    // MySQL: prepared multi-row INSERTs of fixed row counts, all or none
  kParamArray,  // ODBC parameter arrays: one execution per row, each with its own outcome
};

// The outcome of one row of a parameter-array execution.
struct RowOutcome {
  bool executed = false;  // false: the driver never ran the row
  ktserr::Err err;        // the row's error when it ran and failed
};

// How many time points a row of values holds. The same columns of every row of an execution hold
// them, and their texts come made ahead (Batch::Times), one per time point in value order: the
// text of row r's time point in column c is times[r * TimePointsPerRow(row) + (the row's time
// points before c)].
inline size_t TimePointsPerRow(std::span<const Value> row) {
  size_t n = 0;
  for (const Value& v : row) n += std::holds_alternative<kalmsg::TimePoint>(v);
  return n;
}

// An open connection with its own prepared statements, numbered by slot. Used by one thread at a
// time (the pool hands it out exclusively).
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement without arguments.
  virtual ktserr::Err Exec(std::string_view sql) = 0;
  // A transaction: the statements between Begin and Commit are stored together or not at all.
  // The connection goes back to running each statement on its own after Commit or Rollback,
  // also when they fail. Rollback is harmless when no transaction is open.
  virtual ktserr::Err Begin() = 0;
  virtual ktserr::Err Commit() = 0;
  virtual ktserr::Err Rollback() = 0;
  // Asks the server whether the connection works.
  virtual ktserr::Err Ping() = 0;
  // Runs a query with text arguments bound to its "?" placeholders; found tells whether it gave a
  // row, and row holds the first row's columns as texts (a NULL as an empty text).
  virtual ktserr::Err QueryRow(std::string_view sql, std::span<const std::string> args,
                               std::vector<std::string>* row, bool* found) = 0;
  // As QueryRow, for a query run again and again: prepared under slot unless that slot is
  // prepared already, and kept. A connection that keeps no statements runs it as QueryRow does.
  virtual ktserr::Err QueryRowPrepared(int slot, std::string_view sql,
                                       std::span<const std::string> args,
                                       std::vector<std::string>* row, bool* found) {
    (void)slot;
    return QueryRow(sql, args, row, found);
  }
  // Prepares text under slot on this connection unless that slot is already prepared.
  virtual ktserr::Err Prepare(int slot, std::string_view text) = 0;
  // Executes the statement of slot (prepared before) once with values. A time point is bound as
  // its text in times (made ahead in the engine's form, one per time point in value order): the
  // connection makes no text itself.
  virtual ktserr::Err Execute(int slot, std::span<const Value> values,
                              std::span<const std::string> times, Result* result) = 0;
  // Releases the statement of slot; an error when the driver refused.
  virtual ktserr::Err ClosePrepared(int slot) = 0;
  // Executes the statement of slot once for rows rows of values (row-major; each column's values of
  // one kind), time points bound as for Execute. kArray: the execution's error, no row stored on
  // failure. kParamArray: outcomes gets one entry per row; the error is the execution's first.
  virtual ktserr::Err ExecuteArray(int slot, std::span<const Value> values,
                                   std::span<const std::string> times, size_t rows,
                                   std::vector<RowOutcome>* outcomes) = 0;
  // How this connection's server takes many rows (asked once, when connecting).
  virtual Binding BatchBinding() = 0;
  // The most bytes one statement may carry (the server's max_allowed_packet); 0: no bound.
  virtual size_t MaxStatementBytes() = 0;
  // A cheap check without a round trip: false when the peer has closed the connection.
  virtual bool LooksAlive() = 0;
  // False once an error showed that this connection must not be used again, or after Discard.
  virtual bool Reusable() const = 0;
  // Marks the connection as not to be used again (its transaction's state is not known): the
  // pool closes it instead of keeping it.
  virtual void Discard() = 0;
};

// Ends a transaction; a connection whose ROLLBACK fails may still hold it open, so it is never
// used again.
inline void RollbackOrDiscard(Conn& c) {
  if (c.Reusable() && c.Rollback()) c.Discard();
}

// Opens connections to one server (and database) with fixed settings. Thread-safe.
class Connector {
 public:
  virtual ~Connector() = default;
  // Blocks while connecting; a failure is a retriable DriverError.
  virtual ktserr::Err Open(std::unique_ptr<Conn>* out) = 0;
};

}  // namespace db

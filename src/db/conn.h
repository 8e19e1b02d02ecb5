// One open database connection and the means to open more; the two engines implement these.
// Internal to the store.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "ktserr/ktserr.h"

namespace db {

// An open connection with its own prepared statements, numbered by slot. Used by one thread at a
// time (the pool hands it out exclusively).
class Conn {
 public:
  virtual ~Conn() = default;
  // Runs a statement without arguments.
  virtual ktserr::Err Exec(std::string_view sql) = 0;
  // Asks the server whether the connection works.
  virtual ktserr::Err Ping() = 0;
  // Runs a query with text arguments bound to its "?" placeholders; found tells whether it gave a
  // row, and row holds the first row's columns as texts (a NULL as an empty text).
  virtual ktserr::Err QueryRow(std::string_view sql, std::span<const std::string> args,
                               std::vector<std::string>* row, bool* found) = 0;
  // Prepares text under slot on this connection unless that slot is already prepared.
  virtual ktserr::Err Prepare(int slot, std::string_view text) = 0;
  // Executes the statement of slot (prepared before) once with values.
  virtual ktserr::Err Execute(int slot, std::span<const Value> values, Result* result) = 0;
  // Releases the statement of slot; an error when the driver refused.
  virtual ktserr::Err ClosePrepared(int slot) = 0;
  // A cheap check without a round trip: false when the peer has closed the connection.
  virtual bool LooksAlive() = 0;
  // False once an error showed that this connection must not be used again.
  virtual bool Reusable() const = 0;
};

// Opens connections to one server (and database) with fixed settings. Thread-safe.
class Connector {
 public:
  virtual ~Connector() = default;
  // Blocks while connecting; a failure is a retriable DriverError.
  virtual ktserr::Err Open(std::unique_ptr<Conn>* out) = 0;
};

}  // namespace db

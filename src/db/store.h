// db: the reporting store. This header is the store's interface as its users (the dispatch, the
// service entry and the operators' tool) see it; the engines behind it are the store's own
// business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kalmsg/kalmsg.h"
#include "ktserr/ktserr.h"

namespace db {

// One value bound to an insert's placeholder, in the insert's column order. Texts are bytes;
// time points keep the instant and the offset they were written with.
using Value = std::variant<std::string, int64_t, uint64_t, kalmsg::TimePoint>;

// The five reporting tables, in the order a batch inserts them.
enum Table : int {
  kChunkTable,
  kFileChunkTable,
  kFileTable,
  kMetadataTable,
  kJobTable,
  kTableCount
};

// The table's name in the database ("chunkEventTable", ...).
const char* TableName(Table table);

// Where a batch's position goes, in the same transaction as its rows.
struct Position {
  std::string group, topic;
  int32_t partition = 0;
  int64_t first = 0;  // the batch's first offset
  int64_t next = 0;   // its last offset + 1
  // Each message's offset, by the message index of the batch's rows (ascending). Empty: message
  // i has offset first + i.
  std::vector<int64_t> offsets;
  int64_t OffsetOf(size_t message) const {
    return message < offsets.size() ? offsets[message] : first + static_cast<int64_t>(message);
  }
};

// The texts a time point is bound as, one form per engine's driver (MySQL: the instant in UTC;
// SQL Server: the text of a datetimeoffset(7)). A batch makes them when its rows are built.
enum TimeForm : int { kMySQLTime, kSQLServerTime, kTimeFormCount };

// Rows of the five tables built from decoded records, each with the index of the message (within
// the consumer's batch) it came from. The columns, their insert order and value kinds are those of
// the store's table definitions; the records are taken by value and their texts moved in. The
// texts of the time points are made here too, in every form, so that storing the rows only binds
// them.
class Batch {
 public:
  void AddChunk(size_t message, kalmsg::ChunkEvent e);
  // One chunk-info row per entry (in entry order), then the file row.
  void AddFile(size_t message, kalmsg::FileEvent e);
  void AddMetadata(size_t message, kalmsg::MetadataEvent e);
  void AddJob(size_t message, kalmsg::DbRunHistory e);
  // One row of table t as it is, its Width(t) values in insert order (copied).
  void AddRow(Table t, size_t message, std::span<const Value> values);
  bool Empty() const;

  // The rows of a table: Rows(t) of them, each Width(t) values in insert order.
  size_t Rows(Table t) const { return tables_[t].messages.size(); }
  static constexpr size_t Width(Table t) {
    constexpr size_t kWidths[kTableCount] = {9, 3, 14, 5, 11};  // checked against the definitions
    return kWidths[t];
  }
  std::span<const Value> Row(Table t, size_t row) const {
    return std::span<const Value>(tables_[t].values).subspan(row * Width(t), Width(t));
  }
  // All rows of a table from row on, row-major.
  std::span<const Value> From(Table t, size_t row) const {
    return std::span<const Value>(tables_[t].values).subspan(row * Width(t));
  }
  size_t Message(Table t, size_t row) const { return tables_[t].messages[row]; }
  // The texts of the time points of a table's rows from row on, in value order, in form.
  std::span<const std::string> Times(Table t, TimeForm form, size_t row) const {
    const std::vector<std::string>& texts = tables_[t].times[form];
    return std::span<const std::string>(texts).subspan(
        std::min(row * TimesPerRow(t), texts.size()));
  }
  // The time points in a row of a table (the job table's start, end and last update).
  static constexpr size_t TimesPerRow(Table t) { return t == kJobTable ? 3 : 0; }

 private:
  struct TableRows {
    std::vector<Value> values;                                   // row-major
    std::vector<size_t> messages;                                // one per row
    std::array<std::vector<std::string>, kTimeFormCount> times;  // in value order
  };
  std::array<TableRows, kTableCount> tables_;
};

// A row the database rejected (data error): logged by the dispatch, the rest stored.
struct Rejected {
  Table table;
  size_t message;
  ktserr::Err err;  // the driver's error, as the one-row save returns it
};

// What a batch's transaction came to, beyond an error.
struct BatchOutcome {
  // The rows the database refused, by message and, within a message, in insert order; the other
  // rows of messages from firstStored on are stored.
  std::vector<Rejected> rejected;
  // Messages below this index were not written: the stored position was already past them
  // (another writer, or an earlier attempt whose COMMIT answer was lost, stored them). 0 when the
  // whole batch was written; the message count when none of it was.
  size_t firstStored = 0;
  // The stored position found past the batch's first offset (-1 when it was not).
  int64_t storedBefore = -1;
};

// What the driver reports for one executed insert. A one-row save (Store::SaveChunkEvent, ...)
// reports its committed row: RowsAffected 1 and LastInsertId 0 (no table has an auto-increment
// column, and SQL Server reports none for an insert).
struct Result {
  int64_t rowsAffected = 0;  // -1: the server sent no count (unknown, never "no row")
  int64_t lastInsertId = 0;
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

  // The store's only write of rows. One transaction on one pooled connection: the position row
  // (when position != nullptr), then the rows of each table, then COMMIT. The position row is
  // read and locked first, which waits for any other writer of the same partition. When it is
  // already at or past position->next, nothing is written (rolled back); when it lies inside the
  // batch, only the messages at or after it are written; either way the position ends at
  // position->next, out->firstStored tells which messages were written, and the caller marks the
  // batch consumed. An empty return means committed. A Retriable() return means nothing of the
  // batch was stored (after a COMMIT whose answer was lost it may have been: the position row
  // then makes the next offer of the same batch store nothing). Blocks at most for the
  // connection's time limits (connect, read/write, lock wait, statement) per statement.
  virtual ktserr::Err SaveBatch(const Batch& batch, const Position* position,
                                BatchOutcome* out) = 0;
  // The stored position of a partition: *found is false when there is no row.
  virtual ktserr::Err ReadPosition(const std::string& group, const std::string& topic,
                                   int32_t partition, int64_t* next, bool* found) = 0;
  // Sets the stored position of a partition to next (making the row when there is none), in a
  // transaction of its own: an operator's move of the consumer's position while the service is
  // stopped, or the service's own when its Kafka position had to come down (the topic was made
  // again, retention overtook it).
  virtual ktserr::Err SetPosition(const std::string& group, const std::string& topic,
                                  int32_t partition, int64_t next) = 0;
  // How many other sessions of the store's database login are connected to its database, as far
  // as the login may see them (MariaDB/MySQL: always its own; SQL Server: only with VIEW SERVER
  // STATE, else 0). A running service holds such sessions.
  virtual ktserr::Err OtherSessions(int64_t* count) = 0;
  // A real write that changes nothing: rewrites the position row with its current value (and the
  // time of the write) and commits, on a fresh connection. Fails as a batch would while the
  // server refuses writes (read-only, disk full, ...); a ping would not.
  virtual ktserr::Err ProbeWrite(const std::string& group, const std::string& topic,
                                 int32_t partition) = 0;

  // One row of a table, the values in its insert's column order, as a batch of one without a
  // position (SaveBatch). Returns the driver's error, unchanged, when the database rejects the
  // row; a "try again" failure (see DriverError) comes back Retriable() and stores nothing; a
  // row of the wrong width is refused before the store is asked ("sql: expected 3 arguments,
  // got 2"). result, when given, gets what was stored (see Result).
  ktserr::Err SaveChunkEvent(std::span<const Value> values, Result* result = nullptr) {
    return SaveRow(kChunkTable, values, result);
  }
  ktserr::Err SaveFileChunkInfoEvent(std::span<const Value> values, Result* result = nullptr) {
    return SaveRow(kFileChunkTable, values, result);
  }
  ktserr::Err SaveFileEvent(std::span<const Value> values, Result* result = nullptr) {
    return SaveRow(kFileTable, values, result);
  }
  ktserr::Err SaveMetadataEvent(std::span<const Value> values, Result* result = nullptr) {
    return SaveRow(kMetadataTable, values, result);
  }
  ktserr::Err SaveJobEvent(std::span<const Value> values, Result* result = nullptr) {
    return SaveRow(kJobTable, values, result);
  }

 private:
  ktserr::Err SaveRow(Table table, std::span<const Value> values, Result* result);
};

// True for the outage "try again" codes: read-only, disk or log full, too many connections, lock
// wait and statement time limits, deadlocks, client query and login timeouts. A batch failing with
// them is never dead-lettered. A lost connection is not among them (a poison message can cause
// one), nor is any error that holds no DriverError.
bool IsOutage(const ktserr::Err& err);

class Engine;  // db/engine.h

// A failure reported by the database or its driver. Number is the server's or the client
// library's error number (MySQL: 1264 out of range, 2013 connection lost, ...; SQL Server through
// ODBC: the server's native error), SQLState the five-character state when known. Retriable() is
// true for "try again" failures: the server could not be reached or the connection broke, a time
// limit ended the statement, or the server refused it for a passing state of its own (read-only,
// disk or log full, too many connections); src/db/tryagain.cc lists them for each engine. After a
// broken connection or a timeout the statement may or may not have been stored.
class DriverError final : public ktserr::ErrorBase {
 public:
  // What failed. A statement's failure is retriable when its engine lists it as "try again"; a
  // failure to connect (or to set up the new session), and one that leaves unknown what was
  // stored, always are.
  enum class Origin { kStatement, kConnecting, kOutcomeUnknown };

  // engine: the engine whose driver reported the failure.
  DriverError(const Engine& engine, int number, std::string sqlstate, std::string message,
              Origin origin = Origin::kStatement)
      : engine_(&engine),
        number_(number),
        sqlstate_(std::move(sqlstate)),
        message_(std::move(message)),
        origin_(origin) {}
  int Number() const { return number_; }
  const std::string& SQLState() const { return sqlstate_; }
  const std::string& Message() const { return message_; }
  // "Error 1264 (22003): Out of range value for column 'size' at row 1"
  std::string Text() const override;
  bool Retriable() const override;
  const Engine& ReportedBy() const { return *engine_; }

 private:
  const Engine* engine_;
  int number_;
  std::string sqlstate_;
  std::string message_;
  Origin origin_;
};

// Points FREETDSCONF at a file in a private (0700) directory with an unguessable name, where Init
// writes the FreeTDS settings for SQL Server. Only the name is chosen here: the directory is made
// by an Init that finds the engine to be SQL Server. Call once from main before any thread starts
// (it changes the environment). Returns an error when the variable cannot be set.
ktserr::Err SetUpFreeTDSConf();
// Removes that directory and its file if Init made them. Idempotent, callable from any thread;
// the exit step calls it.
void RemoveFreeTDSConf();

class ParamSource;  // db/params.h

// Opens a SQL store of the caller's own on params, apart from Instance(), and runs its Init
// (which logs a failure with its step's message): how the operators' tool reads and moves the
// stored position with the service's parameters. Blocks while connecting and preparing. On
// success *out is ready; the caller calls ShutDown before dropping it.
ktserr::Err OpenStore(std::unique_ptr<ParamSource> params, std::unique_ptr<Store>* out);

// The process's store (the SQL store on the service's parameters), made on first use. Called
// only where the daemon is assembled; everything else is handed the store it writes to.
Store& Instance();

}  // namespace db

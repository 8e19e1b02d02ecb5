// What differs between the engines, behind one interface: column types, the shape of guarded table
// and database creation, the column migrations, time text, transactions and which failures are
// outages. Each engine (engine.h) has one, in <engine>_dialect.cc. Internal to the store.
#pragma once

#include <string>
#include <string_view>

#include "db/schema.h"
#include "db/store.h"
#include "kalmsg/kalmsg.h"

namespace db {

class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual const char* ColumnType(const Column& c) const = 0;
  // The guarded CREATE TABLE statement; noBlankBeforeEnd keeps the job table's old SQL Server
  // ending ")END".
  virtual std::string CreateTable(std::string_view name, std::string_view columns,
                                  bool noBlankBeforeEnd) const = 0;
  // The statement that creates database when it is missing.
  virtual std::string CreateDatabase(std::string_view database) const = 0;
  // Renames fileChunkInfoTable's old `offset` column to chunkoffset; fails on an up-to-date table.
  virtual std::string RenameOffset() const = 0;
  // Reads a column's type and null rule: one row (type name such as "int" or "bigint", "YES" or
  // "NO" for nullable) with the table name and the column name bound to its two placeholders.
  virtual const char* ColumnTypeQuery() const = 0;
  // Widens chunkoffset to 64 bits so chunk positions past 2 GiB fit, keeping its null rule.
  virtual std::string WidenChunkOffset(bool nullable) const = 0;
  // A time point as this engine's driver hands it to a text column.
  virtual std::string TimeText(const kalmsg::TimePoint& t) const = 0;
  // Which of a batch's time texts (Batch::Times) are this engine's: those TimeText makes.
  virtual TimeForm TimeTextForm() const = 0;
  // A query of one row and column telling whether the session's transaction is still open, and
  // its reading (false after the server ended or doomed the transaction). nullptr: the engine
  // cannot be asked in a way every server version answers; EndsTransaction then tells.
  virtual const char* InTransactionQuery() const = 0;
  virtual bool InTransaction(const std::string& answer) const = 0;
  // For engines without that query: whether a statement's failure rolled back the whole
  // transaction (a deadlock) rather than the statement alone.
  virtual bool EndsTransaction(const DriverError& err) const = 0;
  // Reads the position row's nextoffset (group, topic, partition bound to its placeholders) and
  // holds the row, or the place where it would be, locked until the transaction ends.
  virtual const char* LockPositionQuery() const = 0;
  // A query of one row and column: how many other sessions of this session's login are connected
  // to this session's database (as far as the login may see other sessions).
  virtual const char* OtherSessionsQuery() const = 0;
  // Whether a failure of this engine is an outage (see IsOutage).
  virtual bool Outage(const DriverError& err) const = 0;
};

const Dialect& MySQLDialect();
const Dialect& SQLServerDialect();

}  // namespace db

// The MySQL/MariaDB dialect.
#include <mysqld_error.h>

#include <algorithm>
#include <iterator>

#include "db/dialect.h"
#include "kfmt/kfmt.h"

namespace db {
namespace {

// Refusals that last as long as the server's state: never the batch's fault.
constexpr int kOutage[] = {
    ER_DISK_FULL,                  // 1021
    ER_CON_COUNT_ERROR,            // 1040
    ER_RECORD_FILE_FULL,           // 1114
    ER_LOCK_WAIT_TIMEOUT,          // 1205
    ER_LOCK_DEADLOCK,              // 1213
    ER_OPTION_PREVENTS_STATEMENT,  // 1290 (--read-only)
    ER_READ_ONLY_MODE,             // 1836
    ER_STATEMENT_TIMEOUT,          // 1969
    // A dropped table or a revoked grant: the batch waits for an operator.
    ER_BAD_FIELD_ERROR,            // 1054
    ER_TABLEACCESS_DENIED_ERROR,   // 1142
    ER_COLUMNACCESS_DENIED_ERROR,  // 1143
    ER_NO_SUCH_TABLE,              // 1146
};

class MySQLSQL final : public Dialect {
 public:
  const char* ColumnType(const Column& c) const override { return c.mysqlType; }
  std::string CreateTable(std::string_view name, std::string_view columns, bool) const override {
    return kfmt::Sprintf("CREATE TABLE IF NOT EXISTS %s (%s)", name, columns);
  }
  std::string CreateDatabase(std::string_view database) const override {
    return kfmt::Sprintf("CREATE DATABASE IF NOT EXISTS %s", database);
  }
  std::string RenameOffset() const override {
    return "ALTER TABLE fileChunkInfoTable CHANGE `offset` `chunkoffset` int(11)";
  }
  const char* ColumnTypeQuery() const override {
    return "SELECT DATA_TYPE, IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
           "DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?";
  }
  std::string WidenChunkOffset(bool nullable) const override {
    return std::string("ALTER TABLE fileChunkInfoTable MODIFY chunkoffset bigint") +
           (nullable ? " NULL" : " NOT NULL");
  }
  std::string TimeText(const kalmsg::TimePoint& t) const override { return kalmsg::FormatMySQL(t); }
  // MySQL 8 has no @@in_transaction (error 1193): the error class tells. A refused row and a lock
  // wait time-out (innodb_rollback_on_timeout off) undo the statement only; a deadlock undoes
  // the transaction. A failing COMMIT or ROLLBACK leaves its state unknown.
  const char* InTransactionQuery() const override { return nullptr; }
  bool InTransaction(const std::string&) const override { return false; }
  bool EndsTransaction(const DriverError& err) const override {
    return err.Number() == ER_LOCK_DEADLOCK;
  }
  const char* LockPositionQuery() const override {
    return "SELECT nextoffset FROM consumerOffsetTable WHERE groupid = ? AND topic = ? AND "
           "partitionid = ? FOR UPDATE";
  }
  // A login sees its own sessions in the process list without the PROCESS privilege.
  const char* OtherSessionsQuery() const override {
    return "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = "
           "SUBSTRING_INDEX(USER(), '@', 1) AND DB = DATABASE() AND ID <> CONNECTION_ID()";
  }
  bool Outage(const DriverError& err) const override {
    return std::find(std::begin(kOutage), std::end(kOutage), err.Number()) != std::end(kOutage);
  }
};

}  // namespace

const Dialect& MySQLDialect() {
  static const MySQLSQL d;
  return d;
}

}  // namespace db

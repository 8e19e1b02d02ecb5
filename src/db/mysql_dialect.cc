// The MySQL/MariaDB dialect.
#include <mysqld_error.h>

#include "db/dialect.h"
#include "db/tryagain.h"
#include "kfmt/kfmt.h"

namespace db {
namespace {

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
  TimeForm TimeTextForm() const override { return kMySQLTime; }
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
  bool Outage(const DriverError& err) const override { return MySQLOutage(err.Number()); }
};

}  // namespace

const Dialect& MySQLDialect() {
  static const MySQLSQL kD;
  return kD;
}

}  // namespace db

// The SQL Server dialect.
#include "db/dialect.h"
#include "db/tryagain.h"
#include "kfmt/kfmt.h"

namespace db {
namespace {

class SQLServerSQL final : public Dialect {
 public:
  const char* ColumnType(const Column& c) const override { return c.mssqlType; }
  std::string CreateTable(std::string_view name, std::string_view columns,
                          bool noBlankBeforeEnd) const override {
    return kfmt::Sprintf(
        "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='%s' AND xtype='U') BEGIN CREATE "
        "TABLE %s (%s%s",
        name, name, columns, noBlankBeforeEnd ? ")END" : ") END");
  }
  std::string CreateDatabase(std::string_view database) const override {
    return kfmt::Sprintf(
        "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE "
        "[%s] END",
        database, database);
  }
  std::string RenameOffset() const override {
    return "exec sp_rename @objname = 'dbo.fileChunkInfoTable.offset', @newname = "
           "'chunkoffset', @objtype = 'COLUMN'";
  }
  const char* ColumnTypeQuery() const override {
    return "SELECT t.name, CASE WHEN c.is_nullable = 1 THEN 'YES' ELSE 'NO' END FROM sys.columns "
           "c JOIN sys.types t ON t.user_type_id = c.user_type_id WHERE c.object_id = "
           "OBJECT_ID(?) AND c.name = ?";
  }
  std::string WidenChunkOffset(bool nullable) const override {
    return std::string("ALTER TABLE fileChunkInfoTable ALTER COLUMN chunkoffset bigint") +
           (nullable ? " NULL" : " NOT NULL");
  }
  std::string TimeText(const kalmsg::TimePoint& t) const override {
    return kalmsg::FormatSQLServer(t);
  }
  TimeForm TimeTextForm() const override { return kSQLServerTime; }
  // 1: open and committable; 0: none; -1: open but doomed (only a rollback is possible).
  const char* InTransactionQuery() const override { return "SELECT XACT_STATE()"; }
  // Without VIEW SERVER STATE a login sees only its own session: the count is then 0.
  const char* OtherSessionsQuery() const override {
    return "SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE login_name = SUSER_SNAME() AND "
           "database_id = DB_ID() AND session_id <> @@SPID";
  }
  bool InTransaction(const std::string& answer) const override { return answer == "1"; }
  bool EndsTransaction(const DriverError&) const override { return false; }  // asked instead
  // UPDLOCK holds the row against other writers until the end of the transaction; HOLDLOCK also
  // holds the key range when the row is missing, so two first batches cannot both insert it.
  const char* LockPositionQuery() const override {
    return "SELECT nextoffset FROM consumerOffsetTable WITH (UPDLOCK, HOLDLOCK) WHERE groupid = ? "
           "AND topic = ? AND partitionid = ?";
  }
  bool Outage(const DriverError& err) const override {
    const std::string& s = err.SQLState();
    if (s == "HYT00" || s == "HYT01") return true;  // query and login timeouts
    return SQLServerOutage(err.Number());
  }
};

}  // namespace

const Dialect& SQLServerDialect() {
  static const SQLServerSQL kD;
  return kD;
}

}  // namespace db

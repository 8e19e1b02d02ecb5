#include "db/schema.h"

#include <vector>

namespace db {
namespace {

enum NullRule { kNotNull, kDefaultNull, kNone };

struct Column {
  const char* name;
  const char* mysqlType;
  const char* mssqlType;
  NullRule rule;
};

struct TableDef {
  const char* name;
  std::vector<Column> columns;
};

const TableDef kTables[] = {
    {"chunkEventTable",
     {{"chunkid", "varchar(36)", "varchar(36)", kNotNull},
      {"objectid", "varchar(36)", "varchar(36)", kNotNull},
      {"targetname", "varchar(50)", "nvarchar(50)", kNotNull},
      {"target", "int(11)", "int", kNotNull},
      {"bucket", "varchar(64)", "nvarchar(64)", kNotNull},
      {"size", "int(10) unsigned", "int", kDefaultNull},
      {"usecount", "int(10) unsigned", "int", kDefaultNull},
      {"timestamp", "varchar(36)", "varchar(36)", kNotNull},
      {"isupload", "TINYINT", "TINYINT", kNotNull}}},
    {"fileChunkInfoTable",
     {{"fileid", "varchar(36)", "varchar(36)", kNotNull},
      {"chunkid", "varchar(36)", "varchar(36)", kNotNull},
      {"chunkoffset", "int(11)", "int", kNotNull}}},
    {"fileEventTable",
     {{"fileid", "varchar(36)", "varchar(36)", kNotNull},
      {"tierid", "int(11)", "int", kNotNull},
      {"agentname", "varchar(50)", "nvarchar(50)", kNotNull},
      {"volname", "varchar(16)", "nvarchar(16)", kNotNull},
      {"targetname", "varchar(50)", "nvarchar(50)", kNotNull},
      {"target", "int(11)", "int", kNotNull},
      {"bucket", "varchar(64)", "nvarchar(64)", kNotNull},
      {"size", "bigint", "bigint", kDefaultNull},
      {"jobid", "int(11)", "int", kNotNull},
      {"jobstarttime", "varchar(50)", "varchar(50)", kNone},
      {"jobendtime", "varchar(50)", "varchar(50)", kNone},
      {"isupload", "TINYINT", "TINYINT", kNotNull},
      {"isdelete", "TINYINT", "TINYINT", kNotNull},
      {"timestamp", "varchar(36)", "varchar(36)", kNotNull}}},
    {"metadataEventTable",
     {{"fileid", "varchar(36)", "varchar(36)", kNotNull},
      {"parentid", "varchar(36)", "varchar(36)", kNotNull},
      {"name", "varchar(255)", "nvarchar(255)", kNotNull},
      {"jobid", "int", "int", kNotNull},
      {"isfile", "tinyint(1)", "tinyint", kNotNull}}},
    {"jobEventTable",
     {{"jobid", "varchar(36)", "varchar(36)", kNotNull},
      {"instance", "varchar(36)", "varchar(36)", kNotNull},
      {"cltierid", "int", "int", kNotNull},
      {"starttime", "varchar(50)", "varchar(50)", kNotNull},
      {"endtime", "varchar(50)", "varchar(50)", kNotNull},
      {"status", "varchar(36)", "varchar(36)", kNotNull},
      {"errordetails", "varchar(255)", "nvarchar(255)", kNone},
      {"triggersrc", "varchar(36)", "varchar(36)", kNone},
      {"filesmigrated", "bigint", "bigint", kNotNull},
      {"datasize", "bigint", "bigint", kNotNull},
      {"lastupdatetime", "varchar(50)", "varchar(50)", kNotNull}}},
};

}  // namespace

std::string CreateTableQuery(DatastoreType engine, Table table) {
  const TableDef& t = kTables[table];
  std::string cols;
  for (const Column& c : t.columns) {
    if (!cols.empty()) cols += ", ";
    cols += c.name;
    cols += ' ';
    cols += engine == MySQL ? c.mysqlType : c.mssqlType;
    if (c.rule == kNotNull) cols += " NOT NULL";
    if (c.rule == kDefaultNull) cols += " DEFAULT NULL";
  }
  if (engine == MySQL) {
    return std::string("CREATE TABLE IF NOT EXISTS ") + t.name + " (" + cols + ")";
  }
  // The job table's statement has always been written without a blank before END.
  const char* end = table == kJobTable ? ")END" : ") END";
  return std::string("IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='") + t.name +
         "' AND xtype='U') BEGIN CREATE TABLE " + t.name + " (" + cols + end;
}

std::string RenameOffsetQuery(DatastoreType engine) {
  if (engine == MySQL) return "ALTER TABLE fileChunkInfoTable CHANGE `offset` `chunkoffset` int(11)";
  return "exec sp_rename @objname = 'dbo.fileChunkInfoTable.offset', @newname = 'chunkoffset', "
         "@objtype = 'COLUMN'";
}

const char* ColumnTypeQuery(DatastoreType engine) {
  if (engine == MySQL) {
    return "SELECT DATA_TYPE, IS_NULLABLE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
           "DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?";
  }
  return "SELECT t.name, CASE WHEN c.is_nullable = 1 THEN 'YES' ELSE 'NO' END FROM sys.columns c "
         "JOIN sys.types t ON t.user_type_id = c.user_type_id WHERE c.object_id = OBJECT_ID(?) "
         "AND c.name = ?";
}

std::string WidenChunkOffsetQuery(DatastoreType engine, bool nullable) {
  const char* rule = nullable ? " NULL" : " NOT NULL";
  if (engine == MySQL) return std::string("ALTER TABLE fileChunkInfoTable MODIFY chunkoffset bigint") + rule;
  return std::string("ALTER TABLE fileChunkInfoTable ALTER COLUMN chunkoffset bigint") + rule;
}

const char* InsertQuery(Insert insert) {
  switch (insert) {
    case kChunkInsert:
      return "INSERT INTO chunkEventTable (chunkid,objectid,targetname,target,bucket,size,"
             "usecount,timestamp,isupload) VALUES (?,?,?,?,?,?,?,?,?)";
    case kFileChunkInsert:
      return "INSERT INTO fileChunkInfoTable (fileid,chunkid,chunkoffset) VALUES (?,?,?)";
    case kFileInsert:
      return "INSERT INTO fileEventTable (fileid,jobid,jobstarttime,jobendtime,tierid,agentname,"
             "volname,targetname,target,bucket,size,timestamp,isupload,isdelete) VALUES "
             "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
    case kMetaInsert:
      return "INSERT INTO metadataEventTable (fileid,parentid,name,jobid,isfile) VALUES "
             "(?,?,?,?,?)";
    case kJobInsert:
    case kInsertCount:
      break;
  }
  return "INSERT INTO jobEventTable (jobid,instance,cltierid,starttime,endtime,status,"
         "errordetails,triggersrc,filesmigrated,datasize,lastupdatetime) VALUES "
         "(?,?,?,?,?,?,?,?,?,?,?)";
}

}  // namespace db

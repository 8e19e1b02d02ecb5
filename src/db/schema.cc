/*
 * Table definitions for both engines. Each column carries two type texts, of which
 * Dialect::ColumnType picks one, plus a null rule, an insert position and a kind. The five event
 * tables are indexed by the Table value; the position table is kept apart and has a primary key.
 * CreateTableQuery builds the column list in declaration order and hands it to the dialect's
 * CreateTable. InsertQuery lists the columns in insertPosition order as a multi-row INSERT.
 */
#include "db/schema.h"

#include <algorithm>
#include <array>

#include "db/dialect.h"

namespace db {
namespace {

// Indexed directly by the Table value, so the entries must follow that enum's order and number
// kTableCount. In fileEventTable, declaration order (used by CREATE) differs from insert order:
// jobid is declared ninth but inserted second.
const TableDef kTables[] = {
    {"chunkEventTable",
     {{"chunkid", "varchar(36)", "varchar(36)", kNotNull, 1, kText},
      {"objectid", "varchar(36)", "varchar(36)", kNotNull, 2, kText},
      {"targetname", "varchar(50)", "nvarchar(50)", kNotNull, 3, kText},
      {"target", "int(11)", "int", kNotNull, 4, kUnsigned},
      {"bucket", "varchar(64)", "nvarchar(64)", kNotNull, 5, kText},
      {"size", "int(10) unsigned", "int", kDefaultNull, 6, kUnsigned},
      {"usecount", "int(10) unsigned", "int", kDefaultNull, 7, kSigned},
      {"timestamp", "varchar(36)", "varchar(36)", kNotNull, 8, kText},
      {"isupload", "TINYINT", "TINYINT", kNotNull, 9, kSigned}},
     nullptr},
    {"fileChunkInfoTable",
     {{"fileid", "varchar(36)", "varchar(36)", kNotNull, 1, kText},
      {"chunkid", "varchar(36)", "varchar(36)", kNotNull, 2, kText},
      {"chunkoffset", "int(11)", "int", kNotNull, 3, kSigned}},
     nullptr},
    {"fileEventTable",
     {{"fileid", "varchar(36)", "varchar(36)", kNotNull, 1, kText},
      {"tierid", "int(11)", "int", kNotNull, 5, kUnsigned},
      {"agentname", "varchar(50)", "nvarchar(50)", kNotNull, 6, kText},
      {"volname", "varchar(16)", "nvarchar(16)", kNotNull, 7, kText},
      {"targetname", "varchar(50)", "nvarchar(50)", kNotNull, 8, kText},
      {"target", "int(11)", "int", kNotNull, 9, kUnsigned},
      {"bucket", "varchar(64)", "nvarchar(64)", kNotNull, 10, kText},
      {"size", "bigint", "bigint", kDefaultNull, 11, kUnsigned},
      {"jobid", "int(11)", "int", kNotNull, 2, kUnsigned},
      {"jobstarttime", "varchar(50)", "varchar(50)", kNone, 3, kText},
      {"jobendtime", "varchar(50)", "varchar(50)", kNone, 4, kText},
      {"isupload", "TINYINT", "TINYINT", kNotNull, 13, kSigned},
      {"isdelete", "TINYINT", "TINYINT", kNotNull, 14, kSigned},
      {"timestamp", "varchar(36)", "varchar(36)", kNotNull, 12, kText}},
     nullptr},
    {"metadataEventTable",
     {{"fileid", "varchar(36)", "varchar(36)", kNotNull, 1, kText},
      {"parentid", "varchar(36)", "varchar(36)", kNotNull, 2, kText},
      {"name", "varchar(255)", "nvarchar(255)", kNotNull, 3, kText},
      {"jobid", "int", "int", kNotNull, 4, kUnsigned},
      {"isfile", "tinyint(1)", "tinyint", kNotNull, 5, kSigned}},
     nullptr},
    {"jobEventTable",
     {{"jobid", "varchar(36)", "varchar(36)", kNotNull, 1, kUnsigned},
      {"instance", "varchar(36)", "varchar(36)", kNotNull, 2, kUnsigned},
      {"cltierid", "int", "int", kNotNull, 3, kUnsigned},
      {"starttime", "varchar(50)", "varchar(50)", kNotNull, 4, kTime},
      {"endtime", "varchar(50)", "varchar(50)", kNotNull, 5, kTime},
      {"status", "varchar(36)", "varchar(36)", kNotNull, 6, kText},
      {"errordetails", "varchar(255)", "nvarchar(255)", kNone, 7, kText},
      {"triggersrc", "varchar(36)", "varchar(36)", kNone, 8, kText},
      {"filesmigrated", "bigint", "bigint", kNotNull, 9, kUnsigned},
      {"datasize", "bigint", "bigint", kNotNull, 10, kUnsigned},
      {"lastupdatetime", "varchar(50)", "varchar(50)", kNotNull, 11, kTime}},
     nullptr},
};

// The consumer's position per offset group, topic and partition, written in each batch's
// transaction. Not inserted through InsertQuery: its statements are position.cc's (the lock of
// its row is the dialect's LockPositionQuery).
const TableDef kOffsetTable = {
    "consumerOffsetTable",
    {{"groupid", "varchar(255)", "varchar(255)", kNotNull, 0, kText},
     {"topic", "varchar(255)", "varchar(255)", kNotNull, 0, kText},
     {"partitionid", "int", "int", kNotNull, 0, kSigned},
     {"nextoffset", "bigint", "bigint", kNotNull, 0, kSigned},
     {"lastupdatetime", "varchar(50)", "varchar(50)", kNotNull, 0, kText}},
    "groupid, topic, partitionid"};

// Columns appear in declaration order; kNone adds no rule. For the position table this gives
// "groupid varchar(255) NOT NULL, ..., PRIMARY KEY (groupid, topic, partitionid)".
std::string ColumnDefinitions(const Dialect& d, const TableDef& t) {
  std::string cols;
  for (const Column& c : t.columns) {
    if (!cols.empty()) cols += ", ";
    cols += c.name;
    cols += ' ';
    cols += d.ColumnType(c);
    if (c.rule == kNotNull) cols += " NOT NULL";
    if (c.rule == kDefaultNull) cols += " DEFAULT NULL";
  }
  if (t.primaryKey) cols += std::string(", PRIMARY KEY (") + t.primaryKey + ")";
  return cols;
}

}  // namespace

// No range check is made: table must be below kTableCount.
const TableDef& Definition(Table table) { return kTables[table]; }
const char* TableName(Table table) { return kTables[table].name; }
const TableDef& OffsetTableDefinition() { return kOffsetTable; }

const std::vector<const Column*>& InsertColumns(Table table) {
  // Built once, on the first call. The pointers point into the static kTables, so they stay valid
  // for the program's life. Every table's insert positions are distinct, so the sort gives one
  // order.
  static const auto kOrdered = [] {
    std::array<std::vector<const Column*>, kTableCount> out;
    for (int t = 0; t < kTableCount; ++t) {
      for (const Column& c : kTables[t].columns) out[t].push_back(&c);
      std::sort(out[t].begin(), out[t].end(), [](const Column* a, const Column* b) {
        return a->insertPosition < b->insertPosition;
      });
    }
    return out;
  }();
  return kOrdered[table];
}

std::string CreateTableQuery(const Dialect& d, Table table) {
  const TableDef& t = kTables[table];
  // The job table's statement has always been written without a blank before END.
  return d.CreateTable(t.name, ColumnDefinitions(d, t), table == kJobTable);
}

// false: the position table's statement keeps the usual blank before END.
std::string CreateOffsetTableQuery(const Dialect& d) {
  return d.CreateTable(kOffsetTable.name, ColumnDefinitions(d, kOffsetTable), false);
}

// Example: fileChunkInfoTable with 2 rows gives "INSERT INTO fileChunkInfoTable
// (fileid,chunkid,chunkoffset) VALUES (?,?,?),(?,?,?)". The size check leaves the first
// placeholder without a leading comma.
std::string InsertQuery(Table table, size_t rows) {
  const auto& cols = InsertColumns(table);
  std::string names, group = "(";
  for (const Column* c : cols) {
    if (!names.empty()) names += ',';
    names += c->name;
    group += group.size() > 1 ? ",?" : "?";
  }
  group += ')';
  std::string q = std::string("INSERT INTO ") + kTables[table].name + " (" + names + ") VALUES ";
  // Each row adds one group plus at most one comma.
  q.reserve(q.size() + rows * (group.size() + 1));
  for (size_t i = 0; i < rows; ++i) {
    if (i) q += ',';
    q += group;
  }
  return q;
}

}  // namespace db

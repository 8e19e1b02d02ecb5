// The reporting tables written down once: columns, both dialects' types, null rules, insert
// positions and the kind of value each insert position takes, and the statements built from them
// (tables, inserts). What differs per engine is the dialects' (dialect.h); the position row's
// statements are position.h's. Internal to the store.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "db/store.h"

namespace db {

class Dialect;

enum NullRule { kNotNull, kDefaultNull, kNone };

// How a value of an insert position is bound: text, signed or unsigned 64-bit integer, or a time
// point (bound as the engine's time text). Flags are signed integers 0 or 1.
enum ValueKind { kText, kSigned, kUnsigned, kTime };

struct Column {
  const char* name;
  const char* mysqlType;
  const char* mssqlType;
  NullRule rule;
  int insertPosition;  // 1-based position in the insert's column list; 0: not inserted
  ValueKind kind;
};

struct TableDef {
  const char* name;
  std::vector<Column> columns;  // creation order
  const char* primaryKey;       // the key's column list, or nullptr (the five have none)
};

// The five reporting tables and the consumer position table (created after them).
const TableDef& Definition(Table table);
const TableDef& OffsetTableDefinition();

// The columns of a table's insert, in insert order.
const std::vector<const Column*>& InsertColumns(Table table);

// The guarded CREATE statement of a reporting table in an engine's dialect.
std::string CreateTableQuery(const Dialect& dialect, Table table);
// The guarded CREATE statement of consumerOffsetTable.
std::string CreateOffsetTableQuery(const Dialect& dialect);

// The insert of a table with one row of "?" placeholders per row (the same for both engines); one
// row gives the service's insert texts.
std::string InsertQuery(Table table, size_t rows = 1);

}  // namespace db

// The reporting tables in both dialects, the column migration and the five inserts. Internal to
// the store.
#pragma once

#include <string>

#include "db/connstr.h"

namespace db {

enum Table : int { kChunkTable, kFileChunkTable, kFileTable, kMetadataTable, kJobTable };

// The guarded CREATE statement of a table in the engine's dialect.
std::string CreateTableQuery(DatastoreType engine, Table table);
// Renames fileChunkInfoTable's old `offset` column to chunkoffset; fails on an up-to-date table.
std::string RenameOffsetQuery(DatastoreType engine);
// Reads chunkoffset's type and null rule: one row (type name such as "int" or "bigint", "YES" or
// "NO" for nullable) with the table name and the column name bound to its two placeholders.
const char* ColumnTypeQuery(DatastoreType engine);
// Widens chunkoffset to 64 bits so chunk positions past 2 GiB fit, keeping its null rule.
std::string WidenChunkOffsetQuery(DatastoreType engine, bool nullable);

// Prepared-statement slots, in the order the schema step prepares them.
enum Insert : int { kChunkInsert, kFileChunkInsert, kFileInsert, kMetaInsert, kJobInsert,
                    kInsertCount };
// The insert text of a slot (the same for both engines).
const char* InsertQuery(Insert insert);

}  // namespace db

/*
 * Pins the exact statement texts the store sends: each engine's guarded CREATE for the reporting
 * tables and consumerOffsetTable, the column rename and widening, CREATE DATABASE, and the
 * inserts. Whole strings are compared, so a moved blank or comma fails here. The insert test also
 * checks the table definitions against Batch's own constants. Batch::Width and Batch::TimesPerRow
 * are written out by hand, so a column added to a definition without changing them fails here
 * rather than shifting bound values at run time.
 */
#include "db/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "db/connstr.h"
#include "db/dialect.h"

namespace db {
namespace {

// One table in both dialects shows how they differ: MySQL guards with IF NOT EXISTS and writes
// int(11), while SQL Server looks the name up in sysobjects, wraps the CREATE in BEGIN ... END and
// writes plain int.
TEST(Schema, FileChunkTableTextsAreExact) {
  EXPECT_EQ(CreateTableQuery(MySQLDialect(), kFileChunkTable),
            "CREATE TABLE IF NOT EXISTS fileChunkInfoTable (fileid varchar(36) NOT NULL, chunkid "
            "varchar(36) NOT NULL, chunkoffset int(11) NOT NULL)");
  EXPECT_EQ(CreateTableQuery(SQLServerDialect(), kFileChunkTable),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='fileChunkInfoTable' AND "
            "xtype='U') BEGIN CREATE TABLE fileChunkInfoTable (fileid varchar(36) NOT NULL, "
            "chunkid varchar(36) NOT NULL, chunkoffset int NOT NULL) END");
}

// size and usecount carry DEFAULT NULL while every other column is NOT NULL, so both null rules
// show up in one text.
TEST(Schema, ChunkTableCarriesBothNullRules) {
  EXPECT_EQ(CreateTableQuery(MySQLDialect(), kChunkTable),
            "CREATE TABLE IF NOT EXISTS chunkEventTable (chunkid varchar(36) NOT NULL, objectid "
            "varchar(36) NOT NULL, targetname varchar(50) NOT NULL, target int(11) NOT NULL, "
            "bucket varchar(64) NOT NULL, size int(10) unsigned DEFAULT NULL, usecount int(10) "
            "unsigned DEFAULT NULL, timestamp varchar(36) NOT NULL, isupload TINYINT NOT NULL)");
}

// The SQL Server job table ends ")END" with no blank, while the metadata table ends ") END"; both
// spacings are pinned. errordetails, triggersrc and the file table's job times carry no null
// clause at all.
TEST(Schema, JobTableEndsWithoutBlankOnSQLServer) {
  const std::string q = CreateTableQuery(SQLServerDialect(), kJobTable);
  EXPECT_TRUE(q.ends_with("lastupdatetime varchar(50) NOT NULL)END")) << q;
  EXPECT_NE(q.find("errordetails nvarchar(255), triggersrc varchar(36), "), std::string::npos);
  EXPECT_TRUE(CreateTableQuery(SQLServerDialect(), kMetadataTable)
                  .ends_with("isfile tinyint NOT NULL) END"));
  EXPECT_TRUE(CreateTableQuery(MySQLDialect(), kMetadataTable)
                  .ends_with("jobid int NOT NULL, isfile tinyint(1) NOT NULL)"));
  EXPECT_NE(CreateTableQuery(MySQLDialect(), kFileTable)
                .find("jobid int(11) NOT NULL, jobstarttime varchar(50), jobendtime varchar(50), "),
            std::string::npos);
}

// The bool given to WidenChunkOffset picks NULL (true) or NOT NULL (false) after bigint.
TEST(Schema, MigrationAndWideningTexts) {
  EXPECT_EQ(MySQLDialect().RenameOffset(),
            "ALTER TABLE fileChunkInfoTable CHANGE `offset` `chunkoffset` int(11)");
  EXPECT_EQ(SQLServerDialect().RenameOffset(),
            "exec sp_rename @objname = 'dbo.fileChunkInfoTable.offset', @newname = "
            "'chunkoffset', @objtype = 'COLUMN'");
  EXPECT_EQ(MySQLDialect().WidenChunkOffset(false),
            "ALTER TABLE fileChunkInfoTable MODIFY chunkoffset bigint NOT NULL");
  EXPECT_EQ(MySQLDialect().WidenChunkOffset(true),
            "ALTER TABLE fileChunkInfoTable MODIFY chunkoffset bigint NULL");
  EXPECT_EQ(SQLServerDialect().WidenChunkOffset(false),
            "ALTER TABLE fileChunkInfoTable ALTER COLUMN chunkoffset bigint NOT NULL");
  EXPECT_EQ(SQLServerDialect().WidenChunkOffset(true),
            "ALTER TABLE fileChunkInfoTable ALTER COLUMN chunkoffset bigint NULL");
}

// The insert texts are built from the table definitions and must stay exactly these.
TEST(Schema, InsertTextsAreExact) {
  // The array is indexed by Table, so its order must follow the enum: chunk, file chunk, file,
  // metadata, job.
  const char* const want[kTableCount] = {
      "INSERT INTO chunkEventTable (chunkid,objectid,targetname,target,bucket,size,usecount,"
      "timestamp,isupload) VALUES (?,?,?,?,?,?,?,?,?)",
      "INSERT INTO fileChunkInfoTable (fileid,chunkid,chunkoffset) VALUES (?,?,?)",
      "INSERT INTO fileEventTable (fileid,jobid,jobstarttime,jobendtime,tierid,agentname,"
      "volname,targetname,target,bucket,size,timestamp,isupload,isdelete) VALUES "
      "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      "INSERT INTO metadataEventTable (fileid,parentid,name,jobid,isfile) VALUES (?,?,?,?,?)",
      "INSERT INTO jobEventTable (jobid,instance,cltierid,starttime,endtime,status,errordetails,"
      "triggersrc,filesmigrated,datasize,lastupdatetime) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
  };
  for (int i = 0; i < kTableCount; ++i) {
    EXPECT_EQ(InsertQuery(static_cast<Table>(i)), want[i]);
    EXPECT_EQ(InsertColumns(static_cast<Table>(i)).size(), Batch::Width(static_cast<Table>(i)));
    const auto& columns = InsertColumns(static_cast<Table>(i));
    // Only the job table has time columns, three of them, matching TimesPerRow; every other table
    // has 0.
    EXPECT_EQ(static_cast<size_t>(std::count_if(columns.begin(), columns.end(),
                                                [](const Column* c) { return c->kind == kTime; })),
              Batch::TimesPerRow(static_cast<Table>(i)));
    // Counting the '?' in each expected text ties Width to the placeholders, e.g. 9 for
    // chunkEventTable.
    EXPECT_EQ(Batch::Width(static_cast<Table>(i)),
              static_cast<size_t>(std::count(want[i], want[i] + std::strlen(want[i]), '?')));
  }
  // With rows = 3 the placeholder group is repeated, joined by commas with no blanks.
  EXPECT_EQ(InsertQuery(kFileChunkTable, 3),
            "INSERT INTO fileChunkInfoTable (fileid,chunkid,chunkoffset) VALUES "
            "(?,?,?),(?,?,?),(?,?,?)");
}

// The position table is the only one here with a PRIMARY KEY, and its column types are the same in
// both dialects.
TEST(Schema, OffsetTableTexts) {
  EXPECT_EQ(CreateOffsetTableQuery(MySQLDialect()),
            "CREATE TABLE IF NOT EXISTS consumerOffsetTable (groupid varchar(255) NOT NULL, topic "
            "varchar(255) NOT NULL, partitionid int NOT NULL, nextoffset bigint NOT NULL, "
            "lastupdatetime varchar(50) NOT NULL, PRIMARY KEY (groupid, topic, partitionid))");
  EXPECT_EQ(CreateOffsetTableQuery(SQLServerDialect()),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='consumerOffsetTable' AND "
            "xtype='U') BEGIN CREATE TABLE consumerOffsetTable (groupid varchar(255) NOT NULL, "
            "topic varchar(255) NOT NULL, partitionid int NOT NULL, nextoffset bigint NOT NULL, "
            "lastupdatetime varchar(50) NOT NULL, PRIMARY KEY (groupid, topic, partitionid)) END");
}

// SQL Server looks the name up as an N'' literal in sys.databases and brackets it in the CREATE.
TEST(Schema, CreateDatabaseTexts) {
  EXPECT_EQ(MySQLDialect().CreateDatabase("KYRReporting"),
            "CREATE DATABASE IF NOT EXISTS KYRReporting");
  EXPECT_EQ(SQLServerDialect().CreateDatabase("KYRReporting"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'KYRReporting') BEGIN "
            "CREATE DATABASE [KYRReporting] END");
}

}  // namespace
}  // namespace db

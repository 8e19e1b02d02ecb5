#include "db/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "db/connstr.h"

namespace db {
namespace {

TEST(Schema, FileChunkTableTextsAreExact) {
  EXPECT_EQ(CreateTableQuery(MySQL, kFileChunkTable),
            "CREATE TABLE IF NOT EXISTS fileChunkInfoTable (fileid varchar(36) NOT NULL, chunkid "
            "varchar(36) NOT NULL, chunkoffset int(11) NOT NULL)");
  EXPECT_EQ(CreateTableQuery(SQLServer, kFileChunkTable),
            "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='fileChunkInfoTable' AND "
            "xtype='U') BEGIN CREATE TABLE fileChunkInfoTable (fileid varchar(36) NOT NULL, "
            "chunkid varchar(36) NOT NULL, chunkoffset int NOT NULL) END");
}

TEST(Schema, ChunkTableCarriesBothNullRules) {
  EXPECT_EQ(CreateTableQuery(MySQL, kChunkTable),
            "CREATE TABLE IF NOT EXISTS chunkEventTable (chunkid varchar(36) NOT NULL, objectid "
            "varchar(36) NOT NULL, targetname varchar(50) NOT NULL, target int(11) NOT NULL, "
            "bucket varchar(64) NOT NULL, size int(10) unsigned DEFAULT NULL, usecount int(10) "
            "unsigned DEFAULT NULL, timestamp varchar(36) NOT NULL, isupload TINYINT NOT NULL)");
}

TEST(Schema, JobTableEndsWithoutBlankOnSQLServer) {
  const std::string q = CreateTableQuery(SQLServer, kJobTable);
  EXPECT_TRUE(q.ends_with("lastupdatetime varchar(50) NOT NULL)END")) << q;
  EXPECT_NE(q.find("errordetails nvarchar(255), triggersrc varchar(36), "), std::string::npos);
  EXPECT_TRUE(CreateTableQuery(SQLServer, kMetadataTable).ends_with("isfile tinyint NOT NULL) END"));
  EXPECT_TRUE(CreateTableQuery(MySQL, kMetadataTable)
                  .ends_with("jobid int NOT NULL, isfile tinyint(1) NOT NULL)"));
  EXPECT_NE(CreateTableQuery(MySQL, kFileTable)
                .find("jobid int(11) NOT NULL, jobstarttime varchar(50), jobendtime varchar(50), "),
            std::string::npos);
}

TEST(Schema, MigrationAndWideningTexts) {
  EXPECT_EQ(RenameOffsetQuery(MySQL),
            "ALTER TABLE fileChunkInfoTable CHANGE `offset` `chunkoffset` int(11)");
  EXPECT_EQ(RenameOffsetQuery(SQLServer),
            "exec sp_rename @objname = 'dbo.fileChunkInfoTable.offset', @newname = "
            "'chunkoffset', @objtype = 'COLUMN'");
  EXPECT_EQ(WidenChunkOffsetQuery(MySQL, false),
            "ALTER TABLE fileChunkInfoTable MODIFY chunkoffset bigint NOT NULL");
  EXPECT_EQ(WidenChunkOffsetQuery(MySQL, true),
            "ALTER TABLE fileChunkInfoTable MODIFY chunkoffset bigint NULL");
  EXPECT_EQ(WidenChunkOffsetQuery(SQLServer, false),
            "ALTER TABLE fileChunkInfoTable ALTER COLUMN chunkoffset bigint NOT NULL");
  EXPECT_EQ(WidenChunkOffsetQuery(SQLServer, true),
            "ALTER TABLE fileChunkInfoTable ALTER COLUMN chunkoffset bigint NULL");
}

TEST(Schema, InsertsHaveOnePlaceholderPerListedColumn) {
  const size_t want[kInsertCount] = {9, 3, 14, 5, 11};
  for (int i = 0; i < kInsertCount; ++i) {
    const std::string q = InsertQuery(static_cast<Insert>(i));
    const size_t open = q.find('('), close = q.find(')');
    const size_t columns = std::count(q.begin() + open, q.begin() + close, ',') + 1;
    EXPECT_EQ(columns, want[i]) << q;
    EXPECT_EQ(static_cast<size_t>(std::count(q.begin(), q.end(), '?')), want[i]) << q;
  }
  EXPECT_EQ(std::string(InsertQuery(kFileInsert)),
            "INSERT INTO fileEventTable (fileid,jobid,jobstarttime,jobendtime,tierid,agentname,"
            "volname,targetname,target,bucket,size,timestamp,isupload,isdelete) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
}

TEST(Schema, CreateDatabaseTexts) {
  EXPECT_EQ(getCreateDBQuery(MySQL, "KYRReporting"), "CREATE DATABASE IF NOT EXISTS KYRReporting");
  EXPECT_EQ(getCreateDBQuery(SQLServer, "KYRReporting"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'KYRReporting') BEGIN "
            "CREATE DATABASE [KYRReporting] END");
}

}  // namespace
}  // namespace db

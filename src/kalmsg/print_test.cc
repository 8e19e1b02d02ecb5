/*
 * Checks the %+v and %v forms of the kalmsg records through kfmt::Sprintf. Fields appear in
 * declaration order, and default fields print as 0, false or nothing after the colon. A vector of
 * chunk records nests as bracketed records, and an unset time prints as year one. The last check
 * shows that %v drops the field names.
 */
#include <gtest/gtest.h>

#include "kalmsg/kalmsg.h"
#include "kfmt/kfmt.h"

namespace kalmsg {
namespace {

TEST(Print, RecordsWithFieldNames) {
  // Aggregate initialization follows declaration order, so each literal here lines up with the
  // field name at the same position in the expected text.
  ChunkEvent c{"c1", "o1", 3, "tn", "b", 5, -1, true, "ts"};
  EXPECT_EQ(kfmt::Sprintf("%+v", c),
            "{ChunkID:c1 ObjectID:o1 TargetId:3 TargetName:tn BucketName:b Size:5 Usecount:-1 "
            "IsUpload:true Timestamp:ts}");
  FileEvent f;
  f.FileID = "f";
  f.ChunkIDs = {{"a", 0}, {"b", 4096}};
  EXPECT_EQ(kfmt::Sprintf("%+v", f),
            "{FileID:f ChunkIDs:[{ChunkID:a Offset:0} {ChunkID:b Offset:4096}] TierID:0 "
            "TargetId:0 AgentName: VolName: TargetName: BucketName: Size:0 JobID:0 "
            "JobStartTime: JobEndTime: IsUpload:false IsDelete:false Time:}");
  EXPECT_EQ(kfmt::Sprintf("%+v", MetadataEvent{"f", "p", "n", 9, true}),
            "{FileID:f ParentID:p Name:n JobID:9 Isfile:true}");
  DbRunHistory j;
  j.ID = 7;
  j.EstimateForRecall = 200;
  // The parsed +02:00 offset is kept in the time point, so StartTime prints back in local time
  // with its offset rather than as 05:08:09Z.
  ASSERT_TRUE(ParseRFC3339("2024-03-05T07:08:09.5+02:00", &j.StartTime));
  EXPECT_EQ(kfmt::Sprintf("%+v", j),
            "{ID:7 Instance:0 ClTierID:0 StartTime:2024-03-05T07:08:09.5+02:00 "
            "EndTime:0001-01-01T00:00:00Z Status: ErrorDetails: TriggerSource: StopSource: "
            "FilesMigrated:0 DataSize:0 FilesDeleted:0 DataSizeDeleted:0 "
            "LastUpdateTime:0001-01-01T00:00:00Z EstimatedSpace:0 EstimateForRecall:200 "
            "PolicyID:0}");
  EXPECT_EQ(kfmt::Sprintf("%v", MetadataEvent{"f", "p", "n", 9, false}), "{f p n 9 false}");
}

}  // namespace
}  // namespace kalmsg

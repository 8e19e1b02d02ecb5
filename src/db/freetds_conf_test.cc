/*
 * One test follows the private freetds.conf directory through its life: SetUpFreeTDSConf under a
 * chosen TMPDIR only picks a path, the first WriteFreeTDSConf makes the directory (owner-only) and
 * the file (0600), a later write reuses it, and RemoveFreeTDSConf leaves TMPDIR empty. It then
 * checks that a directory planted under the chosen name is refused and kept, and that with
 * FREETDSCONF unset only an empty section is accepted.
 */
#include "db/freetds_conf.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/store.h"

namespace db {
namespace {

TEST(FreeTDSConf, TheDirectoryIsMadeByTheFirstWriteAndRemovedAgain) {
  const std::string tmp = ::testing::TempDir() + "/tds-conf-test";
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  // A fresh TMPDIR lets the test check the chosen path's grandparent and, at the end, that nothing
  // was left behind.
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_FALSE(SetUpFreeTDSConf());
  const std::filesystem::path conf = std::getenv("FREETDSCONF");
  EXPECT_EQ(conf.parent_path().parent_path(), tmp);
  EXPECT_EQ(conf.parent_path().filename().string().rfind("tallimer-tds-", 0), 0u) << conf;
  EXPECT_FALSE(std::filesystem::exists(conf.parent_path()));  // only the name is chosen
  ASSERT_FALSE(WriteFreeTDSConf("[x]\n\thost = h\n"));
  EXPECT_EQ(std::filesystem::status(conf.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  std::ifstream in(conf);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "[x]\n\thost = h\n");
  EXPECT_EQ(std::filesystem::status(conf).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_FALSE(WriteFreeTDSConf(""));  // a second write reuses the directory
  RemoveFreeTDSConf();
  // A second remove must be harmless: the directory is already gone.
  RemoveFreeTDSConf();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  // A directory of that name that this process did not make is refused.
  ASSERT_FALSE(SetUpFreeTDSConf());
  const std::filesystem::path planted = std::filesystem::path(std::getenv("FREETDSCONF"));
  std::filesystem::create_directory(planted.parent_path());
  EXPECT_TRUE(WriteFreeTDSConf(""));
  RemoveFreeTDSConf();
  EXPECT_TRUE(std::filesystem::exists(planted.parent_path()));  // not ours: left alone
  std::filesystem::remove_all(tmp);

  // With the variable unset, an empty section is still no error, but a non-empty one has nowhere
  // to go.
  unsetenv("FREETDSCONF");
  EXPECT_FALSE(WriteFreeTDSConf(""));
  EXPECT_TRUE(WriteFreeTDSConf("[x]\n"));
}

}  // namespace
}  // namespace db

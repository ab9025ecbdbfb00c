// The drive map against a scratch tree. The map is read once per process, so a
// test environment sets TAVO2_DRIVES before any drive service runs:
//   D = <tree>/link, a symbolic link to <tree>/real
//   E = <tree>/e, a root nested under C (which is "/")
#include "platform/drives.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace platform {
namespace {

std::string g_tree;  // host directory of the scratch tree

std::string backslashes(std::string s) {
  for (char& c : s)
    if (c == '/')
      c = '\\';
  return s;
}

class DriveMapEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    char templ[] = "/tmp/tavo2-drives.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    char* real = realpath(templ, nullptr);
    g_tree = real;
    free(real);
    for (const char* dir : {"/real", "/real/sub", "/e", "/e/sub"}) {
      ASSERT_EQ(mkdir((g_tree + dir).c_str(), 0700), 0);
    }
    ASSERT_EQ(symlink((g_tree + "/real").c_str(), (g_tree + "/link").c_str()), 0);
    std::string map = "D=" + g_tree + "/link,E=" + g_tree + "/e";
    setenv("TAVO2_DRIVES", map.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(g_tree, ignored);
  }
};

const testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new DriveMapEnvironment);

// Each test starts on C: in the scratch tree and leaves the process where it was.
class DrivesTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = current_directory();
    ASSERT_EQ(chdir(g_tree.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_.c_str()), 0); }

 private:
  std::string saved_;
};

// A root given through a symbolic link is still the drive's root once the host
// reports the resolved directory as current.
TEST_F(DrivesTest, RootBehindSymbolicLink) {
  ASSERT_EQ(set_default_disk(4), 0);
  int drive = 0;
  ASSERT_EQ(query_current_disk(&drive), 0);
  EXPECT_EQ(drive, 4);
  ASSERT_EQ(set_current_dir("\\sub"), 0);
  EXPECT_EQ(current_directory(), g_tree + "/real/sub");
  std::string dir;
  ASSERT_EQ(query_current_dir(4, &dir), 0);
  EXPECT_EQ(dir, "sub");
  ASSERT_EQ(set_default_disk(3), 0);
  EXPECT_EQ(current_directory(), g_tree);
}

// Naming another drive's directory that lies under a third drive's root keeps the
// whole directory for that drive.
TEST_F(DrivesTest, OtherDriveDirectoryUnderNestedRoot) {
  ASSERT_EQ(set_default_disk(4), 0);
  std::string c_dir = "C:" + backslashes(g_tree) + "\\e\\sub";
  ASSERT_EQ(set_current_dir(c_dir.c_str()), 0);
  std::string dir;
  ASSERT_EQ(query_current_dir(3, &dir), 0);
  EXPECT_EQ(dir, backslashes(g_tree.substr(1)) + "\\e\\sub");
  ASSERT_EQ(set_default_disk(3), 0);
  EXPECT_EQ(current_directory(), g_tree + "/e/sub");
}

TEST_F(DrivesTest, ErrorNumbers) {
  EXPECT_EQ(set_default_disk(26), ENODEV);  // Z: is not mapped
  EXPECT_EQ(set_current_dir("\\no\\such\\directory"), ENOENT);
  EXPECT_EQ(set_current_dir("Z:\\x"), ENODEV);
  std::string c_missing = "C:" + backslashes(g_tree) + "\\missing";
  ASSERT_EQ(set_default_disk(5), 0);
  ASSERT_EQ(set_current_dir("\\"), 0);
  EXPECT_EQ(set_current_dir(c_missing.c_str()), ENOENT);
  EXPECT_EQ(current_directory(), g_tree + "/e");
}

}  // namespace
}  // namespace platform

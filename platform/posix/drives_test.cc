#include "platform/drives.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace platform {
namespace {

// The drive map is read once per process: this test program maps D to a scratch
// directory and E to a directory that does not exist before anything asks for it.
// D's root is named here but made only by the tests that use it, and removed after
// them, so the program's other processes (one a test under ctest, and the death
// tests' children) leave nothing behind.
std::string make_root_name() {
  std::error_code ec;
  std::filesystem::path base =
      std::filesystem::canonical(std::filesystem::temp_directory_path(), ec);
  if (ec)
    base = "/tmp";
  std::string root = (base / ("tavo2-drive-d." + std::to_string(getpid()))).string();
  std::string map = "D=" + root + "/,E=/nonexistent-tavo2-e,x=bad";
  setenv("TAVO2_DRIVES", map.c_str(), 1);
  return root;
}
const std::string kRootD = make_root_name();

class DrivesTest : public testing::Test {
 protected:
  static void TearDownTestSuite() { std::filesystem::remove_all(kRootD); }
  void SetUp() override {
    saved_ = current_directory();
    std::filesystem::create_directories(kRootD + "/sub");
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_.c_str()), 0); }
  std::string saved_;
};

TEST_F(DrivesTest, NamesInBothFormsReachHostFiles) {
  ASSERT_EQ(chdir("/tmp"), 0);
  const std::pair<const char*, std::string> cases[] = {
      {"D:\\sub\\job.cmd", kRootD + "/sub/job.cmd"},
      {"d:\\", kRootD},
      {"D:job.cmd", kRootD + "/job.cmd"},  // relative to D's current directory
      {"C:\\etc\\passwd", "/etc/passwd"},
      {"\\etc\\passwd", "/etc/passwd"},  // the current drive's root
      {"/usr/bin/env", "/usr/bin/env"},
      {"/odd\\name", "/odd\\name"},  // POSIX names stay as they are
      {"bin\\prog", "bin/prog"},
      {"Q:\\x", ""},  // unmapped: no file has this name
  };
  for (const auto& [name, host] : cases) EXPECT_EQ(host_path(name), host) << name;
  EXPECT_TRUE(file_exists("C:\\etc\\passwd"));
  EXPECT_FALSE(file_exists("Q:\\etc\\passwd"));
  EXPECT_EQ(drive_map_problem(), "x=bad");
  EXPECT_EQ(drive_root('d'), kRootD);
  EXPECT_EQ(drive_root('Q'), "");
}

TEST_F(DrivesTest, CurrentDriveIsTheLongestMappedPrefix) {
  int drive = 0;
  std::string dir;
  ASSERT_EQ(chdir((kRootD + "/sub").c_str()), 0);
  ASSERT_EQ(query_current_disk(&drive), 0);
  EXPECT_EQ(drive, 4);
  ASSERT_EQ(query_current_dir(4, &dir), 0);
  EXPECT_EQ(dir, "sub");
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_EQ(query_current_disk(&drive), 0);
  EXPECT_EQ(drive, 3);
  ASSERT_EQ(query_current_dir(3, &dir), 0);
  EXPECT_EQ(dir, "");
}

TEST_F(DrivesTest, EachDriveKeepsItsDirectory) {
  ASSERT_EQ(chdir("/tmp"), 0);
  ASSERT_EQ(set_default_disk(4), 0);
  EXPECT_EQ(current_directory(), kRootD);
  ASSERT_EQ(set_current_dir("\\sub"), 0);
  EXPECT_EQ(current_directory(), kRootD + "/sub");
  ASSERT_EQ(set_default_disk(3), 0);
  EXPECT_EQ(current_directory(), "/tmp");
  std::string dir;
  ASSERT_EQ(query_current_dir(4, &dir), 0);
  EXPECT_EQ(dir, "sub");
  ASSERT_EQ(set_default_disk(4), 0);
  EXPECT_EQ(current_directory(), kRootD + "/sub");
  // Setting another drive's directory keeps the current drive.
  ASSERT_EQ(set_default_disk(3), 0);
  ASSERT_EQ(set_current_dir("D:\\"), 0);
  EXPECT_EQ(current_directory(), "/tmp");
  ASSERT_EQ(set_default_disk(4), 0);
  EXPECT_EQ(current_directory(), kRootD);
}

// Seen from a given directory, a name means what it means there, wherever the
// process stands: here on drive D, where "\etc\passwd" and "passwd" name
// nothing.
TEST_F(DrivesTest, ExistenceSeenFromAGivenDirectory) {
  std::filesystem::create_directories(kRootD + "/sub/only-on-d");
  ASSERT_EQ(chdir((kRootD + "/sub").c_str()), 0);
  ASSERT_FALSE(file_exists("\\etc\\passwd"));
  const struct {
    const char* dir;
    const char* name;
    bool exists;
  } cases[] = {
      {"/etc", "\\etc\\passwd", true},  // the root of C:, the drive of /etc
      {"/etc", "passwd", true},         // below /etc
      {"/", "etc\\passwd", true},
      {"/etc", "C:\\etc\\passwd", true},
      {"/etc", "/etc/passwd", true},
      {"/etc", "\\sub\\only-on-d", false},  // not on C:
      {"/etc", "only-on-d", false},
      {"/etc", "D:\\sub\\only-on-d", true},  // a drive letter: its root, as anywhere
      {"/etc", "Q:\\etc\\passwd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_exists_from(c.dir, c.name), c.exists) << c.dir << " " << c.name;
  }
  EXPECT_EQ(current_directory(), kRootD + "/sub");
}

TEST_F(DrivesTest, FailuresChangeNothing) {
  ASSERT_EQ(chdir("/tmp"), 0);
  EXPECT_EQ(set_default_disk(17), ENODEV);  // Q: is not mapped
  EXPECT_EQ(set_default_disk(5), ENOENT);   // E:'s root does not exist
  EXPECT_EQ(set_current_dir("\\nonexistent-tavo2-dir"), ENOENT);
  EXPECT_EQ(set_current_dir("D:\\nonexistent"), ENOENT);
  EXPECT_EQ(set_current_dir("Q:\\"), ENODEV);
  EXPECT_EQ(current_directory(), "/tmp");
  std::string dir;
  EXPECT_EQ(query_current_dir(17, &dir), ENODEV);
}

}  // namespace
}  // namespace platform

// The file service's safety rules: which places are trusted, and how the schedule
// and the log are opened, appended to and rewritten when other users may have
// planted names beside them.
#include "platform/files.h"
#include "platform/safefile.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace platform {
namespace {

using tavo2_test::read_file;
using tavo2_test::ScratchDir;
using tavo2_test::write_file;

constexpr uid_t kOtherUser = 65534;

bool is_root() {
  return geteuid() == 0;
}

TEST(TrustedDirectory, OnlyTheOwnerAndRootMayChangeIt) {
  struct Case {
    mode_t mode;
    bool other_owner;     // the directory belongs to another user (needs root)
    const char* problem;  // start of the refusal, or "" when trusted
  } cases[] = {
      {0700, false, ""},
      {0755, false, ""},
      {01777, false, ""},  // sticky: others add names, but cannot take ours
      {0775, false, "Other users may write to the directory "},
      {0757, false, "Other users may write to the directory "},
      {0755, true, "The directory "},
      {01777, true, "The directory "},
  };
  for (const Case& c : cases) {
    if (c.other_owner && !is_root())
      continue;
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(chown(dir.path().c_str(), kOtherUser, kOtherUser), 0);
    }
    std::string problem;
    int rc = check_trusted_directory(dir.path(), &problem);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    if (c.problem[0] == '\0') {
      EXPECT_EQ(rc, 0) << mode << " " << problem;
      continue;
    }
    EXPECT_NE(rc, 0) << mode;
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    // The words name the directory, its owner and its mode.
    EXPECT_NE(problem.find(dir.path()), std::string::npos) << problem;
    EXPECT_NE(problem.find(std::string("mode ") + mode), std::string::npos) << problem;
    EXPECT_NE(problem.find("owner uid " + std::to_string(c.other_owner ? kOtherUser : geteuid())),
              std::string::npos)
        << problem;
  }
}

// A file's text stays as it was read, whatever then happens to the file (a large
// one is held as a copy of its pages, which must be the process's own: a page
// still shared with the file would show a later write, or fault once the file is
// cut short), ends in a NUL, and keeps its place when the value moves.
TEST(FileText, StaysAsReadWhateverHappensToTheFile) {
  ScratchDir dir;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  for (const std::size_t size :
       {std::size_t{100}, std::size_t{256 * 1024 - 1}, 256 * page, 256 * page + 7}) {
    std::string content;
    for (std::size_t i = 0; content.size() < size; ++i) content += std::to_string(i) + " x\n";
    content.resize(size);
    const std::string path = dir.file("text" + std::to_string(size));
    write_file(path, content);
    chmod(path.c_str(), 0600);
    FileText text;
    ASSERT_FALSE(read_file(path, Trust::kChosen, &text));
    ASSERT_EQ(text.view(), content) << size;
    EXPECT_EQ(text.data()[text.size()], '\0') << size;
    text.data()[0] = '#';  // the holder may change it
    // Written over, then cut short.
    write_file(path, std::string(size, 'y'));
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
    const char* where = text.data();
    FileText moved = std::move(text);
    EXPECT_EQ(moved.data(), where) << size;
    EXPECT_EQ(text.size(), 0u);
    std::string changed = content;
    changed[0] = '#';
    EXPECT_EQ(moved.view(), changed) << size;
    moved.cut(10);
    EXPECT_EQ(moved.view(), changed.substr(0, 10)) << size;
    EXPECT_EQ(moved.data()[10], '\0') << size;
  }
}

}  // namespace
}  // namespace platform

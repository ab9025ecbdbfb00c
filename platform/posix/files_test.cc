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

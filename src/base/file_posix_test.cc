// POSIX-only file behaviour: modes, errors only POSIX reports, "/" paths.
#include "base/file.h"
#include "testing/error_matchers.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace corvane {

namespace fs = std::filesystem;

namespace {

using ::corvane::testing::FailsWith;
using ::corvane::testing::ScratchDir;
using ::corvane::testing::Succeeds;

TEST(FilePosixTest, MakeDirsLeavesAnExistingDirectoryAsItIs) {
  ScratchDir dir;
  ASSERT_THAT(MakeDirs(dir / "a", 0700), Succeeds());
  fs::permissions(dir / "a", fs::perms::owner_all | fs::perms::group_read);
  EXPECT_THAT(MakeDirs(dir / "a", 0700), Succeeds());
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms::owner_all | fs::perms::group_read);
}

TEST(FilePosixTest, FileInThePathIsNotADirectory) {
  ScratchDir dir;
  std::ofstream(dir / "f") << "x";
  EXPECT_THAT(ReadFile(dir / "f/x"), FailsWith(std::errc::not_a_directory));
}

TEST(FilePosixTest, CleanPath) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/../a/..", "/"},
      {"/a/b/../../../c", "/c"},
      {"//x//.corvane/", "/x/.corvane"},
      {"..a/.b/...", "..a/.b/..."},
      {"a\\b", "a\\b"},  // a backslash is part of a name here
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(FilePosixTest, AbsolutePath) {
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(*AbsolutePath("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(*AbsolutePath("x"), CleanPath(cwd + "/x"));
  EXPECT_EQ(*AbsolutePath(""), CleanPath(cwd));
  EXPECT_EQ(*AbsolutePath("../y"), CleanPath(cwd + "/../y"));
  EXPECT_EQ(JoinPath("/d", "serial"), "/d/serial");
  EXPECT_EQ(JoinPath("/", "serial"), "/serial");
}

}  // namespace
}  // namespace corvane

// Windows-only file behaviour: access lists, "\" and drive paths, errors as Windows reports
// them.
#include "base/errors.h"
#include "base/file.h"
#include "testing/error_matchers.h"
#include "testing/owner_only.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace corvane {

namespace fs = std::filesystem;

namespace {

using ::corvane::testing::FailsWith;
using ::corvane::testing::IsOwnerOnly;
using ::corvane::testing::ScratchDir;
using ::corvane::testing::Succeeds;

TEST(FileWindowsTest, OnlyOwnerOnlyModesRestrictAccess) {
  ScratchDir dir;
  // Both levels are created by this one call, and both must get the protected access list, not
  // just the last.
  ASSERT_THAT(MakeDirs(dir / "private\\inner", 0700), Succeeds());
  EXPECT_TRUE(IsOwnerOnly(dir / "private"));
  EXPECT_TRUE(IsOwnerOnly(dir / "private\\inner"));
  // 0755 has bits outside the owner's (0755 & 077 is 055), so the directory keeps the access it
  // inherits.
  ASSERT_THAT(MakeDirs(dir / "shared", 0755), Succeeds());
  EXPECT_FALSE(IsOwnerOnly(dir / "shared"));
}

TEST(FileWindowsTest, FileInThePathIsMissingDirectory) {
  // Windows reports a file on the way as a missing path, not as "not a directory".
  ScratchDir dir;
  std::ofstream(dir / "f") << "x";
  EXPECT_THAT(ReadFile(dir / "f\\x", 1 << 20), FailsWith(ErrNotExist));
  // MakeDirs looks at the parent itself and finds a file, so it can give the exact reason, where
  // ReadFile passes on the system's code.
  EXPECT_THAT(MakeDirs(dir / "f\\sub", 0700), FailsWith(std::errc::not_a_directory));
}

TEST(FileWindowsTest, CleanPath) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // "C:" without a separator means the drive's working directory, not its root. That is why "C:"
  // becomes "C:." and "C:a\..\..\b" keeps one "..", while the rooted "c:/x/../../y" drops it. A
  // share is a root too, so ".." cannot climb above it.
  const Case kCases[] = {
      {"", "."},
      {"/", "\\"},
      {"abc/", "abc"},
      {"a//b\\\\c", "a\\b\\c"},
      {"./a/./b/.", "a\\b"},
      {"a/../..", ".."},
      {"C:\\ProgramData\\.\\Corvane\\", "C:\\ProgramData\\Corvane"},
      {"c:/x/../../y", "c:\\y"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"\\\\server\\share\\a\\..\\..", "\\\\server\\share"},
      {"//server/share/x/", "\\\\server\\share\\x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

TEST(FileWindowsTest, AbsolutePath) {
  std::string cwd = fs::current_path().string();
  // A drive followed by a separator is already absolute and is only cleaned, so drive D need not
  // exist.
  EXPECT_EQ(*AbsolutePath("D:/a/./b/../c/"), "D:\\a\\c");
  EXPECT_EQ(*AbsolutePath("x"), CleanPath(cwd + "\\x"));
  EXPECT_EQ(*AbsolutePath(""), CleanPath(cwd));
  EXPECT_EQ(*AbsolutePath("..\\y"), CleanPath(cwd + "\\..\\y"));
  // Rooted without a drive: the working directory's drive.
  EXPECT_EQ(*AbsolutePath("\\z"), cwd.substr(0, 2) + "\\z");
  EXPECT_EQ(JoinPath("C:\\d", "serial"), "C:\\d\\serial");
  // JoinPath accepts either separator at the end and does not rewrite it; that is left to
  // CleanPath.
  EXPECT_EQ(JoinPath("C:\\d/", "serial"), "C:\\d/serial");
  EXPECT_EQ(JoinPath("C:\\", "serial"), "C:\\serial");
}

}  // namespace
}  // namespace corvane

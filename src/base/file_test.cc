/*
 * Runs the file functions against real scratch directories, with expectations worded to hold on
 * every platform: failures are matched by condition or message text, and access through
 * IsOwnerOnly rather than mode bits. Each test has its own directory, so the tests share no files.
 * Within a test the order matters, since later steps use what earlier ones created or removed.
 */
#include "base/file.h"

#include "base/errors.h"
#include "testing/error_matchers.h"
#include "testing/owner_only.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ::corvane::testing::FailsWith;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::IsOwnerOnly;
using ::corvane::testing::ScratchDir;
using ::corvane::testing::Succeeds;
using ::corvane::testing::WriteText;

TEST(FileTest, ReadFile) {
  ScratchDir dir;
  // Longer than a single 16384-byte read, so the pieces must be joined: two full ones and 7232
  // bytes. The NUL at index 7 shows that the content is not handled as a C string.
  std::string content(40000, 'x');
  content[7] = '\0';
  WriteText(dir / "f", content);
  Expected<std::string> got = ReadFile(dir / "f", 1 << 20);
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(*got, content);

  EXPECT_THAT(ReadFile(dir / "missing", 1 << 20), FailsWith(ErrNotExist));
  EXPECT_THAT(ReadFile(dir / "missing", 1 << 20),
              FailsWithText("open " + (dir / "missing") + ": no such file or directory"));
  EXPECT_THAT(ReadFile(dir / "missing/f", 1 << 20), FailsWith(ErrNotExist));
  // The operation named is "read", not "open": POSIX opens a directory for reading and fails only
  // at the read, and Windows is made to report the same.
  EXPECT_THAT(ReadFile(dir.Path(), 1 << 20),
              FailsWithText("read " + dir.Path() + ": is a directory"));
}

TEST(FileTest, MakeDirsCreatesParentsOwnerOnly) {
  ScratchDir dir;
  // The doubled and trailing separators must not count as directories with empty names.
  std::string deep = dir / "a/b//c/";
  ASSERT_THAT(MakeDirs(deep, 0700), Succeeds());
  for (std::string p : {dir / "a", dir / "a/b", dir / "a/b/c"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_TRUE(IsOwnerOnly(p));
  }
  EXPECT_THAT(MakeDirs(dir / "a", 0700), Succeeds());

  WriteText(dir / "file", "");
  // The message names the parent that stopped the work, not the full path asked for.
  EXPECT_THAT(MakeDirs(dir / "file/sub", 0700),
              FailsWithText("mkdir " + (dir / "file") + ": not a directory"));
}

TEST(FileTest, CreateTempIsNewAndOwnerOnly) {
  ScratchDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    Expected<File> f = CreateTemp(dir.Path(), ".config-*.tmp");
    ASSERT_THAT(f, Succeeds());
    std::string name = fs::path(f->Path()).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.config-[0-9]+\.tmp)"))) << name;
    EXPECT_EQ(fs::path(f->Path()).parent_path(), fs::path(dir.Path()));
    EXPECT_TRUE(IsOwnerOnly(f->Path()));
    names.insert(name);
    ASSERT_THAT(f->Write("hello\n"), Succeeds());
    ASSERT_THAT(f->Sync(), Succeeds());
    ASSERT_THAT(f->Close(), Succeeds());
    // The first Close gives up the handle, so a second one fails instead of closing a handle the
    // system may have reused. The path remains usable for the read below.
    EXPECT_THAT(f->Close(), FailsWith(std::errc::bad_file_descriptor));
    EXPECT_EQ(*ReadFile(f->Path(), 1 << 20), "hello\n");
  }
  EXPECT_EQ(names.size(), 20u);
  // Only a name already taken is worth another try; a missing directory is reported as it is.
  EXPECT_THAT(CreateTemp(dir / "missing", ".x-*.tmp"), FailsWith(ErrNotExist));
}

TEST(FileTest, LinkAndRenameNoReplaceNeverReplace) {
  ScratchDir dir;
  WriteText(dir / "old", "old");
  WriteText(dir / "new", "new");

  EXPECT_THAT(Link(dir / "new", dir / "old"), FailsWith(std::errc::file_exists));
  EXPECT_THAT(Link(dir / "new", dir / "old"),
              FailsWithText("link " + (dir / "new") + " " + (dir / "old") + ": file exists"));
  EXPECT_THAT(RenameNoReplace(dir / "new", dir / "old"), FailsWith(std::errc::file_exists));
  // After the refusals both files must be intact: the target keeps its content and the source its
  // name.
  EXPECT_EQ(*ReadFile(dir / "old", 1 << 20), "old");
  EXPECT_TRUE(fs::exists(dir / "new"));

  ASSERT_THAT(Link(dir / "new", dir / "linked"), Succeeds());
  EXPECT_EQ(*ReadFile(dir / "linked", 1 << 20), "new");
  // Moving the second hard link takes away that name alone; "new" is still there for the replacing
  // Rename below.
  ASSERT_THAT(RenameNoReplace(dir / "linked", dir / "moved"), Succeeds());
  EXPECT_FALSE(fs::exists(dir / "linked"));

  ASSERT_THAT(Rename(dir / "new", dir / "old"), Succeeds());
  EXPECT_EQ(*ReadFile(dir / "old", 1 << 20), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));

  ASSERT_THAT(Remove(dir / "old"), Succeeds());
  EXPECT_THAT(Remove(dir / "old"), FailsWith(ErrNotExist));
  EXPECT_THAT(SyncDir(dir.Path()), Succeeds());
  EXPECT_THAT(SyncDir(dir / "missing"), FailsWith(ErrNotExist));
}

}  // namespace
}  // namespace corvane

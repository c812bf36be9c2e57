// POSIX-only file behaviour: modes, errors only POSIX reports, "/" paths.
#include "base/errors.h"
#include "base/file.h"
#include "testing/error_matchers.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

namespace corvane {

namespace fs = std::filesystem;

namespace {

using ::corvane::testing::FailsWith;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::ScratchDir;
using ::corvane::testing::Succeeds;

TEST(FilePosixTest, MakeDirsLeavesAnExistingDirectoryAsItIs) {
  ScratchDir dir;
  // 0740 is set by hand because it differs from the 0700 asked for below. If MakeDirs re-applied
  // its mode to a directory it finds, the group's read bit would be gone at the last check.
  ASSERT_THAT(MakeDirs(dir / "a", 0700), Succeeds());
  fs::permissions(dir / "a", fs::perms::owner_all | fs::perms::group_read);
  EXPECT_THAT(MakeDirs(dir / "a", 0700), Succeeds());
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms::owner_all | fs::perms::group_read);
}

TEST(FilePosixTest, FileInThePathIsNotADirectory) {
  ScratchDir dir;
  std::ofstream(dir / "f") << "x";
  // The missing name lies beneath a regular file, so the system answers ENOTDIR rather than
  // ENOENT. Callers that treat ErrNotExist as "nothing there yet" must not see this case as that.
  EXPECT_THAT(ReadFile(dir / "f/x", 1 << 20), FailsWith(std::errc::not_a_directory));
}

// What another user, or a mistake, may leave where the agent keeps its state. Reading must
// neither follow nor wait, nor trust what others could have written.
TEST(FilePosixTest, PrivateFilesAreRefusedUnlessPlainOwnedAndUnwritableByOthers) {
  // The limit is inclusive: a file of exactly 100 bytes is read, one of 101 is refused.
  constexpr size_t kLimit = 100;
  // Giving a file to another user takes root, so the ownership cases run only then.
  const bool root = ::geteuid() == 0;
  enum Verdict { kOk, kNotPrivate, kLink, kNotRegular, kTooLarge };
  struct Case {
    std::string_view name;
    std::function<void(const std::string&)> plant;
    Verdict verdict;
    bool needs_root = false;
  };
  // Makes a planter for a regular file. The mode is set with chmod after writing, since the mode
  // given at creation is cut down by the umask and 0620 could end up as 0600. The captures are by
  // value because the returned function outlives this call.
  auto file = [](mode_t mode, size_t size = 3) {
    return [=](const std::string& p) {
      std::ofstream(p) << std::string(size, 'x');
      ::chmod(p.c_str(), mode);
    };
  };
  const Case kCases[] = {
      {"owner only", file(0600), kOk},
      {"readable by others", file(0644), kOk},
      {"at the size limit", file(0600, kLimit), kOk},
      {"writable by group", file(0620), kNotPrivate},
      {"writable by others", file(0602), kNotPrivate},
      {"owned by another user",
       [&](const std::string& p) {
         file(0600)(p);
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       kNotPrivate, /*needs_root=*/true},
      {"a link to a good file",
       [&](const std::string& p) {
         // The target alone would pass, being 0600 and owned by the caller, so a refusal can only
         // come from the link.
         file(0600)(p + ".target");
         fs::create_symlink(p + ".target", p);
       },
       kLink},
      {"a FIFO without a writer",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kNotRegular},
      {"over the size limit", file(0600, kLimit + 1), kTooLarge},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    // A fresh directory for each case keeps "state" and "state.target" from meeting what an
    // earlier case left.
    ScratchDir dir;
    const std::string path = dir / "state";
    c.plant(path);
    // Both functions look at the same planted file before any verdict is checked, so they have to
    // agree on everything but size.
    Expected<std::string> read = ReadPrivateFile(path, kLimit);
    Expected<void> checked = CheckPrivateFile(path);
    switch (c.verdict) {
      case kOk:
        EXPECT_THAT(read, Succeeds());
        EXPECT_THAT(checked, Succeeds());
        break;
      case kNotPrivate:
        EXPECT_THAT(read, FailsWith(ErrNotPrivate));
        EXPECT_THAT(checked, FailsWith(ErrNotPrivate));
        // Anyone's file may still be read when privacy is not asked for.
        EXPECT_THAT(ReadFile(path, kLimit), Succeeds());
        break;
      // Plain ReadFile refuses the link with the same error: not following links is a rule for
      // reading in general, not part of the privacy check.
      case kLink:
        EXPECT_THAT(read, FailsWith(std::errc::too_many_symbolic_link_levels));
        EXPECT_THAT(checked, FailsWith(std::errc::too_many_symbolic_link_levels));
        EXPECT_THAT(ReadFile(path, kLimit), FailsWith(std::errc::too_many_symbolic_link_levels));
        break;
      // Opening a FIFO for reading normally waits for a writer, and none comes here. A version
      // that waited would hang at the read above instead of failing an expectation.
      case kNotRegular:
        EXPECT_THAT(read, FailsWith(std::errc::invalid_argument));
        EXPECT_THAT(checked, FailsWith(std::errc::invalid_argument));
        break;
      // CheckPrivateFile is given no limit and so cannot object to the size; its result is left
      // out here.
      case kTooLarge:
        EXPECT_THAT(read, FailsWith(std::errc::file_too_large));
        EXPECT_THAT(ReadFile(path, kLimit), FailsWith(std::errc::file_too_large));
        break;
    }
  }

  // From here on the wording is checked, as the table compares error codes alone. The message must
  // show the mode in octal with its leading zero, and name the file.
  ScratchDir dir;
  file(0664)(dir / "f");
  EXPECT_THAT(
      ReadPrivateFile(dir / "f", kLimit),
      FailsWithText("open " + dir / "f" +
                    ": writable by group or others (mode 0664; only its owner may write it)"));
  // A file that does not exist passes the check: there is nothing in it to distrust, and a first
  // start has no state yet.
  EXPECT_THAT(CheckPrivateFile(dir / "missing"), Succeeds());
  if (root) {
    // With mode 0600 the permission bits are in order, which leaves ownership as the one reason to
    // refuse. The agent's uid in the text is 0 because this branch runs as root.
    file(0600)(dir / "g");
    ASSERT_EQ(::chown((dir / "g").c_str(), 4242, 4242), 0);
    EXPECT_THAT(
        ReadPrivateFile(dir / "g", kLimit),
        FailsWithText("open " + dir / "g" + ": owned by uid 4242, not by the agent's uid 0"));
  }
}

TEST(FilePosixTest, PrivateDirectories) {
  struct Case {
    std::string_view name;
    mode_t mode;
    bool ok;
  };
  // Reading by others is allowed, writing is not. The sticky bit does not redeem 01777: it stops
  // others from removing entries they do not own, but they can still add new ones.
  const Case kCases[] = {
      {"owner only", 0700, true},
      {"readable by others", 0755, true},
      {"writable by group", 0770, false},
      {"writable by anyone, sticky", 01777, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.mode), 0);
    // A person may name the directory through a link; what it leads to is judged.
    fs::create_symlink(dir.Path(), dir.Path() + ".link");
    // Both names must give the same verdict, unlike private files, where a link is refused
    // outright.
    for (const std::string& p : {dir.Path(), dir.Path() + ".link"}) {
      if (c.ok) {
        EXPECT_THAT(CheckPrivateDir(p), Succeeds());
      } else {
        EXPECT_THAT(CheckPrivateDir(p), FailsWith(ErrNotPrivate));
      }
    }
    // The link lies beside the scratch directory, not inside it, so it is removed separately.
    // fs::remove deletes the link and leaves the directory it names.
    fs::remove(dir.Path() + ".link");
    ::chmod(dir.Path().c_str(), 0700);
  }
  ScratchDir dir;
  // Absence passes, as it does for files, but something other than a directory fails, and with its
  // own error rather than ErrNotPrivate.
  EXPECT_THAT(CheckPrivateDir(dir / "missing"), Succeeds());
  std::ofstream(dir / "f") << "x";
  EXPECT_THAT(CheckPrivateDir(dir / "f"), FailsWith(std::errc::not_a_directory));
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 4242, 4242), 0);
    EXPECT_THAT(CheckPrivateDir(dir / "theirs"), FailsWith(ErrNotPrivate));
  }
}

TEST(FilePosixTest, CleanPath) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // What a surplus ".." does depends on the root. In "/a/b/../../../c" two of them cancel b and a,
  // and the third is dropped at the root, giving "/c". In "a/../.." the first cancels a and the
  // second is kept, giving "..". Names such as "..a" and "..." merely begin with dots and stay.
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
  // The expected value goes through CleanPath as well, because the working directory may be "/",
  // which would make the plain concatenation "//x".
  EXPECT_EQ(*AbsolutePath("x"), CleanPath(cwd + "/x"));
  EXPECT_EQ(*AbsolutePath(""), CleanPath(cwd));
  EXPECT_EQ(*AbsolutePath("../y"), CleanPath(cwd + "/../y"));
  // A separator is added only when the directory does not already end in one, so the root gives
  // "/serial" and not "//serial".
  EXPECT_EQ(JoinPath("/d", "serial"), "/d/serial");
  EXPECT_EQ(JoinPath("/", "serial"), "/serial");
}

}  // namespace
}  // namespace corvane

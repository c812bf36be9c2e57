// POSIX only: a working directory can be removed while a process is in it.
#include "config/data_dir.h"
#include "testing/error_matchers.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::config {
namespace {

using ::corvane::testing::FailsWith;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::ScopedEnv;
using ::corvane::testing::ScratchDir;
using ::corvane::testing::Succeeds;

TEST(DataDirPosixTest, UnresolvableWorkingDirectory) {
  // With PWD unset the working directory has to come from the system, which cannot name it once it
  // is removed.
  ScopedEnv pwd("PWD", std::nullopt);
  const std::filesystem::path saved = std::filesystem::current_path();
  ScratchDir dir;
  std::filesystem::create_directory(dir / "gone");
  std::filesystem::current_path(dir / "gone");
  std::filesystem::remove(dir / "gone");
  // Only the relative name needs the working directory, so only it fails. Its backslash is an
  // ordinary character on POSIX and appears doubled in the quoted message.
  Expected<DataDir> relative = ResolveDataDir("a\\b");
  Expected<DataDir> absolute = ResolveDataDir("/srv/a");
  // Restored before the assertions, since a failed ASSERT returns at once and would leave later
  // tests in the removed directory.
  std::filesystem::current_path(saved);

  EXPECT_THAT(relative, FailsWithText(R"(resolve data directory "a\\b": getwd: )"
                                      "no such file or directory"));
  EXPECT_THAT(relative, FailsWith(std::errc::no_such_file_or_directory));
  ASSERT_THAT(absolute, Succeeds());
  EXPECT_EQ(absolute->Path(), "/srv/a");
}

}  // namespace
}  // namespace corvane::config

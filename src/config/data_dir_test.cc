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

TEST(DataDirTest, Resolve) {
  // Without PWD the working directory is the system's answer, the one current_path gives.
  ScopedEnv pwd("PWD", std::nullopt);
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string_view name;
    std::string_view flag;
    std::optional<std::string> env;
    std::string want;
  };
  const Case kCases[] = {
      {"default", "", std::nullopt, cwd + "/.corvane"},
      {"empty environment counts as unset", "", "", cwd + "/.corvane"},
      {"environment", "", "/var/lib/agent/", "/var/lib/agent"},
      {"flag over environment", "state", "/var/lib/agent", cwd + "/state"},
      {"relative environment", "", "a/../b/./c", cwd + "/b/c"},
      {"absolute flag cleaned", "//srv//x/../agent/.", "/ignored", "/srv/agent"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(std::string(kDataDirEnv), c.env);
    Expected<DataDir> dir = ResolveDataDir(c.flag);
    ASSERT_THAT(dir, Succeeds());
    EXPECT_EQ(dir->Path(), c.want);
  }
}

TEST(DataDirTest, UnresolvableWorkingDirectory) {
  ScopedEnv pwd("PWD", std::nullopt);
  const std::filesystem::path saved = std::filesystem::current_path();
  ScratchDir dir;
  std::filesystem::create_directory(dir / "gone");
  std::filesystem::current_path(dir / "gone");
  std::filesystem::remove(dir / "gone");
  Expected<DataDir> relative = ResolveDataDir("a\\b");
  Expected<DataDir> absolute = ResolveDataDir("/srv/a");
  std::filesystem::current_path(saved);

  EXPECT_THAT(relative, FailsWithText(R"(resolve data directory "a\\b": getwd: )"
                                      "no such file or directory"));
  EXPECT_THAT(relative, FailsWith(std::errc::no_such_file_or_directory));
  ASSERT_THAT(absolute, Succeeds());
  EXPECT_EQ(absolute->Path(), "/srv/a");
}

}  // namespace
}  // namespace corvane::config

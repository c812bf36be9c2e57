#include "config/data_dir.h"

#include "testing/error_matchers.h"
#include "testing/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

using ::corvane::testing::ScopedEnv;
using ::corvane::testing::Succeeds;

TEST(DataDirTest, Resolve) {
  // Without PWD the working directory is the system's answer, the one current_path gives.
  ScopedEnv pwd("PWD", std::nullopt);
  const fs::path cwd = fs::current_path();
  const fs::path root = cwd.root_path();  // "/", or the drive's root on Windows
  struct Case {
    std::string_view name;
    std::string flag;
    std::optional<std::string> env;
    fs::path want;
  };
  const Case kCases[] = {
      {"default", "", std::nullopt, cwd / ".corvane"},
      {"empty environment counts as unset", "", "", cwd / ".corvane"},
      {"environment", "", (root / "var/lib/agent/").string(), root / "var" / "lib" / "agent"},
      {"flag over environment", "state", (root / "var/lib/agent").string(), cwd / "state"},
      {"relative environment", "", "a/../b/./c", cwd / "b" / "c"},
      {"absolute flag cleaned", root.string() + "/srv//x/../agent/.", "/ignored",
       root / "srv" / "agent"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(std::string(kDataDirEnv), c.env);
    Expected<DataDir> dir = ResolveDataDir(c.flag);
    ASSERT_THAT(dir, Succeeds());
    EXPECT_EQ(dir->Path(), c.want.string());
  }

  // A name outside the ANSI code pages arrives intact: on Windows the narrow environment
  // would have named another directory.
  ScopedEnv env(std::string(kDataDirEnv), root.string() + "Users/J\u00fcrgen \u0416\u65e5");
  Expected<DataDir> dir = ResolveDataDir("");
  ASSERT_THAT(dir, Succeeds());
  EXPECT_THAT(dir->Path(), ::testing::StartsWith(root.string()));
  EXPECT_THAT(dir->Path(),
              ::testing::EndsWith("Users" +
                                  std::string(1, static_cast<char>(fs::path::preferred_separator)) +
                                  "J\u00fcrgen \u0416\u65e5"));
}

}  // namespace
}  // namespace corvane::config

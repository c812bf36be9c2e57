#include "spool/spool.h"

#include "spool/internal/raw_store.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::spool {
namespace {

using ::corvane::testing::Succeeds;

TEST(SpoolTest, Smoke) {
  auto dir = std::filesystem::temp_directory_path() / "spool-smoke";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto spool = Spool::Open((dir / "spool.db").string());
  ASSERT_THAT(spool, Succeeds());
  EXPECT_EQ((*spool)->Counts().checks, 0);
}

}  // namespace
}  // namespace corvane::spool

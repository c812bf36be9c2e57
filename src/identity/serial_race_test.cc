// POSIX-only serial tests: several processes storing a serial at once (they fork), and a
// symbolic link as the data directory.
#include "base/file.h"
#include "identity/internal/serial_internal.h"
#include "identity/serial.h"
#include "testing/error_matchers.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace corvane::identity {
namespace {

namespace fs = std::filesystem;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::FileNames;
using ::corvane::testing::ScratchDir;

TEST(SerialPosixTest, DanglingLinkAsDataDirectory) {
  // No serial in it, and no directory can be made there.
  ScratchDir dir;
  fs::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_THAT(EnsureSerial(dir / "link"),
              FailsWithText("create data directory " + (dir / "link") + ": mkdir " +
                            (dir / "link") + ": file exists"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

Expected<void> refuseLink(const std::string& from, const std::string& to) {
  return Unexpected(Error::FromErrno(EPERM, "link " + from + " " + to));
}

// Processes that all find no serial at the same moment end up with one serial between
// them.
void RaceProcesses(const internal::PersistOps& ops) {
  constexpr int kRounds = 10;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    ScratchDir dir;
    const std::string data_dir = dir / "data";
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
      int result[2];
      ASSERT_EQ(::pipe(result), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        ::close(result[0]);
        char c;
        (void)!::read(start[0], &c, 1);  // returns at end of file: everybody starts together
        Expected<std::string> serial = internal::ensureSerial(data_dir, ops);
        std::string out = serial ? *serial : "error: " + serial.error().Text();
        (void)!::write(result[1], out.data(), out.size());
        ::_exit(0);
      }
      ::close(result[1]);
      children.emplace_back(pid, result[0]);
    }
    ::close(start[0]);
    ::close(start[1]);
    std::set<std::string> serials;
    for (auto [pid, fd] : children) {
      std::string out;
      char buf[256];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      serials.insert(out);
    }
    ASSERT_EQ(serials.size(), 1u) << "round " << round << ": " << *serials.begin() << ", "
                                  << *serials.rbegin();
    EXPECT_TRUE(Valid(*serials.begin())) << *serials.begin();
    EXPECT_EQ(*ReadFile(data_dir + "/serial", 1 << 20), *serials.begin() + "\n");
    EXPECT_EQ(FileNames(data_dir), std::vector<std::string>{"serial"});
  }
}

TEST(SerialTest, ConcurrentProcessesAgree) { RaceProcesses(internal::PersistOps{}); }

TEST(SerialTest, ConcurrentProcessesAgreeWithoutHardLinks) { RaceProcesses({.link = &refuseLink}); }

}  // namespace
}  // namespace corvane::identity

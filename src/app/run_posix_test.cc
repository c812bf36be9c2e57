// Start-up against a data directory that POSIX can make hostile: modes, owners, links, and a
// file system mounted read-only.
#include "app/internal/test_agent.h"
#include "base/file.h"
#include "identity/serial.h"

#include <gmock/gmock.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace corvane::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kSerial = "KVR-2345-6789-ABCD-EFGH";

void writeFile(const std::string& path, std::string_view text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Whoever may write the data directory could plant a config.json that sends the serial to a
// server of their choice: nothing of it is used, nothing is created, nothing is moved.
TEST_F(RunTest, StateOthersCouldHavePlantedIsRefused) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string_view name;
    std::function<void(const testing::ScratchDir&)> plant;
    std::string error_start;  // after the data directory's path
    std::string error_end;
    bool needs_root = false;
  };
  const Case kCases[] = {
      {"the directory writable by others",
       [](const testing::ScratchDir& d) { ASSERT_EQ(::chmod(d.Path().c_str(), 0777), 0); },
       "data directory: open ",
       ": writable by group or others (mode 0777; only its owner may write it)"},
      {"the serial writable by group",
       [](const testing::ScratchDir& d) {
         writeFile(d / "serial", std::string(kSerial) + "\n", 0660);
       },
       "read serial file ",
       "(mode 0660; only its owner may write it) (refusing to generate a "
       "replacement serial)"},
      {"config.json a link",
       [](const testing::ScratchDir& d) {
         writeFile(d / "serial", std::string(kSerial) + "\n", 0600);
         writeFile(d / "elsewhere.json", "{}", 0600);
         std::filesystem::create_symlink(d / "elsewhere.json", d / "config.json");
       },
       "read local config: open ", "config.json: is a symbolic link, which is not followed"},
      {"spool.db another user's",
       [](const testing::ScratchDir& d) {
         writeFile(d / "serial", std::string(kSerial) + "\n", 0600);
         writeFile(d / "spool.db", "", 0600);
         ASSERT_EQ(::chown((d / "spool.db").c_str(), 4242, 4242), 0);
       },
       "open spool: open ", "spool.db: owned by uid 4242, not by the agent's uid 0", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    testing::ScratchDir dir;
    c.plant(dir);
    const bool had_spool = std::filesystem::exists(dir / "spool.db");
    Options o = options("local");
    o.data_dir = config::DataDir(dir.Path());
    auto ran = app::Run(root_.token(), std::move(o));
    ASSERT_FALSE(ran.has_value());
    EXPECT_THAT(ran.error().Text(), StartsWith(c.error_start + dir.Path()));
    EXPECT_THAT(ran.error().Text(), ::testing::EndsWith(c.error_end));
    EXPECT_EQ(std::filesystem::exists(dir / "spool.db"), had_spool);
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("damaged")));
    }
    ::chmod(dir.Path().c_str(), 0700);
  }
}

// A data directory on a file system mounted read-only: one line, and the agent does not
// start. The mount lives in a mount namespace of a child process alone.
TEST_F(RunTest, ADataDirectoryReadOnlyAtStartStopsTheStart) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string mount_point = dir_ / "ro";
  std::filesystem::create_directory(mount_point);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    auto say = [&](const std::string& text, int code) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "mode=0700,size=4m") != 0) {
      say("no mount namespace", 3);
    }
    // An agent that ran here before: serial and spool in place.
    if (!identity::EnsureSerial(mount_point)) say("serial", 2);
    {
      auto spool = spool::Spool::Open(mount_point + "/spool.db");
      if (!spool || !(*spool)->Close()) say("spool", 2);
    }
    if (::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      say("remount", 2);
    }
    Options o = options("local");
    o.data_dir = config::DataDir(mount_point);
    auto ran = app::Run(root_.token(), std::move(o));
    say(ran ? std::string("started") : ran.error().Text(), 0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << text;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_EQ(text, "open spool: " + mount_point +
                      "/spool.db cannot be written (read-only file system or no write permission)");
}

}  // namespace
}  // namespace corvane::app

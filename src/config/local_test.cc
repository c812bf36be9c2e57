/*
 * Runs loading, saving and the choice of server URL against real files and a real environment
 * variable, so the JSON codec, the file helpers and the defaults are tested together. Load tests
 * write raw text to config.json in a scratch directory and compare the resulting Local or the
 * error text. Save tests compare exact bytes and the directory's file names, which is where a
 * forgotten temporary file would show. The round-trip test joins both halves, and the URL test
 * touches no files.
 */
#include "config/local.h"

#include "base/errors.h"
#include "base/file.h"
#include "testing/error_matchers.h"
#include "testing/owner_only.h"
#include "testing/scoped_env.h"
#include "testing/scratch_dir.h"
#include "version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using ::corvane::testing::FailsWith;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::FileNames;
using ::corvane::testing::IsOwnerOnly;
using ::corvane::testing::ScopedEnv;
using ::corvane::testing::ScratchDir;
using ::corvane::testing::Succeeds;
using ::corvane::testing::WriteText;
using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(LocalTest, LoadWithoutFileGivesDefaults) {
  ScratchDir dir;
  // The first directory exists but is empty; the second lacks two levels. Both must reach
  // LoadLocal as ErrNotExist, the only read error it turns into defaults.
  for (const std::string& d : {dir.Path(), dir / "missing/deeper"}) {
    SCOPED_TRACE(d);
    Expected<Local> local = LoadLocal(d);
    ASSERT_THAT(local, Succeeds());
    EXPECT_EQ(*local, Local{});
    EXPECT_EQ(local->managed, protocol::DefaultAgentConfig());
  }
  // Only SaveLocal may create directories, so a load must not leave "missing" behind.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(LocalTest, LoadKeepsDefaultsForWhatTheFileLeavesOut) {
  // Expected values start from the defaults and change only what the JSON names, so the comparison
  // also proves that the other fields were left alone.
  protocol::AgentConfig revision5 = protocol::DefaultAgentConfig();
  revision5.revision = 5;
  protocol::AgentConfig targets = protocol::DefaultAgentConfig();
  // A list that is present but empty differs from the default list, which is saved as null.
  targets.public_targets = protocol::StringList{};
  targets.site_id = "s";

  struct Case {
    std::string_view name;
    std::string_view json;
    Local want;
  };
  // Every case must load successfully, even with unusable values. With revision 9 and a gateway
  // interval of 0 the JSON parses, Valid() then refuses it, and the default managed configuration
  // takes its place: revision 9 and the site id are lost, while server_url stays.
  const Case kCases[] = {
      {"empty object", "{}", Local{}},
      {"null document", "null", Local{}},
      {"only the revision", R"({"managed":{"revision":5}})", {"", revision5}},
      {"nulls keep",
       R"({"server_url":null,"managed":{"revision":5,"log_level":null}})",
       {"", revision5}},
      {"unknown keys",
       R"({"server_url":"https://s.test","extra":{"a":[1]},"managed":{"x":1}})",
       {"https://s.test", protocol::DefaultAgentConfig()}},
      {"invalid managed falls back whole, URL kept",
       R"({"server_url":"https://s.test","managed":{"revision":9,"site_id":"s",)"
       R"("gateway_interval_seconds":0}})",
       {"https://s.test", protocol::DefaultAgentConfig()}},
      {"interval above an hour", R"({"managed":{"http_interval_seconds":3601}})", Local{}},
      // Hand-edited and saved in a legacy code page (Windows-1252): read, with each byte
      // that is not UTF-8 replaced.
      {"legacy code page",
       "{\"server_url\":\"https://m\xfcnchen.test\",\"note\":\"\x93"
       "caf\xe9\x94\"}",
       {"https://m\ufffdnchen.test", protocol::DefaultAgentConfig()}},
      {"byte order mark",
       "\xef\xbb\xbf{\"server_url\":\"https://s.test\"}",
       {"https://s.test", protocol::DefaultAgentConfig()}},
      {"empty target list stays empty",
       R"({"managed":{"site_id":"s","public_targets":[]}})",
       {"", targets}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps one case's file from being read by the next.
    ScratchDir dir;
    WriteText(dir / "config.json", c.json);
    Expected<Local> local = LoadLocal(dir.Path());
    ASSERT_THAT(local, Succeeds());
    EXPECT_EQ(*local, c.want);
  }
}

TEST(LocalTest, LoadFailures) {
  struct Case {
    std::string_view json;
    // The codec's own message, without the prefix and the advice that ParseLocal puts around it.
    std::string_view cause;
  };
  // A wrong JSON type fails the load, unlike a value of the right type that is out of range:
  // revision "5" is an error, whereas an interval of 3601 falls back to the defaults. 1.0 is
  // refused too, although it is a whole number.
  const Case kCases[] = {
      {R"({"managed":{"revision":"5"}})",
       R"(json: field "managed.revision": expected integer, got string)"},
      {R"({"server_url":5})", R"(json: field "server_url": expected string, got number)"},
      {R"({"managed":{"public_targets":"1.1.1.1"}})",
       R"(json: field "managed.public_targets": expected array, got string)"},
      {R"({"managed":{"revision":1.0}})", R"(json: field "managed.revision": 1.0 is not an int64)"},
      {"[]", "json: expected object, got array"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    ScratchDir dir;
    WriteText(dir / "config.json", c.json);
    Expected<Local> local = LoadLocal(dir.Path());
    EXPECT_THAT(local, FailsWithText("parse local config: " + std::string(c.cause) +
                                     " (fix or remove config.json)"));
    ASSERT_FALSE(local.has_value());
    // WithCause must keep the codec's error reachable beside the longer text.
    ASSERT_NE(local.error().Cause(), nullptr);
    EXPECT_EQ(local.error().Cause()->Text(), c.cause);
  }

  ScratchDir dir;
  WriteText(dir / "config.json", "server_url = x");
  Expected<Local> not_json = LoadLocal(dir.Path());
  ASSERT_FALSE(not_json.has_value());
  // Only the two ends are compared; the parser's wording between them is left open.
  EXPECT_THAT(not_json.error().Text(), StartsWith("parse local config: json: parse error"));
  EXPECT_THAT(not_json.error().Text(), EndsWith(" (fix or remove config.json)"));

  // Unreadable, as opposed to missing.
  fs::remove(dir / "config.json");
  // A directory in the file's place exists but cannot be read as a file. Returning defaults here
  // would hide the problem, so the error must come back with its "read local config" prefix.
  fs::create_directory(dir / "config.json");
  EXPECT_THAT(LoadLocal(dir.Path()),
              FailsWithText("read local config: read " + JoinPath(dir.Path(), "config.json") +
                            ": is a directory"));
  // Wrapping adds text but must leave the error code matchable.
  EXPECT_THAT(LoadLocal(dir.Path()), FailsWith(std::errc::is_a_directory));
}

TEST(LocalTest, SaveWritesIndentedJsonAtomically) {
  ScratchDir dir;
  // Neither level exists yet, so the save has to create both.
  const std::string data_dir = dir / "a/b";
  Local local;
  local.server_url = "https://s.test/";
  local.managed.revision = 3;
  local.managed.public_targets = protocol::StringList{"1.1.1.1"};
  ASSERT_THAT(SaveLocal(data_dir, local), Succeeds());

  EXPECT_TRUE(IsOwnerOnly(dir / "a"));
  EXPECT_TRUE(IsOwnerOnly(data_dir));
  EXPECT_TRUE(IsOwnerOnly(data_dir + "/config.json"));
  // The temporary file was renamed, not copied, so no second name remains.
  EXPECT_EQ(FileNames(data_dir), std::vector<std::string>{"config.json"});
  // Exact bytes fix the key order, the indent of two and the final line feed. The empty site_id is
  // left out, while the empty interface is still written.
  EXPECT_EQ(*ReadFile(data_dir + "/config.json", 1 << 20),
            "{\n"
            "  \"server_url\": \"https://s.test/\",\n"
            "  \"managed\": {\n"
            "    \"revision\": 3,\n"
            "    \"interface\": \"\",\n"
            "    \"gateway_interval_seconds\": 5,\n"
            "    \"internet_interval_seconds\": 10,\n"
            "    \"dns_interval_seconds\": 30,\n"
            "    \"http_interval_seconds\": 60,\n"
            "    \"public_targets\": [\n"
            "      \"1.1.1.1\"\n"
            "    ],\n"
            "    \"update_channel\": \"stable\",\n"
            "    \"log_level\": \"info\"\n"
            "  }\n"
            "}\n");

  // A leftover of an interrupted save stays; the new save replaces config.json.
  WriteText(data_dir + "/.config-1.tmp", "{");
  // Saving the defaults must drop what the first save stored: server_url disappears because it is
  // empty, and public_targets returns to null instead of keeping 1.1.1.1.
  ASSERT_THAT(SaveLocal(data_dir, Local{}), Succeeds());
  // The save removes only the temporary path it created itself, not everything that matches the
  // pattern.
  EXPECT_EQ(FileNames(data_dir), (std::vector<std::string>{".config-1.tmp", "config.json"}));
  EXPECT_EQ(*ReadFile(data_dir + "/config.json", 1 << 20),
            "{\n  \"managed\": {\n    \"revision\": 0,\n    \"interface\": \"\",\n"
            "    \"gateway_interval_seconds\": 5,\n    \"internet_interval_seconds\": 10,\n"
            "    \"dns_interval_seconds\": 30,\n    \"http_interval_seconds\": 60,\n"
            "    \"public_targets\": null,\n    \"update_channel\": \"stable\",\n"
            "    \"log_level\": \"info\"\n  }\n}\n");
}

TEST(LocalTest, SavedConfigReadsBackIdentically) {
  Local full;
  // Quotes, a backslash and a character of three UTF-8 bytes must survive escaping and the UTF-8
  // repair on load.
  full.server_url = "https://s.test//\"quoted\"\\ \xe2\x80\xa6";
  // The revision is the smallest int64, written as a subtraction because its positive literal
  // would not fit the type. All values must pass Valid(), or the load would swap in the defaults
  // and the comparison would fail; 1 and 3600 sit just inside the 0 and 3601 refused above for
  // other intervals.
  full.managed = {.revision = -9223372036854775807 - 1,
                  .site_id = "site\n",
                  .network_interface = "Ethernet 2",
                  .gateway_interval_seconds = 1,
                  .internet_interval_seconds = 3600,
                  .dns_interval_seconds = 7,
                  .http_interval_seconds = 8,
                  .public_targets = protocol::StringList{"", "8.8.8.8", "x.test"},
                  .update_channel = "",
                  .log_level = "debug"};
  // Null and an empty list must stay distinct through a save and a load.
  Local empty_targets;
  empty_targets.managed.public_targets = protocol::StringList{};
  for (const Local& local : {Local{}, full, empty_targets}) {
    ScratchDir dir;
    ASSERT_THAT(SaveLocal(dir.Path(), local), Succeeds());
    Expected<Local> back = LoadLocal(dir.Path());
    ASSERT_THAT(back, Succeeds());
    EXPECT_EQ(*back, local);
  }
}

TEST(LocalTest, SaveFailuresLeaveNoTemporaryFile) {
  ScratchDir dir;
  // A plain file blocks the path, so MakeDirs fails before any temporary file is made. The message
  // names the blocking file, not the "sub" below it.
  WriteText(dir / "file", "");
  EXPECT_THAT(SaveLocal(dir / "file/sub", Local{}),
              FailsWithText("mkdir " + (dir / "file") + ": not a directory"));

  // config.json as a non-empty directory cannot be replaced by a file.
  fs::create_directories(dir / "d/config.json/x");
  // Here the temporary file is written and closed, and only the rename fails. RemoveOnExit then
  // has to delete it on the early return.
  Expected<void> saved = SaveLocal(dir / "d", Local{});
  EXPECT_THAT(saved, FailsWith(std::errc::is_a_directory));
  EXPECT_EQ(FileNames(dir / "d"), std::vector<std::string>{"config.json"});
}

TEST(LocalTest, ResolveServerURL) {
  const std::string kDefault(version::DefaultServerURL);
  struct Case {
    std::string_view name;
    std::string_view flag;
    // nullopt leaves the variable unset and "" sets it to nothing; ResolveServerURL treats both as
    // no value and moves on.
    std::optional<std::string> env;
    std::string stored;
    std::string want;
  };
  // The cases pair neighbouring sources to pin the order flag, environment, stored value, default.
  // "local" ends the search where it stands, so from the flag it beats an environment URL but does
  // not count when the flag holds a URL.
  const Case kCases[] = {
      {"nothing set", "", std::nullopt, "", kDefault},
      {"empty environment", "", "", "", kDefault},
      {"stored", "", std::nullopt, "https://stored.test", "https://stored.test"},
      {"environment over stored", "", "https://env.test/", "https://stored.test",
       "https://env.test/"},
      {"flag over all", "https://flag.test//", "https://env.test", "https://stored.test",
       "https://flag.test//"},
      {"flag local over environment URL", "local", "https://env.test", "", ""},
      {"flag URL over environment local", "https://flag.test", "local", "", "https://flag.test"},
      {"environment local over stored", "", "local", "https://stored.test", ""},
      {"stored local", "", std::nullopt, "local", ""},
      {"capitals are a URL", "LOCAL", std::nullopt, "", "LOCAL"},
      {"spaces are not trimmed", " local", std::nullopt, "", " local"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so that its setting lasts for one case only.
    ScopedEnv env(std::string(kServerURLEnv), c.env);
    Local local;
    local.server_url = c.stored;
    EXPECT_EQ(ResolveServerURL(c.flag, local), c.want);
  }
}

}  // namespace
}  // namespace corvane::config

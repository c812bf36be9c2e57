/*
 * Checks the start-up helpers that need no running agent: the URL and the banner against exact
 * text, the run IDs by form and by absence of repeats.
 */
#include "app/agent.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace corvane::app {
namespace {

TEST(StartUpTest, AgentURLAndBanner) {
  // Both trailing slashes must go, leaving a single one before "a".
  EXPECT_EQ(agentURL("https://svc.example//", "KVR-AAAA-BBBB-CCCC-DDDD"),
            "https://svc.example/a/KVR-AAAA-BBBB-CCCC-DDDD");
  // Sixty characters of three UTF-8 bytes each, so 180 bytes.
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "\xe2\x94\x80";
  EXPECT_EQ(buildLiveBanner("https://svc.example/a/S"),
            "\n" + rule + "\n  Watch this agent live:\n\n    https://svc.example/a/S\n\n" +
                "  (Add it to a free account from that page to name it\n   and get alerts.)\n" +
                rule + "\n\n");
}

TEST(StartUpTest, RunIDsAreSixteenHexDigitsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // The "unknown" that a failed random source gives would not match either.
    std::string id = newRunID();
    // std::regex: gMock's own expressions are too simple on Windows.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  // The set drops repeats, so one duplicate would leave 19.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(jsonNumber(-42), "-42");
}

}  // namespace
}  // namespace corvane::app

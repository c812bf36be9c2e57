#include "app/run.h"
#include "base/env.h"
#include "base/termination.h"
#include "cli/commands.h"
#include "cli/logger.h"
#include "config/data_dir.h"
#include "version/version.h"

#include <charconv>

namespace corvane::cli {
namespace {

// The end-to-end tests shorten the line-quality windows, so that a change of the line shows
// within seconds instead of minutes. Not a setting: only whole seconds from 1 to 60 count.
constexpr std::string_view kQualityWindowEnv = "CORVANE_TEST_QUALITY_WINDOW_SECONDS";

Duration qualityWindowForTests() {
  const std::string text = GetEnv(kQualityWindowEnv).value_or("");
  int seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 60) {
    return Duration(0);
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

int cmdRun(std::span<const std::string> args, Io io) {
  DataDirFlagSet flags("run");
  const std::string& server =
      flags.String("server", "Corvane server base URL (default " +
                                 std::string(version::DefaultServerURL) +
                                 "; \"local\" disables upload; also settable via "
                                 "CORVANE_SERVER_URL or config.json)");
  const bool& verbose =
      flags.Bool("verbose", "log every check result (also settable via CORVANE_LOG_LEVEL=debug)");
  if (flags.Parse(args, io.err) != FlagSet::Outcome::kParsed) return 2;

  auto dir = config::ResolveDataDir(flags.DataDir());
  if (!dir) return fail(dir.error(), io);
  // From here until the agent has stopped, interrupt and termination requests end the
  // agent in order instead of the process: the first cancels, later ones are absorbed.
  auto capture = CaptureTermination();
  if (!capture) return fail(capture.error(), io);

  app::Options options;
  options.data_dir = *dir;
  options.logger = newLogger(verbose);
  options.server_url = server;
  options.banner = &io.out;
  options.quality_window = qualityWindowForTests();
  Expected<void> ran = app::Run((*capture)->token(), std::move(options));
  capture->reset();
  if (!ran) return fail(ran.error(), io);
  return 0;
}

}  // namespace corvane::cli

#include "app/run.h"
#include "base/termination.h"
#include "cli/commands.h"
#include "cli/logger.h"
#include "config/data_dir.h"
#include "version/version.h"

namespace corvane::cli {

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
  Expected<void> ran = app::Run((*capture)->token(), std::move(options));
  capture->reset();
  if (!ran) return fail(ran.error(), io);
  return 0;
}

}  // namespace corvane::cli

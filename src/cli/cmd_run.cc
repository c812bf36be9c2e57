#include "cli/commands.h"
#include "version/version.h"

namespace corvane::cli {

int cmdRun(std::span<const std::string> args, Io io) {
  DataDirFlagSet flags("run");
  flags.String("server", "Corvane server base URL (default " +
                             std::string(version::DefaultServerURL) +
                             "; \"local\" disables upload; also settable via CORVANE_SERVER_URL "
                             "or config.json)");
  flags.Bool("verbose", "log every check result (also settable via CORVANE_LOG_LEVEL=debug)");
  if (flags.Parse(args, io.err) != FlagSet::Outcome::kParsed) return 2;
  return fail(Error("the run command is not built yet"), io);
}

}  // namespace corvane::cli

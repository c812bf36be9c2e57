#include "cli/commands.h"

namespace corvane::cli {

int cmdCheck(std::span<const std::string> args, Io io) {
  DataDirFlagSet flags("check");
  if (flags.Parse(args, io.err) != FlagSet::Outcome::kParsed) return 2;
  return fail(Error("the check command is not built yet"), io);
}

}  // namespace corvane::cli

#include "cli/commands.h"

namespace corvane::cli {

int cmdSerial(std::span<const std::string> args, Io io) {
  DataDirFlagSet flags("serial");
  if (flags.Parse(args, io.err) != FlagSet::Outcome::kParsed) return 2;
  return fail(Error("the serial command is not built yet"), io);
}

}  // namespace corvane::cli

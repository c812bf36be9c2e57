/*
 * Keeps flags in a map and parses arguments straight into its entries, so the references returned
 * by String and Bool show the new values once Parse has run. Definitions therefore come before
 * Parse. Arguments are taken from left to right, and values stored before an error or help request
 * stay in place.
 */
#include "cli/flags.h"

#include "base/quote.h"

#include <optional>
#include <ostream>

namespace corvane::cli {
namespace {

std::optional<bool> ParseTruth(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string& FlagSet::String(std::string name, std::string help) {
  // Map entries do not move when others are added, which keeps earlier references valid. Defining
  // a name twice reuses its entry.
  Flag& flag = flags_[std::move(name)];
  flag.help = std::move(help);
  return flag.string_value;
}

bool& FlagSet::Bool(std::string name, std::string help) {
  Flag& flag = flags_[std::move(name)];
  flag.is_bool = true;
  flag.help = std::move(help);
  return flag.bool_value;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  auto fail = [&](const std::string& problem) {
    err << problem << '\n';
    PrintUsage(err);
    return Outcome::kError;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument, not a flag
    if (arg == "--") {
      ++i;
      break;
    }
    // A third dash stays at the front of the body and is refused below, as is an empty name such
    // as `-=x`.
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first `=` only: `--dir=x=y` gives `dir` and `x=y`, while `--dir=` gives a
    // value that is present but empty.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        PrintUsage(err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;
    if (flag.is_bool) {
      // A boolean never takes the next argument: `-verbose false` sets true, and `false` then ends
      // the flags.
      if (!value) {
        flag.bool_value = true;
        continue;
      }
      auto truth = ParseTruth(*value);
      if (!truth) {
        return fail("invalid boolean value " + QuoteString(*value) + " for -" + std::string(name));
      }
      flag.bool_value = *truth;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Taken whatever it looks like, a leading dash included.
      value = args[++i];
    }
    flag.string_value = std::string(*value);
  }
  // A view into the caller's arguments, which must outlive its use; errors and help leave it
  // unchanged.
  rest_ = args.subspan(i);
  return Outcome::kParsed;
}

void FlagSet::PrintUsage(std::ostream& err) const {
  err << "Usage of " << name_ << ":\n";
  for (const auto& [name, flag] : flags_) {
    err << "  --" << name;
    if (!flag.is_bool) err << " string";
    err << "\n        " << flag.help << '\n';
  }
}

}  // namespace corvane::cli

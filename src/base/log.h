// The structured, levelled log of the process. A Logger is a value copied freely; every copy
// writes to the same output. A record carries a level, named fields in the order they were
// added, the time and a message, and comes out either as one JSON object per line (for
// machines) or as a short coloured line (for a person at a console):
//
//   log.Info().Str("version", v).Int64("config_revision", r).Msg("agent starting");
//
// A record below the threshold is a null object: adding fields to it does no work at all.
// Each record is built privately and handed to the output in one piece, so records written
// by several threads at once never interleave.
#pragma once

#include "base/error.h"
#include "base/time.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Any value from -128 to 127 may serve as a threshold; records are written at the named
// levels trace to panic only.
enum class LogLevel : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kDisabled = 7,
};

// A level name (trace, debug, info, warn, error, fatal, panic, disabled) in any letter case,
// or a decimal number from -128 to 127; nothing when the text is neither.
[[nodiscard]] std::optional<LogLevel> ParseLogLevel(std::string_view text);

// The lower-case name of a level; empty for a number that names none.
std::string_view LogLevelName(LogLevel level);

enum class LogFormat { kJson, kConsole };

namespace internal {
struct LogCore;
}

class LogRecord;

class Logger {
 public:
  // Receives one complete record (ending in "\n") per call, from any thread at any time, so
  // it must be safe to call concurrently.
  using Writer = std::function<void(std::string_view record)>;
  using Clock = std::function<Timestamp()>;

  struct Options {
    LogLevel threshold = LogLevel::kInfo;
    LogFormat format = LogFormat::kJson;
    // Console form only: ANSI colours.
    bool color = false;
    // Standard error when unset.
    Writer writer;
    // The time written on each record; the wall clock when unset.
    Clock clock;
  };

  // Records at or above `threshold` to standard error: the console form when standard error
  // is a console, JSON lines otherwise; colours unless NO_COLOR is set and not empty.
  explicit Logger(LogLevel threshold = LogLevel::kInfo);
  explicit Logger(Options options);

  // A logger that writes nothing, for code that must be handed one.
  static Logger Discard();

  LogLevel Threshold() const;

  [[nodiscard]] LogRecord Trace() const;
  [[nodiscard]] LogRecord Debug() const;
  [[nodiscard]] LogRecord Info() const;
  [[nodiscard]] LogRecord Warn() const;
  [[nodiscard]] LogRecord Error() const;
  // A record at a level chosen at run time; only trace to panic write anything.
  [[nodiscard]] LogRecord At(LogLevel level) const;

 private:
  std::shared_ptr<const internal::LogCore> core_;
};

// One record being built. Msg() writes it; a record below the threshold writes nothing and
// each of its methods returns at once.
class LogRecord {
 public:
  LogRecord(LogRecord&&) noexcept = default;
  LogRecord& operator=(LogRecord&&) noexcept = default;
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;
  ~LogRecord() = default;

  // Whether this record will be written: callers may skip costly field values when not.
  bool Enabled() const { return core_ != nullptr; }

  LogRecord& Str(std::string_view key, std::string_view value);
  LogRecord& Int(std::string_view key, int value);
  LogRecord& Int64(std::string_view key, int64_t value);
  LogRecord& Bool(std::string_view key, bool value);
  // The failure's text under the key "error".
  LogRecord& Err(const corvane::Error& err);
  // Milliseconds with fraction.
  LogRecord& Dur(std::string_view key, Duration value);
  LogRecord& Strs(std::string_view key, std::span<const std::string> values);

  // Finishes the record with its message and writes it. A record is written at most once.
  void Msg(std::string_view message);

 private:
  friend class Logger;

  struct Field {
    std::string key;
    // The raw text of a string value, or the JSON form of any other value.
    std::string value;
    bool is_string;
  };

  LogRecord() = default;
  LogRecord(std::shared_ptr<const internal::LogCore> core, LogLevel level)
      : core_(std::move(core)), level_(level) {}
  LogRecord& add(std::string_view key, std::string value, bool is_string);

  // Null below the threshold.
  std::shared_ptr<const internal::LogCore> core_;
  LogLevel level_ = LogLevel::kDisabled;
  std::vector<Field> fields_;
};

}  // namespace corvane

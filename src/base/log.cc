/*
 * Turns chained logging calls into single text records. Logger::At compares a level with the
 * threshold in a shared, constant LogCore and returns either an empty LogRecord, whose methods
 * then do nothing, or one that holds the core. The field methods store values already formatted as
 * text. Msg takes the time, lays everything out as a JSON line or a console line and hands it to
 * the core's writer in one call.
 */
#include "base/log.h"

#include "base/env.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/std_output.h"

#include <algorithm>
#include <charconv>
#include <mutex>

namespace corvane {
namespace internal {

// The settings shared by a logger and its records; a record holds its own pointer, so they outlive
// the logger if need be. Nothing here locks, so a writer used from several threads must do that
// itself, as stderrWriter does.
struct LogCore {
  LogLevel threshold;
  LogFormat format;
  bool color;
  Logger::Writer writer;
  Logger::Clock clock;
};

}  // namespace internal

namespace {

struct LevelInfo {
  LogLevel level;
  std::string_view name;
  std::string_view tag;
  int color;  // SGR code of the console tag; 0 for none
};

constexpr LevelInfo kLevels[] = {
    {LogLevel::kTrace, "trace", "TRC", 34}, {LogLevel::kDebug, "debug", "DBG", 0},
    {LogLevel::kInfo, "info", "INF", 32},   {LogLevel::kWarn, "warn", "WRN", 33},
    {LogLevel::kError, "error", "ERR", 31}, {LogLevel::kFatal, "fatal", "FTL", 31},
    {LogLevel::kPanic, "panic", "PNC", 31}, {LogLevel::kDisabled, "disabled", "", 0},
};

// Gives null for a level without an entry, which ParseLogLevel can produce from a number.
const LevelInfo* findLevel(LogLevel level) {
  for (const LevelInfo& info : kLevels) {
    if (info.level == level) return &info;
  }
  return nullptr;
}

constexpr int kBold = 1;
constexpr int kRed = 31;
constexpr int kCyan = 36;
constexpr int kDarkGrey = 90;

void appendColored(std::string& out, std::string_view text, int code, bool color) {
  // Code 0 stands for plain text and writes no sequence at all, not even a reset.
  if (!color || code == 0) {
    out += text;
    return;
  }
  out += "\x1b[";
  out += std::to_string(code);
  out += 'm';
  out += text;
  // The reset ends all attributes, not just the one set here, so text after a nested piece loses
  // the outer color too.
  out += "\x1b[0m";
}

// A console value is written bare unless a reader could not tell where it ends or what its
// bytes are.
bool needsQuoting(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == ' ' || c == '"' || c == '\\' || c < 0x20 || c > 0x7e;
  });
}

// An empty NO_COLOR counts as unset; any other value asks for plain text, even "0".
bool noColorRequested() { return !GetEnv("NO_COLOR").value_or("").empty(); }

Logger::Writer stderrWriter() {
  // The system may take a large record in several pieces; the lock keeps the pieces of one
  // record together within this process.
  auto mu = std::make_shared<std::mutex>();
  // A mutex cannot be copied, so the closure holds a pointer to it, and copies of the writer share
  // one lock.
  return [mu](std::string_view record) {
    std::lock_guard<std::mutex> lock(*mu);
    WriteStd(StdStream::kErr, record);
  };
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower(text);
  // Only ASCII letters are lowered, without regard to the locale, so "WARN" and "Warn" both match.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  for (const LevelInfo& info : kLevels) {
    if (lower == info.name) return info.level;
  }
  // One optional sign: "+2" and "-1" are levels, "+-1" is not (from_chars takes only "-").
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must take up the whole text: "2x" stops early and is refused, as is empty text.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value < -128 || value > 127) return std::nullopt;
  return static_cast<LogLevel>(value);
}

std::string_view LogLevelName(LogLevel level) {
  const LevelInfo* info = findLevel(level);
  return info == nullptr ? std::string_view() : info->name;
}

// Sets up logging to standard error, in console form only when that is a console. With NO_COLOR in
// force EnableColor is not even called, and the null writer and clock are replaced by the other
// constructor.
Logger::Logger(LogLevel threshold)
    : Logger(Options{
          .threshold = threshold,
          .format = IsConsole(StdStream::kErr) ? LogFormat::kConsole : LogFormat::kJson,
          .color = !noColorRequested() && EnableColor(StdStream::kErr),
          .writer = nullptr,
          .clock = nullptr,
      }) {}

Logger::Logger(Options options) {
  // The defaults must be in place before the core is built, since it is constant from then on and
  // Msg calls both without a check.
  if (!options.writer) options.writer = stderrWriter();
  if (!options.clock) options.clock = [] { return Timestamp::Now(); };
  core_ = std::make_shared<const internal::LogCore>(internal::LogCore{
      .threshold = options.threshold,
      .format = options.format,
      .color = options.color,
      .writer = std::move(options.writer),
      .clock = std::move(options.clock),
  });
}

Logger Logger::Discard() {
  Options options;
  options.threshold = LogLevel::kDisabled;
  // A writer that does nothing is needed, because an empty one would be replaced by the stderr
  // writer.
  options.writer = [](std::string_view) {};
  return Logger(std::move(options));
}

LogLevel Logger::Threshold() const { return core_->threshold; }

LogRecord Logger::Trace() const { return At(LogLevel::kTrace); }
LogRecord Logger::Debug() const { return At(LogLevel::kDebug); }
LogRecord Logger::Info() const { return At(LogLevel::kInfo); }
LogRecord Logger::Warn() const { return At(LogLevel::kWarn); }
LogRecord Logger::Error() const { return At(LogLevel::kError); }

LogRecord Logger::At(LogLevel level) const {
  // The first two tests hold whatever the threshold is, so a threshold below kTrace lets through
  // no more than kTrace does.
  if (level < LogLevel::kTrace || level > LogLevel::kPanic || level < core_->threshold) {
    return LogRecord();
  }
  return LogRecord(core_, level);
}

// The flag tells Msg whether the value is plain text, to be escaped for JSON, or already JSON,
// such as 12, true or ["a"].
LogRecord& LogRecord::add(std::string_view key, std::string value, bool is_string) {
  fields_.push_back(Field{std::string(key), std::move(value), is_string});
  return *this;
}

LogRecord& LogRecord::Str(std::string_view key, std::string_view value) {
  // Tested before the value is copied or formatted, here and in the other field methods, so a
  // record that is turned away does none of that work.
  if (!core_) return *this;
  return add(key, std::string(value), true);
}

LogRecord& LogRecord::Int(std::string_view key, int value) {
  if (!core_) return *this;
  return add(key, std::to_string(value), false);
}

LogRecord& LogRecord::Int64(std::string_view key, int64_t value) {
  if (!core_) return *this;
  return add(key, std::to_string(value), false);
}

LogRecord& LogRecord::Bool(std::string_view key, bool value) {
  if (!core_) return *this;
  return add(key, value ? "true" : "false", false);
}

LogRecord& LogRecord::Err(const corvane::Error& err) {
  if (!core_) return *this;
  // Msg looks for this key in the console form, where it puts the field first and colors it.
  return add("error", err.Text(), true);
}

LogRecord& LogRecord::Dur(std::string_view key, Duration value) {
  if (!core_) return *this;
  std::string text;
  AppendJsonDouble(text, Milliseconds(value));  // always finite: it comes from an integer
  return add(key, std::move(text), false);
}

LogRecord& LogRecord::Strs(std::string_view key, std::span<const std::string> values) {
  if (!core_) return *this;
  // The list is stored as a finished JSON array, which both forms print as it is: a and b give
  // ["a","b"], and no values give [].
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    AppendJsonString(text, values[i]);
  }
  text += ']';
  return add(key, std::move(text), false);
}

void LogRecord::Msg(std::string_view message) {
  if (!core_) return;
  // Taking the core out first empties the record, so a second Msg does nothing. The local pointer
  // keeps the core alive until the writer has returned.
  std::shared_ptr<const internal::LogCore> core = std::move(core_);
  core_ = nullptr;
  // Relies on At letting through only levels from kTrace to kPanic and on kLevels having an entry
  // for each; a level added between them needs one too.
  const LevelInfo& level = *findLevel(level_);
  Timestamp now = core->clock();

  std::string out;
  if (core->format == LogFormat::kJson) {
    out += R"({"level":)";
    AppendJsonString(out, level.name);
    // Fields keep the order of the calls here, between the level and the time.
    for (const Field& f : fields_) {
      out += ',';
      AppendJsonString(out, f.key);
      out += ':';
      if (f.is_string) {
        AppendJsonString(out, f.value);
      } else {
        out += f.value;
      }
    }
    out += R"(,"time":)";
    AppendJsonString(out, FormatLocalRFC3339Seconds(now));
    out += R"(,"message":)";
    AppendJsonString(out, message);
    out += "}\n";
  } else {
    bool color = core->color;
    appendColored(out, FormatLocalClock(now), kDarkGrey, color);
    out += ' ';
    appendColored(out, level.tag, level.color, color);
    if (!message.empty()) {
      out += ' ';
      // Messages from info upwards are bold; code 0 leaves trace and debug plain.
      appendColored(out, message, level_ >= LogLevel::kInfo ? kBold : 0, color);
    }
    // The failure comes first, where the eye lands; the rest in a fixed order so that lines
    // of the same kind line up.
    std::stable_sort(fields_.begin(), fields_.end(), [](const Field& a, const Field& b) {
      bool a_error = a.key == "error", b_error = b.key == "error";
      if (a_error != b_error) return a_error;
      // Both keys are "error" or neither is by now. Two error fields must compare as equal, and
      // the stable sort then keeps them in call order, like other fields with the same key.
      return !a_error && a.key < b.key;
    });
    for (const Field& f : fields_) {
      out += ' ';
      appendColored(out, f.key + "=", kCyan, color);
      // Only strings are quoted. Numbers, booleans and lists stay bare, even a list with spaces or
      // quotes in it.
      std::string value = f.is_string && needsQuoting(f.value) ? QuoteString(f.value) : f.value;
      if (f.key == "error") {
        // Bold goes inside red, so the value follows both codes and two resets follow the value.
        // Without color both calls pass it on unchanged.
        std::string bold;
        appendColored(bold, value, kBold, color);
        appendColored(out, bold, kRed, color);
      } else {
        out += value;
      }
    }
    out += '\n';
  }
  fields_.clear();
  // The writer gets the whole record with its line end in a single call, so a lock around that
  // call keeps lines apart.
  core->writer(out);
}

}  // namespace corvane

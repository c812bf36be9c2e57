// A small exact JSON writer. Keys come out in the order the caller writes them, numbers in
// fixed forms, strings escaped the same way everywhere: the double quote, the backslash and
// \b \t \n \f \r get their two-character escapes, other control characters \u00xx, bytes
// that are not valid UTF-8 become \ufffd, and everything else is written unchanged.
//
// Reading JSON is done with nlohmann-json where needed; only writing is pinned down to the
// byte.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

void AppendJsonString(std::string& out, std::string_view s);

// The shortest decimal text that reads back to the same double, in plain notation from
// 1e-6 up to below 1e21 and in exponent notation outside (1e-7, 1e+21). Zero is "0".
// Returns false, writing nothing, for NaN and infinities, which JSON cannot hold.
bool AppendJsonDouble(std::string& out, double value);

class JsonWriter {
 public:
  // `indent` 0 writes compactly; otherwise each member or element goes on its own line,
  // indented by that many spaces per level, with ": " between key and value. Empty
  // objects and arrays stay "{}" and "[]".
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  // A non-finite value makes Finish() fail.
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Writes `json` as a value, unchanged; it must be one complete JSON value.
  JsonWriter& Raw(std::string_view json);

  // The text written, or the first error (a value JSON cannot represent).
  [[nodiscard]] Expected<std::string> Finish() &&;

 private:
  void BeforeValue();
  void NewLine();

  struct Level {
    bool object;
    int count;
  };

  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

}  // namespace corvane

/*
 * Builds JSON text by appending to one string. The value methods of JsonWriter first call
 * BeforeValue, which writes the comma and line break that the nesting stack calls for, and then
 * add their own text. The writer relies on its caller to pair Begin and End calls and to write a
 * Key before each object member. A number that JSON cannot hold is remembered as an error, which
 * Finish returns in place of the text.
 */
#include "base/json.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace corvane {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t len = Utf8SequenceLength(s, i);
      // Zero means that no valid sequence starts here. Just one byte is skipped, so the next one
      // is tried as a new start and a bad run gets one replacement per byte.
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

bool AppendJsonDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[64];
  double magnitude = std::fabs(value);
  // Zero is excluded because it lies below 1e-6 and would otherwise come out as 0e+0. The bounds
  // also keep plain notation short enough for the buffer.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  if (exponent) {
    // to_chars writes at least two exponent digits (1e-07); JSON readers and people
    // prefer the short form 1e-7.
    size_t e = text.find('e');
    // In "1e-07" the mantissa is "1", the sign "-" and the digits "07", which shrink to "7". At
    // least one digit remains.
    std::string_view mantissa = text.substr(0, e);
    char sign = text[e + 1];
    std::string_view digits = text.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    out.append(mantissa);
    out += 'e';
    out += sign;
    out.append(digits);
  } else {
    out.append(text);
  }
  return true;
}

void JsonWriter::NewLine() {
  out_ += '\n';
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  // The value after a key needs no comma or line break, as Key has already passed through here and
  // counted the member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  // The first entry is counted too, though it gets no comma; the End methods read the count to
  // recognize an empty level.
  if (level.count++ > 0) out_ += ',';
  if (indent_ > 0) NewLine();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  bool empty = stack_.back().count == 0;
  // The level goes before the line break is written, so the closing brace lines up with the line
  // that opened the object.
  stack_.pop_back();
  if (indent_ > 0 && !empty) NewLine();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (indent_ > 0 && !empty) NewLine();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  if (!AppendJsonDouble(out_, value)) {
    // Only the first failure is kept. The null fills the value's place so that writing can go on.
    if (!error_) error_ = Error(fmt::format("json: unsupported value: {}", value));
    out_ += "null";
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

// Works only on an rvalue, as in std::move(w).Finish(), because the text is moved out of the
// writer.
Expected<std::string> JsonWriter::Finish() && {
  if (error_) return Unexpected(*error_);
  return std::move(out_);
}

}  // namespace corvane

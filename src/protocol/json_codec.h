// Reading and writing records as JSON under one set of rules, shared by the agent API, the
// spool and config.json. A record lists its members once, in order, in a DescribeFields
// overload pair found by argument-dependent lookup:
//
//   void DescribeFields(FieldWriter& v, const Thing& r);
//   void DescribeFields(FieldReader& v, Thing& r);
//
// (usually both forwarding to one template that calls v.Field("key", r.member, Emit::...)).
//
// Writing: keys in the listed order; kOmitEmpty leaves out "", 0, false, an absent or empty
// list or map and an absent number, and otherwise an absent list, map or number is null;
// map entries in ascending byte order of their keys; numbers exactly (doubles in the
// shortest form that reads back to the same value); times in UTC with the trimmed fraction.
//
// Reading: unknown keys are ignored; a missing key or a null keeps the member as it was,
// except that a list or map given as null becomes absent. A wrong JSON type, an integer
// written with a fraction or exponent or out of its type's range, or a time that is not
// RFC 3339 makes the whole record unreadable, and the value read into is left untouched.
// Keys match exactly, letter case included; when a key appears twice the last one counts.
//
// An unset time is written as the peer's zero time, 0001-01-01T00:00:00Z, and that instant
// reads back as unset.
//
// Before parsing, the reader runs the description once without a document to learn the
// keys it asks for; the parser keeps only those (and, under them, only what can be read or
// shows why it cannot), so unknown members cost no memory. A description therefore names
// the same keys whatever values the record holds. Measured (bench/json_read_benchmark),
// reading a 1 MiB reply adds under 1 KiB of heap when most of it is unknown, about 4 MiB
// for one long string and 5 MiB for 40,000 list entries (the record itself holding most).
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::protocol {

using StringList = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

enum class Emit { kAlways, kOmitEmpty };

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Deeper documents are refused: nothing the agent reads nests more than a few levels, and
// the limit keeps a hostile document from exhausting the stack.
inline constexpr int kMaxJsonDepth = 1000;

class FieldWriter;
class FieldReader;

template <typename R>
concept Writable = requires(FieldWriter& w, const R& r) {
  DescribeFields(w, r);
};
template <typename R>
concept Readable = requires(FieldReader& v, R& r) {
  DescribeFields(v, r);
};

class FieldWriter {
 public:
  explicit FieldWriter(int indent) : out_(indent) {}

  void Field(std::string_view key, const std::string& value, Emit emit = Emit::kAlways);
  void Field(std::string_view key, int64_t value, Emit emit = Emit::kAlways);
  void Field(std::string_view key, uint64_t value, Emit emit = Emit::kAlways);
  void Field(std::string_view key, bool value, Emit emit = Emit::kAlways);
  void Field(std::string_view key, double value, Emit emit = Emit::kAlways);
  void Field(std::string_view key, const std::optional<double>& value, Emit emit = Emit::kAlways);
  void Field(std::string_view key, const std::optional<Timestamp>& value,
             Emit emit = Emit::kAlways);
  void Field(std::string_view key, const std::optional<StringList>& value,
             Emit emit = Emit::kAlways);
  void Field(std::string_view key, const std::optional<StringMap>& value,
             Emit emit = Emit::kAlways);

  // A nested record, always written (an empty one as {}).
  template <Writable R>
  void Field(std::string_view key, const R& record, Emit = Emit::kAlways) {
    out_.Key(key);
    Object(record);
  }

  template <Writable R>
  void Field(std::string_view key, const std::optional<std::vector<R>>& records,
             Emit emit = Emit::kAlways) {
    if (emit == Emit::kOmitEmpty && (!records || records->empty())) return;
    out_.Key(key);
    if (!records) {
      out_.Null();
      return;
    }
    out_.BeginArray();
    for (const R& r : *records) Object(r);
    out_.EndArray();
  }

  // The members of `record` at this level, not nested under a key.
  template <Writable R>
  void Inline(const R& record) {
    DescribeFields(*this, record);
  }

  // `record` as an object value.
  template <Writable R>
  void Object(const R& record) {
    out_.BeginObject();
    DescribeFields(*this, record);
    out_.EndObject();
  }

  // The text, or the first value that JSON cannot hold (a non-finite number, a time
  // outside the years 0000-9999).
  [[nodiscard]] Expected<std::string> Finish() &&;

 private:
  JsonWriter out_;
  std::optional<Error> error_;
};

namespace internal {
struct JsonNode;
struct Document;
class Schema;
enum class Want : uint8_t;
// What may follow the document's first value.
enum class Rest : uint8_t { kNothing, kIgnored };
// Parses `json` and, unless it is null, hands its top-level object to `describe`.
[[nodiscard]] Expected<void> ReadObject(std::string_view json, size_t max_bytes, Rest rest,
                                        const std::function<void(FieldReader&)>& describe);
}  // namespace internal

class FieldReader {
 public:
  // The Emit argument only lets one description serve both directions.
  void Field(std::string_view key, std::string& value, Emit = Emit::kAlways);
  void Field(std::string_view key, int64_t& value, Emit = Emit::kAlways);
  void Field(std::string_view key, uint64_t& value, Emit = Emit::kAlways);
  void Field(std::string_view key, bool& value, Emit = Emit::kAlways);
  void Field(std::string_view key, double& value, Emit = Emit::kAlways);
  void Field(std::string_view key, std::optional<double>& value, Emit = Emit::kAlways);
  void Field(std::string_view key, std::optional<Timestamp>& value, Emit = Emit::kAlways);
  void Field(std::string_view key, std::optional<StringList>& value, Emit = Emit::kAlways);
  void Field(std::string_view key, std::optional<StringMap>& value, Emit = Emit::kAlways);

  template <Readable R>
  void Field(std::string_view key, R& record, Emit = Emit::kAlways) {
    if (std::optional<FieldReader> sub = object(key)) DescribeFields(*sub, record);
  }

  template <Readable R>
  void Field(std::string_view key, std::optional<std::vector<R>>& records, Emit = Emit::kAlways) {
    if (std::optional<FieldReader> learner = elementKeys(key)) {
      R probe{};
      DescribeFields(*learner, probe);
      return;
    }
    const internal::JsonNode* e = nullptr;
    size_t size = 0;
    switch (recordList(key, e, size)) {
      case Slot::kKeep:
        return;
      case Slot::kNull:
        records.reset();
        return;
      case Slot::kValue:
        break;
    }
    std::vector<R> out(size);
    for (size_t i = 0; i < size && !Failed(); ++i, e = next(e)) {
      if (std::optional<FieldReader> sub = element(key, e, i)) DescribeFields(*sub, out[i]);
    }
    if (!Failed()) records = std::move(out);
  }

  template <Readable R>
  void Inline(R& record) {
    DescribeFields(*this, record);
  }

  bool Failed() const { return error_->has_value(); }

 private:
  enum class Slot { kKeep, kNull, kValue };

  FieldReader(const internal::Document* doc, const internal::JsonNode* object, std::string path,
              std::optional<Error>* error)
      : doc_(doc), node_(object), path_(std::move(path)), error_(error) {}
  // A reader that reads nothing: it notes which keys the description asks for, and what
  // it expects under each, in `keys`.
  FieldReader(internal::Schema* keys, std::optional<Error>* error)
      : learning_(keys), error_(error) {}

  // The member's node, or nullptr when it is missing (or reading already failed, or keys
  // are being learned). `want` says what the caller will accept there.
  const internal::JsonNode* find(std::string_view key, internal::Want want) const;
  // The same, but nullptr for a null too.
  const internal::JsonNode* member(std::string_view key, internal::Want want) const;
  std::string pathOf(std::string_view key) const;
  void failType(std::string_view key, const internal::JsonNode& node, std::string_view want);
  std::optional<FieldReader> object(std::string_view key);
  // While keys are being learned: the learner of the elements of the list under `key`.
  std::optional<FieldReader> elementKeys(std::string_view key);
  // The list's first element and how many there are.
  Slot list(std::string_view key, internal::Want want, const internal::JsonNode*& first,
            size_t& size);
  Slot recordList(std::string_view key, const internal::JsonNode*& first, size_t& size);
  // The element after `e` in its list.
  static const internal::JsonNode* next(const internal::JsonNode* e);
  std::optional<FieldReader> element(std::string_view key, const internal::JsonNode* e, size_t i);

  friend Expected<void> internal::ReadObject(std::string_view json, size_t max_bytes,
                                             internal::Rest rest,
                                             const std::function<void(FieldReader&)>& describe);

  const internal::Document* doc_ = nullptr;
  const internal::JsonNode* node_ = nullptr;
  internal::Schema* learning_ = nullptr;
  std::string path_;  // "managed", "records[2]"; empty at the top
  std::optional<Error>* error_;
};

// `value` as a JSON object; `indent` 0 writes compactly, otherwise one member per line.
template <Writable T>
[[nodiscard]] Expected<std::string> ToJson(const T& value, int indent = 0) {
  FieldWriter w(indent);
  w.Object(value);
  return std::move(w).Finish();
}

// Reads `json` into `into`, which keeps what the text does not mention. On failure `into`
// is unchanged. Texts longer than `max_bytes` are refused unread.
template <Readable T>
[[nodiscard]] Expected<void> ReadJson(std::string_view json, T& into, size_t max_bytes = kNoLimit) {
  T copy = into;
  Expected<void> ok = internal::ReadObject(json, max_bytes, internal::Rest::kNothing,
                                           [&](FieldReader& r) { DescribeFields(r, copy); });
  if (ok) into = std::move(copy);
  return ok;
}

// A freshly made T read from `json`.
template <Readable T>
[[nodiscard]] Expected<T> ParseJson(std::string_view json, size_t max_bytes = kNoLimit) {
  T value{};
  Expected<void> ok = ReadJson(json, value, max_bytes);
  if (!ok) return Unexpected(ok.error());
  return value;
}

// A freshly made T read from the first JSON value in `json`; whatever follows that value is
// not looked at (a reply body may go on, or have been cut after the value). An incomplete
// first value fails like malformed text.
template <Readable T>
[[nodiscard]] Expected<T> ParseFirstJson(std::string_view json) {
  T value{};
  Expected<void> ok = internal::ReadObject(json, kNoLimit, internal::Rest::kIgnored,
                                           [&](FieldReader& r) { DescribeFields(r, value); });
  if (!ok) return Unexpected(ok.error());
  return value;
}

}  // namespace corvane::protocol

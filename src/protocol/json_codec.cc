#include "protocol/json_codec.h"

#include "base/quote.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

namespace corvane::protocol {
namespace internal {

// A parsed document that keeps what nlohmann's own tree would lose: whether a number was
// written as an integer. Integers arrive exactly; any other number keeps its text, so an
// integer field can tell 1.0, 1e2 and an out-of-range 2^64 apart from a plain integer.
struct JsonNode {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;                // a string's value, or a non-integer number as written
  std::vector<std::string> keys;   // object members, in document order
  std::vector<JsonNode> children;  // object member values or array elements
};

}  // namespace internal

namespace {

using internal::JsonNode;
using Kind = JsonNode::Kind;

// 0001-01-01T00:00:00Z: what the peer writes for "no time".
constexpr int64_t kZeroTimeSeconds = -62135596800;
// The years 0000 to 9999, the range an RFC 3339 text can hold.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

std::string_view kindName(const JsonNode& node) {
  switch (node.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  JsonNode root;
  std::optional<std::string> error;

  bool null() override { return add(JsonNode{}) != nullptr; }
  bool boolean(bool val) override {
    JsonNode n;
    n.kind = Kind::kBool;
    n.boolean = val;
    return add(std::move(n)) != nullptr;
  }
  bool number_integer(number_integer_t val) override {
    JsonNode n;
    n.kind = Kind::kInt;
    n.int_value = val;
    return add(std::move(n)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t val) override {
    JsonNode n;
    n.kind = Kind::kUint;
    n.uint_value = val;
    return add(std::move(n)) != nullptr;
  }
  bool number_float(number_float_t val, const string_t& s) override {
    JsonNode n;
    n.kind = Kind::kFloat;
    n.float_value = val;
    n.text = s;
    return add(std::move(n)) != nullptr;
  }
  bool string(string_t& val) override {
    JsonNode n;
    n.kind = Kind::kString;
    n.text = std::move(val);
    return add(std::move(n)) != nullptr;
  }
  bool binary(binary_t&) override {
    error = "json: binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Kind::kObject); }
  bool key(string_t& val) override {
    pending_key_ = std::move(val);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Kind::kArray); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // what() starts with "[json.exception.parse_error.101] "; the rest is the useful part.
    std::string_view text = ex.what();
    if (size_t end = text.find("] "); !text.empty() && text[0] == '[' && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    error = "json: " + std::string(text);
    return false;
  }

 private:
  JsonNode* add(JsonNode node) {
    if (stack_.empty()) {
      root = std::move(node);
      return &root;
    }
    JsonNode& parent = *stack_.back();
    if (parent.kind == Kind::kObject) parent.keys.push_back(std::move(pending_key_));
    parent.children.push_back(std::move(node));
    return &parent.children.back();
  }

  bool open(Kind kind) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) {
      error = fmt::format("json: nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    JsonNode n;
    n.kind = kind;
    // Pointers to open containers stay valid: a container only gains siblings after it
    // has been closed and taken off the stack.
    stack_.push_back(add(std::move(n)));
    return true;
  }

  std::vector<JsonNode*> stack_;
  std::string pending_key_;
};

}  // namespace

namespace internal {

Expected<void> ReadObject(std::string_view json, size_t max_bytes,
                          const std::function<void(FieldReader&)>& describe) {
  if (json.size() > max_bytes) {
    return Unexpected(
        Error(fmt::format("json: {} bytes exceed the limit of {} bytes", json.size(), max_bytes)));
  }
  TreeBuilder builder;
  try {
    if (!nlohmann::json::sax_parse(json.begin(), json.end(), &builder)) {
      return Unexpected(Error(builder.error.value_or("json: malformed")));
    }
  } catch (const std::exception& e) {
    return Unexpected(Error(std::string("json: ") + e.what()));
  }
  const JsonNode& root = builder.root;
  if (root.kind == Kind::kNull) return {};
  if (root.kind != Kind::kObject) {
    return Unexpected(Error(fmt::format("json: expected object, got {}", kindName(root))));
  }
  std::optional<Error> error;
  FieldReader reader(&root, "", &error);
  describe(reader);
  if (error) return Unexpected(*error);
  return {};
}

}  // namespace internal

// --- reading ---

const JsonNode* FieldReader::find(std::string_view key) const {
  if (Failed()) return nullptr;
  // From the back: when a key appears twice, the last one counts.
  for (size_t i = node_->keys.size(); i-- > 0;) {
    if (node_->keys[i] == key) return &node_->children[i];
  }
  return nullptr;
}

const JsonNode* FieldReader::member(std::string_view key) const {
  const JsonNode* n = find(key);
  return n != nullptr && n->kind != Kind::kNull ? n : nullptr;
}

std::string FieldReader::pathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void FieldReader::failType(std::string_view key, const JsonNode& node, std::string_view want) {
  *error_ = Error(fmt::format("json: field {}: expected {}, got {}", QuoteString(pathOf(key)), want,
                              kindName(node)));
}

namespace {

// Whether a number's text is an integer (no fraction, no exponent) that simply did not fit.
bool isIntegerText(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

std::optional<int64_t> toInt64(const JsonNode& n) {
  if (n.kind == Kind::kInt) return n.int_value;
  if (n.kind == Kind::kUint && n.uint_value <= uint64_t(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(n.uint_value);
  }
  return std::nullopt;
}

std::string numberText(const JsonNode& n) {
  switch (n.kind) {
    case Kind::kInt:
      return fmt::format("{}", n.int_value);
    case Kind::kUint:
      return fmt::format("{}", n.uint_value);
    default:
      return n.text;
  }
}

}  // namespace

void FieldReader::Field(std::string_view key, std::string& value, Emit) {
  const JsonNode* n = member(key);
  if (n == nullptr) return;
  if (n->kind != Kind::kString) return failType(key, *n, "string");
  value = n->text;
}

void FieldReader::Field(std::string_view key, int64_t& value, Emit) {
  const JsonNode* n = member(key);
  if (n == nullptr) return;
  if (n->kind != Kind::kInt && n->kind != Kind::kUint && n->kind != Kind::kFloat) {
    return failType(key, *n, "integer");
  }
  std::optional<int64_t> v = toInt64(*n);
  if (!v) {
    bool range = n->kind != Kind::kFloat || isIntegerText(n->text);
    *error_ = Error(fmt::format("json: field {}: {} {} int64", QuoteString(pathOf(key)),
                                numberText(*n), range ? "is out of range for" : "is not an"));
    return;
  }
  value = *v;
}

void FieldReader::Field(std::string_view key, uint64_t& value, Emit) {
  const JsonNode* n = member(key);
  if (n == nullptr) return;
  if (n->kind != Kind::kInt && n->kind != Kind::kUint && n->kind != Kind::kFloat) {
    return failType(key, *n, "integer");
  }
  if (n->kind != Kind::kUint) {
    bool range = n->kind != Kind::kFloat || isIntegerText(n->text);
    *error_ = Error(fmt::format("json: field {}: {} {} uint64", QuoteString(pathOf(key)),
                                numberText(*n), range ? "is out of range for" : "is not a"));
    return;
  }
  value = n->uint_value;
}

void FieldReader::Field(std::string_view key, bool& value, Emit) {
  const JsonNode* n = member(key);
  if (n == nullptr) return;
  if (n->kind != Kind::kBool) return failType(key, *n, "bool");
  value = n->boolean;
}

void FieldReader::Field(std::string_view key, double& value, Emit) {
  const JsonNode* n = member(key);
  if (n == nullptr) return;
  switch (n->kind) {
    case Kind::kInt:
      value = static_cast<double>(n->int_value);
      return;
    case Kind::kUint:
      value = static_cast<double>(n->uint_value);
      return;
    case Kind::kFloat:
      value = n->float_value;
      return;
    default:
      return failType(key, *n, "number");
  }
}

void FieldReader::Field(std::string_view key, std::optional<double>& value, Emit emit) {
  if (member(key) == nullptr) return;
  double v = 0;
  Field(key, v, emit);
  if (!Failed()) value = v;
}

void FieldReader::Field(std::string_view key, std::optional<Timestamp>& value, Emit) {
  const JsonNode* n = member(key);
  if (n == nullptr) return;
  if (n->kind != Kind::kString) return failType(key, *n, "time string");
  Expected<Timestamp> t = ParseRFC3339(n->text);
  if (!t) {
    *error_ = Wrap(t.error(), fmt::format("json: field {}", QuoteString(pathOf(key))));
    return;
  }
  if (t->UnixSeconds() == kZeroTimeSeconds && t->Nanos() == 0) {
    value.reset();
  } else {
    value = *t;
  }
}

void FieldReader::Field(std::string_view key, std::optional<StringList>& value, Emit) {
  const JsonNode* array = nullptr;
  size_t size = 0;
  switch (list(key, array, size)) {
    case Slot::kKeep:
      return;
    case Slot::kNull:
      value.reset();
      return;
    case Slot::kValue:
      break;
  }
  StringList out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    const JsonNode& e = array->children[i];
    if (e.kind == Kind::kNull) {
      out.emplace_back();
    } else if (e.kind == Kind::kString) {
      out.push_back(e.text);
    } else {
      return failType(fmt::format("{}[{}]", key, i), e, "string");
    }
  }
  value = std::move(out);
}

void FieldReader::Field(std::string_view key, std::optional<StringMap>& value, Emit) {
  const JsonNode* n = find(key);
  if (n == nullptr) return;
  if (n->kind == Kind::kNull) {
    value.reset();
    return;
  }
  if (n->kind != Kind::kObject) return failType(key, *n, "object");
  StringMap out;
  for (size_t i = 0; i < n->keys.size(); ++i) {
    const JsonNode& v = n->children[i];
    if (v.kind == Kind::kNull) {
      out[n->keys[i]];
    } else if (v.kind == Kind::kString) {
      out[n->keys[i]] = v.text;
    } else {
      return failType(fmt::format("{}.{}", key, n->keys[i]), v, "string");
    }
  }
  value = std::move(out);
}

std::optional<FieldReader> FieldReader::object(std::string_view key) {
  const JsonNode* n = member(key);
  if (n == nullptr) return std::nullopt;
  if (n->kind != Kind::kObject) {
    failType(key, *n, "object");
    return std::nullopt;
  }
  return FieldReader(n, pathOf(key), error_);
}

FieldReader::Slot FieldReader::list(std::string_view key, const JsonNode*& array, size_t& size) {
  const JsonNode* n = find(key);
  if (n == nullptr) return Slot::kKeep;
  if (n->kind == Kind::kNull) return Slot::kNull;
  if (n->kind != Kind::kArray) {
    failType(key, *n, "array");
    return Slot::kKeep;
  }
  array = n;
  size = n->children.size();
  return Slot::kValue;
}

std::optional<FieldReader> FieldReader::element(std::string_view key, const JsonNode* array,
                                                size_t i) {
  const JsonNode& e = array->children[i];
  std::string element_key = fmt::format("{}[{}]", key, i);
  if (e.kind == Kind::kNull) return std::nullopt;
  if (e.kind != Kind::kObject) {
    failType(element_key, e, "object");
    return std::nullopt;
  }
  return FieldReader(&e, pathOf(element_key), error_);
}

// --- writing ---

void FieldWriter::Field(std::string_view key, const std::string& value, Emit emit) {
  if (emit == Emit::kOmitEmpty && value.empty()) return;
  out_.Key(key).String(value);
}

void FieldWriter::Field(std::string_view key, int64_t value, Emit emit) {
  if (emit == Emit::kOmitEmpty && value == 0) return;
  out_.Key(key).Int(value);
}

void FieldWriter::Field(std::string_view key, uint64_t value, Emit emit) {
  if (emit == Emit::kOmitEmpty && value == 0) return;
  out_.Key(key).Uint(value);
}

void FieldWriter::Field(std::string_view key, bool value, Emit emit) {
  if (emit == Emit::kOmitEmpty && !value) return;
  out_.Key(key).Bool(value);
}

void FieldWriter::Field(std::string_view key, double value, Emit emit) {
  if (emit == Emit::kOmitEmpty && value == 0) return;
  out_.Key(key).Double(value);
}

void FieldWriter::Field(std::string_view key, const std::optional<double>& value, Emit emit) {
  if (!value) {
    if (emit == Emit::kAlways) out_.Key(key).Null();
    return;
  }
  out_.Key(key).Double(*value);
}

void FieldWriter::Field(std::string_view key, const std::optional<Timestamp>& value, Emit emit) {
  if (emit == Emit::kOmitEmpty && !value) return;
  Timestamp t = value.value_or(Timestamp::FromUnix(kZeroTimeSeconds, 0));
  if (t.UnixSeconds() < kFirstSecond || t.UnixSeconds() > kLastSecond) {
    // Written anyway it could never be read back; refuse it like a non-finite number.
    if (!error_) {
      error_ = Error(fmt::format("json: field {}: time outside the years 0000-9999",
                                 QuoteString(std::string(key))));
    }
  }
  out_.Key(key).String(FormatRFC3339(t));
}

void FieldWriter::Field(std::string_view key, const std::optional<StringList>& value, Emit emit) {
  if (emit == Emit::kOmitEmpty && (!value || value->empty())) return;
  out_.Key(key);
  if (!value) {
    out_.Null();
    return;
  }
  out_.BeginArray();
  for (const std::string& s : *value) out_.String(s);
  out_.EndArray();
}

void FieldWriter::Field(std::string_view key, const std::optional<StringMap>& value, Emit emit) {
  if (emit == Emit::kOmitEmpty && (!value || value->empty())) return;
  out_.Key(key);
  if (!value) {
    out_.Null();
    return;
  }
  // std::map orders std::string keys by unsigned byte value, the order the peer expects.
  out_.BeginObject();
  for (const auto& [k, v] : *value) out_.Key(k).String(v);
  out_.EndObject();
}

Expected<std::string> FieldWriter::Finish() && {
  if (error_) return Unexpected(*error_);
  return std::move(out_).Finish();
}

}  // namespace corvane::protocol

#include "protocol/json_codec.h"

#include "base/quote.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

namespace corvane::protocol {
namespace internal {

// A parsed document, laid out flat: every value is one 32-byte node, each container before
// its members or elements, and every name, string and number text in one shared buffer.
// Besides the value it keeps what nlohmann's own tree would lose: whether a number was
// written as an integer. Integers arrive exactly; any other number keeps its text, so an
// integer field can tell 1.0, 1e2 and an out-of-range 2^64 apart from a plain integer.
struct JsonNode {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  uint32_t size = 1;    // nodes in this subtree, itself included: its next sibling is this + size
  uint32_t key_at = 0;  // an object member's name, in Document::text
  uint32_t key_len = 0;
  uint32_t text_at = 0;  // a string's value, or a non-integer number as written
  uint32_t text_len = 0;
  union {
    int64_t int_value = 0;
    uint64_t uint_value;
    double float_value;
    uint32_t count;  // a container's members or elements (those kept)
  };
};
static_assert(sizeof(JsonNode) == 32);

struct Document {
  std::vector<JsonNode> nodes;
  std::string text;

  std::string_view Key(const JsonNode& n) const { return {text.data() + n.key_at, n.key_len}; }
  std::string_view Text(const JsonNode& n) const { return {text.data() + n.text_at, n.text_len}; }
};

// What a description accepts under a key.
enum class Want : uint8_t {
  kScalar,      // a string, number, bool or time
  kStringList,  // an array of strings
  kStringMap,   // an object of strings
  kRecord,      // an object read by a description
  kRecordList,  // an array of those
  kAnything,    // described twice in different ways: kept whole
};

// The keys a description reads from one object.
class Schema {
 public:
  struct Member {
    std::string key;
    Want want;
    std::unique_ptr<Schema> record;  // the keys of a record or of a list's records
  };

  Member& Add(std::string_view key, Want want) {
    for (Member& m : members_) {
      if (m.key == key) {
        if (m.want != want) m.want = Want::kAnything;
        if (!m.record) m.record = std::make_unique<Schema>();
        return m;
      }
    }
    bool records = want == Want::kRecord || want == Want::kRecordList;
    members_.push_back({std::string(key), want, records ? std::make_unique<Schema>() : nullptr});
    return members_.back();
  }

  const Member* Find(std::string_view key) const {
    for (const Member& m : members_) {
      if (m.key == key) return &m;
    }
    return nullptr;
  }

 private:
  std::vector<Member> members_;
};

}  // namespace internal

namespace {

using internal::Document;
using internal::JsonNode;
using internal::Schema;
using internal::Want;
using Kind = JsonNode::Kind;

// 0001-01-01T00:00:00Z: what the peer writes for "no time".
constexpr int64_t kZeroTimeSeconds = -62135596800;
// The years 0000 to 9999, the range an RFC 3339 text can hold.
constexpr int64_t kFirstSecond = -62167219200;
constexpr int64_t kLastSecond = 253402300799;

// Offsets into the document's text buffer are 32-bit, and nothing kept is longer than the
// text it came from.
constexpr size_t kMaxText = std::numeric_limits<uint32_t>::max();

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

// Error texts quote what was read, which can be as long as the document: a cut-off reply
// of a megabyte would otherwise be logged whole.
constexpr size_t kMaxQuoted = 64;

// `message` with the part quoted after "last read: " shortened to kMaxQuoted bytes.
std::string shortened(std::string_view message) {
  constexpr std::string_view kLastRead = "last read: '";
  size_t from = message.find(kLastRead);
  if (from == std::string_view::npos) return std::string(message);
  from += kLastRead.size();
  size_t to = message.rfind('\'');
  if (to == std::string_view::npos || to < from || to - from <= kMaxQuoted) {
    return std::string(message);
  }
  return fmt::format("{}...{}", message.substr(0, from + kMaxQuoted), message.substr(to));
}

// Whether a container whose description wants `want` can be read as one.
std::optional<Want> containerWant(Want want, Kind kind) {
  switch (want) {
    case Want::kAnything:
      return Want::kAnything;
    case Want::kRecord:
    case Want::kStringMap:
      if (kind == Kind::kObject) return want;
      return std::nullopt;
    case Want::kRecordList:
    case Want::kStringList:
      if (kind == Kind::kArray) return want;
      return std::nullopt;
    case Want::kScalar:
      return std::nullopt;
  }
  return std::nullopt;
}

// Builds the document from the parser's events, keeping only what the reader will look at:
// the members the description names (the last of equal keys counts, so all are kept), and
// under them what can be read. A value of the wrong kind is kept as its kind alone, since
// reading stops there; in a list or map, reading stops at the first element of the wrong
// kind, so nothing after it is kept. Everything else is only checked for syntax and depth.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(const Schema& root) : root_(root) {}

  Document doc;
  std::optional<std::string> error;

  bool null() override { return scalar(JsonNode{}); }
  bool boolean(bool val) override {
    JsonNode n;
    n.kind = Kind::kBool;
    n.boolean = val;
    return scalar(n);
  }
  bool number_integer(number_integer_t val) override {
    JsonNode n;
    n.kind = Kind::kInt;
    n.int_value = val;
    return scalar(n);
  }
  bool number_unsigned(number_unsigned_t val) override {
    JsonNode n;
    n.kind = Kind::kUint;
    n.uint_value = val;
    return scalar(n);
  }
  bool number_float(number_float_t val, const string_t& s) override {
    JsonNode n;
    n.kind = Kind::kFloat;
    n.float_value = val;
    return scalar(n, s);
  }
  bool string(string_t& val) override {
    JsonNode n;
    n.kind = Kind::kString;
    return scalar(n, val);
  }
  bool binary(binary_t&) override {
    error = "json: binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(Kind::kObject); }
  bool key(string_t& val) override {
    if (skipped_ > 0) return true;
    const Frame& f = frames_.back();
    member_ = nullptr;
    if (f.want == Want::kRecord) {
      member_ = f.schema->Find(val);
      if (member_ == nullptr) return true;
    }
    key_.assign(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // what() starts with "[json.exception.parse_error.101] "; the rest is the useful part.
    std::string_view text = ex.what();
    if (size_t end = text.find("] "); !text.empty() && text[0] == '[' && end != text.npos) {
      text.remove_prefix(end + 2);
    }
    error = "json: " + shortened(text);
    return false;
  }

 private:
  struct Frame {
    uint32_t node;
    Want want;  // kRecord, kRecordList, kStringList, kStringMap or kAnything
    const Schema* schema;
    bool ended = false;  // an element of the wrong kind was kept; nothing after it is
  };

  // What the value that comes next is wanted as, or nullopt when it is not kept.
  std::optional<Want> slot() const {
    if (skipped_ > 0) return std::nullopt;
    if (frames_.empty()) return Want::kRecord;
    const Frame& f = frames_.back();
    if (f.ended) return std::nullopt;
    switch (f.want) {
      case Want::kRecord:
        if (member_ == nullptr) return std::nullopt;
        return member_->want;
      case Want::kRecordList:
        return Want::kRecord;
      case Want::kStringList:
      case Want::kStringMap:
        return Want::kScalar;
      default:
        return Want::kAnything;
    }
  }

  // The schema of the record the next value is read as.
  const Schema* slotSchema() const {
    if (frames_.empty()) return &root_;
    const Frame& f = frames_.back();
    if (f.want == Want::kRecordList) return f.schema;
    return member_ != nullptr ? member_->record.get() : nullptr;
  }

  // Whether reading stops at an element of kind `kind` in the innermost container.
  bool endsContainer(Kind kind) const {
    if (frames_.empty()) return false;
    switch (frames_.back().want) {
      case Want::kStringList:
      case Want::kStringMap:
        return kind != Kind::kString && kind != Kind::kNull;
      case Want::kRecordList:
        return kind != Kind::kObject && kind != Kind::kNull;
      default:
        return false;
    }
  }

  void add(JsonNode n, std::string_view text) {
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      ++doc.nodes[f.node].count;
      if (doc.nodes[f.node].kind == Kind::kObject) {
        n.key_at = static_cast<uint32_t>(doc.text.size());
        n.key_len = static_cast<uint32_t>(key_.size());
        doc.text += key_;
      }
      if (endsContainer(n.kind)) f.ended = true;
    }
    n.text_at = static_cast<uint32_t>(doc.text.size());
    n.text_len = static_cast<uint32_t>(text.size());
    doc.text += text;
    doc.nodes.push_back(n);
  }

  bool scalar(JsonNode n, std::string_view text = {}) {
    if (slot()) add(n, text);
    return true;
  }

  bool open(Kind kind) {
    if (frames_.size() + skipped_ >= static_cast<size_t>(kMaxJsonDepth)) {
      error = fmt::format("json: nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    std::optional<Want> want = slot();
    if (!want) {
      ++skipped_;
      return true;
    }
    const Schema* schema = slotSchema();
    bool ends = endsContainer(kind);
    JsonNode n;
    n.kind = kind;
    n.count = 0;
    add(n, {});
    std::optional<Want> inner = containerWant(*want, kind);
    if (ends || !inner) {
      // Kept as its kind only: reading fails on it without looking inside.
      ++skipped_;
      return true;
    }
    frames_.push_back({static_cast<uint32_t>(doc.nodes.size() - 1), *inner, schema});
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    uint32_t node = frames_.back().node;
    frames_.pop_back();
    doc.nodes[node].size = static_cast<uint32_t>(doc.nodes.size() - node);
    return true;
  }

  const Schema& root_;
  std::vector<Frame> frames_;               // the open containers that are kept
  size_t skipped_ = 0;                      // open containers inside one that is not kept
  const Schema::Member* member_ = nullptr;  // the described member whose value comes next
  std::string key_;                         // and its name
};

}  // namespace

namespace internal {

Expected<void> ReadObject(std::string_view json, size_t max_bytes, Rest rest,
                          const std::function<void(FieldReader&)>& describe) {
  max_bytes = std::min(max_bytes, kMaxText);
  if (json.size() > max_bytes) {
    return Unexpected(
        Error(fmt::format("json: {} bytes exceed the limit of {} bytes", json.size(), max_bytes)));
  }
  Schema schema;
  std::optional<Error> error;
  {
    FieldReader learner(&schema, &error);
    describe(learner);
  }
  TreeBuilder builder(schema);
  try {
    if (!nlohmann::json::sax_parse(json.begin(), json.end(), &builder,
                                   nlohmann::json::input_format_t::json, rest == Rest::kNothing)) {
      return Unexpected(Error(builder.error.value_or("json: malformed")));
    }
  } catch (const std::exception& e) {
    return Unexpected(Error(std::string("json: ") + e.what()));
  }
  const Document& doc = builder.doc;
  if (doc.nodes.empty()) return Unexpected(Error("json: malformed"));
  const JsonNode& root = doc.nodes.front();
  if (root.kind == Kind::kNull) return {};
  if (root.kind != Kind::kObject) {
    return Unexpected(Error(fmt::format("json: expected object, got {}", kindName(root))));
  }
  FieldReader reader(&doc, &root, "", &error);
  describe(reader);
  if (error) return Unexpected(*error);
  return {};
}

}  // namespace internal

// --- reading ---

const JsonNode* FieldReader::next(const JsonNode* e) { return e + e->size; }

const JsonNode* FieldReader::find(std::string_view key, Want want) const {
  if (learning_ != nullptr) {
    learning_->Add(key, want);
    return nullptr;
  }
  if (Failed()) return nullptr;
  // When a key appears twice, the last one counts.
  const JsonNode* found = nullptr;
  for (const JsonNode* c = node_ + 1; c < node_ + node_->size; c = next(c)) {
    if (doc_->Key(*c) == key) found = c;
  }
  return found;
}

const JsonNode* FieldReader::member(std::string_view key, Want want) const {
  const JsonNode* n = find(key, want);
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

std::string numberText(const Document& doc, const JsonNode& n) {
  switch (n.kind) {
    case Kind::kInt:
      return fmt::format("{}", n.int_value);
    case Kind::kUint:
      return fmt::format("{}", n.uint_value);
    default:
      return std::string(doc.Text(n));
  }
}

}  // namespace

void FieldReader::Field(std::string_view key, std::string& value, Emit) {
  const JsonNode* n = member(key, Want::kScalar);
  if (n == nullptr) return;
  if (n->kind != Kind::kString) return failType(key, *n, "string");
  value = doc_->Text(*n);
}

void FieldReader::Field(std::string_view key, int64_t& value, Emit) {
  const JsonNode* n = member(key, Want::kScalar);
  if (n == nullptr) return;
  if (n->kind != Kind::kInt && n->kind != Kind::kUint && n->kind != Kind::kFloat) {
    return failType(key, *n, "integer");
  }
  std::optional<int64_t> v = toInt64(*n);
  if (!v) {
    bool range = n->kind != Kind::kFloat || isIntegerText(doc_->Text(*n));
    *error_ =
        Error(fmt::format("json: field {}: {} {} int64", QuoteString(pathOf(key)),
                          numberText(*doc_, *n), range ? "is out of range for" : "is not an"));
    return;
  }
  value = *v;
}

void FieldReader::Field(std::string_view key, uint64_t& value, Emit) {
  const JsonNode* n = member(key, Want::kScalar);
  if (n == nullptr) return;
  if (n->kind != Kind::kInt && n->kind != Kind::kUint && n->kind != Kind::kFloat) {
    return failType(key, *n, "integer");
  }
  if (n->kind != Kind::kUint) {
    bool range = n->kind != Kind::kFloat || isIntegerText(doc_->Text(*n));
    *error_ = Error(fmt::format("json: field {}: {} {} uint64", QuoteString(pathOf(key)),
                                numberText(*doc_, *n), range ? "is out of range for" : "is not a"));
    return;
  }
  value = n->uint_value;
}

void FieldReader::Field(std::string_view key, bool& value, Emit) {
  const JsonNode* n = member(key, Want::kScalar);
  if (n == nullptr) return;
  if (n->kind != Kind::kBool) return failType(key, *n, "bool");
  value = n->boolean;
}

void FieldReader::Field(std::string_view key, double& value, Emit) {
  const JsonNode* n = member(key, Want::kScalar);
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
  if (member(key, Want::kScalar) == nullptr) return;
  double v = 0;
  Field(key, v, emit);
  if (!Failed()) value = v;
}

void FieldReader::Field(std::string_view key, std::optional<Timestamp>& value, Emit) {
  const JsonNode* n = member(key, Want::kScalar);
  if (n == nullptr) return;
  if (n->kind != Kind::kString) return failType(key, *n, "time string");
  std::string_view text = doc_->Text(*n);
  // No RFC 3339 text is that long; a shortened one fails the same way with a shorter quote.
  std::string shortened_text;
  if (text.size() > kMaxQuoted) {
    shortened_text = fmt::format("{}...", text.substr(0, kMaxQuoted));
    text = shortened_text;
  }
  Expected<Timestamp> t = ParseRFC3339(text);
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
  const JsonNode* e = nullptr;
  size_t size = 0;
  switch (list(key, Want::kStringList, e, size)) {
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
  for (size_t i = 0; i < size; ++i, e = next(e)) {
    if (e->kind == Kind::kNull) {
      out.emplace_back();
    } else if (e->kind == Kind::kString) {
      out.emplace_back(doc_->Text(*e));
    } else {
      return failType(fmt::format("{}[{}]", key, i), *e, "string");
    }
  }
  value = std::move(out);
}

void FieldReader::Field(std::string_view key, std::optional<StringMap>& value, Emit) {
  const JsonNode* n = find(key, Want::kStringMap);
  if (n == nullptr) return;
  if (n->kind == Kind::kNull) {
    value.reset();
    return;
  }
  if (n->kind != Kind::kObject) return failType(key, *n, "object");
  StringMap out;
  for (const JsonNode* v = n + 1; v < n + n->size; v = next(v)) {
    std::string_view k = doc_->Key(*v);
    if (v->kind == Kind::kNull) {
      out[std::string(k)];
    } else if (v->kind == Kind::kString) {
      out[std::string(k)] = doc_->Text(*v);
    } else {
      return failType(fmt::format("{}.{}", key, k), *v, "string");
    }
  }
  value = std::move(out);
}

std::optional<FieldReader> FieldReader::object(std::string_view key) {
  if (learning_ != nullptr) {
    return FieldReader(learning_->Add(key, Want::kRecord).record.get(), error_);
  }
  const JsonNode* n = member(key, Want::kRecord);
  if (n == nullptr) return std::nullopt;
  if (n->kind != Kind::kObject) {
    failType(key, *n, "object");
    return std::nullopt;
  }
  return FieldReader(doc_, n, pathOf(key), error_);
}

std::optional<FieldReader> FieldReader::elementKeys(std::string_view key) {
  if (learning_ == nullptr) return std::nullopt;
  return FieldReader(learning_->Add(key, Want::kRecordList).record.get(), error_);
}

FieldReader::Slot FieldReader::list(std::string_view key, Want want, const JsonNode*& first,
                                    size_t& size) {
  const JsonNode* n = find(key, want);
  if (n == nullptr) return Slot::kKeep;
  if (n->kind == Kind::kNull) return Slot::kNull;
  if (n->kind != Kind::kArray) {
    failType(key, *n, "array");
    return Slot::kKeep;
  }
  first = n + 1;
  size = n->count;
  return Slot::kValue;
}

FieldReader::Slot FieldReader::recordList(std::string_view key, const JsonNode*& first,
                                          size_t& size) {
  return list(key, Want::kRecordList, first, size);
}

std::optional<FieldReader> FieldReader::element(std::string_view key, const JsonNode* e, size_t i) {
  std::string element_key = fmt::format("{}[{}]", key, i);
  if (e->kind == Kind::kNull) return std::nullopt;
  if (e->kind != Kind::kObject) {
    failType(element_key, *e, "object");
    return std::nullopt;
  }
  return FieldReader(doc_, e, pathOf(element_key), error_);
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

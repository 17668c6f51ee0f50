// JSON reading and writing rules shared by every subsystem.
//
// Generic values are nlohmann::json (std::map-backed, so object keys are
// written in ascending byte order). Typed records are read strictly from a
// positioned tree: unknown keys are ignored, a known key given twice or a
// value of the wrong kind fails the whole read, optional fields may be absent
// or null, and the positional array form is accepted. Errors read
// "{message} at line {l} column {c}".
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tw {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact (indent < 0) or indented text; invalid UTF-8 is replaced, never thrown.
std::string dump_json(const Json& value, int indent = -1);
std::string dump_json(const OrderedJson& value, int indent = -1);

namespace json {

struct Node {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  bool minus_zero = false;  // UInt: written "-0"
  union {  // the one that kind names
    std::int64_t int_value = 0;  // Int: negative integers
    std::uint64_t uint_value;    // UInt: non-negative integers
    double float_value;
  };
  std::string str;  // String
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;  // in text order, duplicates kept
  std::size_t end = 0;  // byte offset just past the value

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

// Thrown by the readers below; read() turns it into an error text.
struct ReadError {
  std::string message;
  std::size_t offset;  // bytes consumed when the error was found
};

constexpr unsigned kMaxDepth = 128;

// Parses one JSON value; only white space may follow it.
Result<Node> parse(std::string_view text);
// "{message} at line {l} column {c}" for a position in text.
std::string error_at(std::string_view text, const std::string& message, std::size_t offset);

// Parses text and applies reader(const Node&) -> T, which may throw ReadError.
template <class F>
auto read(std::string_view text, F&& reader) -> Result<decltype(reader(std::declval<const Node&>()))> {
  auto node = parse(text);
  if (!node) return fail(node.error());
  try {
    return reader(*node);
  } catch (const ReadError& e) {
    return fail(error_at(text, e.message, e.offset));
  }
}

// Value readers: throw ReadError "invalid type: ..., expected ..." or
// "invalid value: ..., expected ..." on a mismatch.
[[noreturn]] void throw_invalid_type(const Node& n, std::string_view expected);
std::string read_string(const Node& n);
bool read_bool(const Node& n);
std::uint8_t read_u8(const Node& n);
std::uint16_t read_u16(const Node& n);
std::uint32_t read_u32(const Node& n);
std::uint64_t read_u64(const Node& n);
std::int64_t read_i64(const Node& n);
double read_f64(const Node& n);
float read_f32(const Node& n);
Json read_generic(const Node& n);  // any value
Json to_generic(const Node& n);

template <class F>
auto read_list(const Node& n, F&& item) -> std::vector<decltype(item(n))> {
  if (n.kind != Node::Kind::Array) throw_invalid_type(n, "a sequence");
  std::vector<decltype(item(n))> out;
  out.reserve(n.items.size());
  for (const Node& i : n.items) out.push_back(item(i));
  return out;
}

// A typed record read from an object or from the positional array form.
class Record {
 public:
  // fields: every field of the record, in declaration order.
  Record(const Node& n, std::string_view name, std::initializer_list<std::string_view> fields);

  // The field's node, or nullptr when absent (or past the end of the array form).
  const Node* get(std::string_view field) const;

  // Required field: absent -> "missing field `x`" (array form: "invalid length").
  template <class F>
  auto req(std::string_view field, F&& reader) const {
    const Node* n = get(field);
    if (!n) missing(field);
    return reader(*n);
  }
  // Optional field: absent or null -> nullopt. In the array form a short array
  // is an error, as for required fields.
  template <class F>
  auto opt(std::string_view field, F&& reader) const -> std::optional<decltype(reader(std::declval<const Node&>()))> {
    const Node* n = get(field);
    if (!n) {
      if (array_form_) missing(field);
      return std::nullopt;
    }
    if (n->is_null()) return std::nullopt;
    return reader(*n);
  }
  // Field with a default: absent (in either form) -> fallback.
  template <class F, class T>
  auto or_default(std::string_view field, F&& reader, T fallback) const -> decltype(reader(std::declval<const Node&>())) {
    const Node* n = get(field);
    if (!n) return fallback;
    return reader(*n);
  }
  bool array_form() const { return array_form_; }

 private:
  [[noreturn]] void missing(std::string_view field) const;
  const Node& node_;
  std::string name_;
  std::vector<std::string_view> fields_;
  std::vector<const Node*> values_;
  bool array_form_ = false;
};

}  // namespace json
}  // namespace tw

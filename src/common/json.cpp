/*
 * Parses JSON text into a tree of Node values that remember where each value ends, and reads typed
 * values and records from that tree with error texts that give a line and column. Parser walks the
 * text once with a single forward cursor, building nested nodes recursively under a depth limit,
 * and throws ReadError with the byte offset of any fault. parse() catches that and turns it
 * through error_at into "{message} at line L column C". The value readers and Record work on a
 * finished tree and throw ReadError at the offending node's end offset, so json::read reports
 * their faults in the same form. to_generic converts a tree to nlohmann Json, and dump_json writes
 * Json text.
 */
#include "common/json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.hpp"

namespace tw {

std::string dump_json(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}
std::string dump_json(const OrderedJson& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace json {

namespace {

// Single-use: s_ is only a view, so the text must outlive parse_document. pos_ only ever moves
// forward.
class Parser {
 public:
  explicit Parser(std::string_view t) : s_(t) {}

  // White space may surround the one value, but nothing else may. Empty or all-white-space text
  // fails with the EOF message at its end.
  Node parse_document() {
    skip_ws();
    if (pos_ >= s_.size()) error_eof("EOF while parsing a value");
    Node n = parse_value(0);
    skip_ws();
    if (pos_ < s_.size()) error_here("trailing characters");
    return n;
  }

 private:
  [[noreturn]] void error_at_offset(const char* msg, std::size_t offset) { throw ReadError{msg, offset}; }
  // The offending byte counts as consumed.
  [[noreturn]] void error_here(const char* msg) { error_at_offset(msg, std::min(pos_ + 1, s_.size())); }
  [[noreturn]] void error_eof(const char* msg) { error_at_offset(msg, s_.size()); }

  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++pos_;
      else
        break;
    }
  }

  // Precondition: pos_ < s_.size(). s_[pos_] is read unchecked, so every caller tests for EOF
  // first. The top value has depth 0, so 128 nested containers are allowed and the 129th fails.
  Node parse_value(unsigned depth) {
    Node n;
    const char c = s_[pos_];
    switch (c) {
      case '{':
        if (depth + 1 > kMaxDepth) error_here("recursion limit exceeded");
        parse_object(n, depth + 1);
        break;
      case '[':
        if (depth + 1 > kMaxDepth) error_here("recursion limit exceeded");
        parse_array(n, depth + 1);
        break;
      case '"':
        n.kind = Node::Kind::String;
        parse_string(n.str);
        break;
      case 't':
        expect_ident("true");
        n.kind = Node::Kind::Bool;
        n.boolean = true;
        break;
      case 'f':
        expect_ident("false");
        n.kind = Node::Kind::Bool;
        break;
      case 'n':
        expect_ident("null");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          parse_number(n);
        } else {
          error_here("expected value");
        }
    }
    // The end offset lets later readers place their errors just past this value.
    n.end = pos_;
    return n;
  }

  // A mismatch is reported one past the bad byte. "trux" fails with "expected ident" at offset 4,
  // while "tru" at the end of the text fails with the EOF message.
  void expect_ident(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) error_eof("EOF while parsing a value");
      if (s_[pos_ + i] != word[i]) error_at_offset("expected ident", pos_ + i + 1);
    }
    pos_ += word.size();
  }

  // Members are kept in text order and duplicates are kept too. Record rejects a known field given
  // twice, and to_generic lets the last one win.
  void parse_object(Node& n, unsigned depth) {
    n.kind = Node::Kind::Object;
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) error_eof("EOF while parsing an object");
    if (s_[pos_] == '}') {
      ++pos_;
      return;
    }
    while (true) {
      if (pos_ >= s_.size()) error_eof("EOF while parsing an object");
      // The comma branch below has already skipped white space, so a '}' here can only follow a
      // comma.
      if (s_[pos_] != '"') error_here(s_[pos_] == '}' ? "trailing comma" : "key must be a string");
      std::string key;
      parse_string(key);
      skip_ws();
      if (pos_ >= s_.size()) error_eof("EOF while parsing an object");
      if (s_[pos_] != ':') error_here("expected `:`");
      ++pos_;
      skip_ws();
      if (pos_ >= s_.size()) error_eof("EOF while parsing a value");
      n.members.emplace_back(std::move(key), parse_value(depth));
      skip_ws();
      if (pos_ >= s_.size()) error_eof("EOF while parsing an object");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return;
      }
      error_here("expected `,` or `}`");
    }
  }

  // Same shape as parse_object: an empty list is accepted, and a ']' right after a comma is a
  // trailing comma.
  void parse_array(Node& n, unsigned depth) {
    n.kind = Node::Kind::Array;
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) error_eof("EOF while parsing a list");
    if (s_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      if (pos_ >= s_.size()) error_eof("EOF while parsing a list");
      if (s_[pos_] == ']') error_here("trailing comma");
      n.items.push_back(parse_value(depth));
      skip_ws();
      if (pos_ >= s_.size()) error_eof("EOF while parsing a list");
      if (s_[pos_] == ',') {
        ++pos_;
        skip_ws();
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return;
      }
      error_here("expected `,` or `]`");
    }
  }

  // Reads exactly four hex digits of either case, so the result is at most 0xFFFF. A non-hex digit
  // fails at that digit.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) error_eof("EOF while parsing a string");
      const char c = s_[pos_];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        error_here("invalid escape");
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // Expects pos_ on the opening quote and leaves it just past the closing one. Runs of plain ASCII
  // are appended in one call. Control bytes are refused. Non-ASCII bytes must form a valid UTF-8
  // sequence and are copied unchanged.
  void parse_string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy the plain run at once.
      std::size_t run = pos_;
      while (run < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) error_eof("EOF while parsing a string");
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return;
      }
      if (b < 0x20) error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (b >= 0x80) {
        std::size_t p = pos_;
        const char32_t cp = next_code_point(s_, p);
        // next_code_point returning U+FFFD counts as invalid input, unless the bytes are
        // themselves the three-byte encoding of U+FFFD.
        if (cp == 0xFFFD && !(p - pos_ == 3 && s_.substr(pos_, 3) == "\xEF\xBF\xBD"))
          error_here("invalid unicode code point");
        out.append(s_.data() + pos_, p - pos_);
        pos_ = p;
        continue;
      }
      // Escape.
      ++pos_;
      if (pos_ >= s_.size()) error_eof("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            const std::size_t next = pos_;
            pos_ += 2;
            const unsigned lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else
              pos_ = next;  // not a pair: the next escape stands on its own
          }
          // A lone surrogate (JSON.stringify writes one where a string was cut
          // inside an emoji) reads as U+FFFD, as other readers take it.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // pos_ is already past the escape letter, so the error points just after it.
          error_at_offset("invalid escape", pos_);
      }
    }
  }

  // Follows strict JSON number syntax: no leading zeros, no '+' sign, and at least one digit after
  // '.' and after an exponent mark. A plain integer becomes Int when negative and UInt otherwise.
  // If it does not fit, it falls through to the double path, so "18446744073709551616" reads as
  // Float.
  void parse_number(Node& n) {
    const std::size_t start = pos_;
    bool negative = false, is_float = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    if (pos_ >= s_.size()) error_eof("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') error_here("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      error_here("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) error_eof("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) error_here("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) error_eof("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) error_here("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!is_float) {
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          if (v == 0) {
            // Only minus_zero marks that the text was "-0"; the kind stays UInt.
            n.kind = Node::Kind::UInt;  // "-0" reads as 0 in records
            n.minus_zero = true;
          } else {
            n.kind = Node::Kind::Int;
            n.int_value = v;
          }
          return;
        }
      } else {
        std::uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          n.kind = Node::Kind::UInt;
          n.uint_value = v;
          return;
        }
      }
    }
    double d;
    auto r = std::from_chars(first, last, d);
    // from_chars reports both underflow and overflow as out of range. strtod tells them apart by
    // returning infinity only for a huge value. So "1e400" fails and "1e-400" reads as 0.
    if (r.ec == std::errc::result_out_of_range) {
      // Tiny magnitudes underflow to zero; huge ones are out of range.
      if (std::isinf(std::strtod(std::string(first, last).c_str(), nullptr)))
        error_at_offset("number out of range", pos_);
      d = 0;
    } else if (r.ec != std::errc()) {
      error_at_offset("invalid number", pos_);
    }
    n.kind = Node::Kind::Float;
    n.float_value = d;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// An integral value below 1e16 in magnitude is written in fixed form with ".0" added, so 3 gives
// "3.0". Anything else, including infinities and NaN, takes to_chars' shortest form, such as "0.5"
// or "1e+20".
std::string format_float(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, r.ptr) + ".0";
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Wording for error texts. Strings are quoted and escaped through dump_json, and arrays and
// objects are named without their contents.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Int: return "integer `" + std::to_string(n.int_value) + "`";
    case Node::Kind::UInt: return "integer `" + std::to_string(n.uint_value) + "`";
    case Node::Kind::Float: return "floating point `" + format_float(n.float_value) + "`";
    case Node::Kind::String: return "string " + dump_json(Json(n.str));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

// Only UInt within T's maximum is accepted. A value above the maximum or a negative Int gives
// "invalid value", such as "invalid value: integer `256`, expected u8". Any other kind, Float
// included, gives "invalid type".
template <class T>
T read_unsigned(const Node& n, const char* expected) {
  if (n.kind == Node::Kind::UInt) {
    if (n.uint_value <= std::numeric_limits<T>::max()) return static_cast<T>(n.uint_value);
    throw ReadError{"invalid value: " + describe(n) + ", expected " + expected, n.end};
  }
  if (n.kind == Node::Kind::Int) throw ReadError{"invalid value: " + describe(n) + ", expected " + expected, n.end};
  throw_invalid_type(n, expected);
}

}  // namespace

Result<Node> parse(std::string_view text) {
  try {
    return Parser(text).parse_document();
  } catch (const ReadError& e) {
    return fail(error_at(text, e.message, e.offset));
  }
}

std::string error_at(std::string_view text, const std::string& message, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return message + " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

void throw_invalid_type(const Node& n, std::string_view expected) {
  throw ReadError{"invalid type: " + describe(n) + ", expected " + std::string(expected), n.end};
}

std::string read_string(const Node& n) {
  if (n.kind != Node::Kind::String) throw_invalid_type(n, "a string");
  return n.str;
}
bool read_bool(const Node& n) {
  if (n.kind != Node::Kind::Bool) throw_invalid_type(n, "a boolean");
  return n.boolean;
}
std::uint8_t read_u8(const Node& n) { return read_unsigned<std::uint8_t>(n, "u8"); }
std::uint16_t read_u16(const Node& n) { return read_unsigned<std::uint16_t>(n, "u16"); }
std::uint32_t read_u32(const Node& n) { return read_unsigned<std::uint32_t>(n, "u32"); }
std::uint64_t read_u64(const Node& n) { return read_unsigned<std::uint64_t>(n, "u64"); }
// Accepts a non-negative UInt only up to INT64_MAX. A larger one is an invalid value and not a
// type error.
std::int64_t read_i64(const Node& n) {
  if (n.kind == Node::Kind::Int) return n.int_value;
  if (n.kind == Node::Kind::UInt) {
    if (n.uint_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n.uint_value);
    throw ReadError{"invalid value: " + describe(n) + ", expected i64", n.end};
  }
  throw_invalid_type(n, "i64");
}
// Integers are converted to double, which rounds those beyond 2^53.
double read_f64(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Float: return n.float_value;
    case Node::Kind::Int: return static_cast<double>(n.int_value);
    case Node::Kind::UInt: return static_cast<double>(n.uint_value);
    default: throw_invalid_type(n, "f64");
  }
}
float read_f32(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Float: return static_cast<float>(n.float_value);
    case Node::Kind::Int: return static_cast<float>(n.int_value);
    case Node::Kind::UInt: return static_cast<float>(n.uint_value);
    default: throw_invalid_type(n, "f32");
  }
}

Json to_generic(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return n.boolean;
    case Node::Kind::Int: return n.int_value;
    // "-0" stays a negative number for readers of generic values (a count
    // given as -0 is negative, as JavaScript reads it).
    case Node::Kind::UInt: return n.minus_zero ? Json(-0.0) : Json(n.uint_value);
    case Node::Kind::Float: return n.float_value;
    case Node::Kind::String: return n.str;
    case Node::Kind::Array: {
      Json a = Json::array();
      for (const Node& i : n.items) a.push_back(to_generic(i));
      return a;
    }
    case Node::Kind::Object: {
      Json o = Json::object();
      // o[k] assigns, so a later duplicate key overwrites the earlier one.
      for (const auto& [k, v] : n.members) o[k] = to_generic(v);  // the last duplicate wins
      return o;
    }
  }
  return nullptr;
}
Json read_generic(const Node& n) { return to_generic(n); }

// Array form: items fill the fields by position. An item beyond the field count fails at that
// item's end with "trailing characters". Fields past a short array stay null, and req and opt turn
// that into the length error through missing. Object form: keys not in fields are ignored.
Record::Record(const Node& n, std::string_view name, std::initializer_list<std::string_view> fields)
    : node_(n), name_(name), fields_(fields), values_(fields.size(), nullptr) {
  if (n.kind == Node::Kind::Array) {
    array_form_ = true;
    if (n.items.size() > fields_.size()) {
      const Node& extra = n.items[fields_.size()];
      throw ReadError{"trailing characters", extra.end};
    }
    for (std::size_t i = 0; i < n.items.size(); ++i) values_[i] = &n.items[i];
    return;
  }
  // name_ serves as the expected text, giving "invalid type: ..., expected <name>".
  if (n.kind != Node::Kind::Object) throw_invalid_type(n, name_);
  for (const auto& [key, value] : n.members) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] != key) continue;
      // The error points past the second value of the repeated key.
      if (values_[i]) throw ReadError{"duplicate field `" + key + "`", value.end};
      values_[i] = &value;
      break;
    }
  }
}

// A linear search. A name not in fields also returns nullptr, so req would report it as missing.
const Node* Record::get(std::string_view field) const {
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i] == field) return values_[i];
  return nullptr;
}

void Record::missing(std::string_view field) const {
  if (array_form_) {
    // The counts make the mismatch clear. For example, two items for a three-field record give
    // "invalid length 2, expected <name> with 3 elements".
    throw ReadError{"invalid length " + std::to_string(node_.items.size()) + ", expected " + name_ + " with " +
                        std::to_string(fields_.size()) + " elements",
                    node_.end};
  }
  throw ReadError{"missing field `" + std::string(field) + "`", node_.end};
}

}  // namespace json
}  // namespace tw

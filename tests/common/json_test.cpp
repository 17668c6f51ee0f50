/*
 * Checks the JSON reader and writer and the fake clock. Sample is read through json::Record, which
 * accepts an object by field name or an array by position. It checks required, optional and
 * defaulted fields, and its error texts give line and column. The other tests cover nesting
 * limits, generic values, surrogate handling, key order and invalid UTF-8 on output, and the
 * virtual time kept by FakeClock.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/clock.hpp"

namespace tw {
namespace {

struct Sample {
  std::string name;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  bool flag = true;
};

Result<Sample> read_sample(std::string_view text) {
  return json::read(text, [](const json::Node& n) {
    // The type name appears in error texts, and the field list sets the order used when the record
    // is written as an array.
    json::Record r(n, "struct Sample", {"name", "count", "note", "flag"});
    Sample s;
    s.name = r.req("name", json::read_string);
    s.count = r.req("count", json::read_u32);
    s.note = r.opt("note", json::read_string);
    // When "flag" is absent, or the array ends before it, the given default true is used.
    s.flag = r.or_default("flag", json::read_bool, true);
    return s;
  });
}

TEST(JsonReader, RecordRules) {
  struct Case {
    std::string text;
    // An empty error means the text must read. The other cases also cover unknown fields,
    // including repeated ones, which are ignored, and arrays that stop before optional trailing
    // fields.
    std::string error;  // empty: must read
  } cases[] = {
      {R"({"name":"a","count":3})", ""},
      {R"({"count":3,"name":"a","note":null,"other":[1,{"x":2}],"other":5})", ""},
      {R"(["a",3,"n",false])", ""},
      {R"(["a",3,null])", ""},
      {R"({"name":"a","count":3,"name":"b"})", "duplicate field `name` at line 1 column 32"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {R"(["a",1,null,true,5])", "trailing characters at line 1 column 18"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"name":"a","count":4096.0})", "invalid type: floating point `4096.0`, expected u32 at line 1 column 26"},
      {R"({"name":"a","count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 24"},
      {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"{\"name\":\"a\",\n\"count\":1} x", "trailing characters at line 2 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"name\":", "EOF while parsing a value at line 1 column 8"},
      {"{\"name\":\"a\",}", "trailing comma at line 1 column 13"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
  };
  for (const auto& c : cases) {
    auto got = read_sample(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << " -> " << (got ? "" : got.error());
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
  // Positional form: the third and fourth elements fill note and flag in list order.
  auto s = read_sample(R"(["a",3,"n",false])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->note, "n");
  EXPECT_FALSE(s->flag);
}

TEST(JsonReader, NestingDepthIsCapped) {
  const std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(ok).has_value());
  // The 129th opening bracket exceeds the limit, which is why the error points at column 129; 128
  // levels still parse.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, GenericValues) {
  auto n = json::parse(R"({"b":1,"a":[-2,3.5,"\u00e9\ud83d\ude00",null,true],"b":18446744073709551615})");
  ASSERT_TRUE(n);
  const Json v = json::to_generic(*n);
  // The dump sorts keys, and the repeated "b" keeps its last value, the largest 64-bit unsigned
  // integer, without loss.
  EXPECT_EQ(dump_json(v), R"({"a":[-2,3.5,"é😀",null,true],"b":18446744073709551615})");
  EXPECT_TRUE(v["a"][0].is_number_integer());
  // A raw 0xFF byte inside a string is not valid UTF-8 and is refused by the parser.
  EXPECT_FALSE(json::parse("\"\xff\""));
  // "-0" is a negative number to generic readers, and 0 to records.
  const Json minus_zero = json::to_generic(*json::parse("-0"));
  EXPECT_TRUE(minus_zero.is_number_float() && std::signbit(minus_zero.get<double>()));
  EXPECT_EQ(read_sample(R"({"name":"a","count":-0})")->count, 0u);
}

TEST(JsonReader, LoneSurrogatesReadAsReplacement) {
  struct Case {
    std::string text, want;  // want empty: refused
  } cases[] = {
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("ab\ud83d")", "ab\uFFFD"},
      {R"("\ude00x")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {R"("\ud83d\n")", "\uFFFD\n"},
      {R"("\ud83d\uZZZZ")", ""},
      {R"("\ud83d\u12")", ""},
  };
  for (const auto& c : cases) {
    auto n = json::parse(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(n) << c.text;
    } else {
      ASSERT_TRUE(n) << c.text << ": " << n.error();
      EXPECT_EQ(n->str, c.want) << c.text;
    }
  }
  // In a record too: the field reads, the rest of the record with it.
  auto s = read_sample(R"({"name":"cut \ud83d","count":2})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "cut \uFFFD");
}

TEST(JsonWriter, KeysInByteOrderAndInvalidUtf8Replaced) {
  Json v = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 0.7f}, {"bad", std::string("a\xff")}};
  // Keys sort by byte value, so "Alpha" comes before "alpha". The float 0.7f prints as its exact
  // double value, and the invalid byte is replaced with U+FFFD.
  EXPECT_EQ(dump_json(v), "{\"Alpha\":2,\"alpha\":0.699999988079071,\"bad\":\"a\xEF\xBF\xBD\",\"zeta\":1}");
  // With an indent of 2, empty containers still print as [] and {}.
  EXPECT_EQ(dump_json(Json{{"a", Json::array()}, {"b", Json::object()}}, 2), "{\n  \"a\": [],\n  \"b\": {}\n}");
}

TEST(FakeClock, SleepsAdvanceVirtualTime) {
  FakeClock clock;
  const auto t0 = clock.now();
  clock.sleep_for(std::chrono::seconds(15));
  clock.advance(std::chrono::milliseconds(5));
  // sleep_for and advance both move virtual time, giving 15 s plus 5 ms.
  EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(15005));
  // Only sleep_for is recorded in sleeps(); advance is not.
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(clock.sleeps()[0], std::chrono::seconds(15));
}

}  // namespace
}  // namespace tw

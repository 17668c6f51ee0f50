/*
 * Tests the argument readers of the tool registry and the dispatch in execute_tool. arg_uint
 * accepts only non-negative integers, arg_text only strings and arg_true only a JSON true.
 * execute_tool rejects unknown names and reports the first missing required argument in a fixed
 * order.
 */
#include "tools/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

// Cases go through json::parse and to_generic, the path replies take, so -0 and -0.0 reach
// arg_uint as they would in a real call.
TEST(ArgumentRules, IntegerForms) {
  struct Case {
    const char* json;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {R"({"n": 10})", 10},
      {R"({"n": 0})", 0},
      {R"({"n": 18446744073709551615})", UINT64_MAX},
      {R"({"n": -3})", std::nullopt},
      {R"({"n": 10.0})", std::nullopt},
      {R"({"n": 1e2})", std::nullopt},
      {R"({"n": "10"})", std::nullopt},
      {R"({"n": null})", std::nullopt},
      {R"({"n": true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([10])", std::nullopt},
      {R"({"n": -0})", std::nullopt},  // negative, however small
      {R"({"n": -0.0})", std::nullopt},
  };
  // Arguments arrive through the reader of replies.
  for (const auto& c : cases) EXPECT_EQ(arg_uint(json::to_generic(*json::parse(c.json)), "n"), c.want) << c.json;
  // Built in C++, a non-negative number is signed; it still counts.
  EXPECT_EQ(arg_uint(Json{{"n", 7}}, "n"), 7u);
  // A negative signed value is still refused.
  EXPECT_EQ(arg_uint(Json{{"n", -7}}, "n"), std::nullopt);
}

TEST(ArgumentRules, TextAndBoolean) {
  const Json args = Json::parse(R"({"s": "", "t": true, "f": "true", "one": 1, "nul": null})");
  // An empty string is still text and yields a pointer to it; any other type, a missing key or an
  // argument that is not an object gives nullptr.
  ASSERT_NE(arg_text(args, "s"), nullptr);
  EXPECT_EQ(*arg_text(args, "s"), "");
  EXPECT_EQ(arg_text(args, "t"), nullptr);
  EXPECT_EQ(arg_text(args, "missing"), nullptr);
  EXPECT_TRUE(arg_true(args, "t"));
  EXPECT_FALSE(arg_true(args, "f"));
  EXPECT_FALSE(arg_true(args, "one"));
  EXPECT_FALSE(arg_true(args, "nul"));
  EXPECT_EQ(arg_text(Json("s"), "s"), nullptr);
}

TEST(ExecuteTool, UnknownNames) {
  // Names are matched exactly and case-sensitively: 'Read_file' is unknown, as is the empty name.
  for (const char* name : {"todo_update", "mcp_docs_search", "Read_file", "", "nope"}) {
    EXPECT_EQ(execute_tool(name, Json::object()), Json({{"error", std::string("Unknown tool: ") + name}})) << name;
  }
}

TEST(ExecuteTool, MissingRequiredArgumentsInOrder) {
  struct Case {
    const char* tool;
    const char* args;
    const char* error;
  };
  // For write_file and edit_file, the second case supplies the first argument, showing each
  // missing one is named in turn; a value of the wrong type counts as missing.
  const Case cases[] = {
      {"read_file", "null", "Missing 'path' argument"},
      {"read_file", R"({"path": 3})", "Missing 'path' argument"},
      {"write_file", R"({"content": "x"})", "Missing 'path' argument"},
      {"write_file", R"({"path": "x"})", "Missing 'content' argument"},
      {"edit_file", R"({"path": "x", "new_string": "y"})", "Missing 'old_string' argument"},
      {"edit_file", R"({"path": "x", "old_string": "y"})", "Missing 'new_string' argument"},
      {"grep_search", R"(["pattern"])", "Missing 'pattern' argument"},
      {"find_files", R"({"path": "."})", "Missing 'pattern' argument"},
      {"read_image", R"({"path": null})", "Missing 'path' argument"},
      {"git_commit", R"({})", "Missing 'message' argument"},
      {"git_add", R"({"files": 1})", "Missing 'files' argument"},
      {"git_checkout", "null", "Missing 'branch' argument"},
      {"run_command", R"({"timeout": 5})", "Missing 'command' argument"},
      {"web_fetch", R"({"uri": "https://example.com"})", "Missing 'url' argument"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execute_tool(c.tool, Json::parse(c.args)), Json({{"error", c.error}})) << c.tool << " " << c.args;
  }
}

TEST(ExecuteTool, SendTelegramWithoutBridge) {
  test::TempDir dir;
  // isolate_home keeps the real home folder out of the result. The message is checked first: an
  // empty or non-string message fails before the missing setup is reported.
  test::isolate_home(dir);
  for (const char* args : {R"({})", R"({"message": ""})", R"({"message": 5})", "null"}) {
    EXPECT_EQ(execute_tool("send_telegram", Json::parse(args)), Json({{"error", "message is required"}})) << args;
  }
  EXPECT_EQ(execute_tool("send_telegram", Json{{"message", "done"}}),
            Json({{"error", std::string(TELEGRAM_NOT_CONFIGURED)}}));
}

TEST(ExecuteTool, ListDirectoryWithNullListsWorkingFolder) {
  test::TempDir dir;
  dir.write("only.txt", "x");
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // A null argument list is accepted, and the folder defaults to '.', which is kept in the
  // returned path.
  const Json out = execute_tool("list_directory", nullptr);
  ASSERT_FALSE(out.contains("error")) << out.dump();
  ASSERT_EQ(out["entries"].size(), 1u);
  EXPECT_EQ(out["entries"][0]["name"], "only.txt");
  EXPECT_EQ(out["path"], dir.str() + "/.");
}

}  // namespace
}  // namespace tw

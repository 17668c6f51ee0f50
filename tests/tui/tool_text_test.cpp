/*
 * Checks the two text helpers the TUI uses to show tool activity. format_tool_call_arg renders one
 * key=value argument, and summarize_tool_result turns a tool's JSON result into a one-line tag and
 * summary. Each test runs a table of inputs against exact expected strings, then checks the length
 * cuts separately with long ASCII and multi-byte strings. The index or the raw result is streamed
 * into each failure so a broken row can be found.
 */
#include "tui/tool_text.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Strings are shown without quotes, while numbers, booleans, null and objects show as JSON text,
// with object keys in sorted order. Values up to 60 characters stay whole. Longer ones are cut to
// 57 characters plus "...", so the shown value is still 60 characters long.
TEST(ToolText, CallArguments) {
  // A 1000-character value checks that the cut does not depend on how far past the limit the input
  // goes.
  const std::string long_content(1000, 'x');
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {"src/main.rs", "k=src/main.rs"},
      {10, "k=10"},
      {-3, "k=-3"},
      {true, "k=true"},
      {nullptr, "k=null"},
      {Json::parse(R"({"b":[1,2],"a":"x"})"), R"(k={"a":"x","b":[1,2]})"},
      {std::string(60, 'y'), "k=" + std::string(60, 'y')},
      {std::string(61, 'y'), "k=" + std::string(57, 'y') + "..."},
      {long_content, "k=" + std::string(57, 'x') + "..."},
  };
  // The row index is streamed in because the table rows have no names.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(format_tool_call_arg("k", cases[i].value), cases[i].want) << i;

  // Characters, not bytes, are counted and kept.
  std::string accents;
  // Each é is two bytes in UTF-8, so a cut that counted bytes would split a character here.
  for (int i = 0; i < 61; ++i) accents += "\u00e9";
  std::string kept;
  for (int i = 0; i < 57; ++i) kept += "\u00e9";
  // 61 characters are over the limit, so 57 whole characters are kept, the same as in the ASCII
  // case.
  EXPECT_EQ(format_tool_call_arg("k", accents), "k=" + kept + "...");
}

// Each tool name maps to a short bracketed tag, such as list_directory to [ls] and run_command to
// [cmd]. A missing or wrongly typed field falls back to "?", 0 or -1 rather than failing.
TEST(ToolText, ResultSummaries) {
  // 200 characters of stderr are well past the 80-character cut used for failed commands.
  const std::string stderr200(200, 'e');
  // 100 and 101 characters sit on either side of the 100-character output cut.
  std::string out100(100, 'o'), out101(101, 'o');
  struct Case {
    const char* tool;
    const char* result;
    std::string want;
  } cases[] = {
      // errors come first, for every tool
      {"read_file", R"({"error":"Failed to read x: gone","path":"x","truncated":true})", "[read_file] Error: Failed to read x: gone"},
      {"mcp_fs_read", R"({"error":"boom"})", "[mcp_fs_read] Error: boom"},
      {"read_file", R"({"error":5,"path":"x"})", "[read_file] x"},
      {"read_file", R"({"path":"a.rs","truncated":true,"total_bytes":123456})", "[read_file] a.rs (123456 bytes, truncated)"},
      {"read_file", R"({"path":"a.rs","truncated":false,"total_bytes":9})", "[read_file] a.rs"},
      {"read_file", R"({"truncated":true})", "[read_file] ? (0 bytes, truncated)"},
      {"read_file", R"({"path":"a","truncated":true,"total_bytes":-4})", "[read_file] a (0 bytes, truncated)"},
      {"edit_file", R"({"path":"b.rs","replacements":1})", "[edit_file] b.rs"},
      {"edit_file", R"("not an object")", "[edit_file] ?"},
      {"write_file", R"({"path":"c.txt","bytes_written":42})", "[write_file] c.txt (42 bytes)"},
      {"write_file", R"({"path":"c.txt","bytes_written":4.5})", "[write_file] c.txt (0 bytes)"},
      {"list_directory", R"({"path":"src","entries":[1,2,3]})", "[ls] src (3 entries)"},
      {"list_directory", R"({})", "[ls] . (0 entries)"},
      {"find_files", R"({"files":["a","b"]})", "[find] 2 files found"},
      {"find_files", R"({"files":"a"})", "[find] 0 files found"},
      {"grep_search", R"({"total_matches":18446744073709551615})", "[grep] 18446744073709551615 matches found"},
      {"grep_search", R"(null)", "[grep] 0 matches found"},
      {"read_image", R"({"path":"p.png","size_bytes":2048})", "[image] p.png (2048 bytes)"},
      {"web_fetch", R"({"url":"https://e.org","truncated":true})", "[web] https://e.org (truncated)"},
      {"web_fetch", R"({"url":"https://e.org"})", "[web] https://e.org"},
      {"web_fetch", R"({"truncated":"yes"})", "[web] ?"},
      {"run_command", R"({"success":true,"exit_code":0})", "[cmd] Exit code: 0"},
      {"run_command", R"({"success":true})", "[cmd] Exit code: -1"},
      {"run_command", R"({"success":false,"exit_code":2,"stderr":"no\nsuch"})", "[cmd] Failed (2): no\nsuch"},
      {"run_command", R"({"success":false,"exit_code":-9})", "[cmd] Failed (-9): "},
      {"run_command", R"({"exit_code":9223372036854775808})", "[cmd] Failed (-1): "},
      {"run_command", R"({"exit_code":1.0})", "[cmd] Failed (-1): "},
      {"todo_update", R"({"ok":true})", "[todo] Updated"},
      {"todo_update", R"({"id":3,"action":"added"})", "[todo] #3 added"},
      {"todo_update", R"({"id":3})", "[todo] #3 updated"},
      {"todo_update", R"({"id":-3,"action":"added"})", "[todo] Updated"},
      {"git_status", R"({"output":"M a\nM b"})", "[git_status] M a\nM b"},
      {"git_diff", R"({})", "[git_diff] "},
      {"git_add", R"({"output":"x"})", "[git_add] Done"},
      {"send_telegram", R"({"ok":true})", "[send_telegram] Done"},
      {"mcp_memory_read_graph", R"([1,2])", "[mcp_memory_read_graph] Done"},
      // a refused MCP call shows its first text item
      {"mcp_fs_read", R"({"content":[{"type":"image","data":"x"},{"type":"text","text":"Access denied"},)"
                      R"({"type":"text","text":"more"}],"isError":true})",
       "[mcp_fs_read] Error: Access denied"},
      {"mcp_fs_read", R"({"content":[],"isError":true})", "[mcp_fs_read] Error: "},
      {"mcp_fs_read", R"({"isError":true})", "[mcp_fs_read] Error: "},
      {"mcp_fs_read", R"({"content":[{"type":"text","text":"fine"}],"isError":false})", "[mcp_fs_read] Done"},
      {"mcp_fs_read", R"({"content":[{"type":"text","text":"fine"}],"isError":"true"})", "[mcp_fs_read] Done"},
  };
  // Each result is parsed from raw text, so non-object results such as a bare string, null or an
  // array are covered as well.
  for (const auto& c : cases) EXPECT_EQ(summarize_tool_result(c.tool, Json::parse(c.result)), c.want) << c.result;

  // Cuts at 80 and 100 characters.
  const Json failed = {{"success", false}, {"exit_code", nullptr}, {"stderr", stderr200}};
  // A null exit_code shows as -1. The 200 characters are cut to 77 plus "...", which makes 80.
  EXPECT_EQ(summarize_tool_result("run_command", failed), "[cmd] Failed (-1): " + std::string(77, 'e') + "...");
  // Exactly 80 characters are kept whole. With no success field the command is treated as failed.
  EXPECT_EQ(summarize_tool_result("run_command", Json{{"stderr", std::string(80, 'e')}}),
            "[cmd] Failed (-1): " + std::string(80, 'e'));
  // Git output of exactly 100 characters is shown whole after the tag.
  EXPECT_EQ(summarize_tool_result("git_log", Json{{"output", out100}}), "[git_log] " + out100);
  // 101 characters are cut to 97 plus "...", which makes 100.
  EXPECT_EQ(summarize_tool_result("git_log", Json{{"output", out101}}), "[git_log] " + std::string(97, 'o') + "...");
  std::string wide;
  for (int i = 0; i < 101; ++i) wide += "\u4e2d";
  std::string wide97;
  for (int i = 0; i < 97; ++i) wide97 += "\u4e2d";
  // The 100-character cut counts each three-byte character as one.
  EXPECT_EQ(summarize_tool_result("git_pull", Json{{"output", wide}}), "[git_pull] " + wide97 + "...");
  const Json refused = {{"content", {{{"type", "text"}, {"text", wide}}}}, {"isError", true}};
  // The first text item of a refused MCP call gets the same 100-character cut as git output.
  EXPECT_EQ(summarize_tool_result("mcp_x_y", refused), "[mcp_x_y] Error: " + wide97 + "...");
}

}  // namespace
}  // namespace tw

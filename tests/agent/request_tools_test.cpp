#include "agent/request_tools.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

std::vector<std::string> names(const RequestTool& t) {
  std::vector<std::string> out;
  for (const auto& d : t.function_declarations) out.push_back(d.name);
  return out;
}

TEST(RequestTools, ListEntriesByModeSearchAndMcp) {
  const std::vector<FunctionDeclaration> mcp = {{"mcp_docs_search", "Search", Json{{"type", "object"}}}};

  auto normal = build_tool_list(false, false, {});
  ASSERT_EQ(normal.size(), 1u);
  EXPECT_EQ(normal[0].function_declarations.size(), 20u);

  auto planning = build_tool_list(true, true, mcp);
  ASSERT_EQ(planning.size(), 3u);
  EXPECT_EQ(names(planning[0]),
            (std::vector<std::string>{"read_file", "list_directory", "grep_search", "find_files", "git_status",
                                      "git_diff", "git_log", "read_image", "web_fetch", "todo_update"}));
  EXPECT_EQ(dump_json(to_json(planning[1])), R"({"googleSearch":{}})");
  EXPECT_EQ(names(planning[2]), std::vector<std::string>{"mcp_docs_search"});

  auto with_mcp = build_tool_list(false, false, mcp);
  ASSERT_EQ(with_mcp.size(), 2u);
  EXPECT_FALSE(with_mcp[1].google_search);
}

std::string marker(std::size_t n) { return "...[truncated, " + std::to_string(n) + " chars total]"; }

TEST(RequestTools, TruncateToolResult) {
  // {"a":"xxx..."} is 8 bytes of framing around the string.
  Json exact = {{"a", std::string(7992, 'x')}};
  ASSERT_EQ(dump_json(exact).size(), 8000u);
  EXPECT_EQ(truncate_tool_result(exact), exact);

  Json over = {{"a", std::string(7993, 'x')}};
  EXPECT_EQ(truncate_tool_result(over), over);  // object without a shrinkable key stays

  // A long "content" with line feeds: the cut works on the escaped JSON text.
  std::string content;
  for (int i = 0; i < 1000; ++i) content += "line\n1234";
  Json big = {{"content", content}, {"path", "f.txt"}, {"stdout", "short"}};
  Json got = truncate_tool_result(big);
  const std::string field = dump_json(Json(content));
  const std::string cut = got["content"].get<std::string>();
  EXPECT_EQ(cut, field.substr(0, 4000) + marker(field.size()));
  EXPECT_TRUE(cut.starts_with("\"line\\n1234"));
  EXPECT_EQ(got["path"], "f.txt");
  EXPECT_EQ(got["stdout"], "short");

  // Several keys cut; a value that is no string becomes a string of its text.
  Json matches = Json::array();
  for (int i = 0; i < 600; ++i) matches.push_back({{"line", i}, {"text", "match"}});
  Json many = {{"matches", matches}, {"output", std::string(5000, 'o')}};
  Json shrunk = truncate_tool_result(many);
  EXPECT_TRUE(shrunk["matches"].is_string());
  EXPECT_TRUE(shrunk["matches"].get<std::string>().starts_with("[{\"line\":0,"));
  EXPECT_TRUE(shrunk["output"].get<std::string>().ends_with(marker(5002)));

  // Arrays and strings become one string; a cut never splits a character.
  Json arr = Json::array();
  for (int i = 0; i < 3000; ++i) arr.push_back(i);
  const std::string arr_text = dump_json(arr);
  EXPECT_EQ(truncate_tool_result(arr), Json(arr_text.substr(0, 8000) + marker(arr_text.size())));

  std::string euros;
  for (int i = 0; i < 3000; ++i) euros += "\xE2\x82\xAC";  // 3 bytes each
  Json s = euros;  // text: quote + 9000 bytes + quote; byte 8000 falls inside a character
  const std::string s_text = dump_json(s);
  const std::string s_cut = truncate_tool_result(s).get<std::string>();
  EXPECT_EQ(s_cut, s_text.substr(0, 7999) + marker(9002));
}

}  // namespace
}  // namespace tw

/*
 * Checks the built-in tool declarations: one tool group without web search holds function
 * declarations in a fixed order. Several parameter schemas are compared as dumped JSON text, whose
 * expected forms list keys alphabetically. Every declaration is also checked for whether it
 * carries a required list and for properties holding exactly two members each.
 */
#include "tools/declarations.hpp"

#include <gtest/gtest.h>

#include "gemini_types.hpp"

namespace tw {
namespace {

TEST(ToolDeclarations, OrderNamesAndSchemaShape) {
  auto tools = builtin_tool_declarations();
  // All built-in functions live in a single tool entry, and its google_search flag is off.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_FALSE(tools[0].google_search);
  const auto& d = tools[0].function_declarations;
  std::vector<std::string> names;
  for (const auto& f : d) names.push_back(f.name);
  // The order is part of the check, not only the set of names.
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_directory", "grep_search",
                                             "find_files", "git_status", "git_diff", "git_log", "git_commit", "git_add",
                                             "git_branch", "git_checkout", "git_push", "git_pull", "run_command",
                                             "read_image", "web_fetch", "todo_update", "send_telegram"}));

  struct Case {
    std::string name;
    std::string parameters;  // written form
  } cases[] = {
      {"git_status", R"j({"properties":{},"type":"object"})j"},
      {"edit_file",
       R"j({"properties":{"new_string":{"description":"Replacement string","type":"string"},)j"
       R"j("old_string":{"description":"Exact string to find","type":"string"},)j"
       R"j("path":{"description":"Path to the file","type":"string"},)j"
       R"j("replace_all":{"description":"Replace all occurrences (default false)","type":"boolean"}},)j"
       R"j("required":["path","old_string","new_string"],"type":"object"})j"},
      {"todo_update",
       R"j({"properties":{"action":{"description":"Action: add, start, done, remove, list","type":"string"},)j"
       R"j("id":{"description":"Task ID (for start/done/remove)","type":"integer"},)j"
       R"j("text":{"description":"Task description (for 'add')","type":"string"}},)j"
       R"j("required":["action"],"type":"object"})j"},
      {"git_push",
       R"j({"properties":{"branch":{"description":"Branch to push","type":"string"},)j"
       R"j("remote":{"description":"Remote (default: origin)","type":"string"}},"type":"object"})j"},
  };
  for (const auto& c : cases) {
    auto it = std::find_if(d.begin(), d.end(), [&](const auto& f) { return f.name == c.name; });
    ASSERT_NE(it, d.end());
    // Comparing the dumped text checks nesting, key order and exact descriptions at once.
    EXPECT_EQ(dump_json(it->parameters), c.parameters) << c.name;
  }

  // Tools without required arguments have no "required" member at all.
  for (const auto& f : d) {
    // These seven tools take only optional arguments; every other tool must list a required array.
    const bool none_required = f.name == "list_directory" || f.name == "git_status" || f.name == "git_diff" ||
                               f.name == "git_log" || f.name == "git_branch" || f.name == "git_push" ||
                               f.name == "git_pull";
    EXPECT_EQ(f.parameters.contains("required"), !none_required) << f.name;
    // Each property schema has exactly two members, which the cases above show to be a description
    // and a type.
    for (const auto& [arg, schema] : f.parameters["properties"].items()) EXPECT_EQ(schema.size(), 2u) << arg;
  }
  // The last declaration's description must be exactly 204 bytes long.
  EXPECT_EQ(d.back().description.size(), 204u);
  // Index 17 is web_fetch in the order checked above; its JSON form joins description, name and
  // parameters in one object.
  EXPECT_EQ(dump_json(to_json(d[17])),
            R"j({"description":"Fetch a URL and return text content (HTML stripped to plain text)","name":"web_fetch",)j"
            R"j("parameters":{"properties":{"url":{"description":"URL to fetch (http:// or https://)","type":"string"}},)j"
            R"j("required":["url"],"type":"object"}})j");
  // A second call builds an identical result, so the declarations do not depend on earlier calls.
  EXPECT_EQ(dump_json(to_json(builtin_tool_declarations()[0])), dump_json(to_json(tools[0])));
}

}  // namespace
}  // namespace tw

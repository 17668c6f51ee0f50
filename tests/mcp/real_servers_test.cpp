// Against the real MCP servers pinned in tests/mcp/npm (installed by
// scripts/test-setup.sh with npm ci). They work offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "mcp/client.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

// The trailing slash lets launcher names be appended directly.
const std::string kBin = TARNWICK_SOURCE_DIR "/tests/mcp/npm/node_modules/.bin/";

class RealMcpServer : public ::testing::Test {
 protected:
  // Each test gets a fresh isolated home, and stops early with a setup hint when the launchers are
  // missing.
  void SetUp() override {
    test::isolate_home(home_);
    ASSERT_TRUE(std::filesystem::exists(kBin + "mcp-server-everything"))
        << "MCP test servers missing: run scripts/test-setup.sh";
  }

  // Uses start_mcp_server's default timeout, and records a failed start as a non-fatal failure
  // that carries its error text.
  McpClient start(McpServerConfig config) {
    auto c = start_mcp_server(config);
    if (!c) ADD_FAILURE() << c.error();
    return std::move(c.value());
  }

  static bool has_tool(const McpClient& c, const std::string& name) {
    for (const auto& t : c.tools)
      if (t.name == name) return true;
    return false;
  }

  // The text of the first content item of a tools/call result.
  static std::string first_text(const Json& result) {
    // A missing or empty content array gives a marker string holding the whole result, so a failed
    // comparison shows what came back.
    if (!result.contains("content") || result["content"].empty()) return "<no content: " + result.dump() + ">";
    // Gives an empty string when the first item has no text.
    return result["content"][0].value("text", "");
  }

  test::TempDir home_;
};

TEST_F(RealMcpServer, Everything) {
  McpClient c = start({"everything", kBin + "mcp-server-everything", {"stdio"}, {}});
  EXPECT_TRUE(has_tool(c, "echo"));
  EXPECT_TRUE(has_tool(c, "get-sum"));
  // Its schemas carry "$schema", which the model is never shown.
  const auto& echo = *std::find_if(c.tools.begin(), c.tools.end(), [](const McpTool& t) { return t.name == "echo"; });
  ASSERT_TRUE(echo.input_schema);
  EXPECT_TRUE(echo.input_schema->contains("$schema"));
  // Stripping removes the key that the server's own schema carries.
  EXPECT_FALSE(strip_schema_keys(*echo.input_schema).contains("$schema"));

  const Json hi = call_mcp_tool(c, "echo", {{"message", "hi"}});
  EXPECT_EQ(first_text(hi), "Echo: hi");
  // A successful result has no source key, unlike the client's own failure objects.
  EXPECT_FALSE(hi.contains("source"));
  EXPECT_EQ(first_text(call_mcp_tool(c, "get-sum", {{"a", 2}, {"b", 40}})).find("42") != std::string::npos, true);

  // The server reports these inside its result, which is passed on as it is.
  const Json unknown = call_mcp_tool(c, "no-such-tool", Json::object());
  // A tool the server does not know is reported through isError in its result, not as the client's
  // error object.
  EXPECT_EQ(unknown.value("isError", false), true) << unknown;
  EXPECT_NE(first_text(unknown).find("no-such-tool"), std::string::npos) << unknown;
  const Json bad = call_mcp_tool(c, "echo", {{"message", 5}});
  EXPECT_EQ(bad.value("isError", false), true) << bad;
  EXPECT_NE(first_text(bad).find("Invalid"), std::string::npos) << bad;
}

TEST_F(RealMcpServer, Filesystem) {
  test::TempDir root;
  // The resolved path is used both to start the server and to read files, so both sides name the
  // folder the same way.
  const auto canonical = std::filesystem::canonical(root.path()).string();
  root.write("notes.txt", "first line\nsecond line\n");
  McpClient c = start({"fs", kBin + "mcp-server-filesystem", {canonical}, {}});
  EXPECT_TRUE(has_tool(c, "read_text_file"));
  EXPECT_TRUE(has_tool(c, "list_directory"));

  EXPECT_EQ(first_text(call_mcp_tool(c, "read_text_file", {{"path", canonical + "/notes.txt"}})),
            "first line\nsecond line\n");
  // The path lies outside the allowed folder, so the server reports an error.
  const Json outside = call_mcp_tool(c, "read_text_file", {{"path", "/etc/hostname"}});
  EXPECT_EQ(outside.value("isError", false), true) << outside;
  const Json no_path = call_mcp_tool(c, "read_text_file", Json::object());
  EXPECT_EQ(no_path.value("isError", false), true) << no_path;
  const Json unknown = call_mcp_tool(c, "format_disk", Json::object());
  EXPECT_EQ(unknown.value("isError", false), true) << unknown;
}

TEST_F(RealMcpServer, MemoryWithConfiguredEnvironment) {
  test::TempDir data;
  const std::string file = data.str() + "/memory.jsonl";
  // MEMORY_FILE_PATH reaches only the child's environment, which the read of the file below
  // confirms.
  McpClient c = start({"memory", kBin + "mcp-server-memory", {}, {{"MEMORY_FILE_PATH", file}}});
  EXPECT_TRUE(has_tool(c, "create_entities"));
  EXPECT_TRUE(has_tool(c, "read_graph"));

  const Json entity = {{"name", "tarnwick"}, {"entityType", "project"}, {"observations", {"terminal assistant"}}};
  const Json created = call_mcp_tool(c, "create_entities", {{"entities", {entity}}});
  EXPECT_FALSE(created.value("isError", false)) << created;
  EXPECT_NE(first_text(call_mcp_tool(c, "read_graph", Json::object())).find("terminal assistant"), std::string::npos);
  // The variable reached the server: its store is in our folder.
  EXPECT_NE(test::read_file(file).find("tarnwick"), std::string::npos);

  // A value that is not a list is rejected by the server and returned in the result, not as a
  // failed call.
  const Json bad = call_mcp_tool(c, "create_entities", {{"entities", "not a list"}});
  EXPECT_EQ(bad.value("isError", false), true) << bad;
}

}  // namespace
}  // namespace tw

// TEMPORARY: stand-ins for the MCP server-list commands until the MCP client's
// server list is on this branch. Whoever lands the real ones deletes this file.
#include "tui/commands.hpp"

namespace tw {

std::string mcp_list_command() { return "No MCP servers configured."; }
std::string mcp_add_command(std::string_view) { return "Usage: /mcp-add <name> <command> [args...]"; }
std::string mcp_remove_command(std::string_view) { return "Usage: /mcp-rm <name>"; }

}  // namespace tw

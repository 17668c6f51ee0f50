// The "tools" list of a request, and the shrinking of large tool results
// before they go back to the model.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "gemini_types.hpp"

namespace tw {

// The built-in tools offered in planning mode.
inline constexpr std::array<std::string_view, 10> PLANNING_TOOL_NAMES{
    "read_file", "list_directory", "grep_search", "find_files", "git_status",
    "git_diff",  "git_log",        "web_fetch",   "read_image", "todo_update"};

inline constexpr std::size_t RESULT_SHRINK_BYTES = 8000;
inline constexpr std::size_t FIELD_SHRINK_BYTES = 4000;
inline constexpr std::array<std::string_view, 4> SHRINK_KEYS{"content", "matches", "output", "stdout"};

// The built-in entry (only the planning tools when planning), then
// {"googleSearch": {}} when search is on, then the MCP tools when there are any.
std::vector<RequestTool> build_tool_list(bool planning, bool google_search,
                                         const std::vector<FunctionDeclaration>& mcp_declarations);

// A result whose compact JSON text is over 8000 bytes is cut: for an object,
// each of SHRINK_KEYS whose JSON text is over 4000 bytes; anything else whole.
Json truncate_tool_result(const Json& result);

}  // namespace tw

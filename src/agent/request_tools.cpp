/*
 * Builds a request's tools list from the built-in declarations, narrowed to the planning set when
 * planning, followed by a Google Search entry and an MCP entry. It also shrinks oversized tool
 * results before they go back to the model.
 */
#include "agent/request_tools.hpp"

#include <algorithm>
#include <string>

#include "common/text.hpp"

namespace tw {

std::vector<RequestTool> build_tool_list(bool planning, bool google_search,
                                         const std::vector<FunctionDeclaration>& mcp_declarations) {
  std::vector<RequestTool> tools = builtin_tool_declarations();
  // Only the first built-in entry is kept; any further entries from builtin_tool_declarations are
  // dropped.
  tools.resize(1);
  if (planning) {
    auto& decls = tools[0].function_declarations;
    // Drops every declaration whose name is not in PLANNING_TOOL_NAMES.
    std::erase_if(decls, [](const FunctionDeclaration& d) {
      return std::find(PLANNING_TOOL_NAMES.begin(), PLANNING_TOOL_NAMES.end(), d.name) == PLANNING_TOOL_NAMES.end();
    });
  }
  if (google_search) {
    RequestTool search;
    search.google_search = Json::object();
    tools.push_back(std::move(search));
  }
  if (!mcp_declarations.empty()) {
    RequestTool mcp;
    mcp.function_declarations = mcp_declarations;
    tools.push_back(std::move(mcp));
  }
  return tools;
}

namespace {

// The JSON text cut at a character boundary, with the total byte count.
std::string shrink_text(const std::string& text, std::size_t limit) {
  std::string out(cut_at_boundary(text, limit));
  // The appended note adds bytes, so a cut text runs somewhat past its limit.
  out += "...[truncated, " + std::to_string(text.size()) + " chars total]";
  return out;
}

}  // namespace

Json truncate_tool_result(const Json& result) {
  const std::string text = dump_json(result);
  if (text.size() <= RESULT_SHRINK_BYTES) return result;
  // A non-object result comes back as a JSON string of its cut text, no longer its own type.
  if (!result.is_object()) return Json(shrink_text(text, RESULT_SHRINK_BYTES));
  Json copy = result;
  for (std::string_view key : SHRINK_KEYS) {
    auto it = copy.find(std::string(key));
    if (it == copy.end()) continue;
    const std::string field = dump_json(*it);
    // Each large field becomes a string of its own cut JSON text; other keys stay whole, so the
    // copy can still exceed 8000 bytes.
    if (field.size() > FIELD_SHRINK_BYTES) *it = shrink_text(field, FIELD_SHRINK_BYTES);
  }
  return copy;
}

}  // namespace tw

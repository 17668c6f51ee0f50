// The built-in tools as the model is told about them.
#pragma once
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tw {

// One tool offered to the model (built-in or from an MCP server).
struct FunctionDeclaration {
  std::string name;
  std::string description;
  Json parameters;  // a JSON-schema object
};

// {"description", "name", "parameters"} as a generic object.
Json to_json(const FunctionDeclaration& d);

struct RequestTool;  // gemini_types.hpp

// One request-tools entry holding the 20 built-in declarations in their fixed order.
std::vector<RequestTool> builtin_tool_declarations();

}  // namespace tw

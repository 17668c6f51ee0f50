// The built-in tools as the model is told about them.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace tw {

// One tool offered to the model (built-in or from an MCP server).
struct FunctionDeclaration {
  std::string name;
  std::string description;
  Json parameters;  // a JSON-schema object
  // Full JSON Schema (MCP tools): sent as "parametersJsonSchema" in place of
  // "parameters", which the API refuses for keys such as "additionalProperties".
  std::optional<Json> parameters_json_schema = std::nullopt;
};

// {"description", "name", "parameters"} as a generic object; with a full
// schema, "parametersJsonSchema" takes the place of "parameters".
Json to_json(const FunctionDeclaration& d);

struct RequestTool;  // gemini_types.hpp

// One request-tools entry holding the 20 built-in declarations in their fixed order.
std::vector<RequestTool> builtin_tool_declarations();

}  // namespace tw

/*
 * Builds the function declarations for the built-in tools that are offered to the model, and turns
 * any declaration into its JSON form. declare turns a name, a description and a list of Arg into a
 * FunctionDeclaration whose parameters are a JSON-schema object. builtin_tool_declarations calls
 * it once per tool, in a fixed order, and wraps the twenty results in a single RequestTool.
 * to_json is a separate path for a declaration already built, including one that carries a full
 * schema of its own.
 */
#include "tools/declarations.hpp"

#include <initializer_list>
#include <string_view>

#include "gemini_types.hpp"

namespace tw {

namespace {

// One parameter of a built-in tool: its JSON-schema type name ("string", "boolean" or "integer"),
// its description for the model, and whether the model must supply it. The views point at string
// literals; declare copies them into the Json.
struct Arg {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool required;
};

// Each Arg becomes properties[name] = {description, type}, and the names marked required are
// listed under "required" in argument order. E.g. write_file gives properties path and content and
// required ["path","content"].
FunctionDeclaration declare(std::string_view name, std::string_view description, std::initializer_list<Arg> args) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Arg& a : args) {
    properties[std::string(a.name)] = {{"description", std::string(a.description)}, {"type", std::string(a.type)}};
    if (a.required) required.push_back(std::string(a.name));
  }
  Json parameters = {{"type", "object"}, {"properties", std::move(properties)}};
  // "required" is left out rather than sent empty, so git_status, which takes no arguments, gets
  // only type and properties.
  if (!required.empty()) parameters["required"] = std::move(required);
  return FunctionDeclaration{std::string(name), std::string(description), std::move(parameters)};
}

}  // namespace

// When a full schema is present, "parameters" is not sent at all and only "parametersJsonSchema"
// carries the schema; otherwise the plain parameters object is sent.
Json to_json(const FunctionDeclaration& d) {
  if (d.parameters_json_schema)
    return Json{{"name", d.name}, {"description", d.description}, {"parametersJsonSchema", *d.parameters_json_schema}};
  return Json{{"name", d.name}, {"description", d.description}, {"parameters", d.parameters}};
}

std::vector<RequestTool> builtin_tool_declarations() {
  // REQ and OPT only name the bool in each Arg, so the tables below read as a column.
  constexpr bool REQ = true, OPT = false;
  std::vector<FunctionDeclaration> d;
  // Exactly twenty declarations follow, so reserving twenty means the vector never regrows.
  d.reserve(20);
  // The parameter names here must match the keys the tool functions read. E.g. tool_read_file
  // reads "path", and tool_edit_file reads "path", "old_string", "new_string" and "replace_all".
  d.push_back(declare("read_file", "Read the contents of a file at the given path",
                      {{"path", "string", "Path to the file to read", REQ}}));
  d.push_back(declare("write_file", "Write content to a file (creates if needed)",
                      {{"path", "string", "Path to write to", REQ}, {"content", "string", "Content to write", REQ}}));
  d.push_back(declare("edit_file", "Replace old_string with new_string in a file. Set replace_all:true for global replace",
                      {{"path", "string", "Path to the file", REQ},
                       {"old_string", "string", "Exact string to find", REQ},
                       {"new_string", "string", "Replacement string", REQ},
                       {"replace_all", "boolean", "Replace all occurrences (default false)", OPT}}));
  d.push_back(declare("list_directory", "List files and directories at the given path",
                      {{"path", "string", "Directory path", OPT}}));
  d.push_back(declare("grep_search", "Search for a text pattern in files recursively",
                      {{"pattern", "string", "Text pattern (case-insensitive)", REQ},
                       {"path", "string", "Directory to search in", OPT},
                       {"include", "string", "File extension filter, e.g. '*.rs'", OPT}}));
  d.push_back(declare("find_files", "Find files matching a name pattern",
                      {{"pattern", "string", "Filename pattern, e.g. '*.rs'", REQ},
                       {"path", "string", "Directory to search in", OPT}}));
  d.push_back(declare("git_status", "Show git status (modified, staged, untracked files)", {}));
  d.push_back(declare("git_diff", "Show git diff of changes", {{"staged", "boolean", "Show staged changes", OPT}}));
  d.push_back(declare("git_log", "Show recent git commit history",
                      {{"count", "integer", "Number of commits (default: 10)", OPT}}));
  d.push_back(declare("git_commit", "Create a git commit with the given message",
                      {{"message", "string", "Commit message", REQ},
                       {"add_all", "boolean", "Stage all changes before commit", OPT}}));
  d.push_back(declare("git_add", "Stage files for commit", {{"files", "string", "Files to stage (space-separated)", REQ}}));
  d.push_back(declare("git_branch", "List branches or create a new branch",
                      {{"name", "string", "New branch name (omit to list)", OPT}}));
  d.push_back(declare("git_checkout", "Switch to a different branch",
                      {{"branch", "string", "Branch to switch to", REQ}}));
  d.push_back(declare("git_push", "Push commits to remote repository",
                      {{"remote", "string", "Remote (default: origin)", OPT}, {"branch", "string", "Branch to push", OPT}}));
  d.push_back(declare("git_pull", "Pull latest changes from remote",
                      {{"remote", "string", "Remote (default: origin)", OPT}}));
  // The 60-second default is only text in the description; this declaration does not set any
  // timeout.
  d.push_back(declare("run_command", "Run a shell command. Times out after configured timeout (default 60s).",
                      {{"command", "string", "Shell command to execute", REQ},
                       {"timeout", "integer", "Timeout in seconds (default: 60)", OPT}}));
  d.push_back(declare("read_image", "Read an image file (PNG, JPEG, GIF, WebP, BMP) as base64",
                      {{"path", "string", "Path to the image file", REQ}}));
  d.push_back(declare("web_fetch", "Fetch a URL and return text content (HTML stripped to plain text)",
                      {{"url", "string", "URL to fetch (http:// or https://)", REQ}}));
  d.push_back(declare("todo_update", "Track tasks: add/start/done/remove/list. Persists across tool calls.",
                      {{"action", "string", "Action: add, start, done, remove, list", REQ},
                       {"text", "string", "Task description (for 'add')", OPT},
                       {"id", "integer", "Task ID (for start/done/remove)", OPT}}));
  // The description limits use to blocking questions, completion and final answers. It is written
  // as adjacent literals that join into a single string.
  d.push_back(declare("send_telegram",
                      "Send a message to the user via Telegram. Use ONLY for: asking the user a question that blocks "
                      "progress, reporting that a task is complete, or sharing a final answer. Do NOT use for routine "
                      "status updates.",
                      {{"message", "string", "Message to send to the user via Telegram", REQ}}));
  // All declarations go into one RequestTool, so the result always has exactly one entry.
  std::vector<RequestTool> out(1);
  out[0].function_declarations = std::move(d);
  return out;
}

}  // namespace tw

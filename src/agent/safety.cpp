/*
 * Decides by plain substring checks whether a tool call is refused: a run_command whose text holds
 * a blocked pattern or combination, or a write_file or edit_file whose path starts with a
 * protected prefix.
 */
#include "agent/safety.hpp"

#include "tools/file_ops.hpp"
#include "tools/registry.hpp"

namespace tw {

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool command_blocked(std::string_view c) {
  for (std::string_view p : SAFETY_BLOCKED_PATTERNS) {
    // Patterns match anywhere, so "format" also refuses a command such as "git log --format=x".
    if (has(c, p)) return true;
  }
  if (has(c, "find ") && has(c, "-delete")) return true;
  if ((has(c, "curl ") || has(c, "wget ")) && (has(c, "| sh") || has(c, "| bash") || has(c, "| zsh"))) return true;
  return has(c, "eval ") || has(c, "exec ");
}

}  // namespace

bool safety_blocks_call(std::string_view name, const Json& args) {
  if (name == "run_command") {
    const std::string* command = arg_text(args, "command");
    // A call with no text command argument is not blocked.
    return command && command_blocked(*command);
  }
  if (name == "write_file" || name == "edit_file") {
    const std::string* path = arg_text(args, "path");
    if (!path) return false;
    for (std::string_view prefix : PROTECTED_PATH_PREFIXES) {
      if (std::string_view(*path).starts_with(prefix)) return true;
    }
  }
  return false;
}

}  // namespace tw

// The default system prompt: fixed instructions stating the working folder,
// the git branch and status and the command time-out, followed by the user's
// and the project's instruction files.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tw {

// Built anew at each call; runs three git commands without a time limit.
std::string build_system_prompt();

// The text itself up to 8000 bytes; otherwise cut at a character boundary at
// or below 8000 and followed by "...\n(truncated, {total} bytes total)".
std::string truncate_instructions(std::string_view text);

// "Git: {branch} | {status}\n", "Git: {branch}\n", or "" outside a repository.
std::string git_line();

}  // namespace tw

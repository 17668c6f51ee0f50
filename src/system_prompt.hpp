// The default system prompt: fixed instructions stating the working folder,
// the git branch and status and the command time-out, followed by the user's
// and the project's instruction files.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tw {

inline constexpr std::string_view BLANK_INSTRUCTIONS = "empty";

// One instruction file as the prompt takes it: none when nothing is there,
// its whole text when it is used, and otherwise why it adds nothing (a FIFO,
// a device or a link to one, as a cloned repository can hold; too large; not
// UTF-8; BLANK_INSTRUCTIONS when only white space).
Result<std::optional<std::string>> read_instructions(const std::string& path);

// Where the project's instruction files are read: the top folder of the git
// work tree, else the working folder; none when neither can be found.
std::optional<std::string> project_root();

// Built anew at each call; runs three git commands without a time limit.
std::string build_system_prompt();

// The text itself up to 8000 bytes; otherwise cut at a character boundary at
// or below 8000 and followed by "...\n(truncated, {total} bytes total)".
std::string truncate_instructions(std::string_view text);

// "Git: {branch} | {status}\n", "Git: {branch}\n", or "" outside a repository.
std::string git_line();

}  // namespace tw

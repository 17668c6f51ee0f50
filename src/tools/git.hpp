// The git tools and the shell command tool.
//
// Handlers by tool name (each takes the call's argument value and returns the
// tool's JSON outcome; a failure is an object with "error"; none throws):
//   git_status   -> tool_git_status        git_checkout -> tool_git_checkout
//   git_diff     -> tool_git_diff          git_push     -> tool_git_push
//   git_log      -> tool_git_log           git_pull     -> tool_git_pull
//   git_commit   -> tool_git_commit        run_command  -> tool_run_command
//   git_add      -> tool_git_add
//   git_branch   -> tool_git_branch
// The review pass gets the unstaged diff from tool_git_diff(Json::object())
// ("output"). git commands without a time limit (system prompt, "@"
// suggestions, "/diff") use run_git_untimed.
//
// The tools' child programs run under COMMAND_TIMEOUT_SECS, read once when the
// command starts; run_command's own non-negative integer `timeout` replaces it
// for that call.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"

namespace tw {

constexpr std::size_t MAX_OUTPUT_BYTES = 10000;
constexpr std::uint64_t DEFAULT_GIT_LOG_COUNT = 10;
constexpr std::string_view DEFAULT_GIT_REMOTE = "origin";

// Fragments refused anywhere in a run_command text, tested in this order.
constexpr std::array<std::string_view, 13> ALWAYS_BLOCKED_COMMANDS = {
    "rm -rf /", "rm -rf ~",       "mkfs",         "dd if=",     "dd of=",  ":(){ :|:& };:", "chmod -R 777 /",
    "chown -R /", "sudo rm",      "> /dev/sda",   "> /dev/",    "> /etc/", "> /boot/",
};

// The text when it is at most MAX_OUTPUT_BYTES long, else its longest prefix
// within that ending on a character boundary, followed by "...(truncated)".
std::string truncate_output(std::string_view text);

// Runs git with args under COMMAND_TIMEOUT_SECS and shapes the outcome; a
// watch can end it early (the outcome is then {"error": "Command cancelled"}).
Json run_git(const std::vector<std::string>& args, const ProcessWatch* watch = nullptr);

Json tool_git_status(const Json& args);
Json tool_git_diff(const Json& args);
Json tool_git_log(const Json& args);
Json tool_git_commit(const Json& args);
Json tool_git_add(const Json& args);
Json tool_git_branch(const Json& args);
Json tool_git_checkout(const Json& args);
// The two that wait on a remote end once `cancelled` answers true.
Json tool_git_push(const Json& args, const std::function<bool()>& cancelled = {});
Json tool_git_pull(const Json& args, const std::function<bool()>& cancelled = {});
// The model's calls keep the inherited standard input; the shell escape gives
// its command /dev/null, so it cannot take the interface's keys, and watches
// the keyboard for a cancel (the outcome is then {"error": "Command cancelled"}).
Json tool_run_command(const Json& args, Stdio input = Stdio::Inherit, const ProcessWatch* watch = nullptr);

// git with args, empty stdin, both streams captured, no time limit.
std::expected<ProcessOutput, ProcessError> run_git_untimed(const std::vector<std::string>& args);

// Every git run: git with args, never prompting on the terminal for
// credentials (it fails at once instead).
RunOptions git_options(const std::vector<std::string>& args);

}  // namespace tw

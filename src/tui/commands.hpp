// Slash commands: the command table, the parser and the actions of its results.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.hpp"
#include "telegram/bot.hpp"
#include "tui/app.hpp"
#include "tui/prompt_loop.hpp"

namespace tw {

// One row of the command table as constant texts (App keeps owned copies).
struct SlashCommandRow {
  std::string_view name;  // with its leading '/'
  std::string_view description;
};

// The order is the order of the command pop-up.
inline constexpr std::array<SlashCommandRow, 30> SLASH_COMMANDS{{
    {"/help", "Show available commands"},
    {"/clear", "Clear conversation and screen"},
    {"/quit", "Exit Tarnwick"},
    {"/fast", "Use Flash models for next message (saves Pro budget)"},
    {"/smart", "Use Pro models for next message (best quality)"},
    {"/plan", "Toggle planning mode (read-only, uses Pro model)"},
    {"/tokens", "Show detailed token usage and rate limits"},
    {"/status", "Show rate limits and token usage"},
    {"/config", "Show/set config: /config set <key> <value>"},
    {"/undo", "Undo the last batch of file changes"},
    {"/save", "Save conversation to file: /save [filename]"},
    {"/compact", "Manually compact conversation to save tokens"},
    {"/model", "Show available models and current selection"},
    {"/mcp", "List configured MCP servers"},
    {"/mcp-add", "Add an MCP server: /mcp-add <name> <command> [args...]"},
    {"/mcp-rm", "Remove an MCP server: /mcp-rm <name>"},
    {"/search", "Toggle Google Search grounding (web-aware responses)"},
    {"/version", "Show version information"},
    {"/retry", "Retry the last message"},
    {"/todo", "Show current task list"},
    {"/resume", "Resume last session or list recent: /resume [id]"},
    {"/copy", "Copy last response to clipboard"},
    {"/diff", "Show git diff (unstaged changes)"},
    {"/new", "Start a new conversation (saves current session)"},
    {"/agents", "Show loaded AGENTS.md / CLAUDE.md instruction files"},
    {"/telegram", "Show Telegram bot status or setup: /telegram setup <token> <chat_id>"},
    {"/telegram-test", "Send a test message to verify Telegram connection"},
    {"/telegram-off", "Disable Telegram integration"},
    {"/loop", "Loop a prompt repeatedly: /loop [5m] [--max N] <prompt>"},
    {"/loop-cancel", "Cancel the active loop"},
}};

namespace cmd {
struct Message { std::string text; };
struct Quit {};
struct Clear {};
struct TogglePlan {};
struct Tokens {};
struct Override { std::string mode; };  // "fast" or "smart"
struct Undo {};
struct Save { std::optional<std::string> file_name; };
struct Retry {};
struct Compact {};
struct Todo {};
struct Resume { std::optional<std::string> session_id; };
struct New {};
struct ToggleSearch {};
struct Copy {};
struct Loop { std::uint64_t interval_secs = 0; std::uint32_t max_runs = 0; std::string prompt; };
struct LoopCancel {};
struct LoopStatus {};
}  // namespace cmd

// The variant order is the order of the result kinds.
using CommandResult =
    std::variant<cmd::Message, cmd::Quit, cmd::Clear, cmd::TogglePlan, cmd::Tokens, cmd::Override, cmd::Undo,
                 cmd::Save, cmd::Retry, cmd::Compact, cmd::Todo, cmd::Resume, cmd::New, cmd::ToggleSearch,
                 cmd::Copy, cmd::Loop, cmd::LoopCancel, cmd::LoopStatus>;

// Parses a command line (a typed line, already trimmed, or a model's command
// text) and does the file, network and process work of the commands that only
// reply with a text.
// The Telegram commands talk to the Bot API at telegram_api_origin.
CommandResult execute_command(std::string_view line, std::string_view telegram_api_origin = TELEGRAM_API_ORIGIN);

// The line as the history keeps it: the bot token typed with "/telegram setup"
// is a secret and is replaced by its masked form (first 8 and last 4 bytes), so
// it never reaches the screen, a session file or an export.
std::string redact_command_line(std::string_view line);
// A bot token as "/telegram" shows it: "{first 8 bytes}...{last 4 bytes}".
std::string masked_token(std::string_view token);

// The reply of "/tokens" and "/status".
std::string token_usage_text(const App& app);

// What "/retry" sends again: the newest prompt sent to the model, whatever
// sent it; before any, the newest submitted line that was a prompt (not a
// command, not a shell escape).
std::optional<App::SentPrompt> last_prompt_for_retry(const App& app);

// Carries out a result's action on the interface state for the typed command
// line it came from (echo, entries, sends to the worker).
void apply_command_result(App& app, std::string_view line, CommandResult result, Clock& clock);

// The configuration and inspection commands do their work inside
// execute_command and return the reply text. The argument text is everything
// after the first space of the command line, as typed.
std::string config_command(std::string_view args);
std::string mcp_list_command();
std::string mcp_add_command(std::string_view args);
std::string mcp_remove_command(std::string_view args);
// The Telegram ones take the Bot API's address (tests pass a loopback one).
std::string telegram_command(std::string_view args, std::string_view api_origin = TELEGRAM_API_ORIGIN);
std::string telegram_test_command(std::string_view api_origin = TELEGRAM_API_ORIGIN);
std::string telegram_off_command();
std::string agents_command();
std::string diff_command(std::string_view args);

}  // namespace tw

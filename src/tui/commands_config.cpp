// The configuration and inspection commands: settings, MCP servers, the
// Telegram bridge, instruction files and git diff.

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/file_io.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "config.hpp"
#include "mcp/client.hpp"
#include "system_prompt.hpp"
#include "telegram/bot.hpp"
#include "tools/git.hpp"
#include "tui/commands.hpp"
#include "tui/history_render.hpp"

namespace tw {

namespace {

// The full key names; set_config_value also accepts "temp" and "timeout", which this list leaves
// out.
constexpr std::string_view kConfigKeys = "temperature, max_tokens, compact_threshold, command_timeout, safety";
// A byte count on the decoded diff text; /diff cuts longer output.
constexpr std::size_t kDiffLimit = 8000;

// An optional '+', then digits only; none on anything else or on overflow.
template <class T>
std::optional<T> read_unsigned(std::string_view text) {
  // std::from_chars rejects a leading '+', so it is dropped first. The digit check then refuses an
  // empty text, a sign, spaces or a decimal point. from_chars reports overflow, so "4294967296"
  // read as uint32_t gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> read_float(std::string_view text) {
  // from_chars takes no leading '+', so one is dropped unless a '-' follows: "+-1" keeps its '+'
  // and fails. Text not consumed to its end, such as "0.7x" or " 1", gives none.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Shortest plain decimal text that reads back as the same float: 0.7, 2,
// 0.00001 (never an exponent).
std::string float_display(float value) {
  char buf[128];
  // Fixed notation with no precision gives the shortest text that reads back as the same float,
  // and 128 bytes hold even the longest such float.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The line that says why a settings file that is there is not used, ahead
// of the reply built from the defaults.
std::string not_used_line(const std::string& path, std::string_view reason) {
  return decode_utf8_lossy(path) + " is not used: " + std::string(reason) + "\n";
}

std::string current_config_text() {
  const auto stored = read_config_file();
  // An error shows the defaults after a line saying why the file is not used. No file shows the
  // defaults without that line, and a stored Config is shown as it is.
  const Config c = stored && *stored ? **stored : default_config();
  return (stored ? "" : not_used_line(config_file_path(), stored.error())) +
         "Current configuration:\nMax tokens/response: " + std::to_string(c.max_tokens_per_response) +
         "\nMax conversation tokens: " + std::to_string(c.max_conversation_tokens) +
         "\nTemperature: " + float_display(c.temperature) +
         "\nAuto-compact threshold: " + std::to_string(c.auto_compact_threshold) +
         "\nCommand timeout: " + std::to_string(c.command_timeout) + "s" +
         "\nSafety checks: " + (c.safety_enabled ? "enabled" : "disabled") +
         "\n\nUse /config set <key> <value> to change.\nKeys: " + std::string(kConfigKeys);
}

// Changes one setting in c; the reply, or the error text.
Result<std::string> set_config_value(Config& c, std::string_view key, std::string_view value) {
  // Each key parses its own value and clamps it into its range, so an out-of-range number is kept
  // at the nearest limit, while text that does not parse is refused.
  if (key == "temp" || key == "temperature") {
    const auto v = read_float(value);
    // NaN or an infinity would be written as null and make the file unreadable.
    if (!v || !std::isfinite(*v)) return fail("Invalid number");
    // -0 is stored and shown as 0.
    c.temperature = *v == 0 ? 0.0f : std::clamp(*v, 0.0f, 2.0f);
    return "Temperature set to " + float_display(c.temperature);
  }
  if (key == "max_tokens") {
    const auto v = read_unsigned<std::uint32_t>(value);
    if (!v) return fail("Invalid number");
    // Range 256 to 65536: "100" becomes 256, while "4294967296" overflows uint32_t and is refused
    // rather than clamped.
    c.max_tokens_per_response = std::clamp<std::uint32_t>(*v, 256, 65536);
    return "Max tokens/response set to " + std::to_string(c.max_tokens_per_response);
  }
  if (key == "compact_threshold") {
    const auto v = read_unsigned<std::uint32_t>(value);
    if (!v) return fail("Invalid number");
    c.auto_compact_threshold = std::clamp<std::uint32_t>(*v, 4000, 200000);
    return "Auto-compact threshold set to " + std::to_string(c.auto_compact_threshold);
  }
  if (key == "timeout" || key == "command_timeout") {
    const auto v = read_unsigned<std::uint64_t>(value);
    if (!v) return fail("Invalid number");
    // Range 5 to 600 seconds, e.g. "0" becomes 5.
    c.command_timeout = std::clamp<std::uint64_t>(*v, 5, 600);
    // The running process sees the new time-out through COMMAND_TIMEOUT_SECS right away; the other
    // keys only change c.
    COMMAND_TIMEOUT_SECS.store(c.command_timeout);
    return "Command timeout set to " + std::to_string(c.command_timeout) + "s";
  }
  if (key == "safety") {
    // Only these exact lowercase words are understood; "ON" or "yes" gets the usage reply.
    if (value == "on" || value == "true" || value == "enabled") {
      c.safety_enabled = true;
      return std::string("Safety checks enabled");
    }
    if (value == "off" || value == "false" || value == "disabled") {
      c.safety_enabled = false;
      return std::string("Safety checks disabled");
    }
    return fail("Use: on/off");
  }
  return fail("Unknown key: " + std::string(key) + ". Valid: " + std::string(kConfigKeys));
}

// The "/agents" line of an instruction file, judged by the reader the system
// prompt uses; nothing is there: none.
std::optional<std::string> instruction_file_line(const std::string& path) {
  // An error is listed as not loaded with its reason, and a present file with its size in bytes.
  // An absent file gives no line, and the caller decides what to show.
  const auto read = read_instructions(path);
  if (!read) return "  [not loaded] " + path + " (" + read.error() + ")\n";
  if (!*read) return std::nullopt;
  return "  [loaded] " + path + " (" + std::to_string((*read)->size()) + " bytes)\n";
}

std::string bot_api_address(std::string_view api_origin) {
  return std::string(api_origin) + "/bot<TOKEN>/getUpdates";
}

std::string telegram_setup_usage(std::string_view api_origin) {
  return "Usage: /telegram setup <bot_token> <chat_id>\n\n1. Open Telegram and chat with @BotFather\n"
         "2. Send /newbot and follow instructions to get a token\n3. Send a message to your bot, then visit:\n" +
         bot_api_address(api_origin) +
         "\n4. Find your chat_id in the response\n5. Run: /telegram setup <token> <chat_id>";
}

std::string telegram_not_configured(std::string_view api_origin) {
  return "Telegram: not configured\n\nSetup instructions:\n1. Open Telegram and chat with @BotFather\n"
         "2. Send /newbot and follow instructions to get a token\n3. Send a message to your bot, then visit:\n" +
         bot_api_address(api_origin) +
         "\n4. Find your chat_id in the response JSON\n5. Run: /telegram setup <token> <chat_id>";
}

// An optional sign, then digits only.
std::optional<std::int64_t> read_chat_id(std::string_view text) {
  // The sign is split off so read_unsigned can vet the digits, then the signed text is read as
  // int64_t to check the range. "9223372036854775808" overflows and gives none, while
  // "-9223372036854775808" is accepted. "-+5" passes the digit check but fails here.
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!read_unsigned<std::uint64_t>(text)) return std::nullopt;
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::string telegram_setup(std::string_view rest, std::string_view api_origin) {
  // The token is cut at the first space and the trimmed rest is the chat id, so a third word, as
  // in "tok 42 x", makes the chat id unreadable.
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return telegram_setup_usage(api_origin);
  const std::string token(trim(rest.substr(0, space)));
  const auto chat_id = read_chat_id(trim(rest.substr(space + 1)));
  if (!chat_id) return "Invalid chat_id. It should be a number (can be negative for groups).";
  // Checked before the token: the new settings could not be saved anyway.
  if (auto present = read_telegram_config_file(); !present)
    return "Error: " + cannot_read_text(telegram_config_path(), present.error());
  // The token is checked over the network at api_origin only after the chat id and the settings
  // file have passed.
  TelegramBot bot;
  bot.bot_token = token;
  bot.chat_id = *chat_id;
  bot.api_origin = std::string(api_origin);
  auto name = verify_bot_token(bot);
  if (!name) {
    // token_refused separates an answer that rejected the token from a check that never completed.
    // In the second case a retry_after of 0 or less is shown as 1 s.
    const VerifyFailure& f = name.error();
    if (f.token_refused) return "Bot verification failed: " + f.text + "\nPlease check your token.";
    // Nothing said the token is wrong: the check itself did not happen.
    return "Bot verification failed: " + f.text + "\nThe token could not be checked; nothing was saved. Try again " +
           (f.retry_after ? "in " + std::to_string(std::max<std::int64_t>(*f.retry_after, 1)) + " s." : "later.");
  }
  TelegramConfig config;
  config.bot_token = token;
  config.chat_id = *chat_id;
  config.enabled = true;
  if (auto saved = save_telegram_config(config); !saved) return "Failed to save config: " + saved.error();
  return "Telegram connected! Bot: " + *name + "\nChat ID: " + std::to_string(*chat_id) +
         "\nUse /telegram-test to send a test message.\nThe agent can now send you messages via Telegram.";
}

}  // namespace

// The token shown as its first 8 and last 4 bytes, each cut moved so that no
// character is split (the head shorter, the tail longer).
std::string masked_token(std::string_view token) {
  // A 20-byte ASCII token keeps bytes 0-7 and 16-19 around "...". A token under 4 bytes has its
  // tail start at 0, so the whole token follows the dots.
  const std::string_view head = cut_at_boundary(token, 8);
  std::size_t tail = token.size() < 4 ? 0 : token.size() - 4;
  tail = floor_char_boundary(token, tail);
  return std::string(head) + "..." + std::string(token.substr(tail));
}

std::string redact_command_line(std::string_view line) {
  const std::size_t space = line.find(' ');
  // Matched as telegram_command matches: the word lowercased, then "setup " as typed right after
  // the first space. Any other line, or a setup with no token, comes back unchanged.
  if (space == std::string_view::npos || to_lower(line.substr(0, space)) != "/telegram") return std::string(line);
  const std::string_view args = line.substr(space + 1);
  if (!args.starts_with("setup ")) return std::string(line);
  // The token as the setup command reads it: up to the next space, trimmed.
  const std::string_view rest = args.substr(6);
  const std::string_view token = trim(rest.substr(0, rest.find(' ')));
  if (token.empty()) return std::string(line);
  // trim returns a view into line, so the token's offset is a pointer difference and only those
  // bytes are replaced. "/telegram setup abcdefghijklmnop 42" becomes "/telegram setup
  // abcdefgh...mnop 42".
  const std::size_t at = static_cast<std::size_t>(token.data() - line.data());
  return std::string(line.substr(0, at)) + masked_token(token) + std::string(line.substr(at + token.size()));
}

std::string config_command(std::string_view args) {
  // Without a leading "set ", the settings are shown. After it, the key runs up to the next space
  // untrimmed and the value is the trimmed rest: "set temp 0.5" gives key "temp" and value "0.5".
  if (args.size() < 4 || !args.starts_with("set ")) return current_config_text();
  const std::string_view rest = args.substr(4);
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos)
    return "Usage: /config set <key> <value>\nKeys: " + std::string(kConfigKeys);
  const std::string_view key = rest.substr(0, space);
  const std::string_view value = trim(rest.substr(space + 1));
  auto stored = read_config_file();
  // Unlike the display, a change is refused when reading the file fails, instead of being applied
  // to the defaults.
  if (!stored) return "Error: " + cannot_read_text(config_file_path(), stored.error());
  Config c = *stored ? std::move(**stored) : default_config();
  auto reply = set_config_value(c, key, value);
  if (!reply) return "Error: " + reply.error();
  // The command time-out still holds for this run; say what was not kept.
  if (auto saved = save_config(c); !saved) return *reply + "\nNot saved: " + saved.error();
  return *reply;
}

std::string mcp_list_command() {
  const auto loaded = read_mcp_config_file();
  // A read error falls back to an empty list, so only the no-servers reply can carry the not-used
  // line.
  const McpConfig config = loaded.value_or(McpConfig{});
  if (config.servers.empty())
    return (loaded ? "" : not_used_line(mcp_config_path(), loaded.error())) + "No MCP servers configured.\nUse /mcp-add <name> <command> [args...] to add one.\n\nExamples:\n"
           "/mcp-add context7 npx -y @upstash/context7-mcp\n/mcp-add playwright npx -y @anthropic-ai/playwright-mcp";
  std::string text = "Configured MCP servers:\n\n";
  for (const auto& server : config.servers) {
    std::string args;
    for (std::size_t i = 0; i < server.args.size(); ++i) {
      if (i != 0) args += ' ';
      args += server.args[i];
    }
    text += "  " + server.name + " - " + server.command + " " + args + "\n";
  }
  return text;
}

std::string mcp_add_command(std::string_view args) {
  // At single spaces: name, command, and the rest as it is.
  const std::size_t first = args.find(' ');
  if (first == std::string_view::npos)
    return "Usage: /mcp-add <name> <command> [args...]\nExample: /mcp-add context7 npx -y @upstash/context7-mcp";
  McpServerConfig server;
  server.name = std::string(args.substr(0, first));
  const std::string_view after = args.substr(first + 1);
  const std::size_t second = after.find(' ');
  server.command = std::string(after.substr(0, second));
  if (second != std::string_view::npos)
    for (const auto word : split_whitespace(after.substr(second + 1))) server.args.emplace_back(word);
  auto loaded = read_mcp_config_file();
  // A read error stops the command before anything is saved.
  if (!loaded) return "Error: " + cannot_read_text(mcp_config_path(), loaded.error());
  McpConfig config = std::move(*loaded);
  const std::string name = server.name;
  mcp_config_add_server(config, std::move(server));
  if (auto saved = save_mcp_config(config); !saved) return "Failed to save config: " + saved.error();
  return "MCP server '" + name + "' added. It will be available on next restart.";
}

std::string mcp_remove_command(std::string_view args) {
  const std::string name(trim(args));
  if (name.empty()) return "Usage: /mcp-rm <name>";
  auto loaded = read_mcp_config_file();
  if (!loaded) return "Error: " + cannot_read_text(mcp_config_path(), loaded.error());
  McpConfig config = std::move(*loaded);
  // Nothing is saved unless mcp_config_remove_server reports the name was found.
  if (!mcp_config_remove_server(config, name)) return "MCP server '" + name + "' not found.";
  if (auto saved = save_mcp_config(config); !saved) return "Failed to save config: " + saved.error();
  return "MCP server '" + name + "' removed.";
}

std::string telegram_command(std::string_view args, std::string_view api_origin) {
  // Only "setup " with its space starts the setup; any other argument text is ignored and the
  // status is shown.
  if (args.starts_with("setup ")) return telegram_setup(args.substr(6), api_origin);
  const auto loaded = read_telegram_config_file();
  const TelegramConfig c = loaded.value_or(TelegramConfig{});
  // All three must hold. After /telegram-off, the token and chat id are still stored, but this
  // shows the not-configured text.
  if (!c.enabled || !c.bot_token || !c.chat_id)
    return (loaded ? "" : not_used_line(telegram_config_path(), loaded.error())) + telegram_not_configured(api_origin);
  return "Telegram: enabled\nChat ID: " + std::to_string(*c.chat_id) + "\nToken: " + masked_token(*c.bot_token) +
         "\n\nCommands:\n/telegram-test  Send a test message\n/telegram-off   Disable Telegram\n\n"
         "The agent has a send_telegram tool to message you.";
}

std::string telegram_test_command(std::string_view api_origin) {
  const auto bot = telegram_bot_from_settings(load_telegram_config(), api_origin);
  if (!bot) return "Telegram not configured. Use /telegram setup <token> <chat_id>";
  if (auto sent = send_telegram_message(*bot, "Tarnwick connected! The agent can now send you messages."); !sent)
    return "Failed to send: " + sent.error();
  return "Test message sent! Check your Telegram.";
}

std::string telegram_off_command() {
  auto loaded = read_telegram_config_file();
  if (!loaded) return "Error: " + cannot_read_text(telegram_config_path(), loaded.error());
  // Only enabled changes; the token and chat id stay in the file.
  TelegramConfig c = *loaded;
  c.enabled = false;
  if (auto saved = save_telegram_config(c); !saved) return "Failed to save config: " + saved.error();
  return "Telegram integration disabled.";
}

std::string agents_command() {
  std::string text = "AGENTS.md / CLAUDE.md instruction files:\n\n";
  // The user-level file is always listed, as not found when absent, while project files appear
  // only when present or failing to read.
  const std::string user_file = join_path(config_dir(), "AGENTS.md");
  if (auto line = instruction_file_line(user_file))
    text += *line;
  else
    text += "  [not found] " + user_file + " (create for user-level instructions)\n";
  // The files the system prompt takes, from the same root.
  if (const auto root = project_root()) {
    for (const char* name : {"AGENTS.md", "CLAUDE.md"})
      if (auto line = instruction_file_line(join_path(*root, name))) text += *line;
  }
  text +=
      "\nThese files are automatically injected into the AI's system prompt.\n"
      "Create AGENTS.md in your project root for project-specific instructions.";
  return text;
}

std::string diff_command(std::string_view args) {
  std::vector<std::string> git_args = {"diff"};
  // Each whitespace-separated word becomes its own git argument after "diff"; nothing is quoted or
  // joined.
  for (const auto word : split_whitespace(args)) git_args.emplace_back(word);
  auto r = run_git_untimed(git_args);
  if (!r) return "Failed to run git diff: " + r.error().message;
  const std::string out = decode_utf8_lossy(r->out);
  const std::string err = decode_utf8_lossy(r->err);
  // Standard output wins: with a diff, any error output is dropped, and error output alone is
  // shown trimmed as a git error.
  if (out.empty() && err.empty()) return "No unstaged changes.";
  if (!out.empty()) {
    // A code block: the diff as it is, its "-" lines and blank context lines
    // kept, on the screen and in an export.
    if (out.size() <= kDiffLimit) return fenced_code_block("diff", out);
    // Output past what run_process keeps still counts towards the total.
    const std::uint64_t total = out.size() + (r->out_total - r->out.size());
    // The cut moves back to a character boundary at or below kDiffLimit, and "..." marks it. With
    // 10000 kept bytes, out_total 12000 and decoding leaving the size unchanged, the reply says
    // 12000 bytes total.
    return fenced_code_block("diff", std::string(cut_at_boundary(out, kDiffLimit)) + "...") + "\n\n(truncated, " +
           std::to_string(total) + " bytes total)";
  }
  return "git diff error: " + std::string(trim(err));
}

}  // namespace tw

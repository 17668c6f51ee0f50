// The built-in tool dispatcher and the argument rules every tool reads by.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tw {

// Runs one built-in tool call. Never throws: every failure, an unknown name
// included, is an object with an "error" text. `cancelled` answers true once
// the user has cancelled the turn; a tool that waits gives up then.
Json execute_tool(std::string_view name, const Json& args, const std::function<bool()>& cancelled = {});

// What the model gets for a call that a cancel stopped or kept from running.
inline constexpr std::string_view CANCELLED_CALL_ERROR = "Cancelled by the user";

// --- Argument rules -------------------------------------------------------
// A value that is not an object reads as an object without keys.

// The key's value when it is a JSON string (the empty string counts).
const std::string* arg_text(const Json& args, std::string_view key);
// The key's value when it is a non-negative JSON integer; otherwise none, so
// the caller uses its default (-3, 10.0, 1e2, "10" and null all give none).
std::optional<std::uint64_t> arg_uint(const Json& args, std::string_view key);
// True only for the JSON literal true.
bool arg_true(const Json& args, std::string_view key);

// {"error": text}
Json tool_error(std::string text);
// {"error": "Missing '{key}' argument"}
Json missing_argument(std::string_view key);

// Bytes as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(std::string_view path);
// "Failed to {verb} {path}: {e}"
std::string fs_failure(std::string_view verb, std::string_view path, std::string_view e);

// The send_telegram reply when no bridge is configured.
inline constexpr std::string_view TELEGRAM_NOT_CONFIGURED =
    "Telegram not configured. Use /telegram setup <bot_token> <chat_id> to configure.";

}  // namespace tw

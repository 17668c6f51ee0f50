// The one-line texts that the chat history shows for tool calls and tool results.
#pragma once
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tw {

// "{key}={value}": a string value as it is, anything else as compact JSON;
// values over 60 characters keep their first 57 and gain "...".
std::string format_tool_call_arg(std::string_view key, const Json& value);

// A short summary of a tool's JSON result, chosen by the tool's name.
std::string summarize_tool_result(std::string_view name, const Json& result);

// Number of Unicode scalar values in (valid UTF-8) text.
std::size_t char_count(std::string_view text);
// The first n characters of text (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace tw

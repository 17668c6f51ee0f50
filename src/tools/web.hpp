// The web_fetch tool: one GET of an http(s) URL, textual content only, HTML
// reduced to plain text.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tw {

inline constexpr std::string_view FETCH_USER_AGENT = "Tarnwick/0.15.0 (coding-assistant)";
inline constexpr long FETCH_TIMEOUT_SECS = 60;
inline constexpr std::array<std::string_view, 3> FETCH_REFUSED_HOSTS{"localhost", "127.0.0.1", "0.0.0.0"};
inline constexpr std::array<std::string_view, 9> FETCH_TEXT_TYPES{
    "text", "json", "xml", "yaml", "javascript", "typescript", "csv", "markdown", "x-www-form-urlencoded"};
inline constexpr std::string_view DEFAULT_CONTENT_TYPE = "text/plain";
inline constexpr std::size_t MAX_FETCH_BODY_BYTES = 10485760;
inline constexpr std::size_t MAX_FETCH_BYTES = 20000;
inline constexpr std::array<std::string_view, 2> STRIP_SKIPPED_ELEMENTS{"script", "style"};

// Takes the call's argument value; returns the outcome object (a failure has
// "error"). Once `cancelled` answers true the fetch in flight ends at once
// with {"error": CANCELLED_CALL_ERROR}.
Json tool_web_fetch(const Json& args, const std::function<bool()>& cancelled = {});
inline Json web_fetch(const Json& args) { return tool_web_fetch(args); }

// Tags dropped, script and style contents dropped, white space runs made one
// space, ends trimmed. Character references are left as they are.
std::string strip_html(std::string_view html);

}  // namespace tw

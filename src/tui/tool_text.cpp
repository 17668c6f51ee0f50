/*
 * Turns tool calls and their JSON results into the one-line texts of the chat history.
 * summarize_tool_result first looks for a string "error" or an MCP "isError" flag, then picks a
 * format by the tool's name. The member helpers read fields leniently: an absent key or a value of
 * another type gives a fallback instead of an error path. Lengths are counted in characters with
 * char_count and cut with first_chars, not in bytes.
 */
#include "tui/tool_text.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace tw {

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "héllo" (6 bytes) gives
  // 5. Bytes are not checked for valid sequences.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Returns at the lead byte of character n+1, so a cut never splits a multi-byte character; n
      // = 0 returns an empty view at i = 0.
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  // Text with n or fewer characters comes back whole.
  return text;
}

namespace {

// More than `limit` characters: the first `keep` and "...".
std::string shorten(std::string_view text, std::size_t limit, std::size_t keep) {
  // Every caller passes keep = limit - 3, so a 61-character value with limit 60 becomes 57
  // characters plus "...", which is 60 in all.
  if (char_count(text) <= limit) return std::string(text);
  return std::string(first_chars(text, keep)) + "...";
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  // Null both for a non-object and for an absent key, so the readers below need no type checks of
  // their own.
  return it == obj.end() ? nullptr : &*it;
}

std::string text_or(const Json& obj, const char* key, std::string_view fallback) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

bool bool_or_false(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::uint64_t> unsigned_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed integer counts only when it is non-negative, so -5 gives nothing instead of wrapping
  // to a huge count.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t unsigned_or_zero(const Json& obj, const char* key) { return unsigned_member(obj, key).value_or(0); }

std::int64_t exit_code_of(const Json& obj) {
  const Json* v = member(obj, "exit_code");
  if (!v) return -1;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // An unsigned value above the int64 maximum has no signed form and falls back to -1, the same
    // value as a missing or non-numeric exit code.
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                    : -1;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return -1;
}

std::size_t array_len(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_array() ? v->size() : 0;
}

// The text of the first text item of an MCP result's content, or nothing.
std::string first_text_content(const Json& result) {
  const Json* content = member(result, "content");
  if (!content || !content->is_array()) return {};
  // Takes the first item whose "type" is "text". Items that are not objects read as "" through
  // text_or and are passed over.
  for (const Json& item : *content)
    if (text_or(item, "type", "") == "text") return text_or(item, "text", "");
  return {};
}

bool is_output_git_tool(std::string_view name) {
  for (std::string_view t : {"git_status", "git_log", "git_commit", "git_diff", "git_push", "git_pull"})
    if (name == t) return true;
  return false;
}

}  // namespace

std::string format_tool_call_arg(std::string_view key, const Json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : dump_json(value);
  return std::string(key) + "=" + shorten(text, 60, 57);
}

std::string summarize_tool_result(std::string_view name, const Json& result) {
  const std::string tool(name);
  // This check runs before the name dispatch, so a string "error" wins for every tool, known or
  // not.
  if (const Json* err = member(result, "error"); err && err->is_string())
    return "[" + tool + "] Error: " + err->get<std::string>();
  // A tool that refused the call (an MCP server's "isError") did not succeed.
  if (bool_or_false(result, "isError"))
    return "[" + tool + "] Error: " + shorten(first_text_content(result), 100, 97);

  const Json& r = result;
  if (name == "read_file") {
    const std::string path = text_or(r, "path", "?");
    if (bool_or_false(r, "truncated"))
      return "[read_file] " + path + " (" + std::to_string(unsigned_or_zero(r, "total_bytes")) + " bytes, truncated)";
    return "[read_file] " + path;
  }
  if (name == "edit_file") return "[edit_file] " + text_or(r, "path", "?");
  if (name == "write_file")
    return "[write_file] " + text_or(r, "path", "?") + " (" + std::to_string(unsigned_or_zero(r, "bytes_written")) +
           " bytes)";
  if (name == "list_directory")
    return "[ls] " + text_or(r, "path", ".") + " (" + std::to_string(array_len(r, "entries")) + " entries)";
  if (name == "find_files") return "[find] " + std::to_string(array_len(r, "files")) + " files found";
  if (name == "grep_search") return "[grep] " + std::to_string(unsigned_or_zero(r, "total_matches")) + " matches found";
  if (name == "read_image")
    return "[image] " + text_or(r, "path", "?") + " (" + std::to_string(unsigned_or_zero(r, "size_bytes")) + " bytes)";
  if (name == "web_fetch") {
    const std::string url = text_or(r, "url", "?");
    return bool_or_false(r, "truncated") ? "[web] " + url + " (truncated)" : "[web] " + url;
  }
  if (name == "run_command") {
    // With no usable exit_code this shows "-1", both for success and for failure.
    const std::string code = std::to_string(exit_code_of(r));
    if (bool_or_false(r, "success")) return "[cmd] Exit code: " + code;
    return "[cmd] Failed (" + code + "): " + shorten(text_or(r, "stderr", ""), 80, 77);
  }
  if (name == "todo_update") {
    if (const auto id = unsigned_member(r, "id"))
      return "[todo] #" + std::to_string(*id) + " " + text_or(r, "action", "updated");
    return "[todo] Updated";
  }
  if (is_output_git_tool(name)) return "[" + tool + "] " + shorten(text_or(r, "output", ""), 100, 97);
  // Any name not matched above, including non-output git tools, ends here.
  return "[" + tool + "] Done";
}

}  // namespace tw

/*
 * Routes a built-in tool call to its handler by name and provides the argument readers and error
 * builders that tools share. dispatch checks names one by one and ends with an "Unknown tool"
 * error. execute_tool wraps dispatch so that any exception becomes an error object. All argument
 * readers go through arg, so a non-object value and a missing key are both read as absent.
 */
#include "tools/registry.hpp"

#include <exception>

#include "common/text.hpp"
#include "telegram/bot.hpp"
#include "tools/file_ops.hpp"
#include "tools/git.hpp"
#include "tools/grep.hpp"
#include "tools/web.hpp"

namespace tw {

namespace {

// The returned pointer points into args and is valid only while args lives. A non-object gives
// null here, so every reader treats it as an object with no keys.
const Json* arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Only git_push, git_pull, web_fetch and send_telegram receive the cancel callback. The other
// tools run to completion once started.
Json dispatch(std::string_view name, const Json& args, const std::function<bool()>& cancelled) {
  if (name == "read_file") return tool_read_file(args);
  if (name == "write_file") return tool_write_file(args);
  if (name == "edit_file") return tool_edit_file(args);
  if (name == "list_directory") return tool_list_directory(args);
  if (name == "grep_search") return tool_grep_search(args);
  if (name == "find_files") return tool_find_files(args);
  if (name == "read_image") return tool_read_image(args);
  if (name == "git_status") return tool_git_status(args);
  if (name == "git_diff") return tool_git_diff(args);
  if (name == "git_log") return tool_git_log(args);
  if (name == "git_commit") return tool_git_commit(args);
  if (name == "git_add") return tool_git_add(args);
  if (name == "git_branch") return tool_git_branch(args);
  if (name == "git_checkout") return tool_git_checkout(args);
  if (name == "git_push") return tool_git_push(args, cancelled);
  if (name == "git_pull") return tool_git_pull(args, cancelled);
  if (name == "run_command") return tool_run_command(args);
  if (name == "web_fetch") return tool_web_fetch(args, cancelled);
  if (name == "send_telegram") return tool_send_telegram(args, TELEGRAM_API_ORIGIN, cancelled);
  return tool_error("Unknown tool: " + std::string(name));
}

}  // namespace

Json execute_tool(std::string_view name, const Json& args, const std::function<bool()>& cancelled) {
  // A tool failure must reach the model as an outcome, never end the worker.
  try {
    return dispatch(name, args, cancelled);
  } catch (const std::exception& e) {
    // The exception text may carry arbitrary bytes, such as a path. Lossy decoding keeps the error
    // text valid UTF-8.
    return tool_error("Tool failed: " + decode_utf8_lossy(e.what()));
  } catch (...) {
    return tool_error("Tool failed");
  }
}

const std::string* arg_text(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  // The pointer refers into args, so the caller must not keep it past the call's args.
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> arg_uint(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  if (!v) return std::nullopt;
  // A parsed 10 is unsigned and returns here. Json(10) built in C++ is signed and takes the next
  // branch. -3 fails the sign test, and 10.0 fails both tests.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Values built in C++ are signed even when non-negative.
  if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

bool arg_true(const Json& args, std::string_view key) {
  const Json* v = arg(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

Json tool_error(std::string text) {
  Json out = Json::object();
  out["error"] = std::move(text);
  return out;
}

Json missing_argument(std::string_view key) { return tool_error("Missing '" + std::string(key) + "' argument"); }

std::string path_text(std::string_view path) { return decode_utf8_lossy(path); }

std::string fs_failure(std::string_view verb, std::string_view path, std::string_view e) {
  std::string out = "Failed to ";
  // For example, verb "read", path "a.txt" and e "denied" give "Failed to read a.txt: denied".
  out.append(verb).append(" ").append(path_text(path)).append(": ").append(e);
  return out;
}

}  // namespace tw

/*
 * Finds the settings folder and its config.json, reads the settings through the JSON record
 * reader, and writes them back as text in a fixed field order. read_config_file is the only
 * reader. load_config and load_context_limit both call it and fall back to defaults when it fails
 * or finds no file. save_config builds the text with config_to_text and passes it to
 * save_settings_file, which creates the folder before replacing the file. Paths are worked out
 * again from the environment on each call, so a changed HOME or XDG_CONFIG_HOME applies to the
 * next read or write.
 */
#include "config.hpp"

#include <optional>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "system_prompt.hpp"

namespace tw {

// Starts at 60, the same value as Config's default command_timeout.
constinit std::atomic<std::uint64_t> COMMAND_TIMEOUT_SECS{60};

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // sysconf returns -1 when the platform sets no limit; the buffer then falls back to 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A failed lookup, a missing entry and a null pw_dir all give an empty string, which config_dir
  // treats as having no home.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return {};
}

std::string join_path(const std::string& base, const std::string& name) {
  // An empty base gives name alone, a relative path; both join_path("/a/", "b") and
  // join_path("/a", "b") give "/a/b".
  if (base.empty() || base.back() == '/') return base + name;
  return base + "/" + name;
}

std::string config_dir() {
  // A relative XDG_CONFIG_HOME is ignored just like an unset one; only a value starting with '/'
  // is used.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return join_path(x, "tarnwick");
  const std::string home = home_dir();
  if (!home.empty()) return join_path(join_path(home, ".config"), "tarnwick");
  // With no home folder either, the path is relative to the working directory.
  return "./tarnwick";
}

namespace {

// Shortest text that reads back as the same 32-bit float, always with a
// fraction or exponent ("1.0", "0.7"); null when not finite.
std::string float_text(float value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // With no format given, to_chars writes the shortest form that reads back the same: 0.7f prints
  // as "0.7" and 1e20f as "1e+20", which already holds an exponent.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, r.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

Config read_config(const json::Node& n) {
  // Every field except command_timeout is read with req, so a file that lacks any of them fails to
  // read.
  json::Record r(n, "struct Config",
                 {"max_tokens_per_response", "max_conversation_tokens", "temperature", "auto_compact_threshold",
                  "system_prompt", "safety_enabled", "command_timeout"});
  Config c;
  c.max_tokens_per_response = r.req("max_tokens_per_response", json::read_u32);
  c.max_conversation_tokens = r.req("max_conversation_tokens", json::read_u32);
  c.temperature = r.req("temperature", json::read_f32);
  c.auto_compact_threshold = r.req("auto_compact_threshold", json::read_u32);
  c.system_prompt = r.req("system_prompt", json::read_string);
  c.safety_enabled = r.req("safety_enabled", json::read_bool);
  // command_timeout is the only field that may be absent; it then takes 60, the same as the struct
  // default.
  c.command_timeout = r.or_default("command_timeout", json::read_u64, std::uint64_t{60});
  return c;
}

}  // namespace

std::string config_file_path() { return join_path(config_dir(), "config.json"); }

Config default_config() {
  Config c;
  c.system_prompt = build_system_prompt();
  return c;
}

Result<std::optional<Config>> read_config_file() {
  auto text = read_own_file(config_file_path());
  if (!text) return fail(text.error());
  // An empty inner optional means there is no file, so the caller gets none rather than an error.
  if (!*text) return std::nullopt;
  auto config = json::read(**text, read_config);
  if (!config) return fail(config.error());
  return std::optional<Config>(std::move(*config));
}

Config load_config() {
  // Both a read error and a missing file lead to the defaults, and the error text is dropped.
  if (auto stored = read_config_file(); stored && *stored) return std::move(**stored);
  return default_config();
}

std::uint32_t load_context_limit() {
  // Config{} gives the built-in 160000 without calling build_system_prompt.
  if (auto stored = read_config_file(); stored && *stored) return (*stored)->auto_compact_threshold;
  return Config{}.auto_compact_threshold;
}

std::string config_to_text(const Config& c) {
  std::string out = "{\n";
  out += "  \"max_tokens_per_response\": " + std::to_string(c.max_tokens_per_response) + ",\n";
  out += "  \"max_conversation_tokens\": " + std::to_string(c.max_conversation_tokens) + ",\n";
  out += "  \"temperature\": " + float_text(c.temperature) + ",\n";
  out += "  \"auto_compact_threshold\": " + std::to_string(c.auto_compact_threshold) + ",\n";
  // The prompt is the only field that can need escaping, so it goes through the JSON writer;
  // numbers and booleans are written directly.
  out += "  \"system_prompt\": " + dump_json(Json(c.system_prompt)) + ",\n";
  out += std::string("  \"safety_enabled\": ") + (c.safety_enabled ? "true" : "false") + ",\n";
  // The last field has no trailing comma, which keeps the object valid JSON.
  out += "  \"command_timeout\": " + std::to_string(c.command_timeout) + "\n";
  out += "}";
  return out;
}

Result<void> save_settings_file(const std::string& path, std::string_view text, FileAccess access) {
  const std::string dir = config_dir();
  // make_dirs returns an errno value, zero on success; the folder name is decoded lossily so that
  // non-UTF-8 bytes can still be printed.
  if (const int e = make_dirs(dir); e != 0)
    return fail("Failed to create config dir: " + decode_utf8_lossy(dir) + ": " + os_error_text(e));
  if (auto written = replace_file(path, text, {.access = access}); !written)
    return fail("Write error: " + written.error().text());
  return {};
}

Result<void> save_config(const Config& config) {
  return save_settings_file(config_file_path(), config_to_text(config), FileAccess::Default);
}

}  // namespace tw

// Settings and the configuration folder.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "common/result.hpp"

namespace tw {

// The settings, stored as "config.json" in the configuration folder; fields in
// the file's order.
struct Config {
  std::uint32_t max_tokens_per_response = 4096;
  std::uint32_t max_conversation_tokens = 32000;
  float temperature = 0.7f;
  std::uint32_t auto_compact_threshold = 160000;
  std::string system_prompt;  // built by build_system_prompt() for the defaults
  bool safety_enabled = true;
  std::uint64_t command_timeout = 60;  // seconds
};

// The defaults, with a freshly built system prompt.
Config default_config();

// config_dir() joined with "config.json".
std::string config_file_path();

// The stored settings exactly as stored; a missing, unreadable or invalid file
// gives the defaults, silently. Never writes anything.
Config load_config();
// The stored settings, none when there is no file; the error says why a file
// that is there cannot be used (commands must not save over such a file).
Result<std::optional<Config>> read_config_file();
// load_config().auto_compact_threshold, without building the default system
// prompt (which runs git) only to throw it away.
std::uint32_t load_context_limit();

// Writes one of the configuration folder's files with replace_file,
// creating the folder first. Errors: "Failed to create config dir: {dir}: {e}",
// "Write error: {file}: {e}".
Result<void> save_settings_file(const std::string& path, std::string_view text, FileAccess access);

Result<void> save_config(const Config& config);

// The file's text: two-space indent, field order, no final line break.
std::string config_to_text(const Config& config);

// The time limit in seconds of the tools' git and shell commands; read with
// one load when a command starts.
extern constinit std::atomic<std::uint64_t> COMMAND_TIMEOUT_SECS;

// $XDG_CONFIG_HOME (set, non-empty, absolute), else <home>/.config, else ".";
// with "tarnwick" appended. Computed anew at each call.
std::string config_dir();

// base + "/" + name, without doubling a trailing "/".
std::string join_path(const std::string& base, const std::string& name);

// The home folder: $HOME when set and not empty, else the account database.
std::string home_dir();

}  // namespace tw

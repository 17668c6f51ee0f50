// Settings and the configuration folder.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace tw {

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

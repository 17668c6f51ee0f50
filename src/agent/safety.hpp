// The agent turn's check of shell commands and file writes before they run.
#pragma once
#include <array>
#include <string_view>

#include "common/json.hpp"

namespace tw {

inline constexpr std::array<std::string_view, 19> SAFETY_BLOCKED_PATTERNS = {
    "rm -rf", "rm -r /",   "sudo rm",      "dd if=",   "dd of=",  "mkfs",    "format",
    "shutdown", "reboot",  "init 0",       "init 6",   "chmod 777", "chmod -R 777", "chown -R",
    "> /dev/", "> /etc",   "> /sys",       "> /proc",  "> /boot"};

inline constexpr std::string_view SAFETY_REFUSAL =
    "This operation was blocked by safety checks. The action could be destructive.";

// True when the call is to be refused (asked only while safety_enabled is on).
bool safety_blocks_call(std::string_view name, const Json& args);

}  // namespace tw

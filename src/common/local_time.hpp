// Local wall-clock time as text (session ids, export names) and the current directory.
#pragma once
#include <optional>
#include <string>

#include "common/clock.hpp"

namespace tw {

// strftime of the local time of t; the format must give less than 128 bytes.
std::string format_local_time(WallTime t, const char* format);

// The process's current directory as raw bytes, or none when it cannot be found.
std::optional<std::string> current_dir();

}  // namespace tw

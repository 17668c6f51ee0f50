/*
 * Formats a wall time as local-time text and reads the current directory, doubling getcwd's buffer
 * while it is too small.
 */
#include "common/local_time.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>


namespace tw {

std::string format_local_time(WallTime t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (!localtime_r(&secs, &local)) return {};
  char buf[128];
  // Output that does not fit the 128 bytes makes strftime return 0, so the result is empty.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

std::optional<std::string> current_dir() {
  std::vector<char> buf(4096);
  while (true) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.data());
    // Buffers of 4096 bytes up to 2 MiB are tried; any other failure ends at once.
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tw

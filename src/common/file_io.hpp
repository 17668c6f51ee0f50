// Small POSIX file helpers shared by the places that read or write whole
// files. Errors come back as errno so each caller words its own message.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tw {

// The whole file. extra_open_flags are added to O_RDONLY | O_CLOEXEC (for
// example O_NONBLOCK, so a FIFO never blocks the open). Error: the errno of
// the failing open or read.
std::expected<std::string, int> read_whole_file(const std::string& path, int extra_open_flags = 0);

// Writes every byte, retrying after EINTR. 0 or the errno of the failing write.
int write_all(int fd, std::string_view bytes);

}  // namespace tw

// The one way the program opens, reads and writes files: the files the model
// names (the file tools) and the files the program keeps for itself
// (settings, instruction files, sessions, the export, undo).
//
// Reads never block: a FIFO without a writer, a device or a link to one is
// refused instead of hanging or filling memory, and every read is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tw {

// Settings files and instruction files are small; anything bigger is not one.
inline constexpr std::uint64_t SMALL_FILE_LIMIT = std::uint64_t{4} << 20;
// A session holds a whole conversation, tool results included.
inline constexpr std::uint64_t SESSION_FILE_LIMIT = std::uint64_t{64} << 20;

// The "{e}" texts of the refusals below.
inline constexpr std::string_view NOT_REGULAR_FILE = "not a regular file";
inline constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view NUL_IN_PATH = "path contains a NUL byte";
std::string file_too_large(std::uint64_t limit);

// How a file was read.
struct FileRead {
  std::string data;         // the bytes kept (all of them unless a keep limit was given)
  std::uint64_t total = 0;  // bytes in the file
  bool valid_utf8 = true;   // over the whole file, not only what was kept
};

// Reads a regular file without ever blocking on a FIFO or device: opens
// non-blocking and refuses anything but a regular file. Keeps at most `keep`
// bytes while still reading and checking the rest (reading stops at the first
// invalid UTF-8); more than `limit` bytes fail. Error: the "{e}" text.
Result<FileRead> read_regular_file(const std::string& path, std::size_t keep, std::uint64_t limit);

// Creates or truncates a regular file (links followed) and writes data whole;
// a FIFO or device is refused without blocking. Error: the "{e}" text.
Result<void> write_regular_file(const std::string& path, std::string_view data);

// A file the program keeps for itself, read whole as UTF-8 text. None when
// nothing is there (a dangling link included); the error says why the file
// that is there cannot be used.
Result<std::optional<std::string>> read_own_file(const std::string& path, std::uint64_t limit = SMALL_FILE_LIMIT);

// The refusal of a command that would write over a file it could not read:
// "cannot read {path}: {reason}; fix or remove it first".
std::string cannot_read_text(const std::string& path, std::string_view reason);

// mkdir -p with 0777 before the umask; an existing folder is fine, anything
// else in the way is not. 0 or the errno of the failing step.
int make_dirs(const std::string& path);

// Writes every byte, retrying after EINTR. 0 or the errno of the failing write.
int write_all(int fd, std::string_view bytes);

// The writer of the settings files. Writes a temporary file beside the
// target, syncs it and renames it over the target, so readers see the old or
// the new file, never half of one. A symbolic link is written through to its
// target (a dangling one creates it). The old file's permission bits are
// kept; a new file gets the default permissions, or owner-only access when
// owner_only is set, which also narrows an existing file. 0 or the errno of
// the failing step.
int replace_file(const std::string& path, std::string_view text, bool owner_only = false);

}  // namespace tw

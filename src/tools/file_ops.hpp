// Path resolution, the write guard and the file tools.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "common/json.hpp"

namespace tw {

inline constexpr std::array<std::string_view, 9> PROTECTED_PATH_PREFIXES = {
    "/etc/", "/boot/", "/usr/", "/bin/", "/sbin/", "/lib/", "/proc/", "/sys/", "/dev/"};
inline constexpr std::array<std::string_view, 5> PROTECTED_HOME_ENTRIES = {".bashrc", ".profile", ".bash_profile",
                                                                           ".ssh", ".gnupg"};

inline constexpr std::size_t MAX_READ_BYTES = 50000;
inline constexpr std::size_t MAX_WRITE_BYTES = 5000000;
inline constexpr std::size_t MAX_IMAGE_BYTES = 10000000;
// read_file checks a whole file for UTF-8 while keeping only its start; past
// this many bytes it gives up (some files under /proc never end).
inline constexpr std::uint64_t MAX_SCAN_BYTES = std::uint64_t{1} << 30;
// The largest file that edit_file and grep_search read into memory whole.
inline constexpr std::uint64_t MAX_WHOLE_READ_BYTES = std::uint64_t{64} << 20;

// "~" and a text that begins with "~/" stand for the home folder (home_dir).
// An absolute path is kept; any other text is appended to the working folder
// (kept as it is when the working folder is unknown). Nothing else is done.
std::string resolve_path(std::string_view path);

// Splits at "/", drops empty and "." components, lets ".." remove the one
// before it, and joins with single slashes.
std::string normalize_path_text(std::string_view text);

// The absolute path with every symbolic link of its existing part resolved
// (resolve_symlinks); the part that does not exist yet is appended as
// written. None when the working folder is needed but unknown, or when the
// system would not follow the path (more than MAX_SYMLINKS links).
std::optional<std::string> resolve_links(std::string_view path);

// The guard's refusal of a relative path while the working folder is unknown.
inline constexpr std::string_view RELATIVE_WITHOUT_WORKING_FOLDER =
    "Access denied: a relative path cannot be checked while the working folder is unknown";

// The write guard, with the file it judged: the path's write target
// (resolve_write_target, every link followed once), which is what the caller
// then writes with WriteOptions::resolved; or the refusal text. A path the
// system would not follow (a chain of more than MAX_SYMLINKS links) is
// refused with "Failed to write {path}: {e}".
std::expected<std::string, std::string> guard_write_target(std::string_view resolved);

// The write guard: none when the path may be written, else the refusal text.
std::optional<std::string> check_protected_path(std::string_view resolved);

// Helpers of edit_file.
std::string expand_tabs_to_spaces(std::string_view text);
std::string replace_first_occurrence(std::string_view text, std::string_view from, std::string_view to);
// The 1-based numbers of the lines (split_lines rules) that contain needle.
std::vector<std::uint64_t> next_line_containing(std::string_view text, std::string_view needle);

struct DirEntryInfo {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
};
// Folders first, then names byte by byte.
bool compare_dir_entries(const DirEntryInfo& a, const DirEntryInfo& b);
void sort_dir_entries(std::vector<DirEntryInfo>& entries);

Json tool_read_file(const Json& args);
Json tool_write_file(const Json& args);
Json tool_edit_file(const Json& args);
Json tool_list_directory(const Json& args);
Json tool_read_image(const Json& args);

}  // namespace tw

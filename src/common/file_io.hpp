// The one way the program opens, reads and writes files: the files the model
// names (the file tools) and the files the program keeps for itself
// (settings, instruction files, sessions, the export, undo).
//
// Reads never block: a FIFO without a writer, a device or a link to one is
// refused instead of hanging or filling memory, and every read is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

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

// A file the program keeps for itself, read whole as UTF-8 text. None when
// nothing is there (a dangling link included); the error says why the file
// that is there cannot be used.
Result<std::optional<std::string>> read_own_file(const std::string& path, std::uint64_t limit = SMALL_FILE_LIMIT);

// The refusal of a command that would write over a file it could not read:
// "cannot read {path}: {reason}; fix or remove it first".
std::string cannot_read_text(const std::string& path, std::string_view reason);

// mkdir -p: missing parents get 0777 and the folder itself `mode`, both
// before the umask; an existing folder is fine (its mode is kept), anything
// else in the way is not. 0 or the errno of the failing step.
int make_dirs(const std::string& path, mode_t mode = 0777);

// Writes every byte, retrying after EINTR. 0 or the errno of the failing write.
int write_all(int fd, std::string_view bytes);

// Who may read a file that the writer creates, and what becomes of the
// permission bits of one that is there.
enum class FileAccess : std::uint8_t {
  Default,    // a new file 0666 less the umask; an existing one keeps its bits
  Private,    // a new file 0600; an existing one keeps its bits
  OwnerOnly,  // a new file 0600; an existing one loses those of group and others
};

// A file's owner, group, permission bits and extended attributes (its own
// access list among them): what a file written anew must be given to be the
// same file to everyone who uses it.
struct FileAttributes {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // the permission bits, set-id and sticky included
  std::vector<std::pair<std::string, std::string>> extended;  // name, value
  // False when one that a copy must carry could not be read.
  bool complete = true;
};

// Those of the file at path, a link itself not followed. Error: errno.
std::expected<FileAttributes, int> read_attributes(const std::string& path);

struct WriteOptions {
  FileAccess access = FileAccess::Default;
  // A missing file is created with these (narrowed by `access`), as the file
  // it puts back was: only where the process may give it its owner and
  // group and every attribute it must carry, else owner-only.
  const FileAttributes* recreate = nullptr;
  // Fail with EEXIST instead of replacing whatever is at the path (a link
  // there is not followed).
  bool keep_existing = false;
  // The path is already the file to write (from resolve_write_target, as
  // the write guard judged it): no link is followed again, and one found at
  // it is refused.
  bool resolved = false;
};

// The non-empty components of a path between its slashes.
std::vector<std::string_view> split_components(std::string_view s);

// The most symbolic links the system follows while it looks up one path.
inline constexpr int MAX_SYMLINKS = 40;

// The path with every symbolic link in it followed, as the system follows
// them when it opens the path: at most MAX_SYMLINKS in all, counting those in
// its folders and those of a chain at its end (ELOOP past that). The part
// that does not exist yet is appended as written, its ".." taken as text, so
// that a write which first creates the missing folders lands there. "." and
// ".." are removed and the path is absolute when the given one is, or when a
// link leads to an absolute one. Error: errno.
std::expected<std::string, int> resolve_symlinks(std::string_view path);

// The file that a write to path writes: path itself when it holds no
// symbolic link, else resolve_symlinks(path). Error: errno.
std::expected<std::string, int> resolve_write_target(std::string_view path);

// Why a write failed, and of which file: the path itself, or the final
// target of the symbolic link at it.
struct WriteError {
  std::string file;
  std::string reason;  // the "{e}" text
  int code = 0;        // the errno, 0 for a refusal ("not a regular file")
  // "{file}: {reason}", the file with invalid UTF-8 replaced.
  std::string text() const;
};

// The one writer of every file the program writes, for the user (the file
// tools, undo, the export) and for itself (settings, sessions).
//
// Writes a temporary file beside the target, syncs it and renames it over
// the target, so the target holds the old or the new content and never half
// of one, and a failure leaves it as it was with no temporary file behind.
// The temporary file has no name until it is complete where the file system
// allows (O_TMPFILE), so a write killed mid-way leaves nothing; elsewhere it
// is ".{name}.tmp-{pid}-{n}", and those of processes that no longer run are
// removed by the next write beside them. A symbolic link is written through
// to its final target (resolve_write_target; a dangling one creates it); the
// target keeps its permission bits, owner, group and extended attributes,
// its own access list included; one that only its folder's default list gave
// it is not added to a file that had none. Only a regular file the process
// may write is written over.
//
// Where a rename cannot serve (the folder is not writable, the file has other
// hard links, an owner the process cannot give a new file or an attribute it
// cannot read or give one, it cannot be renamed over, or another process
// changed it while the copy was made), the file is written in place, keeping
// its bits as they are then, but only after its new length has been reserved,
// so that a full disk fails before anything changes.
std::expected<void, WriteError> replace_file(const std::string& path, std::string_view data, WriteOptions options = {});

}  // namespace tw

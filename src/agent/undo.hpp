// What "/undo" puts back: the files the last turn changed, each kept once
// however the model named it, and only where it still looks as the turn left
// it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "common/file_io.hpp"

namespace tw {

// The original of a file before a turn first wrote to it. Bytes are kept as
// read (text or not); a file that existed but could not be read (too large to
// keep a copy of, no permission, not a regular file) is marked so that undo
// leaves it alone instead of removing it, and says why.
struct FileOriginal {
  enum class Kind : std::uint8_t { Missing, Bytes, Unreadable };
  Kind kind = Kind::Missing;
  std::string bytes;   // Bytes: the content
  std::string reason;  // Unreadable: why no copy was kept
  // Bytes: who could use it, for a file that has to be created anew.
  FileAttributes attributes;
};

// What is at a path (links not followed), enough to tell that it changed.
struct FileLook {
  enum class Kind : std::uint8_t { Missing, Regular, Link, Other };
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;      // of a regular file's bytes or a link's target
  std::int64_t mtime_ns = 0;   // only for a file too large to hash
  bool operator==(const FileLook&) const = default;
};

struct FileSnapshot {
  std::string path;  // the file the turn wrote: absolute, its links resolved
  FileOriginal original;
  FileLook after;  // how the turn left it
  // The file's device and inode after the turn's last write to it: only that
  // file is written where it is when it has other names.
  std::uint64_t dev = 0, ino = 0;
  bool identified = false;
};

// The files one turn changed, each once: two names of one file (a link and
// its target, hard links, "sub/../x" and "x") share the original from before
// the turn's first write to it.
class TurnFiles {
 public:
  // Taken before a write_file or edit_file call runs.
  struct Pending {
    std::string file;
    std::optional<std::size_t> known;      // the turn already holds this file
    std::optional<FileOriginal> original;  // else its content now
    FileLook before;
  };
  Pending before_write(const std::string& raw_path) const;
  // After the call: the file is kept only when the call succeeded and changed it.
  void after_write(Pending pending, bool succeeded);

  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  // The undo batch, each file with how it looks now; empties the list.
  std::vector<FileSnapshot> take_batch();

 private:
  std::optional<std::size_t> find(const std::string& file) const;
  std::vector<FileSnapshot> entries_;
};

// Puts back what a batch holds and reports on every file: reverted, left as
// it is and why. A failed restore keeps its entry and those not yet tried in
// `batch`, so that "/undo" can be run again; otherwise `batch` is emptied.
void undo_files(std::optional<std::vector<FileSnapshot>>& batch, const EventSender& events);

}  // namespace tw

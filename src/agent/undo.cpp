#include "agent/undo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "tools/file_ops.hpp"

namespace tw {

namespace {

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ull;
constexpr std::uint64_t FNV_PRIME = 1099511628211ull;

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = FNV_OFFSET) {
  for (unsigned char c : bytes) h = (h ^ c) * FNV_PRIME;
  return h;
}

// The hash of a regular file's bytes, read without following a link or
// blocking; none when it cannot be read or is no longer the file lstat saw.
std::optional<std::uint64_t> hash_file(const std::string& path, const struct stat& seen) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::uint64_t> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino) {
    std::uint64_t h = FNV_OFFSET;
    std::string buf(std::size_t{1} << 16, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = h;
        break;
      }
      h = fnv1a(std::string_view(buf.data(), static_cast<std::size_t>(n)), h);
    }
  }
  ::close(fd);
  return out;
}

// The file's bytes without ever blocking on a FIFO or device; bounded like
// the files edit_file reads whole. The path has its links resolved: where a
// dangling one was, it names the file the write creates.
FileOriginal read_original(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) return {FileOriginal::Kind::Unreadable, {}, os_error_text(err), {}};
    return {};
  }
  auto read = read_regular_file(path, SIZE_MAX, MAX_WHOLE_READ_BYTES);
  if (!read) return {FileOriginal::Kind::Unreadable, {}, read.error(), {}};
  FileOriginal out{FileOriginal::Kind::Bytes, std::move(read->data), {}, {}};
  if (auto attributes = read_attributes(path)) {
    out.attributes = std::move(*attributes);
  } else {
    // A file put back is then its owner's alone.
    out.attributes.mode = 0600;
    out.attributes.complete = false;
  }
  return out;
}

// What is at a path now, links not followed.
FileLook look_at(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return {FileLook::Kind::Other, 0, static_cast<std::uint64_t>(errno), 0};
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size) + 256, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return {FileLook::Kind::Link, target.size(), fnv1a(target), 0};
  }
  if (!S_ISREG(st.st_mode)) return {FileLook::Kind::Other, 0, st.st_mode & S_IFMT, 0};
  FileLook look{FileLook::Kind::Regular, static_cast<std::uint64_t>(st.st_size), 0, 0};
  std::optional<std::uint64_t> hash;
  if (look.size <= MAX_WHOLE_READ_BYTES) hash = hash_file(path, st);
  if (hash) {
    look.hash = *hash;
  } else {
    // Too large (or not readable) to hash: its modification time stands in.
    look.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return look;
}

// The file a write_file or edit_file call on raw_path writes: the path as the
// tools resolve it, with the symbolic links of its existing part followed.
std::string written_file(const std::string& raw_path) {
  std::string path = resolve_path(raw_path);
  if (auto linked = resolve_links(path)) path = std::move(*linked);
  return path;
}

FileLook look_of(const FileOriginal& original) {
  if (original.kind != FileOriginal::Kind::Bytes) return {};
  return {FileLook::Kind::Regular, original.bytes.size(), fnv1a(original.bytes), 0};
}

std::string display_path(const std::string& p) { return decode_utf8_lossy(p); }

// Why a file of the batch is not to be put back, or none.
std::optional<std::string> reason_to_leave(const FileSnapshot& snap, const FileLook& now) {
  if (now != snap.after) return "changed since the turn; left as it is";
  // The path itself is written or removed, never what a link put there since
  // the original was taken leads to (the original's path held no link).
  if (now.kind == FileLook::Kind::Link) return "now a symbolic link; left as it is";
  if (now.kind == FileLook::Kind::Other) return "not a regular file now; left as it is";
  // A file with other names is written where it is, so it must be the one
  // the turn wrote, not one put at the path since (a hard link to a guarded
  // file, or to anything else).
  if (struct stat st {}; now.kind == FileLook::Kind::Regular && ::lstat(snap.path.c_str(), &st) == 0 &&
                         st.st_nlink > 1 && !(snap.identified && snap.dev == st.st_dev && snap.ino == st.st_ino))
    return "now another file with more than one name; left as it is";
  if (auto linked = resolve_links(snap.path); linked && *linked != snap.path)
    return "a folder on its path is now a symbolic link; left as it is";
  if (auto denied = check_protected_path(snap.path)) return *denied;
  return std::nullopt;
}

// Puts one file back as it was before the turn; the failure's text.
std::optional<std::string> revert(const FileSnapshot& snap, const FileLook& now) {
  if (snap.original.kind == FileOriginal::Kind::Bytes) {
    // As judged: a link that appears at the path since is refused, not followed.
    // A file gone since the turn comes back as the original was.
    WriteOptions options;
    options.resolved = true;
    options.recreate = &snap.original.attributes;
    if (auto w = replace_file(snap.path, snap.original.bytes, options); !w)
      return "Failed to restore " + w.error().text();
    return std::nullopt;
  }
  // The file did not exist: what the turn created goes.
  if (now.kind != FileLook::Kind::Missing && ::unlink(snap.path.c_str()) != 0 && errno != ENOENT)
    return "Failed to remove " + display_path(snap.path) + ": " + os_error_text(errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> TurnFiles::find(const std::string& file) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].path == file) return i;
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const FileSnapshot& e = entries_[i];
    if (!e.identified || e.dev != st.st_dev || e.ino != st.st_ino) continue;
    // Two names of one file only while the entry's own name still holds it:
    // a file moved away, or a freed inode given to a new file, is another.
    struct stat own {};
    if (::lstat(e.path.c_str(), &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) return i;
  }
  return std::nullopt;
}

TurnFiles::Pending TurnFiles::before_write(const std::string& raw_path) const {
  Pending p;
  p.file = written_file(raw_path);
  p.known = find(p.file);
  if (!p.known) {
    p.original = read_original(p.file);
    // The copy just read says how the file looks without reading it again.
    p.before = p.original->kind == FileOriginal::Kind::Bytes ? look_of(*p.original) : look_at(p.file);
  }
  return p;
}

void TurnFiles::after_write(Pending pending, bool succeeded) {
  if (!succeeded) return;
  std::size_t i;
  if (pending.known) {
    i = *pending.known;
  } else {
    if (look_at(pending.file) == pending.before) return;  // written as it was: nothing to undo
    entries_.push_back({pending.file, std::move(*pending.original), {}});
    i = entries_.size() - 1;
  }
  // A write by rename gives the file a new inode.
  struct stat st {};
  FileSnapshot& e = entries_[i];
  e.identified = ::lstat(pending.file.c_str(), &st) == 0;
  if (e.identified) e.dev = st.st_dev, e.ino = st.st_ino;
}

std::vector<FileSnapshot> TurnFiles::take_batch() {
  for (FileSnapshot& e : entries_) e.after = look_at(e.path);
  return std::exchange(entries_, {});
}

void undo_files(std::optional<std::vector<FileSnapshot>>& slot, const EventSender& events) {
  auto batch = std::move(slot);
  slot.reset();
  if (!batch || batch->empty()) {
    events.send(AgentEvent(event::Status{"Nothing to undo."}));
    return;
  }
  std::vector<std::string> reverted, left;
  std::optional<std::string> failure;
  std::size_t i = 0;
  for (; i < batch->size(); ++i) {
    const FileSnapshot& snap = (*batch)[i];
    if (snap.original.kind == FileOriginal::Kind::Unreadable) {
      left.push_back(display_path(snap.path) + " (no copy was kept: " + snap.original.reason + ")");
      continue;
    }
    const FileLook now = look_at(snap.path);
    // Already as before the turn (gone again, or put back by hand).
    if (now == look_of(snap.original)) {
      reverted.push_back(display_path(snap.path));
      continue;
    }
    if (auto why = reason_to_leave(snap, now)) {
      left.push_back(display_path(snap.path) + " (" + *why + ")");
      continue;
    }
    if ((failure = revert(snap, now))) break;
    reverted.push_back(display_path(snap.path));
  }
  std::string text = "Reverted " + std::to_string(reverted.size()) + " file(s):";
  for (const std::string& line : reverted) text += "\n  - " + line;
  if (!left.empty()) {
    text += "\nNot reverted:";
    for (const std::string& line : left) text += "\n  - " + line;
  }
  if (failure) {
    batch->erase(batch->begin(), batch->begin() + static_cast<std::ptrdiff_t>(i));
    const std::size_t remaining = batch->size();
    slot = std::move(batch);
    if (!reverted.empty() || !left.empty()) events.send(AgentEvent(event::Text{std::move(text), false}));
    events.send(AgentEvent(event::Status{*failure + "\n" + std::to_string(remaining) +
                                         " file(s) not reverted yet; run /undo again once the cause is fixed."}));
    return;
  }
  events.send(AgentEvent(event::Text{std::move(text), false}));
}

}  // namespace tw

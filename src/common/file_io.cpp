#include "common/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <expected>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace tw {

std::vector<std::string_view> split_components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    if (slash > pos) out.push_back(s.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Where a trailing, possibly incomplete UTF-8 sequence starts (n when the
// buffer ends on a boundary or the tail is plainly invalid).
std::size_t incomplete_tail(const char* p, std::size_t n) {
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(p[n - back]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return len > back ? n - back : n;
  }
  return n;
}


struct Resolution {
  std::string path;
  int links = 0;  // how many were followed
};

// Walks the path component by component as the system's lookup does, with
// one budget of links for the whole walk.
std::expected<Resolution, int> resolve(std::string_view path) {
  std::deque<std::string> pending;
  for (std::string_view c : split_components(path)) pending.emplace_back(c);
  bool absolute = path.starts_with('/');
  std::vector<std::string> parts;  // relative ones may start with ".."
  std::size_t real = 0;            // leading parts known to exist and to be no link
  int links = 0;
  // The path so far with one more component (or none) after it.
  auto with = [&](std::string_view last) {
    std::string out = absolute ? "/" : "";
    for (const auto& p : parts) out.append(p).append("/");
    out.append(last);
    return out;
  };
  while (!pending.empty()) {
    std::string c = std::move(pending.front());
    pending.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(std::move(c));  // above the working folder: it exists
      }
      real = std::min(real, parts.size());
      if (!parts.empty() && parts.back() == "..") real = parts.size();
      continue;
    }
    if (real == parts.size()) {
      const std::string candidate = with(c);
      struct stat st {};
      if (::lstat(candidate.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
          parts.push_back(std::move(c));
          ++real;
          continue;
        }
        if (++links > MAX_SYMLINKS) return std::unexpected(ELOOP);
        std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
        const ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(errno);
        target.resize(static_cast<std::size_t>(n));
        if (target.empty()) return std::unexpected(ENOENT);
        if (target.starts_with('/')) {
          parts.clear();
          real = 0;
          absolute = true;
        }
        auto pieces = split_components(target);
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending.emplace_front(*it);
        continue;
      }
    }
    // Missing (or not to be looked into): what follows is created under it
    // as written, or the write fails as the system's own lookup would.
    parts.push_back(std::move(c));
  }
  std::string out = with("");
  if (out.size() > 1) out.pop_back();
  if (out.empty()) out = ".";
  return Resolution{std::move(out), links};
}

void sync_folder(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// How a write by rename treats an extended attribute of the file it replaces.
enum class Carry : std::uint8_t { Must, Try, Drop };

Carry carry_of(std::string_view name) {
  // A write drops file capabilities, in place too: new content never gets them.
  if (name == "security.capability") return Carry::Drop;
  // Labels the system's policy gives a new file, and root's own: kept where
  // the process may, and no reason to write in place where it may not.
  if (name.starts_with("security.") || name.starts_with("trusted.")) return Carry::Try;
  // The access list (system.*) and the owner's own (user.*): the file is not
  // the same without them.
  return Carry::Must;
}

// Reads a value of unknown size with the list/get calls' protocol: asked
// with no buffer first, again when it grew in between. Error: errno.
template <class Call>
std::expected<std::string, int> read_sized(Call call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return std::unexpected(errno);
    std::string buf(static_cast<std::size_t>(size), '\0');
    if (size == 0) return buf;
    const ssize_t n = call(buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return std::unexpected(errno);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  return std::unexpected(ERANGE);
}

// The names of a file's extended attributes (none where the file system
// keeps none). Error: errno.
template <class List>
std::expected<std::vector<std::string>, int> attribute_names(List list) {
  auto raw = read_sized(list);
  if (!raw && raw.error() == ENOTSUP) return std::vector<std::string>{};
  if (!raw) return std::unexpected(raw.error());
  std::vector<std::string> names;
  for (std::string_view rest = *raw; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    if (end > 0) names.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return names;
}

// The extended attributes of the file at path (a link itself not followed)
// into out; false when one that must be carried could not be read.
bool read_extended(const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  auto names = attribute_names([&](char* b, std::size_t n) { return ::llistxattr(path.c_str(), b, n); });
  if (!names) return false;
  for (std::string& name : *names) {
    const Carry carry = carry_of(name);
    if (carry == Carry::Drop) continue;
    auto value = read_sized([&](char* b, std::size_t n) { return ::lgetxattr(path.c_str(), name.c_str(), b, n); });
    if (value) {
      out.emplace_back(std::move(name), std::move(*value));
    } else if (carry == Carry::Must && value.error() != ENODATA) {  // ENODATA: removed since listed
      return false;
    }
  }
  return true;
}

// Whether two looks at a path saw one file, unchanged in between: a new list
// changes the file's ctime, and its mode where the mask changes.
bool same_and_unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_nlink == b.st_nlink && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The extended attributes of the file at path into out, and into st (which
// holds a first look at it) the look they go with. Another process may put a
// file in its place or change its list while they are read by path: they are
// then read again, so that one file's bits never go with another's list (a
// file's group bits are its list's mask, and would let the whole group read
// it without the list). False when one that must be carried could not be
// read, or the file did not hold still.
bool read_extended_with(const std::string& path, struct stat& st,
                        std::vector<std::pair<std::string, std::string>>& out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    out.clear();
    const bool complete = read_extended(path, out);
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0) return false;
    if (same_and_unchanged(st, now)) return complete;
    st = now;
  }
  return false;
}

// Gives the new file at fd the extended attributes of the file it stands
// for, and takes from it those it must carry that the other had none of
// (a list its folder's default gave it). False when one could not be.
bool give_extended(int fd, const std::vector<std::pair<std::string, std::string>>& extended) {
  auto own = attribute_names([&](char* b, std::size_t n) { return ::flistxattr(fd, b, n); });
  if (!own) return false;
  for (const std::string& name : *own) {
    if (carry_of(name) != Carry::Must) continue;
    if (std::any_of(extended.begin(), extended.end(), [&](const auto& e) { return e.first == name; })) continue;
    if (::fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  for (const auto& [name, value] : extended) {
    if (::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0 && carry_of(name) == Carry::Must)
      return false;
  }
  return true;
}

}  // namespace

std::expected<FileAttributes, int> read_attributes(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  std::vector<std::pair<std::string, std::string>> extended;
  const bool complete = read_extended_with(path, st, extended);
  return FileAttributes{st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), std::move(extended), complete};
}

std::string file_too_large(std::uint64_t limit) { return "file is larger than " + std::to_string(limit) + " bytes"; }

Result<FileRead> read_regular_file(const std::string& path, std::size_t keep, std::uint64_t limit) {
  if (has_nul(path)) return fail(std::string(NUL_IN_PATH));
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // ENXIO: a socket, or a device without its hardware.
  if (fd.get() < 0) return fail(errno == ENXIO ? std::string(NOT_REGULAR_FILE) : os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(NOT_REGULAR_FILE));
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(file_too_large(limit));

  FileRead out;
  const bool whole = keep == SIZE_MAX;
  if (whole) {
    // Read everything, growing past the reported size for files that grow or
    // report none (/proc).
    out.data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == out.data.size()) out.data.resize(std::max<std::size_t>(out.data.size() * 2, 4096));
      const ssize_t n = ::read(fd.get(), out.data.data() + used, out.data.size() - used);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      if (used > limit) return fail(file_too_large(limit));
    }
    out.data.resize(used);
    out.total = used;
    out.valid_utf8 = is_valid_utf8(out.data);
    return out;
  }

  // Stream: keep the start, check the rest chunk by chunk.
  std::string buf(std::size_t{1} << 20, '\0');
  std::size_t carry = 0;  // bytes of an unfinished character at the front of buf
  out.data.reserve(std::min<std::size_t>(keep, static_cast<std::size_t>(st.st_size)));
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data() + carry, buf.size() - carry);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (out.data.size() < keep) out.data.append(buf.data() + carry, std::min(got, keep - out.data.size()));
    out.total += got;
    if (out.total > limit) return fail(file_too_large(limit));
    const std::size_t len = carry + got;
    const std::size_t cut = incomplete_tail(buf.data(), len);
    if (!is_valid_utf8(std::string_view(buf.data(), cut))) {
      // The outcome is settled; reading on would only cost time.
      out.valid_utf8 = false;
      return out;
    }
    carry = len - cut;
    std::memmove(buf.data(), buf.data() + cut, carry);
  }
  if (carry > 0) out.valid_utf8 = false;
  return out;
}

Result<std::optional<std::string>> read_own_file(const std::string& path, std::uint64_t limit) {
  if (!has_nul(path)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  }
  auto read = read_regular_file(path, SIZE_MAX, limit);
  if (!read) return fail(read.error());
  if (!read->valid_utf8) return fail(std::string(NOT_UTF8));
  return std::optional<std::string>(std::move(read->data));
}

std::string cannot_read_text(const std::string& path, std::string_view reason) {
  return "cannot read " + decode_utf8_lossy(path) + ": " + std::string(reason) + "; fix or remove it first";
}

int make_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  int err = errno;
  struct stat st {};
  if (err != ENOENT) return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : err;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos) {
    const std::string parent = slash == 0 ? std::string("/") : trimmed.substr(0, slash);
    if (parent != trimmed) {
      if (int e = make_dirs(parent)) return e;
    }
  }
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  err = errno;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : err;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string WriteError::text() const { return decode_utf8_lossy(file) + ": " + reason; }

std::expected<std::string, int> resolve_symlinks(std::string_view path) {
  auto r = resolve(path);
  if (!r) return std::unexpected(r.error());
  return std::move(r->path);
}

std::expected<std::string, int> resolve_write_target(std::string_view path) {
  auto r = resolve(path);
  if (!r) return std::unexpected(r.error());
  if (r->links == 0) return std::string(path);
  return std::move(r->path);
}

namespace {

std::unexpected<WriteError> write_failure(const std::string& file, int code) {
  return std::unexpected(WriteError{file, os_error_text(code), code});
}

std::unexpected<WriteError> not_regular(const std::string& file) {
  return std::unexpected(WriteError{file, std::string(NOT_REGULAR_FILE), 0});
}

// Overwrites an existing regular file where it is. The new length is
// reserved before the first byte changes: on a full disk the reservation
// fails and the file still holds its old bytes. Of its permission bits it
// keeps those in `kept`, of the file as opened: bits from an earlier look
// would undo a change made since (a chmod, a shorter list).
std::expected<void, WriteError> write_in_place(const std::string& file, std::string_view data, mode_t kept) {
  // Read access too, where there is some: posix_fallocate's fallback for file
  // systems without fallocate reads before it writes.
  // The file is the one resolved; a link put there since is not followed.
  constexpr int kFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  int raw = ::open(file.c_str(), O_RDWR | kFlags);
  if (raw < 0 && errno == EACCES) raw = ::open(file.c_str(), O_WRONLY | kFlags);
  Fd fd(raw);
  // ENXIO: a FIFO without a reader, a socket, or a device without its hardware.
  if (fd.get() < 0) return errno == ENXIO ? not_regular(file) : write_failure(file, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return write_failure(file, errno);
  if (!S_ISREG(st.st_mode)) return not_regular(file);
  if (!data.empty()) {
    int err;
    do err = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(data.size()));
    while (err == EINTR);
    if (err != 0) {
      // A partial reservation may have lengthened the file with zeros.
      struct stat now {};
      if (::fstat(fd.get(), &now) == 0 && now.st_size != st.st_size) (void)::ftruncate(fd.get(), st.st_size);
      return write_failure(file, err);
    }
  }
  if (const int err = write_all(fd.get(), data)) return write_failure(file, err);
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) return write_failure(file, errno);
  const mode_t mode = st.st_mode & 07777;
  if ((mode & kept) != mode && ::fchmod(fd.get(), mode & kept) != 0) return write_failure(file, errno);
  if (::fsync(fd.get()) != 0) return write_failure(file, errno);
  if (::close(fd.release()) != 0) return write_failure(file, errno);
  return {};
}

// Gives the new file at fd the owner and group; false when the process may
// not. An edit never takes a file from its owner: such a file is written
// where it is instead.
bool takes_owner(int fd, uid_t uid, gid_t gid) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return false;
  return (mine.st_uid == uid && mine.st_gid == gid) || ::fchown(fd, uid, gid) == 0;
}

// The pid in one of our temporary names, ".{name}.tmp-{pid}-{n}"; none for
// any other name.
std::optional<pid_t> temporary_owner(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  const std::size_t mark = name.rfind(kMark);
  if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view rest = name.substr(mark + kMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
  };
  const auto pid = number(rest.substr(0, dash));
  if (!pid || *pid == 0 || *pid > INT32_MAX || !number(rest.substr(dash + 1))) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// Removes the temporary files that writes of ours killed mid-way left in the
// folder: our names only, regular files only, and only those of a process
// that no longer runs (in our pid namespace).
void remove_stale_temporaries(const std::string& dir) {
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!listing) return;
  const int dfd = ::dirfd(listing);
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(listing)) {
    const auto owner = temporary_owner(e->d_name);
    if (!owner || *owner == self) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(listing);
}

// What is known of the file being replaced.
struct Plan {
  std::string dir;   // its folder, with a final "/", or "" for the working folder
  std::string base;  // its name, cut so that a temporary name still fits
  bool existed = false;
  struct stat st {};
  mode_t mode = 0;        // the bits the new file gets
  bool set_mode = false;  // set after creating it owner-only; else created with 0666
  // Who the new file stands for: the file it replaces, or one put back.
  std::optional<FileAttributes> like;
};

// A complete, synced copy of the new content beside the target.
struct Copy {
  enum class Kind : std::uint8_t { Named, InPlace, NoUnnamed, Failed } kind = Kind::Failed;
  std::string tmp;  // Named: its temporary name
  int err = 0;      // Failed: why
};

bool unnamed_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

std::string temporary_name(const Plan& plan) {
  static constinit std::atomic<unsigned> counter{0};
  return plan.dir + "." + plan.base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// Gives the finished unnamed file at fd a temporary name beside the target.
// 0, or the errno; ENOTSUP when it cannot be named here at all.
int name_unnamed(int fd, const Plan& plan, std::string& tmp) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmp = temporary_name(plan);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    int err = errno;
    // Without /proc: the direct form, which needs a privilege.
    if (err == ENOENT && ::linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (err == ENOENT) err = errno;
    if (err == EEXIST) continue;
    if (err == ENOENT || err == EPERM || err == EACCES) return ENOTSUP;
    return err;
  }
  return EEXIST;
}

Copy make_copy(const Plan& plan, std::string_view data, bool unnamed) {
  Copy out;
  int fd = -1;
  // Owner-only until its bits are set: a secret is never readable by others.
  const mode_t create_mode = plan.set_mode ? 0600 : 0666;
  if (unnamed) {
    fd = ::open(plan.dir.empty() ? "." : plan.dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, create_mode);
    if (fd < 0 && unnamed_unsupported(errno)) return {Copy::Kind::NoUnnamed, {}, errno};
  } else {
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
      out.tmp = temporary_name(plan);
      fd = ::open(out.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) {
    const int err = errno;
    // A folder the process may not write to, holding a file it may.
    if (plan.existed && (err == EACCES || err == EPERM)) return {Copy::Kind::InPlace, {}, 0};
    return {Copy::Kind::Failed, {}, err};
  }
  auto fail = [&](Copy::Kind kind, int err) {
    ::close(fd);
    if (!out.tmp.empty()) ::unlink(out.tmp.c_str());
    return Copy{kind, {}, err};
  };
  mode_t mode = plan.mode;
  if (plan.like) {
    // While it is still its owner's alone: the list, then the bits that
    // match its mask.
    const FileAttributes& like = *plan.like;
    if (!like.complete || !takes_owner(fd, like.uid, like.gid) || !give_extended(fd, like.extended)) {
      if (plan.existed) return fail(Copy::Kind::InPlace, 0);
      mode &= 0700;
    }
  }
  int err = 0;
  if (plan.set_mode && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0) err = write_all(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err == 0 && unnamed) {
    err = name_unnamed(fd, plan, out.tmp);
    if (err != 0) out.tmp.clear();
    if (err == ENOTSUP) return fail(Copy::Kind::NoUnnamed, err);
  }
  if (err != 0) return fail(Copy::Kind::Failed, err);
  if (::close(fd) != 0) {
    err = errno;
    ::unlink(out.tmp.c_str());
    return {Copy::Kind::Failed, {}, err};
  }
  out.kind = Copy::Kind::Named;
  return out;
}

}  // namespace

std::expected<void, WriteError> replace_file(const std::string& path, std::string_view data, WriteOptions options) {
  if (has_nul(path)) return std::unexpected(WriteError{path, std::string(NUL_IN_PATH), EINVAL});
  std::string target = path;
  Plan plan;
  struct stat& st = plan.st;
  if (options.keep_existing) {
    if (::lstat(path.c_str(), &st) == 0) return write_failure(path, EEXIST);
  } else {
    if (!options.resolved) {
      auto followed = resolve_write_target(path);
      if (!followed) return write_failure(path, followed.error());
      target = std::move(*followed);
    }
    plan.existed = ::lstat(target.c_str(), &st) == 0;
    if (!plan.existed && errno != ENOENT) return write_failure(target, errno);
    // Only where the target changed under us since it was resolved.
    if (plan.existed && S_ISLNK(st.st_mode)) return write_failure(target, ELOOP);
    if (plan.existed && S_ISDIR(st.st_mode)) return write_failure(target, EISDIR);
    if (plan.existed && !S_ISREG(st.st_mode)) return not_regular(target);
    // A rename would replace a file the process may not write: refused, as
    // opening it would be.
    if (plan.existed && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return write_failure(target, errno);
  }
  const bool existed = plan.existed;
  // The permission bits an existing file keeps.
  const mode_t kept = options.access == FileAccess::OwnerOnly ? 0700 : 07777;
  const bool private_new = options.access != FileAccess::Default;
  plan.mode = existed ? st.st_mode & kept : private_new ? 0600 : 0666;
  plan.set_mode = existed || private_new;
  // Other names of the file would keep the old content after a rename.
  if (existed && st.st_nlink > 1) return write_in_place(target, data, kept);
  if (existed) {
    FileAttributes like;
    const bool complete = read_extended_with(target, st, like.extended);
    // The bits that go with the attributes read.
    plan.mode = st.st_mode & kept;
    // What cannot be read cannot be given to a new file; one that is no
    // longer a file with one name is written, or refused, where it is.
    if (!complete || !S_ISREG(st.st_mode) || st.st_nlink > 1) return write_in_place(target, data, kept);
    like.uid = st.st_uid;
    like.gid = st.st_gid;
    like.mode = static_cast<mode_t>(st.st_mode & 07777);
    plan.like = std::move(like);
  } else if (options.recreate) {
    plan.like = *options.recreate;
    plan.mode = options.recreate->mode & kept;
    plan.set_mode = true;
  }

  const auto slash = target.rfind('/');
  plan.dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  plan.base = (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 160);
  remove_stale_temporaries(plan.dir);

  Copy copy = make_copy(plan, data, true);
  if (copy.kind == Copy::Kind::NoUnnamed) copy = make_copy(plan, data, false);
  if (copy.kind == Copy::Kind::InPlace) return write_in_place(target, data, kept);
  if (copy.kind != Copy::Kind::Named) return write_failure(target, copy.err);
  const std::string& tmp = copy.tmp;

  auto give_up = [&](int err) {
    ::unlink(tmp.c_str());
    return write_failure(target, err);
  };
  // Another process may have changed the file while the copy was made (a
  // chmod, a shorter list, another file put in its place): the copy's bits
  // and list would undo that. The file as it is now is written where it is.
  if (struct stat now {}; existed && ::lstat(target.c_str(), &now) == 0 && !same_and_unchanged(st, now)) {
    ::unlink(tmp.c_str());
    return write_in_place(target, data, kept);
  }
  if (options.keep_existing) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      const int err = errno;
      // A file system without no-replace renames.
      if (err != EINVAL && err != ENOSYS) return give_up(err);
      if (::lstat(target.c_str(), &st) == 0) return give_up(EEXIST);
      if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(errno);
    }
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    // A file in a sticky folder, or one mounted over: it can still be written.
    if (existed && (err == EACCES || err == EPERM || err == EBUSY)) return write_in_place(target, data, kept);
    return write_failure(target, err);
  }
  sync_folder(plan.dir);
  return {};
}

}  // namespace tw

#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <utility>

#include "common/text.hpp"

namespace tw {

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

// Follows the symbolic links at path itself (not in its folders), so that a
// writer replaces what a link points to instead of the link; a dangling link
// gives the path it points to. Error: errno.
std::expected<std::string, int> final_link_target(std::string path) {
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 256, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    target.resize(static_cast<std::size_t>(n));
    if (!target.starts_with('/')) {
      const auto slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = std::move(target);
  }
  return std::unexpected(ELOOP);
}

void sync_folder(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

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

namespace {

std::unexpected<WriteError> write_failure(const std::string& file, int code) {
  return std::unexpected(WriteError{file, os_error_text(code), code});
}

std::unexpected<WriteError> not_regular(const std::string& file) {
  return std::unexpected(WriteError{file, std::string(NOT_REGULAR_FILE), 0});
}

// Overwrites an existing regular file where it is. The new length is
// reserved before the first byte changes: on a full disk the reservation
// fails and the file still holds its old bytes.
std::expected<void, WriteError> write_in_place(const std::string& file, std::string_view data, mode_t mode) {
  // Read access too, where there is some: posix_fallocate's fallback for file
  // systems without fallocate reads before it writes.
  constexpr int kFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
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
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return write_failure(file, errno);
  if (::fsync(fd.get()) != 0) return write_failure(file, errno);
  if (::close(fd.release()) != 0) return write_failure(file, errno);
  return {};
}

// Gives the new file at fd the owner and group in st; false when the
// process may not. An edit never takes a file from its owner: such a file is
// written where it is instead.
bool takes_owner(int fd, const struct stat& st) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return false;
  return (mine.st_uid == st.st_uid && mine.st_gid == st.st_gid) || ::fchown(fd, st.st_uid, st.st_gid) == 0;
}

}  // namespace

std::expected<void, WriteError> replace_file(const std::string& path, std::string_view data, WriteOptions options) {
  if (has_nul(path)) return std::unexpected(WriteError{path, std::string(NUL_IN_PATH), EINVAL});
  std::string target = path;
  struct stat st {};
  bool existed = false;
  if (options.keep_existing) {
    if (::lstat(path.c_str(), &st) == 0) return write_failure(path, EEXIST);
  } else {
    auto followed = final_link_target(path);
    if (!followed) return write_failure(path, followed.error());
    target = std::move(*followed);
    existed = ::stat(target.c_str(), &st) == 0;
    if (!existed && errno != ENOENT) return write_failure(target, errno);
    if (existed && S_ISDIR(st.st_mode)) return write_failure(target, EISDIR);
    if (existed && !S_ISREG(st.st_mode)) return not_regular(target);
    // A rename would replace a file the process may not write: refused, as
    // opening it would be.
    if (existed && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return write_failure(target, errno);
  }
  const bool narrow = options.access == FileAccess::OwnerOnly;
  const bool private_new = options.access != FileAccess::Default;
  const mode_t mode = existed ? (st.st_mode & 07777) & (narrow ? 0700 : 07777) : private_new ? 0600 : 0666;
  // Other names of the file would keep the old content after a rename.
  if (existed && st.st_nlink > 1) return write_in_place(target, data, mode);

  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // Cut so that a long name still leaves room for the suffix.
  const std::string base = (slash == std::string::npos ? target : target.substr(slash + 1)).substr(0, 160);
  static constinit std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Owner-only until its bits are set: a secret is never readable by others.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                existed || private_new ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) {
      // A folder the process may not write to, holding a file it may.
      if (existed && (errno == EACCES || errno == EPERM)) return write_in_place(target, data, mode);
      return write_failure(target, errno);
    }
  }
  if (fd < 0) return write_failure(target, EEXIST);

  auto give_up = [&](int err) {
    ::unlink(tmp.c_str());
    return write_failure(target, err);
  };
  if (existed && !takes_owner(fd, st)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return write_in_place(target, data, mode);
  }
  int err = 0;
  if ((existed || private_new) && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0) err = write_all(fd, data);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return give_up(err);

  if (options.keep_existing) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      err = errno;
      // A file system without no-replace renames.
      if (err != EINVAL && err != ENOSYS) return give_up(err);
      if (::lstat(target.c_str(), &st) == 0) return give_up(EEXIST);
      if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(errno);
    }
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    // A file in a sticky folder, or one mounted over: it can still be written.
    if (existed && (err == EACCES || err == EPERM || err == EBUSY)) return write_in_place(target, data, mode);
    return write_failure(target, err);
  }
  sync_folder(dir);
  return {};
}

}  // namespace tw

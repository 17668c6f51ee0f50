/*
 * Sets up kernel conditions for tests: a private tmpfs of fixed size that can be filled, child
 * processes that drop root's identity, enter a user namespace or run under seccomp filters, and
 * raw POSIX access-list and extended-attribute values. Every child-process helper goes through
 * in_child, which forks, runs a set-up step in the child and then the test body, and turns the
 * child's exit status into one int. The mount helper changes this whole process, so it must run
 * before any thread exists; the seccomp filters instead confine only the forked child.
 */
#include "support/file_systems.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

namespace tw::test {

std::string mount_small_disk(const std::filesystem::path& dir, std::size_t bytes) {
  // A new mount namespace first, then / made recursively private: otherwise a shared / would
  // propagate the tmpfs mount back out of this namespace.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make / private: ") + std::strerror(errno);
  // For example bytes = 1048576 gives the option text "size=1048576", which caps the tmpfs.
  const std::string size = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, size.c_str()) != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}

void fill_disk(const std::filesystem::path& dir, std::size_t keep_free) {
  // Truncates any earlier filler so the fill starts from an empty file; if the open fails, the
  // disk is left as it was without any report.
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'f');
  // Writes 4096-byte blocks until the file system refuses one, for instance with ENOSPC; an
  // interrupted write is retried.
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0 && errno != EINTR) break;
  }
  const off_t size = ::lseek(fd, 0, SEEK_END);
  // Gives back keep_free bytes from the file's end: with 10485760 bytes written and keep_free 8192
  // the file shrinks to 10477568, and a keep_free as large as the file empties it.
  if (size > 0) (void)::ftruncate(fd, size > off_t(keep_free) ? size - off_t(keep_free) : 0);
  ::close(fd);
}

namespace {

// Runs fn in a forked child once set_up has succeeded there: fn's value (0
// to 127), 254 when it threw, or -1 when the child could not be started or
// set up.
int in_child(const std::function<bool()>& set_up, const std::function<int()>& fn) {
  // The child leaves through _exit on every path, so no destructors or exit handlers for the
  // parent's state run in it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Status 255 is kept for a failed set-up and becomes -1 below; fn's value is masked to 7 bits,
    // so 200 comes back as 72 and can never be taken for 254 or 255.
    if (!set_up()) ::_exit(255);
    // Nothing may unwind into the test framework's copy in this child.
    try {
      ::_exit(fn() & 0x7f);
    } catch (...) {
      ::_exit(254);
    }
  }
  int status = 0;
  // A death by signal, a failed fork or wait, and status 255 all map to -1.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int as_unprivileged_user(const std::function<int()>& fn) {
  return in_child(
      [] {
        constexpr uid_t kNobody = 65534;
        // Supplementary groups and the gid are dropped while the process is still uid 0, because
        // once setresuid gives up root it may no longer change them.
        return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
               ::setresuid(kNobody, kNobody, kNobody) == 0;
      },
      fn);
}

int in_user_namespace(const std::function<int()>& fn) {
  return in_child(
      [] {
        auto put = [](const char* file, const char* text) {
          const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
          const bool ok = fd >= 0 && ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
          if (fd >= 0) ::close(fd);
          return ok;
        };
        // setgroups must be written before gid_map, since the kernel refuses it once gid_map is
        // set; "0 0 1" maps the single id 0 inside to 0 outside, leaving every other user
        // unmapped.
        return ::unshare(CLONE_NEWUSER) == 0 && put("/proc/self/setgroups", "deny") &&
               put("/proc/self/uid_map", "0 0 1") && put("/proc/self/gid_map", "0 0 1");
      },
      fn);
}

std::string access_list(std::initializer_list<AclEntry> entries) {
  std::string out;
  // Appends v as `bytes` bytes, least significant first: put(2, 4) gives 02 00 00 00.
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);  // the format's version
  // Each entry takes 8 bytes, so five entries make 4 + 40 = 44 bytes; id stays UINT32_MAX for
  // entries that name nobody.
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return out;
}

std::string owner_and_one_reader(std::uint32_t uid) {
  // Owner rw- (6), the named user r-- (4), owning group ---, mask r-- and others ---, already in
  // tag order.
  return access_list({{0x01, 6}, {0x02, 4, uid}, {0x04, 0}, {0x10, 4}, {0x20, 0}});
}

std::map<std::string, std::string> attributes_of(const std::filesystem::path& p) {
  std::map<std::string, std::string> out;
  // One fixed 64 KiB buffer: a longer name list makes llistxattr fail and the map come back empty.
  std::string names(65536, '\0');
  const ssize_t n = ::llistxattr(p.c_str(), names.data(), names.size());
  if (n <= 0) return out;
  names.resize(static_cast<std::size_t>(n));
  // Names arrive NUL-terminated back to back, so find plus one steps to the next: "a\0bb\0" yields
  // a at 0 and bb at 2, and the loop ends at 5.
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const std::string name = names.c_str() + at;
    std::string value(65536, '\0');
    const ssize_t got = ::lgetxattr(p.c_str(), name.c_str(), value.data(), value.size());
    value.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    // An unreadable value still keeps its name in the map.
    out[name] = got < 0 ? "<unreadable>" : value;
  }
  return out;
}

bool set_attribute(const std::filesystem::path& p, const std::string& name, const std::string& value) {
  return ::lsetxattr(p.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

std::string attributes_unsupported(const std::filesystem::path& dir) {
  const std::filesystem::path probe = dir / ".attributes-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("create a file: ") + std::strerror(errno);
  ::close(fd);
  std::string why;
  // The access list is tried first; errno is read right after the failing call, before unlink can
  // change it.
  if (!set_attribute(probe, "system.posix_acl_access", owner_and_one_reader(65534)))
    why = std::string("access lists: ") + std::strerror(errno);
  else if (!set_attribute(probe, "user.probe", "1"))
    why = std::string("user attributes: ") + std::strerror(errno);
  ::unlink(probe.c_str());
  return why;
}

int without_unnamed_files(const std::function<int()>& fn) {
  return in_child(
      [] {
        // open(2) and openat(2) with O_TMPFILE among their flags fail; all else
        // runs. glibc's O_TMPFILE includes O_DIRECTORY: test only its own bit.
        constexpr std::uint32_t kTmpfileBit = 020000000;
        // Offset of the 64-bit argument i in seccomp_data; a 32-bit load there takes its low half
        // on x86_64, which holds the flags.
        constexpr auto kArg = [](int i) { return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i); };
        // Jump counts start at the next instruction: openat at index 4 jumps 2 to 7, open at 5
        // jumps 3 to 9, the jump at 8 skips 9, and JSET falls to EOPNOTSUPP when the bit is set,
        // else skips to allow. Other architectures pass unfiltered.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 3, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg(2)),  // openat's flags
            BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg(1)),  // open's flags
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // No-new-privs comes first because the kernel demands it for a filter unless the caller
        // holds CAP_SYS_ADMIN.
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
      },
      fn);
}

int before_first_call(long call, const std::function<void()>& meanwhile, const std::function<int()>& fn) {
  int handoff[2];  // outlives the set-up: the answerer reads it
  return in_child(
      [&] {
        // The pipe carries the listener descriptor from this thread, which installs the filter, to
        // the answerer, which must exist before it.
        if (::pipe2(handoff, O_CLOEXEC) != 0) return false;
        // Started before the filter, which then holds for the thread running fn
        // only: this one answers its calls, and runs `meanwhile` before the
        // first.
        std::thread answerer([&] {
          int listener = -1;
          // Blocks until the filter is in place; a short read ends the thread.
          if (::read(handoff[0], &listener, sizeof listener) != sizeof listener) return;
          for (bool first = true;; first = false) {
            seccomp_notif request{};
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
              if (errno == EINTR) continue;
              return;
            }
            // Only the first trapped call waits for meanwhile; later calls with the same number
            // pass at once.
            if (first) {
              try {
                meanwhile();
              } catch (...) {
                ::_exit(254);
              }
            }
            seccomp_notif_resp answer{};
            answer.id = request.id;
            // CONTINUE lets the kernel carry out the trapped call as made, so fn sees its real
            // result.
            answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
          }
        });
        answerer.detach();
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
        // SYS_seccomp is used because prctl cannot ask for a listener; without TSYNC the filter
        // binds this thread alone, not the already running answerer.
        const int listener = static_cast<int>(
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        return listener >= 0 && ::write(handoff[1], &listener, sizeof listener) == sizeof listener;
      },
      fn);
}

void link_chain(const std::filesystem::path& dir, const std::string& stem, const std::filesystem::path& target, int n) {
  std::filesystem::create_directories(dir);
  // For n = 3: stem1 → target, stem2 → "stem1", stem3 → "stem2"; the later links hold bare names,
  // so they resolve inside dir wherever it lies. An existing name makes create_symlink throw.
  std::filesystem::create_symlink(target, dir / (stem + "1"));
  for (int k = 2; k <= n; ++k)
    std::filesystem::create_symlink(stem + std::to_string(k - 1), dir / (stem + std::to_string(k)));
}

}  // namespace tw::test

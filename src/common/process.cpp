#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/text.hpp"

extern char** environ;

namespace tw {

namespace {

using SteadyClock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
};

// A write that reports a vanished reader as EPIPE without raising SIGPIPE on
// this thread, whatever the process's disposition. A write cut short by the
// reader leaving returns a partial count and still raises the signal, so the
// check follows every write, not only a failed one.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t len) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n;
  do {
    n = ::write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  const int saved = errno;
  if (!was_pending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// ---- The registry of live child process groups ---------------------------

// One slot per group: 0 free, kReserved taken by a start in progress, else
// the group id. Lock-free atomics in a fixed array, so that a signal handler
// may walk it and nothing needs destroying when the process exits.
constexpr std::size_t kMaxGroups = 1024;
constexpr pid_t kReserved = -1;
static_assert(std::atomic<pid_t>::is_always_lock_free);
constinit std::atomic<pid_t> g_groups[kMaxGroups]{};
constinit std::atomic<bool> g_children_ended{false};

// Frees the slots of groups that have no process left (a leader that was
// reaped, with nothing left behind).
void sweep_empty_groups() {
  for (auto& slot : g_groups) {
    pid_t g = slot.load();
    if (g > 0 && ::kill(-g, 0) != 0 && errno == ESRCH) slot.compare_exchange_strong(g, 0);
  }
}

// A slot for a child about to start, or an errno.
std::expected<int, int> reserve_group_slot() {
  if (g_children_ended.load()) return std::unexpected(ECANCELED);
  sweep_empty_groups();
  for (std::size_t i = 0; i < kMaxGroups; ++i) {
    pid_t expected = 0;
    if (g_groups[i].compare_exchange_strong(expected, kReserved)) return static_cast<int>(i);
  }
  return std::unexpected(EAGAIN);
}

void free_group_slot(int slot, pid_t holding) {
  if (slot < 0) return;
  g_groups[slot].compare_exchange_strong(holding, 0);
}

std::string_view env_name(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Looks name up in a PATH value the way execvp does; returns the path or an errno.
std::expected<std::string, int> find_in_path(const std::string& name, std::string_view path) {
  int error = ENOENT;
  std::size_t start = 0;
  while (true) {
    const auto colon = path.find(':', start);
    std::string dir(path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::unexpected(error);
}

// The stops of a background group that touched the terminal: the group waits
// for a foreground it will never get.
bool is_terminal_stop(int sig) { return sig == SIGTTIN || sig == SIGTTOU; }

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

}  // namespace

// ---- Child -------------------------------------------------------------

Result<Child> Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(os_error_text(EINVAL));
  const auto slot = reserve_group_slot();
  if (!slot) return fail(os_error_text(slot.error()));
  struct SlotGuard {
    int slot;
    ~SlotGuard() { free_group_slot(slot, kReserved); }
  } slot_guard{*slot};

  Pipe in_pipe, out_pipe, err_pipe;
  auto make = [](Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.r = fds[0];
    p.w = fds[1];
    return true;
  };
  if ((options.in == Stdio::Pipe && !make(in_pipe)) || (options.out == Stdio::Pipe && !make(out_pipe)) ||
      (options.err == Stdio::Pipe && !make(err_pipe)))
    return fail(os_error_text(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stdio mode, int child_end, int target, int null_flags) {
    switch (mode) {
      case Stdio::Pipe: posix_spawn_file_actions_adddup2(&actions, child_end, target); break;
      case Stdio::Null: posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0); break;
      case Stdio::Inherit: break;
    }
  };
  wire(options.in, in_pipe.r, 0, O_RDONLY);
  wire(options.out, out_pipe.w, 1, O_WRONLY);
  wire(options.err, err_pipe.w, 2, O_WRONLY);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, led by the child
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // The child's environment: ours, with the extra variables replacing or added.
  std::vector<std::string> env_store;
  std::vector<char*> env_ptrs;
  char** envp = environ;
  std::string program = options.argv[0];
  bool search = program.find('/') == std::string::npos;
  int rc = 0;
  if (!options.env.empty()) {
    for (char** e = environ; e && *e; ++e) {
      const std::string_view name = env_name(*e);
      bool replaced = false;
      for (const auto& [k, v] : options.env) replaced = replaced || name == k;
      if (!replaced) env_store.emplace_back(*e);
    }
    for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
    for (auto& s : env_store) env_ptrs.push_back(s.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
    if (search) {
      std::string_view path_value = "/bin:/usr/bin";
      for (const auto& s : env_store)
        if (env_name(s) == "PATH") path_value = std::string_view(s).substr(5);
      auto found = find_in_path(program, path_value);
      if (found) {
        program = *found;
        search = false;
      } else {
        rc = found.error();
      }
    }
  }

  pid_t pid = -1;
  if (rc == 0) {
    rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), envp)
                : ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error_text(rc));

  Child c;
  c.pid_ = pid;
  c.slot_ = std::exchange(slot_guard.slot, -1);
  c.leftovers_outlive_ = options.leftovers_outlive;
  g_groups[c.slot_].store(pid);
  // The interface ended while this one was starting: it must not stay.
  if (g_children_ended.load()) c.kill();
  std::swap(c.in_, in_pipe.w);
  std::swap(c.out_, out_pipe.r);
  std::swap(c.err_, err_pipe.r);
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      slot_(std::exchange(o.slot_, -1)),
      leftovers_outlive_(o.leftovers_outlive_),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(o.reaped_),
      line_buf_(std::move(o.line_buf_)),
      line_start_(std::exchange(o.line_start_, 0)),
      line_scanned_(std::exchange(o.line_scanned_, 0)),
      skipping_line_(o.skipping_line_),
      out_eof_(o.out_eof_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    slot_ = std::exchange(o.slot_, -1);
    leftovers_outlive_ = o.leftovers_outlive_;
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    reaped_ = o.reaped_;
    line_buf_ = std::move(o.line_buf_);
    line_start_ = std::exchange(o.line_start_, 0);
    line_scanned_ = std::exchange(o.line_scanned_, 0);
    skipping_line_ = o.skipping_line_;
    out_eof_ = o.out_eof_;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0 && !reaped_) {
    kill();
    // Reap it if it is already gone; never block here.
    int status;
    ::waitpid(pid_, &status, WNOHANG);
    free_group_slot(slot_, pid_);
  }
  // A reaped leader's group stays listed while it has processes left.
  slot_ = -1;
  pid_ = -1;
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

int Child::take_stderr() { return std::exchange(err_, -1); }
int Child::take_stdout() { return std::exchange(out_, -1); }
void Child::close_stdin() { close_fd(in_); }

void Child::kill() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // also when it left its group
}

void Child::reaped_now() {
  reaped_ = true;
  if (leftovers_outlive_ || (::kill(-pid_, 0) != 0 && errno == ESRCH))
    free_group_slot(std::exchange(slot_, -1), pid_);
}

Result<void> Child::write_all(std::string_view data) {
  if (in_ < 0) return fail(os_error_text(EBADF));
  while (!data.empty()) {
    const ssize_t n = write_no_sigpipe(in_, data.data(), data.size());
    if (n < 0) return fail(os_error_text(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Child::WriteResult Child::write_until(std::string_view data, SteadyClock::time_point deadline) {
  using Status = WriteResult::Status;
  if (in_ < 0) return {Status::Error, EBADF};
  while (!data.empty()) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return {Status::Timeout};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{in_, POLLOUT, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, WAIT_POLL_MS)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return {Status::Error, errno};
    }
    if (pr == 0) {
      if (const int sig = stopped_by_terminal()) return {Status::Stopped, sig};
      continue;
    }
    // Once the pipe reports room, a write of at most PIPE_BUF bytes does not block.
    const ssize_t n = write_no_sigpipe(in_, data.data(), std::min<std::size_t>(data.size(), PIPE_BUF));
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return {Status::Error, errno};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {Status::Done};
}

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
// A line buffer larger than this is given back once it is empty.
constexpr std::size_t kKeptLineBuffer = std::size_t{1} << 20;
}  // namespace

ssize_t Child::read_more() {
  // Reclaim the space of returned lines once it is at least what is left, so
  // every byte is moved a bounded number of times.
  if (line_start_ > 0 && line_start_ >= line_buf_.size() - line_start_) {
    line_buf_.erase(0, line_start_);
    line_start_ = 0;
  }
  const std::size_t have = line_buf_.size();
  ssize_t n = 0;
  int error = 0;
  // The string grows geometrically, so a long line costs linear time.
  line_buf_.resize_and_overwrite(have + kReadChunk, [&](char* p, std::size_t) {
    do {
      n = ::read(out_, p + have, kReadChunk);
    } while (n < 0 && errno == EINTR);
    error = errno;
    return have + (n > 0 ? static_cast<std::size_t>(n) : 0);
  });
  errno = error;
  return n;
}

void Child::consume(std::size_t bytes) {
  line_start_ += bytes;
  line_scanned_ = 0;
  if (line_start_ < line_buf_.size()) return;
  line_start_ = 0;
  if (line_buf_.capacity() > kKeptLineBuffer)
    std::string().swap(line_buf_);
  else
    line_buf_.clear();
}

bool Child::drop_overlong(std::size_t max_bytes) {
  const char* base = line_buf_.data() + line_start_;
  std::size_t unread = line_buf_.size() - line_start_;
  if (skipping_line_) {
    const void* nl = std::memchr(base, '\n', unread);
    if (!nl) {
      consume(unread);
      return false;
    }
    consume(static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1);
    skipping_line_ = false;
    // The line after it is held to the cap like any other.
    base = line_buf_.data() + line_start_;
    unread = line_buf_.size() - line_start_;
  }
  if (unread <= max_bytes) return false;
  // Too long when its first max_bytes + 1 bytes hold no line end.
  if (line_scanned_ <= max_bytes && std::memchr(base + line_scanned_, '\n', max_bytes + 1 - line_scanned_))
    return false;
  if (const void* nl = std::memchr(base + max_bytes + 1, '\n', unread - max_bytes - 1)) {
    consume(static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1);
  } else {
    consume(unread);
    skipping_line_ = true;
  }
  return true;
}

Child::LineRead Child::read_line(SteadyClock::time_point deadline, std::size_t max_bytes) {
  using Status = LineRead::Status;
  while (true) {
    if (drop_overlong(max_bytes)) return {Status::TooLong, {}};
    const char* base = line_buf_.data() + line_start_;
    const std::size_t unread = line_buf_.size() - line_start_;
    if (!skipping_line_) {
      // Only bytes not looked at before are searched.
      if (const void* nl = std::memchr(base + line_scanned_, '\n', unread - line_scanned_)) {
        const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
        LineRead r{Status::Line, {}};
        if (line_start_ == 0 && len == line_buf_.size() && len > kKeptLineBuffer)
          r.line = std::exchange(line_buf_, {});  // a long line leaves without a copy
        else
          r.line.assign(base, len);
        consume(len);
        return r;
      }
      line_scanned_ = unread;
    }
    if (out_eof_ || out_ < 0) {
      if (unread == 0 || skipping_line_) {
        consume(unread);
        skipping_line_ = false;
        return {Status::Eof, {}};
      }
      LineRead r{Status::Line, std::string(base, unread)};
      consume(unread);
      return r;
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) return {Status::Timeout, {}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{out_, POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, WAIT_POLL_MS)));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return {Status::Error, {}, errno};
    }
    if (pr == 0) {
      if (const int sig = stopped_by_terminal()) return {Status::Stopped, {}, sig};
      continue;
    }
    const ssize_t n = read_more();
    if (n < 0) {
      if (errno == EAGAIN) continue;
      return {Status::Error, {}, errno};
    }
    if (n == 0) out_eof_ = true;
  }
}

std::size_t Child::discard_waiting_lines(std::chrono::milliseconds quiet, std::chrono::milliseconds most,
                                         std::size_t max_bytes) {
  std::size_t dropped = 0;
  auto drop_whole_lines = [&] {
    while (drop_overlong(max_bytes)) ++dropped;
    if (skipping_line_) return;
    const char* base = line_buf_.data() + line_start_;
    const std::size_t unread = line_buf_.size() - line_start_;
    const char* from = base + line_scanned_;
    const void* last = ::memrchr(from, '\n', unread - line_scanned_);
    if (!last) {
      line_scanned_ = unread;
      return;
    }
    const char* end = static_cast<const char*>(last) + 1;
    dropped += static_cast<std::size_t>(std::count(from, end, '\n'));
    consume(static_cast<std::size_t>(end - base));
  };
  const auto start = SteadyClock::now();
  int wait_ms = 0;  // the first look does not wait
  while (out_ >= 0 && !out_eof_) {
    drop_whole_lines();
    pollfd p{out_, POLLIN, 0};
    const int pr = ::poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    const ssize_t n = read_more();
    if (n == 0) out_eof_ = true;
    if (n < 0 && errno != EAGAIN) break;  // the next read_line reports it
    const auto spent = SteadyClock::now() - start;
    if (spent >= most) break;
    wait_ms = static_cast<int>(
        std::min(quiet, std::chrono::ceil<std::chrono::milliseconds>(most - spent)).count());
  }
  drop_whole_lines();
  if (out_eof_) {
    // Nothing more comes: an unfinished last line is as stale as the rest.
    const std::size_t unread = line_buf_.size() - line_start_;
    if (unread > 0 && !skipping_line_) ++dropped;
    consume(unread);
    skipping_line_ = false;
  }
  return dropped;
}

Child::WaitState Child::try_wait() {
  if (reaped_) return {false, 0, ECHILD};
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return {false, 0, errno};
  if (r == 0) return {};
  if (WIFSTOPPED(status)) {
    // Stopped from outside (SIGSTOP): it goes on once continued, and a time
    // limit still runs meanwhile.
    const int sig = WSTOPSIG(status);
    if (!is_terminal_stop(sig)) return {};
    kill();
    const auto killed = wait();
    if (!killed) return {false, 0, killed.error()};
    return {true, *killed, 0, sig};
  }
  reaped_now();
  return {true, status, 0};
}

std::expected<int, int> Child::wait() {
  if (reaped_) return std::unexpected(ECHILD);
  int status = 0;
  while (true) {
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WUNTRACED);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(errno);
    if (!WIFSTOPPED(status)) break;
    if (is_terminal_stop(WSTOPSIG(status))) kill();
  }
  reaped_now();
  return status;
}

int Child::stopped_by_terminal() {
  if (pid_ <= 0 || reaped_) return 0;
  siginfo_t info{};
  // WNOWAIT: the stop stays to be reaped by the waits above.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0) return 0;
  if (info.si_pid != pid_ || info.si_code != CLD_STOPPED || !is_terminal_stop(info.si_status)) return 0;
  kill();
  return info.si_status;
}

// ---- run_process ---------------------------------------------------------

std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig);
}

bool ProcessOutput::exited() const { return WIFEXITED(status); }
int ProcessOutput::exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int ProcessOutput::term_signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

namespace {

// One output stream being collected: the first kMaxKeptBytes are kept, the
// rest only counted.
struct Sink {
  int fd;
  std::string* kept;
  std::uint64_t* total;

  // Reads once; false at end of stream or on a read error.
  bool read_some(char* buf, std::size_t size) {
    ssize_t n;
    do {
      n = ::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    *total += static_cast<std::uint64_t>(n);
    if (kept->size() < kMaxKeptBytes)
      kept->append(buf, std::min(static_cast<std::size_t>(n), kMaxKeptBytes - kept->size()));
    return true;
  }
};

}  // namespace

std::expected<ProcessOutput, ProcessError> run_process(const RunOptions& options) {
  auto spawned = Child::spawn(options);
  if (!spawned) return std::unexpected(ProcessError{ProcessError::Kind::Start, spawned.error()});
  return wait_with_timeout(std::move(*spawned), options.timeout_secs, options.stdin_text, options.watch);
}

std::expected<ProcessOutput, ProcessError> wait_with_timeout(Child child, std::optional<std::uint64_t> limit_secs,
                                                              std::string_view stdin_text, const ProcessWatch* watch) {
  using Kind = ProcessError::Kind;
  const auto start = SteadyClock::now();
  // A time-out, a cancel and a failed wait end the child alike.
  auto kill_with = [&child](Kind kind, std::string message) {
    child.kill();
    (void)child.wait();
    return std::unexpected(ProcessError{kind, std::move(message)});
  };

  ProcessOutput result;
  Sink sinks[2] = {{child.stdout_fd(), &result.out, &result.out_total},
                   {child.stderr_fd(), &result.err, &result.err_total}};
  bool open[2] = {sinks[0].fd >= 0, sinks[1].fd >= 0};

  int in_fd = child.stdin_fd();
  std::string_view to_write = stdin_text;
  if (in_fd >= 0) {
    ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
    if (to_write.empty()) {
      child.close_stdin();
      in_fd = -1;
    }
  }

  int pidfd = open_pidfd(child.pid());
  struct PidFdCloser {
    int& fd;
    ~PidFdCloser() { close_fd(fd); }
  } pidfd_closer{pidfd};

  std::vector<char> buf(64 * 1024);
  std::optional<SteadyClock::time_point> exited_at;
  int backoff_ms = 1;

  while (true) {
    // Has the direct child ended?
    if (!exited_at) {
      const auto w = child.try_wait();
      if (w.error != 0) {
        child.kill();
        return std::unexpected(ProcessError{Kind::Wait, "Error waiting for process: " + os_error_text(w.error)});
      }
      if (w.terminal_stop != 0) {
        return std::unexpected(ProcessError{
            Kind::Terminal, "Command needs the terminal (stopped by " + signal_name(w.terminal_stop) + ")"});
      }
      if (w.ended) {
        result.status = w.status;
        exited_at = SteadyClock::now();
        if (in_fd >= 0 && result.stdin_error == 0) result.stdin_error = EPIPE;  // left before reading it all
        child.close_stdin();
        in_fd = -1;
        close_fd(pidfd);
      }
    }
    const auto now = SteadyClock::now();
    if (exited_at) {
      if ((!open[0] && !open[1]) || now - *exited_at >= kDrainAfterExit) break;
    } else if (limit_secs) {
      // Elapsed whole seconds against the limit: no deadline arithmetic, so
      // any limit up to 2^64-1 is safe. The child always gets one poll
      // interval, woken by its exit: one that ends at once is never killed,
      // even with a limit of 0; the exit check above came just before this.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
      if (static_cast<std::uint64_t>(elapsed) >= *limit_secs &&
          now - start >= std::chrono::milliseconds(WAIT_POLL_MS))
        return kill_with(Kind::Timeout, "Command timed out after " + std::to_string(*limit_secs) + "s");
    }
    if (!exited_at && watch && watch->cancel()) return kill_with(Kind::Cancelled, "Command cancelled");

    pollfd fds[5];
    int which[5];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i)
      if (open[i]) fds[count] = {sinks[i].fd, POLLIN, 0}, which[count++] = i;
    if (in_fd >= 0) fds[count] = {in_fd, POLLOUT, 0}, which[count++] = 2;
    if (pidfd >= 0) fds[count] = {pidfd, POLLIN, 0}, which[count++] = 3;
    if (!exited_at && watch && watch->fd >= 0) fds[count] = {watch->fd, POLLIN, 0}, which[count++] = 4;

    int wait_ms = WAIT_POLL_MS;
    if (exited_at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(kDrainAfterExit - (now - *exited_at)).count();
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, WAIT_POLL_MS)));
    } else if (pidfd < 0 && !open[0] && !open[1] && in_fd < 0) {
      // Streams closed but no way to be woken by the exit: short growing naps.
      wait_ms = backoff_ms;
      backoff_ms = std::min(backoff_ms * 2, WAIT_POLL_MS);
    }
    const int pr = ::poll(fds, count, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return kill_with(Kind::Wait, "Error waiting for process: " + os_error_text(errno));
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (fds[k].revents == 0) continue;
      const int w = which[k];
      if (w < 2) {
        if (!sinks[w].read_some(buf.data(), buf.size())) open[w] = false;
      } else if (w == 2) {
        const ssize_t n = write_no_sigpipe(in_fd, to_write.data(), std::min<std::size_t>(to_write.size(), 64 * 1024));
        if (n < 0 && errno != EAGAIN) {
          result.stdin_error = errno;
          child.close_stdin();
          in_fd = -1;
        } else if (n > 0) {
          to_write.remove_prefix(static_cast<std::size_t>(n));
          if (to_write.empty()) {
            child.close_stdin();
            in_fd = -1;
          }
        }
      }
      // The pidfd and the watch only wake the poll; try_wait and the watch's
      // cancel above take what came.
    }
  }
  return result;
}

// ---- The registry -------------------------------------------------------------

void kill_child_groups() noexcept {
  const int saved = errno;
  for (const auto& slot : g_groups) {
    const pid_t g = slot.load();
    if (g > 0) ::kill(-g, SIGKILL);
  }
  errno = saved;
}

void end_children() noexcept {
  // Set before the walk: a start that reserved its slot earlier sees it after
  // listing its group and kills that group itself.
  g_children_ended.store(true);
  kill_child_groups();
}

void allow_children() noexcept { g_children_ended.store(false); }

}  // namespace tw

#include "common/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "common/file_io.hpp"
#include "common/keeper_protocol.h"
#include "common/text.hpp"

extern char** environ;

namespace tw {

// The keeper program's bytes (built from keeper.c).
extern const unsigned char kKeeperImage[];
extern const std::size_t kKeeperImageSize;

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

// ---- Keepers ------------------------------------------------------------------

// Every command runs under a keeper (see keeper.c), our own child: it holds
// the command's whole process tree and kills it on request. A keeper stays
// listed here, unreaped, until it has ended; its number is then still ours,
// so nothing but our keepers is ever told to kill anything.
constexpr std::size_t kMaxKeepers = 1024;
constexpr std::string_view kTooManyKeepers = "Too many started programs are still running";
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex g_keepers_mutex;
constinit pid_t g_keepers[kMaxKeepers]{};
constinit std::size_t g_keeper_count = 0;
// A start reaps the keepers that have ended, each a look through all our
// children: always while few are listed, else each time their number has
// doubled since the last time.
constexpr std::size_t kAlwaysSweep = 32;
constinit std::size_t g_sweep_at = kAlwaysSweep;

// The generation: every keeper watches its read end, and ends its tree once
// the write end is closed (by end_children, a signal handler, or this
// process ending). Made anew after the children of the last one were ended.
constinit std::atomic<int> g_generation_write{-1};
constinit int g_generation_read = -1;  // under g_keepers_mutex
constinit std::atomic<bool> g_children_ended{false};

constinit std::atomic<std::uint64_t> g_terminal_stops{0};

// Moves fd above the descriptors the keeper is given (0-6), so that setting
// those up never overwrites a source; keeps it close-on-exec.
bool lift_fd(int& fd) {
  if (fd > 6) return true;
  const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 7);
  if (lifted < 0) return false;
  ::close(fd);
  fd = lifted;
  return true;
}

// The place of a keeper in the list, or g_keeper_count when it is not
// listed. Holds g_keepers_mutex.
std::size_t listed_at(pid_t keeper) {
  return static_cast<std::size_t>(std::find(g_keepers, g_keepers + g_keeper_count, keeper) - g_keepers);
}

// Reaps the listed keeper at i if it has ended (with block, once it has):
// it leaves the list, and its wait status comes back, -1 when another took
// it (a host that ignores SIGCHLD); nullopt while it runs. Holds
// g_keepers_mutex.
std::optional<int> reap_at(std::size_t i, bool block) {
  const pid_t keeper = g_keepers[i];
  pid_t r;
  int status = -1;
  do {
    r = ::waitpid(keeper, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != keeper && !(r < 0 && errno == ECHILD)) return std::nullopt;
  g_keepers[i] = g_keepers[--g_keeper_count];
  return r == keeper ? status : -1;
}

// Reaps the listed keepers that have ended. Holds g_keepers_mutex.
void sweep_keepers() {
  for (std::size_t i = 0; i < g_keeper_count;)
    if (!reap_at(i, false)) ++i;
}

// Reaps one keeper if it has ended (with block, once it has), as reap_at.
// Only a listed keeper is waited for (one handed to a thread of its own is
// that thread's): -1 for any other.
std::optional<int> reap_keeper(pid_t keeper, bool block = false) {
  std::lock_guard lock(g_keepers_mutex);
  const std::size_t i = listed_at(keeper);
  return i < g_keeper_count ? reap_at(i, block) : -1;
}

// Reaps one keeper that has said it is ending, or closed its reports
// (which it does only by ending): its status comes at once. Bounded all
// the same: nullopt when it still runs after that (it is then left for a
// later start), -1 when its status went elsewhere.
std::optional<int> reap_ending_keeper(pid_t keeper) {
  for (int i = 0; i < 1000; ++i) {
    if (const auto status = reap_keeper(keeper)) return status;
    ::poll(nullptr, 0, 1);
  }
  return std::nullopt;
}

void* reap_in_background(void* arg) {
  const auto keeper = static_cast<pid_t>(reinterpret_cast<std::intptr_t>(arg));
  while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// Hands a listed keeper that stays with processes it could not end (they
// may run for long) to a thread of its own that reaps it once it ends: no
// zombie is left, and nothing waits for it. Holds g_keepers_mutex. A keeper
// that cannot get a thread stays listed and is reaped by a later start.
void hand_off(std::size_t i) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 64 * 1024);
  // Signals are for the host's threads, not this one.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, reap_in_background,
                                  reinterpret_cast<void*>(static_cast<std::intptr_t>(g_keepers[i])));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::pthread_attr_destroy(&attr);
  if (rc == 0) g_keepers[i] = g_keepers[--g_keeper_count];
}

// SIGSTOP is the one signal a keeper cannot block, and stopped it neither
// kills nor reports: every kill wakes it. Only a listed keeper that is still
// our running child is signalled (a host that ignores SIGCHLD has its
// children reaped by the system, and their numbers may come round again).
// Holds g_keepers_mutex.
void wake_keeper(pid_t keeper) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0)
    ::kill(keeper, SIGCONT);
}

void continue_keeper(pid_t keeper) {
  std::lock_guard lock(g_keepers_mutex);
  if (listed_at(keeper) < g_keeper_count) wake_keeper(keeper);
}

void hand_off_keeper(pid_t keeper) {
  std::lock_guard lock(g_keepers_mutex);
  if (const std::size_t i = listed_at(keeper); i < g_keeper_count) hand_off(i);
}

// ---- Looking at processes --------------------------------------------------------

std::string read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.size() < 64 * 1024 && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The state letter and parent of a process from /proc/<pid>/stat; state 0
// when it cannot be read.
struct ProcState {
  char state = 0;
  pid_t parent = -1;
};
ProcState proc_state(pid_t pid) {
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  // The name may hold anything, ")" included: the last one ends it.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return {};
  return {stat[close + 2], static_cast<pid_t>(std::atoi(stat.c_str() + close + 4))};
}

bool process_alive(pid_t pid) {
  const char state = proc_state(pid).state;
  return state != 0 && state != 'Z' && state != 'X';
}

std::string process_name(pid_t pid) {
  std::string name = read_small_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// A process as a user knows it: its command line (cut), else its name.
std::string process_text(pid_t pid) {
  constexpr std::size_t kMostShown = 120;
  std::string line = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  while (!line.empty() && line.back() == '\0') line.pop_back();
  std::replace(line.begin(), line.end(), '\0', ' ');
  if (line.empty()) line = process_name(pid);
  line = decode_utf8_lossy(line);
  if (line.size() > kMostShown) line = std::string(cut_at_boundary(line, kMostShown)) + "...";
  return line + " (pid " + std::to_string(pid) + ")";
}

// The processes whose parent is `parent` and that still run.
std::vector<pid_t> running_children(pid_t parent) {
  std::vector<pid_t> found;
  const std::string p = std::to_string(parent);
  const std::string list = "/proc/" + p + "/task/" + p + "/children";
  if (::access(list.c_str(), R_OK) == 0) {
    // Named: the words are views into it, and a temporary would be gone
    // before the loop body reads them.
    const std::string pids = read_small_file(list);
    for (const auto word : split_whitespace(pids))
      found.push_back(static_cast<pid_t>(std::atoi(std::string(word).c_str())));
  } else if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(dir)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 0 && proc_state(pid).parent == parent) found.push_back(pid);
    }
    ::closedir(dir);
  }
  std::erase_if(found, [](pid_t pid) { return !process_alive(pid); });
  return found;
}

// The read end of the current generation, or an errno. Holds g_keepers_mutex.
std::expected<int, int> generation_fd() {
  if (g_children_ended.load()) return std::unexpected(ECANCELED);
  if (g_generation_write.load() >= 0) return g_generation_read;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  if (!lift_fd(fds[0])) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(e);
  }
  if (g_generation_read >= 0) ::close(g_generation_read);
  g_generation_read = fds[0];
  g_generation_write.store(fds[1]);
  // A signal handler that ended the children meanwhile closed only what it saw.
  if (g_children_ended.load()) {
    if (const int w = g_generation_write.exchange(-1); w >= 0) ::close(w);
    return std::unexpected(ECANCELED);
  }
  return g_generation_read;
}

// How a keeper ended that ended without telling the command's end.
std::string lost_keeper_words(int status) {
  if (status != -1 && WIFSIGNALED(status)) return "killed by " + signal_name(WTERMSIG(status));
  if (status != -1 && WIFEXITED(status)) return "ended (exit code " + std::to_string(WEXITSTATUS(status)) + ")";
  return "ended from outside";
}

#ifdef MFD_EXEC
constexpr unsigned kMemfdExec = MFD_EXEC;
#else
constexpr unsigned kMemfdExec = 0x0010U;  // the kernel's value, newer than these headers
#endif

// The keeper program as a sealed file in memory, started through its
// /proc/self/fd path. Made once; an errno when it cannot be.
struct KeeperProgram {
  std::string path;
  int error = 0;
};
const KeeperProgram& keeper_program() {
  static const KeeperProgram* program = [] {
    auto* p = new KeeperProgram;  // never freed: children may start while the process exits
    // Asked for as executable: where the system makes new ones no-exec by
    // default (vm.memfd_noexec=1) it would otherwise be sealed against it.
    // A kernel older than the flag refuses it with EINVAL.
    int fd = ::memfd_create("tarnwick-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemfdExec);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("tarnwick-keeper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || !lift_fd(fd)) {
      p->error = errno;
      return p;
    }
    if (const int e = write_all(fd, {reinterpret_cast<const char*>(kKeeperImage), kKeeperImageSize})) {
      p->error = e;
      ::close(fd);
      return p;
    }
    // Reachable through this process's descriptor only; any user it becomes
    // may run it.
    ::fchmod(fd, 0555);
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    p->path = "/proc/self/fd/" + std::to_string(fd);
    return p;
  }();
  return *program;
}

}  // namespace

// ---- Child -------------------------------------------------------------

Result<Child> Child::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail(os_error_text(EINVAL));
  const KeeperProgram& keeper = keeper_program();
  if (keeper.path.empty()) return fail(os_error_text(keeper.error));

  // The child's environment: ours, with the extra variables replacing or added.
  std::vector<std::string> env_store;
  std::vector<char*> env_ptrs;
  char** envp = environ;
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
  }
  // The program is looked up in the child's PATH.
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) {
    std::string_view path_value = "/bin:/usr/bin";
    for (char** e = envp; e && *e; ++e)
      if (env_name(*e) == "PATH") path_value = std::string_view(*e).substr(5);
    auto found = find_in_path(program, path_value);
    if (!found) return fail(os_error_text(found.error()));
    program = std::move(*found);
  }

  // The command reaches its keeper on a descriptor, not as its arguments:
  // the keeper's command line stays its name alone. A word ends at its
  // first NUL, as it would as an argument.
  std::string words;
  words += options.leftovers_outlive ? "r" : "k";
  words += '\0';
  words += program;
  words += '\0';
  for (const auto& a : options.argv) {
    words += std::string_view(a.c_str());
    words += '\0';
  }
  int command_fd = ::memfd_create("tarnwick-command", MFD_CLOEXEC);
  if (command_fd < 0 || !lift_fd(command_fd)) {
    const int e = errno;
    if (command_fd >= 0) ::close(command_fd);
    return fail(os_error_text(e));
  }
  struct CloseCommand {
    int& fd;
    ~CloseCommand() { close_fd(fd); }
  } close_command{command_fd};
  if (const int e = tw::write_all(command_fd, words)) return fail(os_error_text(e));

  Pipe in_pipe, out_pipe, err_pipe, reports, control;
  auto make = [](Pipe& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.r = fds[0];
    p.w = fds[1];
    return lift_fd(p.r) && lift_fd(p.w);
  };
  if ((options.in == Stdio::Pipe && !make(in_pipe)) || (options.out == Stdio::Pipe && !make(out_pipe)) ||
      (options.err == Stdio::Pipe && !make(err_pipe)) || !make(reports) || !make(control))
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
  posix_spawn_file_actions_adddup2(&actions, reports.w, 3);
  posix_spawn_file_actions_adddup2(&actions, control.r, 4);
  posix_spawn_file_actions_adddup2(&actions, command_fd, 6);

  // The keeper leads a group of its own: signals for the host's group (a
  // closing terminal, a shell's job control) must not end it before its tree.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGCHLD);  // a host that ignores it would leave the keeper nothing to wait for
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  char* args[] = {const_cast<char*>("tarnwick-keeper"), nullptr};

  pid_t keeper_pid = -1;
  int rc = 0;
  {
    std::lock_guard lock(g_keepers_mutex);
    if (g_keeper_count < kAlwaysSweep || g_keeper_count >= g_sweep_at) {
      sweep_keepers();
      g_sweep_at = std::max(kAlwaysSweep, 2 * g_keeper_count);
    }
    const auto generation = generation_fd();
    if (!generation) {
      rc = generation.error();
    } else if (g_keeper_count == kMaxKeepers) {
      rc = -1;
    } else {
      posix_spawn_file_actions_adddup2(&actions, *generation, 5);
      rc = ::posix_spawn(&keeper_pid, keeper.path.c_str(), &actions, &attr, args, envp);
      if (rc == 0) g_keepers[g_keeper_count++] = keeper_pid;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc == -1) return fail(std::string(kTooManyKeepers));
  if (rc != 0) return fail(os_error_text(rc));

  Child c;
  c.keeper_ = keeper_pid;
  std::swap(c.reports_, reports.r);
  std::swap(c.control_, control.w);
  std::swap(c.in_, in_pipe.w);
  std::swap(c.out_, out_pipe.r);
  std::swap(c.err_, err_pipe.r);
  // The pipes' other ends are the keeper's now: closed here, their end of
  // file is seen when it (and the command) end.
  for (Pipe* p : {&in_pipe, &out_pipe, &err_pipe, &reports, &control}) {
    close_fd(p->r);
    close_fd(p->w);
  }
  ::fcntl(c.reports_, F_SETFL, O_NONBLOCK);

  keeper_report first{};
  if (!c.read_report(first, true) || first.kind != KEEPER_STARTED) {
    if (first.kind == KEEPER_START_FAILED) {
      reap_keeper(std::exchange(c.keeper_, -1), true);  // it ends right after saying so
      return fail(os_error_text(first.value));
    }
    if (c.keeper_ > 0) c.keeper_ended();
    return fail("The command's keeper was " + lost_keeper_words(c.keeper_status_) + " before the command started");
  }
  c.pid_ = first.value;
  return c;
}

// An empty Child that takes over o: releasing it first does nothing.
Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    keeper_ = std::exchange(o.keeper_, -1);
    reports_ = std::exchange(o.reports_, -1);
    control_ = std::exchange(o.control_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    ended_ = o.ended_;
    status_ = o.status_;
    terminal_stop_ = o.terminal_stop_;
    stopped_ = o.stopped_;
    lingering_ = o.lingering_;
    keeper_gone_ = o.keeper_gone_;
    keeper_status_ = o.keeper_status_;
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
  if (keeper_ > 0) {
    // What a command that ended left running stays with its keeper until
    // the interface ends; a command still running ends now.
    if (!ended_) kill();
    // The keeper closes its end of the reports only by ending: then it is
    // reaped at once, else by a later start.
    pollfd p{reports_, POLLIN, 0};
    const bool ending = keeper_gone_ || (reports_ >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP));
    if (ending)
      reap_ending_keeper(keeper_);
    else
      reap_keeper(keeper_);
  }
  keeper_ = -1;
  pid_ = -1;
  close_fd(reports_);
  close_fd(control_);
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

int Child::take_stderr() { return std::exchange(err_, -1); }
void Child::close_stdin() { close_fd(in_); }

void Child::kill() {
  if (control_ < 0) return;
  const char byte = 'k';
  // A keeper that has already ended is no error.
  (void)write_no_sigpipe(control_, &byte, 1);
  if (keeper_ > 0) continue_keeper(keeper_);
}

bool Child::read_report(keeper_report& out, bool block) {
  while (reports_ >= 0) {
    const ssize_t n = ::read(reports_, &out, sizeof out);
    if (n == static_cast<ssize_t>(sizeof out)) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!block) return false;
      pollfd p{reports_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // End of file: the keeper has ended (each report is written whole).
    // A read that fails is taken the same way: nothing more can come.
    close_fd(reports_);
    keeper_ended();
  }
  return false;
}

void Child::keeper_ended() {
  keeper_gone_ = true;
  if (keeper_ <= 0) return;
  const auto status = reap_ending_keeper(keeper_);
  if (!ended_) keeper_status_ = status.value_or(-1);
  // One that still runs (the reports failed otherwise) stays ours to kill.
  if (status) keeper_ = -1;
}

void Child::take(const keeper_report& r) {
  switch (r.kind) {
    case KEEPER_EXITED:
    case KEEPER_ENDED:
      if (!ended_) status_ = r.value;
      ended_ = true;
      // It is about to end: reaped now, no zombie is left to a later start.
      if (r.kind == KEEPER_ENDED && keeper_ > 0) reap_ending_keeper(std::exchange(keeper_, -1));
      break;
    case KEEPER_STOPPED:
      if (r.value == SIGTTIN || r.value == SIGTTOU)
        terminal_stop_ = r.value;
      else
        stopped_ = r.value;
      break;
    case KEEPER_CONTINUED: stopped_ = 0; break;
    case KEEPER_LINGERING: lingering_ = true; break;
    default: break;
  }
}

void Child::take_reports(bool block) {
  keeper_report r{};
  while (!ended_ && terminal_stop_ == 0 && read_report(r, block)) take(r);
}

int Child::end_terminal_stop() {
  const int sig = std::exchange(terminal_stop_, 0);
  if (sig != 0) {
    kill();
    g_terminal_stops.fetch_add(1);
  }
  return sig;
}

std::vector<std::string> Child::end_tree(std::chrono::milliseconds bound) {
  kill();
  // Waits for the keeper's end: it reports it once nothing of the tree is
  // left, or says that only what refused the signal is.
  const auto deadline = SteadyClock::now() + bound;
  keeper_report r{};
  while (keeper_ > 0 && reports_ >= 0 && !lingering_) {
    if (read_report(r, false)) {
      take(r);
      continue;
    }
    if (reports_ < 0) break;
    const auto now = SteadyClock::now();
    if (now >= deadline) break;
    pollfd p{reports_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
  }
  if (keeper_ <= 0) return {};
  // What is left runs on with its keeper, which is reaped once it ends.
  std::vector<std::string> left;
  for (const pid_t pid : running_children(keeper_)) left.push_back(process_text(pid));
  close_fd(reports_);
  close_fd(control_);
  hand_off_keeper(std::exchange(keeper_, -1));
  return left;
}

std::string Child::keeper_lost_text() const {
  std::string text = "The command's keeper was " + lost_keeper_words(keeper_status_) + ": the command (";
  if (process_alive(pid_)) {
    if (const std::string name = process_name(pid_); !name.empty()) text += name + ", ";
    return text + "pid " + std::to_string(pid_) + ") still runs, no longer watched";
  }
  return text + "pid " + std::to_string(pid_) + ") has ended, its result unknown";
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

std::size_t Child::discard_waiting_lines(std::chrono::milliseconds refill, std::chrono::milliseconds most,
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
  // A writer that logs while idle must not make the caller wait: only what
  // is there is read. A read of more than half a chunk found the pipe full (a
  // full pipe of the default size holds more, whatever its line lengths), so
  // its writer may be blocked on it: from then on each look waits for the
  // rest of its backlog.
  bool writer_blocked = false;
  int wait_ms = 0;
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
    writer_blocked = writer_blocked || n > static_cast<ssize_t>(kReadChunk / 2);
    if (writer_blocked)
      wait_ms = static_cast<int>(std::min(refill, std::chrono::ceil<std::chrono::milliseconds>(most - spent)).count());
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
  take_reports(false);
  if (const int sig = end_terminal_stop()) {
    WaitState w;
    w.still_running = end_tree(kKillWait);
    w.ended = true;
    w.status = ended_ ? status_ : SIGKILL;  // a status word: killed by SIGKILL
    w.terminal_stop = sig;
    return w;
  }
  WaitState w;
  w.ended = ended_;
  w.status = status_;
  w.keeper_lost = !ended_ && keeper_gone_;
  return w;
}

std::expected<int, int> Child::wait() {
  while (true) {
    take_reports(true);
    const WaitState w = try_wait();
    if (w.ended) return w.status;
    if (w.keeper_lost) return std::unexpected(ECHILD);
  }
}

int Child::stopped_by_terminal() {
  take_reports(false);
  return end_terminal_stop();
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

  std::vector<char> buf(64 * 1024);
  std::optional<SteadyClock::time_point> exited_at;
  // A time-out, a cancel and a failed wait end the command with everything
  // it started; the answer waits for that a bounded time only, and names
  // what is still running then.
  auto with_still_running = [](ProcessError error, const std::vector<std::string>& left) {
    if (!left.empty()) {
      error.message += kStillRunning;
      for (std::size_t i = 0; i < left.size(); ++i) error.message += (i > 0 ? ", " : "") + left[i];
    }
    return std::unexpected(std::move(error));
  };
  auto give_up = [&](ProcessError error) { return with_still_running(std::move(error), child.end_tree(kKillWait)); };

  while (true) {
    // Has the command ended?
    if (!exited_at) {
      auto w = child.try_wait();
      if (w.keeper_lost) return std::unexpected(ProcessError{Kind::Wait, child.keeper_lost_text()});
      if (w.terminal_stop != 0) {
        return with_still_running(
            {Kind::Terminal, "Command needs the terminal (stopped by " + signal_name(w.terminal_stop) + ")"},
            w.still_running);
      }
      if (w.ended) {
        result.status = w.status;
        exited_at = SteadyClock::now();
        if (in_fd >= 0 && result.stdin_error == 0) result.stdin_error = EPIPE;  // left before reading it all
        child.close_stdin();
        in_fd = -1;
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
          now - start >= std::chrono::milliseconds(WAIT_POLL_MS)) {
        std::string text = "Command timed out after " + std::to_string(*limit_secs) + "s";
        if (const int sig = child.stop_signal()) text += " (stopped by " + signal_name(sig) + ")";
        return give_up({Kind::Timeout, std::move(text)});
      }
    }
    if (!exited_at && watch && watch->cancel()) return give_up({Kind::Cancelled, "Command cancelled"});
    // The interface is ending (a quit signal) and has had every tree killed:
    // this one is waited for no longer than after any other kill.
    if (!exited_at && g_children_ended.load()) return give_up({Kind::Cancelled, "Command cancelled"});

    pollfd fds[5];
    int which[5];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i)
      if (open[i]) fds[count] = {sinks[i].fd, POLLIN, 0}, which[count++] = i;
    if (in_fd >= 0) fds[count] = {in_fd, POLLOUT, 0}, which[count++] = 2;
    // The keeper's reports wake the wait at the command's end.
    if (!exited_at && child.reports_fd() >= 0) fds[count] = {child.reports_fd(), POLLIN, 0}, which[count++] = 3;
    if (!exited_at && watch && watch->fd >= 0) fds[count] = {watch->fd, POLLIN, 0}, which[count++] = 4;

    int wait_ms = WAIT_POLL_MS;
    if (exited_at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(kDrainAfterExit - (now - *exited_at)).count();
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, WAIT_POLL_MS)));
    }
    const int pr = ::poll(fds, count, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return give_up({Kind::Wait, "Error waiting for process: " + os_error_text(errno)});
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
      // The reports and the watch only wake the poll; try_wait and the
      // watch's cancel above take what came.
    }
  }
  return result;
}

// ---- Ending every child ------------------------------------------------------

void kill_all_children() noexcept {
  const int saved = errno;
  g_children_ended.store(true);
  if (const int w = g_generation_write.exchange(-1); w >= 0) ::close(w);
  errno = saved;
}

void end_children() noexcept {
  kill_all_children();
  {
    std::lock_guard lock(g_keepers_mutex);
    for (std::size_t i = 0; i < g_keeper_count; ++i) wake_keeper(g_keepers[i]);
  }
  // Each keeper ends once its tree is gone. Another user's process (which
  // refuses the signal) or one stuck in the kernel can hold one up: it is
  // reaped in the background once it ends.
  constexpr auto kReapWait = std::chrono::seconds(2);
  const auto start = SteadyClock::now();
  while (true) {
    {
      std::lock_guard lock(g_keepers_mutex);
      sweep_keepers();
      if (g_keeper_count == 0) return;
      if (SteadyClock::now() - start >= kReapWait) {
        for (std::size_t i = g_keeper_count; i-- > 0;) hand_off(i);
        return;
      }
    }
    ::poll(nullptr, 0, 5);
  }
}

void allow_children() noexcept { g_children_ended.store(false); }

std::uint64_t terminal_stop_count() noexcept { return g_terminal_stops.load(); }

}  // namespace tw

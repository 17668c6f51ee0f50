#include "term/tty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "common/text.hpp"

namespace tw::term {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Process-wide, as raw mode itself is; plain data so signal handlers may read it.
struct TtyState {
  int fd = -1;            // the raw-mode terminal
  bool opened = false;    // fd is our own /dev/tty descriptor
  termios original{};
  termios raw{};
};
constinit TtyState g_tty;
constinit std::atomic<bool> g_raw{false};
constinit std::atomic<bool> g_alternate{false};
constinit std::atomic<bool> g_bracketed_paste{false};
// Standard output's terminal opened once more, non-blocking: a terminal that
// takes no output can then hold neither a frame nor a signal handler. Its own
// open file, so the shell's descriptors stay blocking. -1: write to fd 1.
constinit std::atomic<int> g_out_fd{-1};

// SIGWINCH wakes the poll through this pipe.
constinit int g_winch_pipe[2] = {-1, -1};
constinit struct sigaction g_old_winch {};

// A quit request from a signal handler wakes the poll (and a write waiting
// for the terminal) through this pipe.
constinit std::atomic<int> g_quit_signal{0};
constinit std::atomic<int> g_wake_read{-1};
constinit std::atomic<int> g_wake_write{-1};

// How long a write waits for a terminal that takes nothing once a quit has
// been requested: the session is saved and the process ends either way.
constexpr auto kStalledAfterQuit = std::chrono::milliseconds(500);

void wake_for_size() {
  if (g_winch_pipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] auto r = ::write(g_winch_pipe[1], &b, 1);
  }
}

void on_winch(int) {
  const int saved = errno;
  wake_for_size();
  errno = saved;
}

Result<void> make_wake_pipe() {
  if (g_wake_read.load() >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  g_wake_read.store(fds[0]);
  g_wake_write.store(fds[1]);
  return {};
}

void drain_wake_pipe() {
  const int fd = g_wake_read.load();
  char drain[64];
  while (fd >= 0 && ::read(fd, drain, sizeof drain) > 0) {
  }
}

// A non-blocking descriptor of its own for the terminal on standard output,
// or -1 when standard output is no terminal (or cannot be opened again).
int open_output_terminal() {
  if (!::isatty(STDOUT_FILENO)) return -1;
  constexpr int kFlags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open("/proc/self/fd/1", kFlags);
  if (fd < 0) {
    char name[256];
    if (::ttyname_r(STDOUT_FILENO, name, sizeof name) == 0) fd = ::open(name, kFlags);
  }
  return fd;
}

int output_fd() {
  const int fd = g_out_fd.load();
  return fd >= 0 ? fd : STDOUT_FILENO;
}

Result<void> write_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  std::optional<SteadyClock::time_point> stalled_since;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += std::size_t(n);
      stalled_since.reset();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (g_quit_signal.load() != 0) {
        const auto now = SteadyClock::now();
        if (!stalled_since) stalled_since = now;
        if (now - *stalled_since >= kStalledAfterQuit) return fail(os_error_text(EAGAIN));
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
      } else {
        // A slow terminal is waited for; a quit request wakes the wait.
        pollfd p[2] = {{fd, POLLOUT, 0}, {g_wake_read.load(), POLLIN, 0}};
        ::poll(p, p[1].fd >= 0 ? 2 : 1, 100);
      }
      continue;
    }
    return fail(os_error_text(n < 0 ? errno : EIO));
  }
  return {};
}

// For signal handlers: gives up at the first refusal.
void write_raw(int fd, std::string_view s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n > 0) done += std::size_t(n);
    else if (!(n < 0 && errno == EINTR)) return;
  }
}

// ---- Suspend and resume ----------------------------------------------------

// A stop from outside (kill -TSTP, a job-control shell) first gives the
// terminal back as the shell expects it; SIGCONT takes it again and has the
// whole frame repainted, as after a resize. What was active at the stop:
constexpr unsigned kRawPart = 1, kAlternatePart = 2, kPastePart = 4;
constinit std::atomic<unsigned> g_stopped_parts{0};
constinit struct sigaction g_old_tstp {};
constinit struct sigaction g_old_cont {};
constinit bool g_stop_handlers = false;

void on_tstp(int sig) {
  const int saved = errno;
  g_stopped_parts.store((g_raw.load() ? kRawPart : 0) | (g_alternate.load() ? kAlternatePart : 0) |
                        (g_bracketed_paste.load() ? kPastePart : 0));
  restore_terminal_from_signal();
  // Stop as the default action would, then listen again once continued.
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  ::sigaction(sig, &stop, &ours);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::sigaction(sig, &ours, nullptr);
  errno = saved;
}

void on_cont(int) {
  const int saved = errno;
  // Without a stop of ours before (SIGSTOP cannot be caught) the parts are
  // still marked active; the shell may have changed the terminal all the same.
  unsigned parts = g_stopped_parts.exchange(0);
  if (parts == 0)
    parts = (g_raw.load() ? kRawPart : 0) | (g_alternate.load() ? kAlternatePart : 0) |
            (g_bracketed_paste.load() ? kPastePart : 0);
  if ((parts & kRawPart) && g_tty.fd >= 0 && ::tcsetattr(g_tty.fd, TCSANOW, &g_tty.raw) == 0) g_raw.store(true);
  const int out = output_fd();
  if (parts & kAlternatePart) {
    write_raw(out, ENTER_ALTERNATE_SCREEN);
    g_alternate.store(true);
  }
  if (parts & kPastePart) {
    write_raw(out, ENABLE_BRACKETED_PASTE);
    g_bracketed_paste.store(true);
  }
  wake_for_size();
  errno = saved;
}

// A host that ignores SIGTSTP (a tmux pane's command) cannot be stopped, and
// must not become so: nothing would continue it.
void install_stop_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = on_cont;
  ::sigaction(SIGCONT, &sa, &g_old_cont);
  ::sigaction(SIGTSTP, nullptr, &g_old_tstp);
  if (g_old_tstp.sa_handler != SIG_IGN || (g_old_tstp.sa_flags & SA_SIGINFO)) {
    sa.sa_handler = on_tstp;
    ::sigaction(SIGTSTP, &sa, nullptr);
  }
  g_stop_handlers = true;
}

void remove_stop_handlers() {
  if (!std::exchange(g_stop_handlers, false)) return;
  ::sigaction(SIGTSTP, &g_old_tstp, nullptr);
  ::sigaction(SIGCONT, &g_old_cont, nullptr);
}

// ---- The terminal's foreground -----------------------------------------------

// A process's parent and process group, from /proc; false when it is gone.
bool read_stat(pid_t pid, pid_t& parent, pid_t& group) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // "pid (name) state ppid pgrp ...": the name may hold anything, even ")".
  const char* close = std::strrchr(buf, ')');
  int ppid = 0, pgrp = 0;
  if (!close || std::sscanf(close + 1, " %*c %d %d", &ppid, &pgrp) != 2) return false;
  parent = pid_t(ppid);
  group = pid_t(pgrp);
  return true;
}

// True when the process is ours or descends from us (a keeper, as a child
// subreaper, adopts what its program leaves).
bool descends_from_us(pid_t pid) {
  const pid_t self = ::getpid();
  pid_t parent = 0, group = 0;
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == self) return true;
    if (!read_stat(pid, parent, group)) return false;
    pid = parent;
  }
  return false;
}

// A living member of the process group: its leader, or when the leader has
// ended, any process found in it.
pid_t group_member(pid_t group) {
  pid_t parent = 0, in = 0;
  if (read_stat(group, parent, in) && in == group) return group;
  DIR* dir = ::opendir("/proc");
  if (!dir) return 0;
  pid_t found = 0;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (read_stat(pid_t(pid), parent, in) && in == group) {
      found = pid_t(pid);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// True when `fg`, the terminal's foreground and not our own group, is a
// process group that a program of ours made (a command that ignores SIGTTOU
// may tcsetpgrp the terminal to its own group, and the foreground stays there
// after it ends). A job-control shell that put us in the background, or
// another job it runs, is left alone: we are a background job then.
bool made_by_ours(pid_t fg) {
  if (fg < 0) return false;  // no terminal of our session
  if (fg == 0) return true;  // nobody's
  if (const pid_t member = group_member(fg)) return descends_from_us(member);
  return fg != ::getsid(0);  // the group has ended (a shell's group ends only with the session)
}

// Takes the foreground back to our own group. SIGTTOU is blocked meanwhile:
// a background process that sets it is stopped by it otherwise.
bool take_foreground(int fd) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  const bool taken = ::tcsetpgrp(fd, ::getpgrp()) == 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return taken;
}

// Takes the foreground back when a group that a program of ours made holds it.
void take_back_foreground(int fd) {
  if (const pid_t fg = ::tcgetpgrp(fd); fg != ::getpgrp() && made_by_ours(fg)) take_foreground(fd);
}

// True when the terminal's modes are no longer what raw mode set: a program
// of ours that ignores SIGTTOU may have changed them from the background
// (stty sane). Only what raw mode is made of counts.
bool raw_mode_changed(int fd) {
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return false;
  const termios& raw = g_tty.raw;
  constexpr tcflag_t kInput = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON;
  constexpr tcflag_t kLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
  return ((now.c_iflag ^ raw.c_iflag) & kInput) != 0 || ((now.c_oflag ^ raw.c_oflag) & OPOST) != 0 ||
         ((now.c_lflag ^ raw.c_lflag) & kLocal) != 0 || ((now.c_cflag ^ raw.c_cflag) & (CSIZE | PARENB)) != 0 ||
         now.c_cc[VMIN] != raw.c_cc[VMIN] || now.c_cc[VTIME] != raw.c_cc[VTIME];
}

}  // namespace

Result<void> enable_raw_mode() {
  if (g_raw.load()) return {};
  int fd = STDIN_FILENO;
  bool opened = false;
  if (!::isatty(fd)) {
    fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(os_error_text(errno));
    opened = true;
  }
  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    const int e = errno;
    if (opened) ::close(fd);
    return fail(os_error_text(e));
  }
  termios raw = t;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    const int e = errno;
    if (opened) ::close(fd);
    return fail(os_error_text(e));
  }
  g_tty.fd = fd;
  g_tty.opened = opened;
  g_tty.original = t;
  g_tty.raw = raw;
  g_raw.store(true);
  // Opened anew at each start: standard output may be another terminal now.
  if (const int old = g_out_fd.exchange(open_output_terminal()); old >= 0) ::close(old);
  return {};
}

Result<void> disable_raw_mode() {
  if (!g_raw.load()) return {};
  g_raw.store(false);
  // From the background, setting the modes (and writing, with tostop) would
  // stop us by SIGTTOU on the way out, with nobody to continue us: a program
  // of ours may have taken the foreground since the last key was read.
  take_back_foreground(g_tty.fd);
  Result<void> r;
  if (::tcsetattr(g_tty.fd, TCSANOW, &g_tty.original) != 0) r = fail(os_error_text(errno));
  if (g_tty.opened) ::close(g_tty.fd);
  g_tty.fd = -1;
  g_tty.opened = false;
  return r;
}

bool raw_mode_enabled() { return g_raw.load(); }

Result<void> write_stdout(std::string_view bytes) { return write_fd(output_fd(), bytes); }

Result<void> enter_alternate_screen() {
  g_alternate.store(true);
  return write_stdout(ENTER_ALTERNATE_SCREEN);
}

Result<void> leave_alternate_screen() {
  auto r = write_stdout(LEAVE_ALTERNATE_SCREEN);
  g_alternate.store(false);
  return r;
}

Result<void> show_cursor() {
  return write_stdout(SHOW_CURSOR);
}

Result<void> enable_bracketed_paste() {
  g_bracketed_paste.store(true);
  return write_stdout(ENABLE_BRACKETED_PASTE);
}

Result<void> disable_bracketed_paste() {
  if (!g_bracketed_paste.load()) return {};
  auto r = write_stdout(DISABLE_BRACKETED_PASTE);
  g_bracketed_paste.store(false);
  return r;
}

Result<Size> terminal_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return Size{ws.ws_col, ws.ws_row};
  int e = errno;
  if (g_tty.fd >= 0 && ::ioctl(g_tty.fd, TIOCGWINSZ, &ws) == 0) return Size{ws.ws_col, ws.ws_row};
  return fail(os_error_text(e));
}

void restore_terminal_from_signal() noexcept {
  const int saved = errno;
  if (g_raw.exchange(false)) ::tcsetattr(g_tty.fd, TCSANOW, &g_tty.original);
  const int out = output_fd();
  if (g_bracketed_paste.exchange(false)) write_raw(out, DISABLE_BRACKETED_PASTE);
  if (g_alternate.exchange(false)) {
    write_raw(out, "\x1b[0m");
    write_raw(out, LEAVE_ALTERNATE_SCREEN);
  }
  write_raw(out, SHOW_CURSOR);
  errno = saved;
}

int request_quit(int sig) noexcept {
  const int saved = errno;
  int before = 0;
  g_quit_signal.compare_exchange_strong(before, sig);
  if (const int fd = g_wake_write.load(); fd >= 0) {
    const char b = 1;
    [[maybe_unused]] auto r = ::write(fd, &b, 1);
  }
  errno = saved;
  return before;
}

int quit_requested() noexcept { return g_quit_signal.load(); }

void clear_quit_request() noexcept {
  g_quit_signal.store(0);
  drain_wake_pipe();
}

bool reclaim_foreground() {
  if (!g_raw.load()) return false;
  if (const pid_t fg = ::tcgetpgrp(g_tty.fd); fg == ::getpgrp()) {
    if (!raw_mode_changed(g_tty.fd)) return false;
  } else if (!made_by_ours(fg) || !take_foreground(g_tty.fd)) {
    return false;  // a background job: the modes are not ours to set
  }
  // The program that had it may have set it up its own way.
  reclaim_terminal();
  return true;
}

void reclaim_terminal() {
  if (!g_raw.load()) return;
  take_back_foreground(g_tty.fd);
  ::tcsetattr(g_tty.fd, TCSANOW, &g_tty.raw);
  // A child may have turned bracketed paste off (reset does).
  if (g_bracketed_paste.load()) (void)write_fd(output_fd(), ENABLE_BRACKETED_PASTE);
}

Result<std::unique_ptr<TtyBackend>> TtyBackend::create() {
  std::unique_ptr<TtyBackend> b(new TtyBackend());
  b->input_fd_ = g_tty.fd >= 0 ? g_tty.fd : STDIN_FILENO;
  if (g_winch_pipe[0] < 0) {
    if (::pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  }
  if (auto r = make_wake_pipe(); !r) return fail(r.error());
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGWINCH, &sa, &g_old_winch) != 0) return fail(os_error_text(errno));
  b->installed_ = true;
  install_stop_handlers();
  return b;
}

TtyBackend::~TtyBackend() {
  remove_stop_handlers();
  if (installed_) ::sigaction(SIGWINCH, &g_old_winch, nullptr);
  // The pipe stays open: a late SIGWINCH handler may still write to it.
}

Result<void> TtyBackend::write(std::string_view bytes) { return write_stdout(bytes); }

Result<Size> TtyBackend::size() { return terminal_size(); }

namespace {

// Milliseconds from now until t, rounded up, at least 0.
int millis_until(SteadyClock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  return int(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

}  // namespace

Result<std::optional<Event>> TtyBackend::repaint_event() {
  auto s = terminal_size();
  if (s) return std::optional<Event>(ResizeEvent{s->width, s->height});
  return std::optional<Event>();
}

bool TtyBackend::reclaim_foreground() { return term::reclaim_foreground(); }

int TtyBackend::read_input() {
  char buf[16384];  // a paste arrives in few reads
  // A read from the background fails (EIO) instead of stopping the whole
  // process by SIGTTIN: a program of ours may have kept the foreground, and
  // nothing may be there to continue us.
  sigset_t ttin, old;
  sigemptyset(&ttin);
  sigaddset(&ttin, SIGTTIN);
  ::pthread_sigmask(SIG_BLOCK, &ttin, &old);
  ssize_t r = ::read(input_fd_, buf, sizeof buf);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  if (r < 0 && errno == EIO) {
    if (reclaim_foreground()) {
      retaken_ = true;  // the screen may show anything now
      return 0;
    }
    // Put in the background by a job-control shell: stopped as any other
    // reader there, or the error of a terminal that has gone.
    r = ::read(input_fd_, buf, sizeof buf);
  }
  if (r > 0) {
    decoder_.feed(std::string_view(buf, std::size_t(r)), SteadyClock::now());
    return 0;
  }
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  return r < 0 ? errno : EIO;  // end of input: the terminal has gone
}

void TtyBackend::reclaim() {
  reclaim_terminal();
  for (;;) {
    while (decoder_.next()) {
    }
    const auto deadline = decoder_.deadline();
    pollfd fds[2] = {{input_fd_, POLLIN, 0}, {g_wake_read.load(), POLLIN, 0}};
    const int n = ::poll(fds, 2, deadline ? millis_until(*deadline) : 0);
    if (n < 0 && errno == EINTR && quit_requested() == 0) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) break;  // the loop's next poll tells
    if (n == 0) {
      if (!deadline) break;
      decoder_.expire(SteadyClock::now());
      continue;
    }
    if (!(fds[0].revents & POLLIN) || read_input() != 0) break;
  }
  // What is still to come of a paste made while the command ran (its rest
  // after a pause, or one whose start marker was split after the Esc that
  // ended the command) is dropped when it comes.
  decoder_.drop_rest();
}

Result<std::optional<Event>> TtyBackend::poll_event(std::chrono::milliseconds timeout) {
  if (std::exchange(retaken_, false)) return repaint_event();
  if (auto k = decoder_.next()) return std::optional<Event>(*k);
  int wait = int(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX));
  // Held bytes are taken as keys (or a paste ends) once their quiet gap is over.
  if (const auto deadline = decoder_.deadline()) wait = std::min(wait, millis_until(*deadline));

  pollfd fds[3] = {{input_fd_, POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}, {g_wake_read.load(), POLLIN, 0}};
  const int n = ::poll(fds, 3, wait);
  if (n < 0) {
    if (errno == EINTR) return std::optional<Event>();
    return fail(os_error_text(errno));
  }
  if (n == 0) {
    decoder_.expire(SteadyClock::now());
    if (auto k = decoder_.next()) return std::optional<Event>(*k);
    return std::optional<Event>();
  }
  if (fds[2].revents & POLLIN) {
    drain_wake_pipe();  // the loop sees quit_requested()
    return std::optional<Event>();
  }
  if (fds[1].revents & POLLIN) {
    char drain[64];
    while (::read(g_winch_pipe[0], drain, sizeof drain) > 0) {
    }
    return repaint_event();
  }
  if (fds[0].revents & POLLIN) {
    if (const int error = read_input()) return fail(os_error_text(error));
    if (std::exchange(retaken_, false)) return repaint_event();
    if (auto k = decoder_.next()) return std::optional<Event>(*k);
    return std::optional<Event>();
  }
  if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return fail(os_error_text(EIO));
  return std::optional<Event>();
}

}  // namespace tw::term

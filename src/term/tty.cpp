#include "term/tty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/text.hpp"

namespace tw::term {

namespace {

// Process-wide, as raw mode itself is; plain data so signal handlers may read it.
struct TtyState {
  int fd = -1;            // the raw-mode terminal
  bool opened = false;    // fd is our own /dev/tty descriptor
  termios original{};
};
constinit TtyState g_tty;
constinit std::atomic<bool> g_raw{false};
constinit std::atomic<bool> g_alternate{false};

// SIGWINCH wakes the poll through this pipe.
constinit int g_winch_pipe[2] = {-1, -1};
constinit struct sigaction g_old_winch {};

void on_winch(int) {
  const int saved = errno;
  if (g_winch_pipe[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] auto r = ::write(g_winch_pipe[1], &b, 1);
  }
  errno = saved;
}

Result<void> write_fd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return fail(os_error_text(n < 0 ? errno : EIO));
  }
  return {};
}

void write_raw(int fd, std::string_view s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n > 0) done += std::size_t(n);
    else if (!(n < 0 && errno == EINTR)) return;
  }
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
  g_raw.store(true);
  return {};
}

Result<void> disable_raw_mode() {
  if (!g_raw.load()) return {};
  g_raw.store(false);
  Result<void> r;
  if (::tcsetattr(g_tty.fd, TCSANOW, &g_tty.original) != 0) r = fail(os_error_text(errno));
  if (g_tty.opened) ::close(g_tty.fd);
  g_tty.fd = -1;
  g_tty.opened = false;
  return r;
}

bool raw_mode_enabled() { return g_raw.load(); }

Result<void> write_stdout(std::string_view bytes) { return write_fd(STDOUT_FILENO, bytes); }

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

Result<Size> terminal_size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return Size{ws.ws_col, ws.ws_row};
  int e = errno;
  if (g_tty.fd >= 0 && ::ioctl(g_tty.fd, TIOCGWINSZ, &ws) == 0) return Size{ws.ws_col, ws.ws_row};
  return fail(os_error_text(e));
}

void restore_terminal_from_signal() noexcept {
  const int saved = errno;
  if (g_raw.load()) {
    ::tcsetattr(g_tty.fd, TCSANOW, &g_tty.original);
    g_raw.store(false);
  }
  if (g_alternate.load()) {
    write_raw(STDOUT_FILENO, "\x1b[0m");
    write_raw(STDOUT_FILENO, LEAVE_ALTERNATE_SCREEN);
    g_alternate.store(false);
  }
  write_raw(STDOUT_FILENO, SHOW_CURSOR);
  errno = saved;
}

Result<std::unique_ptr<TtyBackend>> TtyBackend::create() {
  std::unique_ptr<TtyBackend> b(new TtyBackend());
  b->input_fd_ = g_tty.fd >= 0 ? g_tty.fd : STDIN_FILENO;
  if (g_winch_pipe[0] < 0) {
    if (::pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error_text(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGWINCH, &sa, &g_old_winch) != 0) return fail(os_error_text(errno));
  b->installed_ = true;
  return b;
}

TtyBackend::~TtyBackend() {
  if (installed_) ::sigaction(SIGWINCH, &g_old_winch, nullptr);
  // The pipe stays open: a late SIGWINCH handler may still write to it.
}

Result<void> TtyBackend::write(std::string_view bytes) { return write_fd(STDOUT_FILENO, bytes); }

Result<Size> TtyBackend::size() { return terminal_size(); }

Result<std::optional<Event>> TtyBackend::poll_event(std::chrono::milliseconds timeout) {
  if (auto k = decoder_.next()) return std::optional<Event>(*k);
  // An Esc or a partial sequence becomes keys after this quiet gap.
  constexpr int kEscapeGapMs = 30;
  int wait = int(std::max<std::int64_t>(0, timeout.count()));
  const bool pending = decoder_.has_pending();
  if (pending) wait = std::min(wait, kEscapeGapMs);

  pollfd fds[2] = {{input_fd_, POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}};
  const int n = ::poll(fds, 2, wait);
  if (n < 0) {
    if (errno == EINTR) return std::optional<Event>();
    return fail(os_error_text(errno));
  }
  if (n == 0) {
    if (pending) {
      decoder_.flush();
      if (auto k = decoder_.next()) return std::optional<Event>(*k);
    }
    return std::optional<Event>();
  }
  if (fds[1].revents & POLLIN) {
    char drain[64];
    while (::read(g_winch_pipe[0], drain, sizeof drain) > 0) {
    }
    auto s = terminal_size();
    if (s) return std::optional<Event>(ResizeEvent{s->width, s->height});
    return std::optional<Event>();
  }
  if (fds[0].revents & POLLIN) {
    char buf[1024];
    const ssize_t r = ::read(input_fd_, buf, sizeof buf);
    if (r > 0) {
      decoder_.feed(std::string_view(buf, std::size_t(r)));
      if (auto k = decoder_.next()) return std::optional<Event>(*k);
      return std::optional<Event>();
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) return std::optional<Event>();
    // End of input or a read error: the terminal has gone.
    return fail(os_error_text(r < 0 ? errno : EIO));
  }
  if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return fail(os_error_text(EIO));
  return std::optional<Event>();
}

}  // namespace tw::term

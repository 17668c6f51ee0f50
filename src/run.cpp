#include "run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "agent/loop_runner.hpp"
#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/process.hpp"
#include "config.hpp"
#include "telegram/bot.hpp"
#include "term/tty.hpp"
#include "tui/app.hpp"
#include "tui/session.hpp"

namespace tw {

namespace {

// Signals that end the program from outside (closing the terminal window, a
// dropped ssh link, kill): the interface ends as on a normal quit, the
// session is saved, and then the signal takes its default action.
constexpr int kQuitSignals[] = {SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = std::size(kQuitSignals);
constinit struct sigaction g_previous[kSignalCount] {};

// A repeat of a quit signal within this time of the first is the same event
// arriving twice: closing a terminal sends SIGHUP once from the kernel and
// once more from the shell, 0.2 ms apart. Only a repeat after it means "stop
// waiting". A SIGHUP never does: no one is left to be impatient, and after a
// quit request the terminal can no longer hold up the end.
constexpr std::int64_t kRepeatWindowNs = 3'000'000'000;
// When the first quit signal came (CLOCK_MONOTONIC, ns); 0 for none yet.
constinit std::atomic<std::int64_t> g_first_quit_ns{0};

// The cancel mark shared with the worker of the running interface. Never
// freed, so that a signal handler may set it at any time.
constinit std::atomic<CancelMark*> g_cancel_mark{nullptr};
static_assert(CancelMark::is_always_lock_free);

// The interface has ended: every message it sent is cancelled, so the
// worker's turn runs no further tool call and sends no further request (a
// tool killed on the way out must not be followed by the model's next step).
void cancel_worker() noexcept {
  if (CancelMark* mark = g_cancel_mark.load()) mark->store(std::numeric_limits<std::uint64_t>::max());
}

std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The previous disposition of sig, or the default action: the process ends
// the way the signal would have ended it.
void take_previous_action(int sig, siginfo_t* info, void* context) {
  std::size_t i = 0;
  while (i < kSignalCount && kQuitSignals[i] != sig) ++i;
  if (i == kSignalCount) return;
  const struct sigaction& prev = g_previous[i];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

void on_quit_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  // The worker learns first: the tool it runs is about to be killed.
  cancel_worker();
  // Children die at once: one the interface waits for (the shell escape)
  // would otherwise hold off the save.
  kill_all_children();
  const std::int64_t now = monotonic_ns();
  std::int64_t first = 0;
  g_first_quit_ns.compare_exchange_strong(first, now);
  const bool repeat = term::request_quit(sig) != 0;
  // The event loop ends and run() finishes as on a normal quit; a repeat
  // soon after the first is absorbed.
  if (!repeat || sig == SIGHUP || first == 0 || now - first < kRepeatWindowNs) {
    errno = saved;
    return;
  }
  // A repeat long after the first: the end takes too long (or the loop did
  // not end). Give the terminal back and end now.
  term::restore_terminal_from_signal();
  take_previous_action(sig, info, context);
  errno = saved;
}

// Installs the quit handlers for as long as run() runs (a signal that was
// ignored stays ignored); on the way out it puts the previous ones back and
// then takes the recorded signal's action, so that the exit status still
// tells the parent what happened.
class QuitSignals {
 public:
  QuitSignals() {
    term::clear_quit_request();
    g_first_quit_ns.store(0);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      struct sigaction old {};
      if (::sigaction(kQuitSignals[i], nullptr, &old) != 0) continue;
      if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
      g_previous[i] = old;
      struct sigaction sa {};
      sa.sa_sigaction = on_quit_signal;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&sa.sa_mask);
      for (int s : kQuitSignals) sigaddset(&sa.sa_mask, s);
      if (::sigaction(kQuitSignals[i], &sa, nullptr) == 0) installed_[i] = true;
    }
  }
  ~QuitSignals() {
    for (std::size_t i = 0; i < kSignalCount; ++i)
      if (installed_[i]) ::sigaction(kQuitSignals[i], &g_previous[i], nullptr);
    if (const int sig = term::quit_requested(); sig != 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(sig);
    }
  }
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  bool installed_[kSignalCount] = {};
};

// Ctrl+C while the last Telegram posts go out skips them: the wait ends and
// run() returns normally (the host never sees the interrupt).
constinit std::atomic<bool> g_skip_posts{false};
// Wakes that wait: written by the sender thread when it ends and by the
// interrupt. Made once and never closed, so a signal handler or a late
// thread of an earlier run() may write to it at any time.
constinit std::atomic<int> g_wake_write{-1};
constinit int g_wake_read = -1;

void wake_post_wait() noexcept {
  if (const int fd = g_wake_write.load(); fd >= 0) {
    const char byte = 0;
    (void)!::write(fd, &byte, 1);
  }
}

void on_skip_signal(int) {
  const int saved = errno;
  g_skip_posts.store(true);
  wake_post_wait();
  errno = saved;
}

// Takes SIGINT for as long as it lives (unless it is ignored), so that the
// host's handler never records it, and puts the previous action back.
class SkipPostsOnInterrupt {
 public:
  SkipPostsOnInterrupt() {
    g_skip_posts.store(false);
    if (::sigaction(SIGINT, nullptr, &previous_) != 0) return;
    if (!(previous_.sa_flags & SA_SIGINFO) && previous_.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = on_skip_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    installed_ = ::sigaction(SIGINT, &sa, nullptr) == 0;
  }
  ~SkipPostsOnInterrupt() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  }
  SkipPostsOnInterrupt(const SkipPostsOnInterrupt&) = delete;
  SkipPostsOnInterrupt& operator=(const SkipPostsOnInterrupt&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

void write_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n > 0) done += std::size_t(n);
    else if (!(n < 0 && errno == EINTR)) return;
  }
}

// How long the end of run() waits for the Telegram sender to post what was
// queued: python exits right after run() returns, and the thread with it.
constexpr auto kTelegramDrain = std::chrono::seconds(10);

// The running Telegram sender, seen from run().
struct TelegramSender {
  Receiver<Signal> finished;  // disconnects once the sender has ended
  std::shared_ptr<SenderDeadline> deadline;
};

// Gives the sender the posts still queued (pending of them, as counted
// before its outbox closed), for at most kTelegramDrain; Ctrl+C skips them.
void finish_telegram_posts(TelegramSender& sender, std::size_t pending) {
  const auto start = std::chrono::steady_clock::now();
  sender.deadline->set(start + kTelegramDrain);
  auto ended = [&] {
    auto r = sender.finished.try_recv();
    return !r && r.error() == RecvError::Disconnected;
  };
  if (!ended() && pending > 0)
    write_stderr("Sending " + std::to_string(pending) +
                 (pending == 1 ? " Telegram message before quitting; Ctrl+C skips it.\n"
                               : " Telegram messages before quitting; Ctrl+C skips them.\n"));
  while (!g_skip_posts.load() && !ended()) {
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent >= kTelegramDrain) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(kTelegramDrain - spent);
    // Without the pipe (it could not be made), look again now and then.
    if (g_wake_read < 0) left = std::min(left, std::chrono::milliseconds(100));
    pollfd p{g_wake_read, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
    char sink[64];
    while (g_wake_read >= 0 && ::read(g_wake_read, sink, sizeof sink) > 0) {
    }
  }
  // Whatever is left is given up: no post starts after run() has returned.
  sender.deadline->set(std::chrono::steady_clock::now());
}

// Starts the worker and, when configured, the Telegram threads; none is
// joined.
std::optional<TelegramSender> start_threads(App& app) {
  auto [commands_tx, commands_rx] = make_channel<std::string>();
  auto [events_tx, events_rx] = make_channel<AgentEvent>();
  auto [done_tx, done_rx] = make_channel<Signal>();
  app.agent_commands = std::move(commands_tx);
  app.agent_events = std::move(events_rx);
  app.agent_done = std::move(done_rx);
  // Never freed (see g_cancel_mark): eight bytes per run().
  app.agent_cancel = std::shared_ptr<CancelMark>(new CancelMark(0), [](CancelMark*) {});
  g_cancel_mark.store(app.agent_cancel.get());
  WorkerOptions options;
  options.cancel = app.agent_cancel;
  std::thread([rx = std::move(commands_rx), ev = std::move(events_tx), done = std::move(done_tx),
               options = std::move(options)]() mutable {
    run_agent_worker(std::move(rx), std::move(ev), std::move(done), std::move(options));
  }).detach();

  TelegramConfig settings = load_telegram_config();
  if (!settings.enabled || !settings.bot_token || !settings.chat_id) return std::nullopt;
  std::optional<TelegramBot> bot = telegram_bot_from_settings(settings);
  if (!bot) return std::nullopt;
  if (g_wake_write.load() < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      g_wake_read = fds[0];
      g_wake_write.store(fds[1]);
    }
  }
  auto [outbox_tx, outbox_rx] = make_channel<std::string>();
  auto [inbox_tx, inbox_rx] = make_channel<std::string>();
  app.telegram_outbox = std::move(outbox_tx);
  app.telegram_inbox = std::move(inbox_rx);
  app.telegram_forwarding = true;
  Sender<std::string> poller_inbox = inbox_tx;
  auto [finished_tx, finished_rx] = make_channel<Signal>();
  auto deadline = std::make_shared<SenderDeadline>();
  std::thread([settings, rx = std::move(outbox_rx), tx = std::move(inbox_tx), done = std::move(finished_tx),
               deadline]() mutable {
    run_telegram_sender(std::move(settings), std::move(rx), std::move(tx), std::move(deadline));
    done = Sender<Signal>();
    wake_post_wait();
  }).detach();
  std::thread([b = std::move(*bot), tx = std::move(poller_inbox)]() mutable {
    poll_telegram_updates(std::move(b), std::move(tx));
  }).detach();
  return TelegramSender{std::move(finished_rx), std::move(deadline)};
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "internal error";
  }
}

}  // namespace

Result<void> run_tarnwick() {
  QuitSignals signals;
  allow_children();

  if (auto r = term::enable_raw_mode(); !r) return fail("Failed to enable raw mode: " + r.error());
  // A failed set-up gives the terminal back as it was: a shell left in raw
  // mode or on the alternate screen is unusable.
  if (auto r = term::enter_alternate_screen(); !r) {
    (void)term::disable_raw_mode();
    return fail("Failed to enter alternate screen: " + r.error());
  }
  // A failed write here shows in the first frame's draw.
  (void)term::enable_bracketed_paste();
  auto setup_failed = [](const std::string& e) {
    (void)term::disable_raw_mode();
    (void)term::disable_bracketed_paste();
    (void)term::leave_alternate_screen();
    return fail("Failed to create terminal: " + e);
  };
  std::optional<term::Terminal> terminal;
  {
    auto backend = term::TtyBackend::create();
    if (!backend) return setup_failed(backend.error());
    auto created = term::Terminal::create(std::move(*backend));
    if (!created) return setup_failed(created.error());
    terminal.emplace(std::move(*created));
  }

  // Declared after the terminal so that it is destroyed first: that closes the
  // worker's and the Telegram sender's channels.
  std::optional<App> app;
  std::optional<TelegramSender> telegram_sender;
  Result<void> outcome;
  try {
    app.emplace();
    app->model_label = "Ready";
    app->file_cache_time = system_clock().now();
    app->context_limit = load_context_limit();
    telegram_sender = start_threads(*app);
    outcome = run_event_loop(*terminal, *app);
  } catch (...) {
    // Becomes the RuntimeError text; the terminal is still given back below.
    outcome = fail(exception_text(std::current_exception()));
  }
  // However the interface ended (quit, signal, error), the worker's turn
  // ends with it.
  cancel_worker();

  // The warning waits for the restored terminal: on the alternate screen it
  // would vanish with it.
  std::optional<std::string> save_warning;
  if (app) {
    try {
      if (auto saved = save_conversation(*app); !saved) save_warning = saved.error();
    } catch (...) {
      save_warning = exception_text(std::current_exception());
    }
  }

  // Taken before the terminal leaves raw mode, where Ctrl+C becomes SIGINT.
  std::optional<SkipPostsOnInterrupt> skip_posts;
  std::size_t pending_posts = 0;
  if (telegram_sender) {
    skip_posts.emplace();
    if (app && app->telegram_outbox) pending_posts = app->telegram_outbox->queued();
    if (telegram_sender->deadline->posting) ++pending_posts;
  }

  (void)term::disable_raw_mode();
  (void)term::disable_bracketed_paste();
  (void)term::leave_alternate_screen();
  (void)term::show_cursor();
  if (save_warning) write_stderr("Warning: failed to save session: " + *save_warning + "\n");

  app.reset();
  terminal.reset();
  // Nothing started for this interface outlives it, whether or not the
  // worker is still blocked in a tool or an MCP call.
  end_children();
  if (telegram_sender) finish_telegram_posts(*telegram_sender, pending_posts);
  return outcome;
}

}  // namespace tw

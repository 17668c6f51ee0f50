// Child processes: the one place that starts programs.
//
// Every program runs under a keeper of its own (keeper.c), a tiny process
// that starts it with posix_spawn's speed and this process's close-on-exec
// pipes, and is a child subreaper for everything the program starts: a
// program that moves to a process group or session of its own (coreutils
// `timeout`, `setsid`, daemons) stays within reach, and ending a program
// ends its whole process tree. Only SIGKILL ends a keeper, and its command
// line is its name alone (`pkill -f` of a program's words reaches the
// program, never its keeper). The program starts with an empty signal mask
// and every signal at its default action (a host may ignore some, and that
// would survive exec), with no descriptor of this process beyond 0-2 (a
// standard stream that is closed here becomes /dev/null). It is found
// through PATH when argv[0] has no "/"; with extra environment variables the
// lookup uses the child's PATH. Nothing here waits for any process but our
// own keepers, each by its number: the host's children are its own business.
//
// Two ways to use it:
//
//  * run_process(): start, feed optional stdin text, collect stdout and stderr
//    while the child runs, wait (optionally with a time limit in seconds), and
//    return the wait status with both streams. Used for git, sh, the clipboard
//    programs. Example (no limit, empty stdin):
//        RunOptions o; o.argv = {"git", "diff"};
//        auto r = run_process(o);   // r->out, r->err, r->success()
//    Errors: Start (could not spawn; message = OS error text such as
//    "No such file or directory (os error 2)"), Timeout (child was killed;
//    message = "Command timed out after {N}s", followed by " (stopped by
//    SIGSTOP)" when the program was stopped then), Terminal (the child was
//    stopped for touching the terminal and killed; message = "Command needs
//    the terminal (stopped by SIGTTIN)"), Wait (message = "Error waiting for
//    process: {OS error text}", or the keeper_lost_text() of a keeper killed
//    from outside), Cancelled (the watch of RunOptions asked for it and the
//    child was killed; message = "Command cancelled").
//    Every kill is followed by a wait of at most kKillWait for the tree to
//    go; what is left then (another user's processes, which refuse the
//    signal: sudo, setuid programs) is named after the message, as in
//    "Command cancelled. Still running (could not be ended): sudo tail -f
//    log (pid 4242)", and reaped in the background once it ends.
//    At most kMaxKeptBytes of each stream are kept; the rest is read and
//    counted (out_total/err_total), so a child writing without end cannot
//    exhaust memory. Once the program has exited, the streams are drained
//    for at most kDrainAfterExit: a background grandchild holding the pipes
//    (`sleep 100 &`) does not hold up the caller. On time-out the program's
//    whole tree is killed; a child that ends within the first poll interval
//    is never killed, even with a limit of 0.
//
//  * Child::spawn(): a long-lived child with pipes kept open (MCP servers):
//    write_all() or write_until() to its stdin, read_line() from its stdout with a deadline,
//    take_stderr() for a collector thread. Destroying a Child whose program
//    is still running kills its whole tree and closes the pipes (it does not
//    wait).
//
// Every program leads a process group of its own (`sh -c` does not exec its
// last command, and a background group that reads the terminal is stopped
// instead of taking the user's keys). A program stopped that way (SIGTTIN,
// SIGTTOU) would wait for ever, so every wait for a child kills it at once
// and says so; a stop by any other signal (kill -STOP $$, or one from
// outside) is waited out like a running child, something may continue it,
// and a time-out that finds the program stopped says so. What a program
// leaves running after it has ended stays with its keeper until
// end_children() (the end of the interface, or a fatal signal) kills it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

struct keeper_report;

namespace tw {

// Longest stdout line Child::read_line returns.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// What a standard stream of the child is connected to.
enum class Stdio : std::uint8_t {
  Pipe,     // a pipe to this process
  Null,     // /dev/null (stdin: reads end at once; output: discarded)
  Inherit,  // this process's own stream
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program
  EnvVars env;                    // added to (or replacing in) the inherited environment
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // Once the program itself has ended, what it left running is let go (so
  // not killed when the interface ends): a clipboard program serves the
  // selection from a background process that must outlive us.
  bool leftovers_outlive = false;
};

// A running child; move-only.
class Child {
 public:
  // Error: the OS error text of the failed start.
  static Result<Child> spawn(const SpawnOptions& options);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }  // the program's (not its keeper's)
  // Our ends of the pipes; -1 when that stream is not a pipe (or was closed/taken).
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Hands the stderr pipe over to the caller, who must close it.
  int take_stderr();
  void close_stdin();

  // Writes all of data to stdin (blocking). A reader that has gone away gives
  // EPIPE as an error, never a signal. Error: the OS error text.
  Result<void> write_all(std::string_view data);

  // Like write_all, but gives up once deadline has passed while the child is
  // not reading (part of data may then have been written).
  struct WriteResult {
    enum class Status : std::uint8_t { Done, Timeout, Error, Stopped } status;
    int error = 0;  // Error: errno; Stopped: the signal (see stopped_by_terminal)
  };
  WriteResult write_until(std::string_view data, std::chrono::steady_clock::time_point deadline);

  struct LineRead {
    enum class Status : std::uint8_t { Line, Eof, Timeout, Error, TooLong, Stopped } status;
    std::string line;  // Line: through the "\n" (kept), or the unterminated rest at end of stream
    int error = 0;     // Error: errno; Stopped: the signal (see stopped_by_terminal)
  };
  // Reads the next line from stdout, waiting no later than deadline. Bytes of
  // a line not complete by the deadline stay buffered for the next call. A
  // line of more than max_bytes before its "\n" gives TooLong; the rest of it
  // is then skipped by later reads. Linear in the bytes read.
  LineRead read_line(std::chrono::steady_clock::time_point deadline, std::size_t max_bytes = kMaxLineBytes);

  // Throws away the whole lines already waiting on stdout, without waiting
  // for new output: it reads what can be read at once. Only once a read
  // found the pipe full (its writer may be blocked on it) does each further
  // look wait up to `refill` for the writer's backlog; at most `most` in all.
  // A partial last line stays buffered; at end of stream everything goes.
  // Returns the number of lines discarded.
  std::size_t discard_waiting_lines(std::chrono::milliseconds refill, std::chrono::milliseconds most,
                                    std::size_t max_bytes = kMaxLineBytes);

  // Whether the program has ended (no blocking); once it has, the same
  // status every time. A program stopped for touching the terminal has its
  // tree killed and is waited for (see end_tree).
  struct WaitState {
    bool ended = false;
    int status = 0;  // wait status once ended
    bool keeper_lost = false;  // its keeper ended without telling (see keeper_lost_text)
    int terminal_stop = 0;  // SIGTTIN or SIGTTOU when it ended that way, else 0
    std::vector<std::string> still_running;  // after a terminal stop: see end_tree
  };
  WaitState try_wait();
  // Blocks until the program ends (one stopped for touching the terminal is
  // killed, see end_tree); error: ECHILD when its keeper ended without telling.
  std::expected<int, int> wait();
  // Kills the program and everything it started, and waits for them to be
  // gone, at most `bound`. Gives what still runs then, as "{command line}
  // (pid {N})": processes of another user, which refuse the signal, or ones
  // stuck in the kernel. Their keeper stays with them and is reaped in the
  // background once they end.
  std::vector<std::string> end_tree(std::chrono::milliseconds bound);
  // The signal that stopped the program while it stays stopped (a stop for
  // the terminal aside), else 0.
  int stop_signal() const { return stopped_; }
  // When the keeper ended without telling the program's end (killed from
  // outside): what is known, as "The command's keeper was killed by SIGKILL:
  // the command (sh, pid 4242) still runs, no longer watched".
  std::string keeper_lost_text() const;
  // For waits on the pipes alone: when the program is stopped for touching
  // the terminal, kills its tree (not waited for) and gives the signal, else 0.
  int stopped_by_terminal();
  // Kills the program and everything it started, now and also once it has
  // ended (SIGKILL, by its keeper); not waited for. Calling it again, or
  // after the keeper has ended, does nothing.
  void kill();
  // Readable when the keeper has news of the program (for a poll); -1 once
  // the keeper has ended.
  int reports_fd() const { return reports_; }

 private:
  Child() = default;
  void release();
  // One whole report, if one is there (with block, once one comes); false at
  // the keeper's end.
  bool read_report(keeper_report& out, bool block);
  // Takes the keeper's reports until the program's status or a terminal stop
  // is known (with block, waits for one of them or the keeper's end).
  void take_reports(bool block);
  void take(const keeper_report& r);
  // The keeper has closed its reports: it has ended, or is ending.
  void keeper_ended();
  // Kills the tree of a program reported stopped for the terminal; the signal or 0.
  int end_terminal_stop();
  pid_t pid_ = -1;
  pid_t keeper_ = -1;
  int reports_ = -1;  // the keeper's reports (non-blocking)
  int control_ = -1;  // a byte here makes the keeper kill the tree
  int in_ = -1, out_ = -1, err_ = -1;
  bool ended_ = false;
  int status_ = 0;
  int terminal_stop_ = 0;  // reported and not yet acted on
  int stopped_ = 0;        // the signal of another stop, until continued
  bool lingering_ = false;  // after a kill, only children that refused it are left
  bool keeper_gone_ = false;
  int keeper_status_ = -1;  // its wait status once it ended without telling; -1 unknown
  // Reads once from stdout into line_buf_: bytes read, 0 at end of stream, -1 with errno.
  ssize_t read_more();
  // Drops the buffered bytes of a line longer than max_bytes and of a line
  // being skipped; true when a too-long line was found.
  bool drop_overlong(std::size_t max_bytes);
  void consume(std::size_t bytes);

  // Unread stdout bytes are line_buf_[line_start_, size); the first
  // line_scanned_ of them hold no "\n".
  std::string line_buf_;
  std::size_t line_start_ = 0;
  std::size_t line_scanned_ = 0;
  bool skipping_line_ = false;  // the rest of a too-long line is being dropped
  bool out_eof_ = false;
};

constexpr std::size_t kMaxKeptBytes = 8u << 20;  // kept per stream by run_process
constexpr std::chrono::milliseconds kDrainAfterExit{200};
// The longest wait for a killed tree to go before the caller is answered.
constexpr std::chrono::milliseconds kKillWait{2000};
// Put after a message by what a kill could not end.
constexpr std::string_view kStillRunning = ". Still running (could not be ended): ";
constexpr int WAIT_POLL_MS = 100;

// Watched while waiting for a child: `fd` (-1 for none) is polled beside the
// child's pipes, and `cancel` is asked after every wake-up while the child
// runs (at least every WAIT_POLL_MS); it must take what made `fd` ready.
// When it answers true, the child is killed as at a time-out and the wait
// ends with Cancelled.
struct ProcessWatch {
  int fd = -1;
  std::function<bool()> cancel;
};

struct RunOptions : SpawnOptions {
  std::string stdin_text;                   // written when in == Stdio::Pipe, then stdin is closed
  std::optional<std::uint64_t> timeout_secs;  // nullopt: wait for as long as it takes
  const ProcessWatch* watch = nullptr;
};

struct ProcessOutput {
  int status = 0;       // wait status
  std::string out;      // first kMaxKeptBytes of stdout
  std::string err;      // first kMaxKeptBytes of stderr
  std::uint64_t out_total = 0;  // all bytes the child wrote
  std::uint64_t err_total = 0;
  int stdin_error = 0;  // errno when writing stdin_text failed, else 0

  bool success() const { return status == 0; }
  bool exited() const;
  int exit_code() const;  // -1 unless exited()
  int term_signal() const;  // 0 unless killed by a signal
};

struct ProcessError {
  enum class Kind : std::uint8_t { Start, Timeout, Terminal, Wait, Cancelled } kind;
  std::string message;
};

// "SIGTTIN" for SIGTTIN; for the texts of a child stopped by that signal.
std::string signal_name(int sig);

std::expected<ProcessOutput, ProcessError> run_process(const RunOptions& options);

// The waiting half of run_process for a child already started (its output
// pipes are collected, stdin_text is fed to a stdin pipe). Reaps the child.
std::expected<ProcessOutput, ProcessError> wait_with_timeout(Child child, std::optional<std::uint64_t> limit_secs,
                                                              std::string_view stdin_text = {},
                                                              const ProcessWatch* watch = nullptr);

// ---- Ending every child -------------------------------------------------------

// Has every keeper kill its tree, and refuses to start children (the start
// fails with "Operation canceled") until allow_children() is called again.
// Async-signal-safe: the fatal-signal path of the interface.
void kill_all_children() noexcept;
// The same, then reaps the keepers (waiting a little for their trees to go):
// the interface has ended and a worker still running must not leave new ones.
void end_children() noexcept;
void allow_children() noexcept;

// How many times a program was found stopped for touching the terminal (it
// may have written to the terminal first).
std::uint64_t terminal_stop_count() noexcept;

}  // namespace tw

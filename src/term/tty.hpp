// The real terminal: raw mode, the alternate screen, the cursor, the size,
// and the backend that draws to standard output and reads keys from the
// terminal.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "term/terminal.hpp"

namespace tw::term {

inline constexpr std::string_view ENTER_ALTERNATE_SCREEN = "\x1b[?1049h";
inline constexpr std::string_view LEAVE_ALTERNATE_SCREEN = "\x1b[?1049l";
inline constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";
inline constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
inline constexpr std::string_view ENABLE_BRACKETED_PASTE = "\x1b[?2004h";
inline constexpr std::string_view DISABLE_BRACKETED_PASTE = "\x1b[?2004l";

// Raw mode on the terminal: standard input when it is one, else /dev/tty.
// Errors are the system's text, e.g. "No such device or address (os error 6)".
Result<void> enable_raw_mode();
Result<void> disable_raw_mode();
bool raw_mode_enabled();

// Writes all bytes to standard output (no buffering of our own). Once raw
// mode has been enabled, a terminal on standard output is written through a
// non-blocking descriptor of its own: after a quit has been requested, a
// terminal that takes no output (gone, or stalled) makes the write fail
// after a short wait instead of blocking.
Result<void> write_stdout(std::string_view bytes);
Result<void> enter_alternate_screen();
Result<void> leave_alternate_screen();
Result<void> show_cursor();
// Bracketed paste: the terminal marks pasted text (PASTE_START ... PASTE_END),
// so a paste is one event instead of keys, and its line breaks are not Enter.
Result<void> enable_bracketed_paste();
Result<void> disable_bracketed_paste();

// The size of the terminal behind standard output (or the input terminal).
Result<Size> terminal_size();

// For fatal-signal handlers: leaves raw mode, bracketed paste and the
// alternate screen and shows the cursor, using only async-signal-safe calls.
// Does nothing for the parts that are not active; never blocks on a terminal
// that takes no output.
void restore_terminal_from_signal() noexcept;

// A request to end the interface, made by a signal handler: records the
// signal and wakes poll_event and any write waiting for the terminal.
// Async-signal-safe. Returns the signal recorded before, 0 for none.
int request_quit(int sig) noexcept;
// The recorded signal, 0 for none; clear_quit_request() forgets it.
int quit_requested() noexcept;
void clear_quit_request() noexcept;

// Takes the terminal back after a child program may have used it: the
// foreground when a program of ours kept it (see reclaim_foreground), raw
// mode and bracketed paste again. Input typed meanwhile is left queued for
// the key decoder, the terminal's only reader.
void reclaim_terminal();
// A program of ours that ignores SIGTTOU can make its own process group the
// terminal's foreground, and it stays so after the program ends: our reads
// then fail; or it can set the terminal's modes (stty sane), and keys then
// wait for a line. Takes the foreground back when a group that one of our
// programs made holds it, and raw mode and bracketed paste with it, also
// when only the modes were changed; true when it did, the screen then
// showing whatever that program left. A job-control shell that put us in the
// background is not overruled.
bool reclaim_foreground();

// Frames to standard output; key events from the raw-mode terminal and resize
// events from SIGWINCH. Install one at a time, after enable_raw_mode(); its
// destructor gives SIGWINCH its previous handler back.
class TtyBackend : public Backend {
 public:
  static Result<std::unique_ptr<TtyBackend>> create();
  ~TtyBackend() override;
  Result<void> write(std::string_view bytes) override;
  Result<Size> size() override;
  Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) override;
  int input_fd() const override { return input_fd_; }
  // Also reads what was typed or pasted while the terminal was lent, and
  // drops it: keys decoded but not yet taken (typed ahead of the Enter that
  // started the command) and whatever is queued, a paste or key still
  // arriving followed to its end (or its quiet gap), and a paste's rest
  // that comes later.
  void reclaim() override;
  bool reclaim_foreground() override;

 private:
  TtyBackend() = default;
  // One read from the terminal into the decoder: 0, or the error that says
  // it has gone (EIO at the end of input). A read that failed because a
  // program of ours kept the foreground takes it back and sets retaken_.
  int read_input();
  // A resize event of the current size: the loop then paints the whole frame.
  Result<std::optional<Event>> repaint_event();
  int input_fd_ = -1;
  KeyDecoder decoder_;
  bool installed_ = false;
  bool retaken_ = false;
};

}  // namespace tw::term

// The double-buffered terminal: frames are drawn into a cell buffer and only
// the cells that changed since the previous frame are sent, in one write
// inside synchronized-update mode so that a frame never shows half-drawn.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "term/buffer.hpp"
#include "term/event.hpp"
#include "term/geometry.hpp"

namespace tw::term {

struct Size {
  std::uint16_t width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  std::uint16_t x = 0, y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Where frames go and where input comes from.
class Backend {
 public:
  virtual ~Backend() = default;
  // Writes one frame's bytes (all of them, or an error text).
  virtual Result<void> write(std::string_view bytes) = 0;
  virtual Result<Size> size() = 0;
  // Waits at most timeout for one input event. No event (time-out, or a wait
  // cut short by a signal) is success with nothing.
  virtual Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) = 0;
  // Takes the terminal back after a child program may have used it (input
  // typed meanwhile dropped, input mode set again). Nothing by default.
  virtual void reclaim() {}
  // Takes the terminal's foreground back from a process group that a child
  // program made and left holding it, and raw mode back from one that
  // changed the terminal's modes; true when it did (the screen may then show
  // anything). Nothing by default.
  virtual bool reclaim_foreground() { return false; }
  // The descriptor input arrives on, for a wait that watches it beside other
  // work and then takes the events with poll_event(0); -1 when there is none
  // (poll_event must then be asked from time to time).
  virtual int input_fd() const { return -1; }
};

// One frame being drawn: the buffer to draw into and the cursor to show.
class Frame {
 public:
  explicit Frame(Buffer& buf) : buf_(buf) {}
  Rect area() const { return buf_.area(); }
  Buffer& buffer() { return buf_; }
  template <class Widget>
  void render(const Widget& w, const Rect& area) { w.render(area, buf_); }
  // Shows the cursor there after the frame; without a call it is hidden.
  void set_cursor(std::uint16_t x, std::uint16_t y) { cursor_ = Position{x, y}; }
  const std::optional<Position>& cursor() const { return cursor_; }

 private:
  Buffer& buf_;
  std::optional<Position> cursor_;
};

class Terminal {
 public:
  // Reads the size; fails when the backend cannot tell it.
  static Result<Terminal> create(std::unique_ptr<Backend> backend);

  // Resizes to the backend's current size (clearing the screen when it
  // changed), lets draw fill a blank frame, then sends the difference.
  Result<void> draw(const std::function<void(Frame&)>& draw);
  Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) {
    return backend_->poll_event(timeout);
  }
  Backend& backend() { return *backend_; }
  // The next draw clears the screen and sends every cell: what a child
  // program wrote to the terminal is gone afterwards.
  void invalidate();
  // What the screen shows after the last draw.
  const Buffer& screen() const { return previous_; }
  // Bytes and cells sent by the last draw (0 when nothing changed).
  std::size_t last_write_bytes() const { return last_bytes_; }
  std::size_t last_write_cells() const { return last_cells_; }

 private:
  explicit Terminal(std::unique_ptr<Backend> b, Size s);
  std::unique_ptr<Backend> backend_;
  Buffer current_, previous_;
  bool needs_clear_ = true;
  std::optional<Position> cursor_;  // where the cursor was left shown
  bool cursor_known_ = false;       // cursor_ reflects the terminal
  std::size_t last_bytes_ = 0, last_cells_ = 0;
};

// The escape sequence that selects a style (after a reset to the default).
std::string sgr(const Style& style);

}  // namespace tw::term

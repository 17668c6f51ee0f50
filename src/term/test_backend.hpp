// A backend for tests: a small terminal model that interprets the bytes the
// terminal sends (cursor moves, styles, text, clearing, cursor visibility)
// into a screen of cells, and a queue of scripted input events.
#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "term/terminal.hpp"

namespace tw::term {

// How the modelled terminal sizes the characters it is sent, one code point
// at a time as terminals do.
struct TerminalWidths {
  // Columns of one code point on its own; 0 joins the cell before it, and
  // below 0 it is drawn as nothing, the cursor left where it was (tmux 3.3a
  // does so with what its table does not know).
  std::function<int(char32_t)> width = [](char32_t cp) { return char_width(cp); };
  // After U+200D the next non-ASCII character printed joins the cell left
  // of the cursor, however the cursor moved meanwhile (ASCII is printed as it
  // comes and leaves the joiner waiting), as tmux 3.3a does.
  bool zwj_joins = true;
  // U+FE0F after an emoji, or a wide character joined after U+200D, widens a
  // one-column cell to two, as terminals that follow current Unicode do
  // (tmux 3.3a keeps it narrow).
  bool clusters_widen = true;
};

class TestBackend : public Backend {
 public:
  TestBackend(std::uint16_t width, std::uint16_t height, TerminalWidths widths = {});

  Result<void> write(std::string_view bytes) override;
  Result<Size> size() override { return Size{screen_.area().width, screen_.area().height}; }
  // The next scripted event, or nothing (at once, without waiting).
  Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) override;
  // Input that comes after the terminal is taken back from a child program
  // (push_after_reclaim) is queued then.
  void reclaim() override {
    ++reclaims_;
    events_.insert(events_.end(), after_reclaim_.begin(), after_reclaim_.end());
    after_reclaim_.clear();
  }

  // The next size() answers this; the screen model keeps its content.
  void resize(std::uint16_t width, std::uint16_t height);
  void push_event(Event e) { events_.push_back(e); }
  void push_after_reclaim(Event e) { after_reclaim_.push_back(e); }
  // Makes the next write fail with this text.
  void fail_next_write(std::string text) { write_error_ = std::move(text); }

  const Buffer& screen() const { return screen_; }
  std::vector<std::string> lines() const { return screen_.lines(); }
  bool cursor_visible() const { return cursor_visible_; }
  Position cursor() const { return {std::uint16_t(cx_), std::uint16_t(cy_)}; }
  // Everything written so far, and the bytes of each write.
  const std::vector<std::string>& writes() const { return writes_; }
  int reclaims() const { return reclaims_; }

 private:
  void apply_csi(std::string_view params, char final);
  void print(std::string_view bytes, char32_t cp);
  Buffer screen_;
  TerminalWidths widths_;
  int cx_ = 0, cy_ = 0;
  // The cell the last character went to, for the zero-width ones that join it.
  int last_x_ = -1, last_y_ = -1, last_width_ = 0;
  bool zwj_waiting_ = false;
  Style style_;
  bool cursor_visible_ = true;
  std::deque<Event> events_;
  std::vector<Event> after_reclaim_;
  std::vector<std::string> writes_;
  std::string write_error_;
  int reclaims_ = 0;
};

}  // namespace tw::term

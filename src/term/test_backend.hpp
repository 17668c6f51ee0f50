// A backend for tests: a small terminal model that interprets the bytes the
// terminal sends (cursor moves, styles, text, clearing, cursor visibility)
// into a screen of cells, and a queue of scripted input events.
#pragma once
#include <deque>
#include <string>
#include <vector>

#include "term/terminal.hpp"

namespace tw::term {

class TestBackend : public Backend {
 public:
  TestBackend(std::uint16_t width, std::uint16_t height);

  Result<void> write(std::string_view bytes) override;
  Result<Size> size() override { return Size{screen_.area().width, screen_.area().height}; }
  // The next scripted event, or nothing (at once, without waiting).
  Result<std::optional<Event>> poll_event(std::chrono::milliseconds timeout) override;
  void reclaim() override { ++reclaims_; }

  // The next size() answers this; the screen model keeps its content.
  void resize(std::uint16_t width, std::uint16_t height);
  void push_event(Event e) { events_.push_back(e); }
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
  Buffer screen_;
  int cx_ = 0, cy_ = 0;
  Style style_;
  bool cursor_visible_ = true;
  std::deque<Event> events_;
  std::vector<std::string> writes_;
  std::string write_error_;
  int reclaims_ = 0;
};

}  // namespace tw::term

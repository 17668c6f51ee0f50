/*
 * Turns a drawn frame into terminal bytes. The callback fills a blank buffer, and only cells that
 * differ from the previous frame are emitted, with cursor moves and style changes only where
 * needed. The update is wrapped in synchronized-update mode and written at once. After a
 * successful write the buffers swap, so previous_ mirrors the screen. A failed write or
 * invalidate() drops that mirror and forces a clear.
 */
#include "term/terminal.hpp"

#include "common/text.hpp"

namespace tw::term {

namespace {

void append_color(std::string& out, const Color& c, bool background) {
  switch (c.kind) {
    case Color::Kind::Default: return;
    // Bright white and bright black use the 9x foreground and 10x background codes; RGB uses the
    // 38;2 and 48;2 true-colour forms.
    case Color::Kind::White: out += background ? ";107" : ";97"; return;
    case Color::Kind::DarkGray: out += background ? ";100" : ";90"; return;
    case Color::Kind::Rgb:
      out += background ? ";48;2;" : ";38;2;";
      out += std::to_string(c.r) + ';' + std::to_string(c.g) + ';' + std::to_string(c.b);
      return;
  }
}

void move_to(std::string& out, int x, int y) {
  out += "\x1b[";
  // Escape coordinates are 1-based, so cell (0,0) becomes ESC[1;1H.
  out += std::to_string(y + 1);
  out += ';';
  out += std::to_string(x + 1);
  out += 'H';
}

}  // namespace

std::string sgr(const Style& s) {
  // Each sequence starts with a reset, so no attribute of the previous style carries over; a
  // Default colour adds nothing and keeps the reset colour.
  std::string out = "\x1b[0";
  if (s.bold) out += ";1";
  if (s.italic) out += ";3";
  append_color(out, s.fg, false);
  append_color(out, s.bg, true);
  out += 'm';
  return out;
}

Result<Terminal> Terminal::create(std::unique_ptr<Backend> backend) {
  auto size = backend->size();
  if (!size) return fail(size.error());
  return Terminal(std::move(backend), *size);
}

Terminal::Terminal(std::unique_ptr<Backend> b, Size s)
    : backend_(std::move(b)), current_(Rect{0, 0, s.width, s.height}), previous_(Rect{0, 0, s.width, s.height}) {}

void Terminal::invalidate() {
  needs_clear_ = true;
  previous_.reset();
  cursor_known_ = false;
}

Result<void> Terminal::draw(const std::function<void(Frame&)>& fn) {
  auto size = backend_->size();
  if (!size) return fail(size.error());
  const Rect area{0, 0, size->width, size->height};
  // After a size change previous_ no longer matches the screen, so both buffers are resized and a
  // clear is forced.
  if (area != previous_.area()) {
    current_.resize(area);
    previous_.resize(area);
    needs_clear_ = true;
  }
  current_.reset();
  Frame frame(current_);
  fn(frame);

  std::string out;
  std::size_t cells = 0;
  if (needs_clear_) out += "\x1b[0m\x1b[2J";
  Style style;  // the terminal's style after a reset
  // The cursor position the terminal is at after the last printed cell; -1 means unknown, which
  // forces a move.
  int cx = -1, cy = -1;
  for (int y = area.top(); y < area.bottom(); ++y) {
    for (int x = area.left(); x < area.right(); ++x) {
      const Cell& now = *current_.cell(x, y);
      // Continuation cells are the right half of a wide character printed from its left cell, so
      // they are skipped.
      if (now.is_continuation() || now == *previous_.cell(x, y)) continue;
      const Cell* right = current_.cell(x + 1, y);
      const int width = right && right->is_continuation() ? 2 : 1;
      // A terminal may draw a cluster or a character whose width tables
      // disagree on at another width: its columns are blanked first and the
      // cursor is placed anew after it, so a disagreement spoils only this cell.
      const bool disputed = is_disputed_symbol(now.symbol);
      if (disputed || x != cx || y != cy) move_to(out, x, y);
      if (now.style != style) {
        out += sgr(now.style);
        style = now.style;
      }
      if (disputed) {
        out.append(std::size_t(width), ' ');
        move_to(out, x, y);
      }
      out += now.symbol;
      // After a disputed symbol the position is unknown, so the next cell always moves explicitly.
      cx = disputed ? -1 : x + width;
      cy = y;
      ++cells;
    }
  }
  // Ends in the default style so that text written outside frames is unstyled.
  if (style != Style{}) out += "\x1b[0m";

  const auto& want = frame.cursor();
  const bool cells_written = cells > 0;
  if (want) {
    // Printing cells moves the cursor, so a shown cursor is placed again after any cell output, or
    // when its position changed or is unknown.
    if (cells_written || !cursor_known_ || cursor_ != want) move_to(out, want->x, want->y);
    if (!cursor_known_ || !cursor_) out += "\x1b[?25h";
  } else if (!cursor_known_ || cursor_) {
    out += "\x1b[?25l";
  }

  // The byte count stays 0 when nothing needed sending.
  last_bytes_ = 0;
  last_cells_ = cells;
  if (!out.empty()) {
    out.insert(0, "\x1b[?2026h");
    out += "\x1b[?2026l";
    auto written = backend_->write(out);
    if (!written) {
      // The screen is unknown now: the next frame starts from a clear one.
      needs_clear_ = true;
      previous_.reset();
      cursor_known_ = false;
      return written;
    }
    last_bytes_ = out.size();
  }
  needs_clear_ = false;
  cursor_ = want;
  cursor_known_ = true;
  // previous_ now holds what the screen shows; the old buffer is reset at the start of the next
  // draw.
  std::swap(current_, previous_);
  return {};
}

}  // namespace tw::term

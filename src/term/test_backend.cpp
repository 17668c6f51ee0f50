/*
 * Interprets the bytes a terminal receives into a model screen. write() splits them into CSI
 * sequences, handled by apply_csi (cursor moves, clearing, SGR styles, cursor visibility), and
 * UTF-8 code points, which print() places using the configured widths. The cursor (cx_, cy_) and
 * the last written cell (last_x_, last_y_, last_width_) are shared so that zero-width and joined
 * characters merge into the cell before them. Scripted events are queued, and resize events take
 * effect when polled.
 */
#include "term/test_backend.hpp"

#include <utf8proc.h>

#include "common/text.hpp"

namespace tw::term {

TestBackend::TestBackend(std::uint16_t width, std::uint16_t height, TerminalWidths widths)
    : screen_(Rect{0, 0, width, height}), widths_(std::move(widths)) {}

void TestBackend::resize(std::uint16_t width, std::uint16_t height) {
  // Only overlapping cells are copied: new area starts blank and cells beyond the new size are
  // dropped.
  Buffer next(Rect{0, 0, width, height});
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (const Cell* c = screen_.cell(x, y)) *next.cell(x, y) = *c;
  screen_ = std::move(next);
}

Result<std::optional<Event>> TestBackend::poll_event(std::chrono::milliseconds) {
  if (events_.empty()) return std::optional<Event>();
  Event e = events_.front();
  events_.pop_front();
  // A scripted resize applies when it is taken from the queue, so size() reports it from then on.
  if (auto* r = std::get_if<ResizeEvent>(&e)) resize(r->width, r->height);
  return std::optional<Event>(e);
}

namespace {
Color palette(int code) {
  if (code == 97 || code == 107) return Color::white();
  return Color::dark_gray();
}
}  // namespace

void TestBackend::apply_csi(std::string_view params, char final) {
  std::vector<int> n;
  // A leading '?' marks private modes; of these only 25, cursor visibility, changes the model.
  bool priv = !params.empty() && params[0] == '?';
  if (priv) params.remove_prefix(1);
  int cur = -1;
  for (char c : params) {
    if (c == ';') {
      n.push_back(cur < 0 ? 0 : cur);
      cur = -1;
    } else {
      // Empty parameters count as 0, so ESC[;5H parses as {0,5}, and the H case turns the 0 into
      // row 1.
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
    }
  }
  n.push_back(cur < 0 ? 0 : cur);
  if (priv) {
    if (n[0] == 25) cursor_visible_ = final == 'h';
    return;  // 2026 (synchronized update) changes nothing visible
  }
  last_x_ = -1;  // nothing joins a character across a cursor move or a clear
  switch (final) {
    case 'H':
      cy_ = (n.size() > 0 && n[0] > 0 ? n[0] : 1) - 1;
      cx_ = (n.size() > 1 && n[1] > 0 ? n[1] : 1) - 1;
      break;
    case 'J':
      if (n[0] == 2) screen_.reset();
      break;
    case 'm':
      for (std::size_t i = 0; i < n.size(); ++i) {
        const int c = n[i];
        if (c == 0) style_ = Style{};
        else if (c == 1) style_.bold = true;
        else if (c == 3) style_.italic = true;
        else if (c == 90 || c == 97) style_.fg = palette(c);
        else if (c == 100 || c == 107) style_.bg = palette(c);
        else if ((c == 38 || c == 48) && i + 4 < n.size() && n[i + 1] == 2) {
          const Color col = Color::rgb(std::uint8_t(n[i + 2]), std::uint8_t(n[i + 3]), std::uint8_t(n[i + 4]));
          (c == 38 ? style_.fg : style_.bg) = col;
          i += 4;
        }
      }
      break;
    default: break;
  }
}

Result<void> TestBackend::write(std::string_view bytes) {
  if (!write_error_.empty()) {
    // The error is used once and the next write succeeds; a failed write is not recorded in
    // writes_.
    std::string e = std::move(write_error_);
    write_error_.clear();
    return fail(e);
  }
  writes_.emplace_back(bytes);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes[pos] == '\x1b' && pos + 1 < bytes.size() && bytes[pos + 1] == '[') {
      std::size_t i = pos + 2;
      while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
      // An unterminated CSI at the end of the bytes is dropped together with the rest.
      if (i >= bytes.size()) break;
      apply_csi(bytes.substr(pos + 2, i - pos - 2), bytes[i]);
      pos = i + 1;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = next_code_point(bytes, pos);
    print(bytes.substr(start, pos - start), cp);
  }
  return {};
}

void TestBackend::print(std::string_view bytes, char32_t cp) {
  if (is_hidden_control(cp)) return;  // a real terminal would act on it; the model ignores it
  const int w = widths_.width(cp);
  // U+200D prints nothing itself; it marks the next non-ASCII character to join the cell left of
  // the cursor.
  if (widths_.zwj_joins && cp == 0x200D) {
    zwj_waiting_ = true;  // kept until a character joins
    return;
  }
  Cell* last = last_x_ >= 0 ? screen_.cell(last_x_, last_y_) : nullptr;
  const bool joined = zwj_waiting_ && cp >= 0x80;
  if (joined) {
    // The cell left of the cursor, wherever the cursor is now.
    zwj_waiting_ = false;
    last_x_ = cx_ - 1;
    last_y_ = cy_;
    // When the cursor sits just after a wide character, its left neighbour is the continuation, so
    // step back to the cell holding the symbol.
    if (const Cell* c = screen_.cell(last_x_, last_y_); c && c->is_continuation()) --last_x_;
    last = last_x_ >= 0 ? screen_.cell(last_x_, last_y_) : nullptr;
    if (last) {
      const Cell* right = screen_.cell(last_x_ + 1, last_y_);
      last_width_ = right && right->is_continuation() ? 2 : 1;
    }
  }
  if (last && (w == 0 || joined)) {
    std::string symbol = last->symbol;
    if (joined) symbol.append("\u200D");
    symbol.append(bytes);
    bool widen = joined && w == 2;
    // Variation selector 16 widens only an extended pictographic base or a keycap base (#, *, a
    // digit).
    if (cp == 0xFE0F) {
      std::size_t p = 0;
      const char32_t base = next_code_point(symbol, p);
      const auto bc = utf8proc_get_property(static_cast<utf8proc_int32_t>(base))->boundclass;
      widen = widen || bc == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || base == '#' || base == '*' ||
              (base >= '0' && base <= '9');
    }
    const Style s = last->style;
    // Widening needs two columns of room and a one-column cell; the cell is rewritten, its style
    // is restored on both halves, and the cursor moves past it.
    if (widen && widths_.clusters_widen && last_width_ == 1 && last_x_ + 2 <= screen_.area().width) {
      screen_.put(last_x_, last_y_, symbol, 2, Style{});
      screen_.cell(last_x_, last_y_)->style = s;
      if (Cell* r = screen_.cell(last_x_ + 1, last_y_)) r->style = s;
      last_width_ = 2;
      cx_ = last_x_ + 2;
    } else {
      last->symbol = std::move(symbol);
    }
    return;
  }
  // A negative width, or zero width with no cell to join, prints nothing and leaves the cursor
  // where it is.
  if (w <= 0) return;  // nothing to join, or not drawn
  if (cx_ + w <= screen_.area().width) {
    Style s = style_;
    Cell* c = screen_.cell(cx_, cy_);
    // The cell is put with the default style, and the model's current style is set on it (and on a
    // wide character's right half) afterwards.
    if (c) c->style = Style{};
    screen_.put(cx_, cy_, bytes, w, Style{});
    if (c) c->style = s;
    if (w == 2)
      if (Cell* r = screen_.cell(cx_ + 1, cy_)) r->style = s;
    last_x_ = cx_;
    last_y_ = cy_;
    last_width_ = w;
  } else {
    // A character that does not fit is not drawn and nothing can join it, but the cursor still
    // advances past the edge.
    last_x_ = -1;
  }
  cx_ += w;
}

}  // namespace tw::term

#include "term/buffer.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace tw::term {

void Cell::patch(const Style& s) {
  if (s.fg.kind != Color::Kind::Default) style.fg = s.fg;
  if (s.bg.kind != Color::Kind::Default) style.bg = s.bg;
  style.bold = style.bold || s.bold;
  style.italic = style.italic || s.italic;
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

bool Buffer::contains(int x, int y) const {
  return x >= area_.left() && x < area_.right() && y >= area_.top() && y < area_.bottom();
}

Cell* Buffer::cell(int x, int y) {
  if (!contains(x, y)) return nullptr;
  return &cells_[std::size_t(y - area_.y) * area_.width + std::size_t(x - area_.x)];
}

const Cell* Buffer::cell(int x, int y) const { return const_cast<Buffer*>(this)->cell(x, y); }

void Buffer::put(int x, int y, std::string_view symbol, int width, const Style& style) {
  Cell* c = cell(x, y);
  if (!c) return;
  // Cutting the right half off a wide character leaves its left half blank.
  if (c->is_continuation()) {
    if (Cell* lead = cell(x - 1, y)) lead->symbol.assign(1, ' ');
  }
  c->symbol.assign(symbol);
  c->patch(style);
  for (int i = 1; i < width; ++i) {
    if (Cell* cont = cell(x + i, y)) {
      cont->symbol.clear();
      cont->style = c->style;  // never drawn on its own; kept equal to its lead
    }
  }
  // A wide character whose left half was just covered loses its right half.
  if (Cell* after = cell(x + width, y); after && after->is_continuation()) after->symbol.assign(1, ' ');
}

namespace {

// A cell keeps its character and this many code points in all, as terminals
// keep a few marks per cell: an endless run of combining marks would be
// copied and sent with every frame. Every emoji sequence fits.
constexpr std::size_t kMaxCellCodePoints = 16;

std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Appends the code points of text while symbol holds fewer than the bound,
// never leaving it ending in a joiner (which would join whatever the
// terminal prints next).
void append_bounded(std::string& symbol, std::string_view text) {
  std::size_t room = kMaxCellCodePoints - std::min(kMaxCellCodePoints, code_points(symbol));
  std::size_t end = 0;
  while (end < text.size() && room > 0) {
    next_code_point(text, end);
    --room;
  }
  symbol.append(text.substr(0, end));
  if (end < text.size() && ends_with(symbol, "\u200D")) symbol.resize(symbol.size() - 3);
}

}  // namespace

int Buffer::write_text(int x, int y, std::string_view text, const Style& style, int max_width, Cell*& last) {
  if (y < area_.top() || y >= area_.bottom()) return x;
  const int limit = std::min(x + std::max(max_width, 0), area_.right());
  int col = x;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Cluster c = next_cluster(text, pos);
    const std::string_view sym = text.substr(pos, c.end - pos);
    pos = c.end;
    if (c.hidden) continue;
    // Zero-width characters with nothing before them in this cluster join the
    // cell written last, also across spans and at the end of the room.
    if (c.width == 0) {
      if (last) append_bounded(last->symbol, sym);
      continue;
    }
    if (col + c.width > limit) break;
    if (col < area_.left()) {
      col += c.width;
      last = nullptr;
      continue;
    }
    if (sym.size() > kMaxCellCodePoints && code_points(sym) > kMaxCellCodePoints) {
      std::string bounded;
      append_bounded(bounded, sym);
      put(col, y, bounded, c.width, style);
    } else {
      put(col, y, sym, c.width, style);
    }
    last = cell(col, y);
    col += c.width;
  }
  return col;
}

int Buffer::set_string(int x, int y, std::string_view text, const Style& style, int max_width) {
  Cell* last = nullptr;
  return write_text(x, y, text, style, max_width, last);
}

int Buffer::set_line(int x, int y, const Line& line, const Style& base, int max_width) {
  int col = x;
  Cell* last = nullptr;
  for (const Span& span : line.spans) {
    const int room = max_width - (col - x);
    // A full row still takes the marks that start the next span.
    if (room <= 0 && !last) break;
    Style s = base;
    if (span.style.fg.kind != Color::Kind::Default) s.fg = span.style.fg;
    if (span.style.bg.kind != Color::Kind::Default) s.bg = span.style.bg;
    s.bold = s.bold || span.style.bold;
    s.italic = s.italic || span.style.italic;
    col = write_text(col, y, span.text, s, room, last);
  }
  return col;
}

void Buffer::set_style(const Rect& area, const Style& style) {
  const Rect r = area.intersection(area_);
  for (int y = r.top(); y < r.bottom(); ++y)
    for (int x = r.left(); x < r.right(); ++x) cell(x, y)->patch(style);
}

std::vector<std::string> Buffer::lines() const {
  std::vector<std::string> out;
  for (int y = area_.top(); y < area_.bottom(); ++y) {
    std::string row;
    for (int x = area_.left(); x < area_.right(); ++x) row += cell(x, y)->symbol;
    out.push_back(std::move(row));
  }
  return out;
}

std::size_t line_width(const Line& line, std::size_t stop) {
  std::size_t w = 0;
  for (const Span& s : line.spans) {
    if (w >= stop) break;
    w += display_width(s.text, stop - w);
  }
  return w;
}

}  // namespace tw::term

/*
 * Draws the widgets into a Buffer. Each render first clips its area to the buffer's area, and
 * every widget except Clear returns at once when the clipped area is empty. Block paints its style
 * over the area, then the border lines, then the corners over the line ends, then an aligned title
 * in the top row; Block::inner gives the area a caller should draw the block's contents into.
 * Paragraph and LineRefs write one Line per row with set_line, cut at the right edge and at the
 * bottom. Clear resets cells to defaults and keeps wide characters on its edges from being left
 * half drawn.
 */
#include "term/widgets.hpp"

#include <algorithm>

namespace tw::term {

namespace {

// Left column for a text of the given width inside area. A text wider than the area counts as
// filling it, so the offset is never negative. E.g. x 10, width 20, text 6: Center gives 10 + 7 =
// 17, Right gives 10 + 14 = 24.
int aligned_x(const Rect& area, std::size_t width, Alignment a) {
  const int w = int(std::min<std::size_t>(width, area.width));
  switch (a) {
    case Alignment::Left: break;
    case Alignment::Center: return area.x + (area.width - w) / 2;
    case Alignment::Right: return area.x + (area.width - w);
  }
  return area.x;
}

}  // namespace

Rect Block::inner(const Rect& area) const {
  int x = area.x, y = area.y, w = area.width, h = area.height;
  if (borders & borders::LEFT) { ++x; --w; }
  if (borders & borders::RIGHT) --w;
  if (borders & borders::TOP) { ++y; --h; }
  if (borders & borders::BOTTOM) --h;
  // A title needs its row even without a top border.
  if (!(borders & borders::TOP) && !title.spans.empty()) { ++y; --h; }
  // Each side taken off shrinks width or height, clamped at 0 so a tiny area gives an empty Rect
  // instead of a wrapped uint16. E.g. {0,0,10,5} with all borders gives {1,1,8,3}.
  return Rect{std::uint16_t(std::min<int>(x, 65535)), std::uint16_t(std::min<int>(y, 65535)),
              std::uint16_t(std::max(w, 0)), std::uint16_t(std::max(h, 0))};
}

void Block::render(const Rect& area_in, Buffer& buf) const {
  const Rect area = area_in.intersection(buf.area());
  if (area.is_empty()) return;
  buf.set_style(area, style);
  // r and b are the last column and row inside the area, so the edge loops below run over
  // inclusive ranges.
  const int l = area.left(), r = area.right() - 1, t = area.top(), b = area.bottom() - 1;
  if (borders & borders::LEFT)
    for (int y = t; y <= b; ++y) buf.put(l, y, "│", 1, border_style);
  if (borders & borders::RIGHT)
    for (int y = t; y <= b; ++y) buf.put(r, y, "│", 1, border_style);
  if (borders & borders::TOP)
    for (int x = l; x <= r; ++x) buf.put(x, t, "─", 1, border_style);
  if (borders & borders::BOTTOM)
    for (int x = l; x <= r; ++x) buf.put(x, b, "─", 1, border_style);
  const bool L = borders & borders::LEFT, R = borders & borders::RIGHT;
  const bool T = borders & borders::TOP, B = borders & borders::BOTTOM;
  // Corners are drawn last, over the ends of the straight edges.
  if (L && T) buf.put(l, t, "┌", 1, border_style);
  if (R && T) buf.put(r, t, "┐", 1, border_style);
  if (L && B) buf.put(l, b, "└", 1, border_style);
  if (R && B) buf.put(r, b, "┘", 1, border_style);

  if (title.spans.empty()) return;
  // The title sits in the top row between the side borders.
  int tx = area.x, tw = area.width;
  if (L) { ++tx; --tw; }
  if (R) --tw;
  // With both side borders and width 2 nothing is left for the title.
  if (tw <= 0) return;
  const Rect row{std::uint16_t(tx), area.y, std::uint16_t(tw), 1};
  const int x = aligned_x(row, line_width(title, row.width), title_alignment);
  Style base = style;
  // A scratch cell works out the block's style with title_style laid over it; that result is the
  // base the title's spans are drawn on.
  Cell probe;
  probe.style = base;
  probe.patch(title_style);
  // The width limit stops the title at the right border or the area's edge.
  buf.set_line(x, area.y, title, probe.style, row.right() - x);
}

void Paragraph::render(const Rect& area_in, Buffer& buf) const {
  const Rect area = area_in.intersection(buf.area());
  if (area.is_empty()) return;
  buf.set_style(area, style);
  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i) {
    // Only what fits is measured: a cached line may be megabytes long.
    const int x = alignment == Alignment::Left ? area.x : aligned_x(area, line_width(lines[i], area.width), alignment);
    // Style{} adds nothing of its own; the area already carries the paragraph's style from
    // set_style.
    buf.set_line(x, area.y + int(i), lines[i], Style{}, area.right() - x);
  }
}

void LineRefs::render(const Rect& area_in, Buffer& buf) const {
  const Rect area = area_in.intersection(buf.area());
  if (area.is_empty()) return;
  // The pointed-to lines must outlive this call; each is drawn in place, with no copy.
  for (std::size_t i = 0; i < lines.size() && i < area.height; ++i)
    buf.set_line(area.x, area.y + int(i), *lines[i], Style{}, area.width);
}

void Clear::render(const Rect& area_in, Buffer& buf) const {
  const Rect area = area_in.intersection(buf.area());
  for (int y = area.top(); y < area.bottom(); ++y)
    for (int x = area.left(); x < area.right(); ++x) {
      // A wide character straddling the left edge loses its left half too.
      if (x == area.left()) buf.put(x, y, " ", 1, Style{});
      *buf.cell(x, y) = Cell{};
    }
  // Mend a wide character straddling the right edge.
  for (int y = area.top(); y < area.bottom() && !area.is_empty(); ++y)
    if (Cell* c = buf.cell(area.right(), y); c && c->is_continuation()) c->symbol.assign(1, ' ');
}

}  // namespace tw::term

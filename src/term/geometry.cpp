/*
 * Computes rectangle overlaps and insets, and divides an area into consecutive pieces along one
 * axis from a list of constraints. split gives each piece its nominal size, then trims any
 * overflow or hands out spare cells, and lays the pieces out from the area's start, each beginning
 * where the previous one ended.
 */
#include "term/geometry.hpp"

namespace tw::term {

Rect Rect::intersection(const Rect& o) const {
  const int x0 = std::max(left(), o.left()), y0 = std::max(top(), o.top());
  const int x1 = std::min(right(), o.right()), y1 = std::min(bottom(), o.bottom());
  // Disjoint or merely touching rectangles give an empty rect at the larger corner: {0,0,5,5} and
  // {5,0,3,3} give x0=x1=5, so width 0.
  if (x1 <= x0 || y1 <= y0) return Rect{std::uint16_t(x0), std::uint16_t(y0), 0, 0};
  return Rect{std::uint16_t(x0), std::uint16_t(y0), std::uint16_t(x1 - x0), std::uint16_t(y1 - y0)};
}

Rect Rect::inner(std::uint16_t margin) const {
  // A margin that would use up the whole width or height gives an empty rect at the original
  // corner.
  if (width < 2 * margin || height < 2 * margin) return Rect{x, y, 0, 0};
  return Rect{std::uint16_t(x + margin), std::uint16_t(y + margin), std::uint16_t(width - 2 * margin),
              std::uint16_t(height - 2 * margin)};
}

std::vector<Rect> split(const Rect& area, Direction dir, std::span<const Constraint> constraints) {
  const int total = dir == Direction::Vertical ? area.height : area.width;
  std::vector<int> size(constraints.size(), 0);
  int used = 0, mins = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const auto& c = constraints[i];
    switch (c.kind) {
      case Constraint::Kind::Length: size[i] = c.value; break;
      case Constraint::Kind::Min: size[i] = c.value; ++mins; break;
      // Percentages above 100 are capped and the product is taken in 64 bits: 40% of 81 rows
      // floors to 32.
      case Constraint::Kind::Percentage: size[i] = int(std::int64_t(total) * std::min<int>(c.value, 100) / 100); break;
    }
    used += size[i];
  }
  if (used > total) {
    int excess = used - total;
    // Overflow comes out of Min pieces first, in order and down to zero if needed; the rest is
    // then cut from the last piece backwards.
    for (std::size_t i = 0; i < size.size() && excess > 0; ++i) {
      if (constraints[i].kind != Constraint::Kind::Min) continue;
      const int cut = std::min(size[i], excess);
      size[i] -= cut;
      excess -= cut;
    }
    for (std::size_t i = size.size(); i-- > 0 && excess > 0;) {
      const int cut = std::min(size[i], excess);
      size[i] -= cut;
      excess -= cut;
    }
  } else if (used < total && !size.empty()) {
    int spare = total - used;
    if (mins > 0) {
      // Spare cells go evenly to Min pieces, and the remainder goes one each to the first of them:
      // 7 spare over 3 Min pieces gives 3, 2, 2.
      const int each = spare / mins;
      int extra = spare % mins;
      for (std::size_t i = 0; i < size.size(); ++i) {
        if (constraints[i].kind != Constraint::Kind::Min) continue;
        size[i] += each + (extra > 0 ? 1 : 0);
        if (extra > 0) --extra;
      }
    } else {
      size.back() += spare;
    }
  }
  std::vector<Rect> out;
  out.reserve(size.size());
  int pos = dir == Direction::Vertical ? area.y : area.x;
  for (int s : size) {
    if (dir == Direction::Vertical)
      out.push_back(Rect{area.x, std::uint16_t(pos), area.width, std::uint16_t(s)});
    else
      out.push_back(Rect{std::uint16_t(pos), area.y, std::uint16_t(s), area.height});
    pos += s;
  }
  return out;
}

}  // namespace tw::term

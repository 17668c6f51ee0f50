// Rectangles on the screen and the constraint layout that splits them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tw::term {

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;

  constexpr std::uint32_t area() const { return std::uint32_t(width) * height; }
  constexpr bool is_empty() const { return width == 0 || height == 0; }
  // One past the last column / row (computed wide, so they never wrap).
  constexpr int left() const { return x; }
  constexpr int top() const { return y; }
  constexpr int right() const { return int(x) + width; }
  constexpr int bottom() const { return int(y) + height; }
  // The part of this rectangle that lies inside other (empty when none).
  Rect intersection(const Rect& other) const;
  // This rectangle less `margin` cells on every side.
  Rect inner(std::uint16_t margin) const;
  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Percentage };
  Kind kind = Kind::Length;
  std::uint16_t value = 0;

  static constexpr Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
  static constexpr Constraint percentage(std::uint16_t p) { return {Kind::Percentage, p}; }
};

// Splits area into one piece per constraint, side by side along the direction.
// Lengths and percentages (of the whole) get their size, Min pieces share what
// is left (never below their minimum while room remains). When the area is too
// small, Min pieces give up space first, then the pieces from the last one
// backwards; with space to spare and no Min piece, the last piece takes it.
std::vector<Rect> split(const Rect& area, Direction dir, std::span<const Constraint> constraints);
inline std::vector<Rect> split(const Rect& area, Direction dir, std::initializer_list<Constraint> constraints) {
  return split(area, dir, std::span<const Constraint>(constraints.begin(), constraints.size()));
}

}  // namespace tw::term

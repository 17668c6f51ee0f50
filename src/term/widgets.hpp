// The drawing pieces: bordered blocks, unwrapped paragraphs and clearing.
// Each draws only inside the area it is given and inside the buffer.
#pragma once
#include <cstdint>
#include <vector>

#include "term/buffer.hpp"

namespace tw::term {

enum class Alignment : std::uint8_t { Left, Center, Right };

namespace borders {
inline constexpr std::uint8_t NONE = 0, TOP = 1, RIGHT = 2, BOTTOM = 4, LEFT = 8, ALL = 15;
}

// A box with borders on the chosen sides (plain line drawing characters), an
// optional title in the top row and a style laid over the whole area
// (typically its background).
struct Block {
  std::uint8_t borders = borders::NONE;
  Line title;
  Alignment title_alignment = Alignment::Left;
  Style title_style;   // laid over the block's style under the title's spans
  Style border_style;  // usually a foreground colour
  Style style;

  // The area left inside the borders.
  Rect inner(const Rect& area) const;
  void render(const Rect& area, Buffer& buf) const;
};

// Lines of styled spans, one per row from the top, never wrapped: what does
// not fit is cut at the area's right edge and bottom.
struct Paragraph {
  std::vector<Line> lines;
  Alignment alignment = Alignment::Left;
  Style style;  // laid over the whole area first

  void render(const Rect& area, Buffer& buf) const;
};

// Lines owned elsewhere (a shared render cache), drawn as a left-aligned
// Paragraph without a style of its own, so that a frame copies none of them.
struct LineRefs {
  std::vector<const Line*> lines;

  void render(const Rect& area, Buffer& buf) const;
};

// Blanks an area (default style), e.g. before a pop-up is drawn over it.
struct Clear {
  void render(const Rect& area, Buffer& buf) const;
};

}  // namespace tw::term

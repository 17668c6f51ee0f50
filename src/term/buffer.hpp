// A grid of styled cells: what one frame puts on the screen.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/geometry.hpp"
#include "term/style.hpp"

namespace tw::term {

struct Cell {
  // One character with any zero-width marks after it. Empty for the right
  // half of a wide character (the cell before it covers both columns).
  std::string symbol = " ";
  Style style;

  bool is_continuation() const { return symbol.empty(); }
  // Lays style over this cell's: colours that style names replace, bold and
  // italic are added.
  void patch(const Style& s);
  friend bool operator==(const Cell&, const Cell&) = default;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // Every cell back to a blank with the default style.
  void reset();
  void resize(Rect area);

  bool contains(int x, int y) const;
  // The cell at absolute screen coordinates; nullptr outside the buffer.
  Cell* cell(int x, int y);
  const Cell* cell(int x, int y) const;

  // Writes text from column x of row y, using at most max_width columns and
  // never leaving the buffer. Hidden controls (C0, DEL, C1, bidirectional
  // controls) are dropped; each cell takes one cluster (next_cluster), with
  // at most a few code points kept; zero-width characters with no character
  // before them join the cell written before them, and are dropped when this
  // call wrote none; a wide cluster that does not fit whole is not written.
  // Returns the column after the last written character.
  int set_string(int x, int y, std::string_view text, const Style& style, int max_width);
  // Writes the spans one after another, each span's style laid over base; a
  // span that starts with zero-width characters joins them to the last cell
  // of the span before it.
  int set_line(int x, int y, const Line& line, const Style& base, int max_width);
  // Lays style over every cell of area (clipped to the buffer).
  void set_style(const Rect& area, const Style& style);
  // Puts one symbol of the given width (1 or 2) at (x, y), mending any wide
  // character it cuts in half. Out-of-buffer positions are ignored.
  void put(int x, int y, std::string_view symbol, int width, const Style& style);

  // The rows as plain text (wide characters once, no padding for their right half).
  std::vector<std::string> lines() const;

 private:
  // set_string, joining leading zero-width characters to `last` (the cell
  // written before, or null), which it leaves at the last cell it wrote.
  int write_text(int x, int y, std::string_view text, const Style& style, int max_width, Cell*& last);
  Rect area_;
  std::vector<Cell> cells_;
};

// Display width of a line of spans, after dropping hidden controls; counting
// stops once `stop` columns are reached.
std::size_t line_width(const Line& line, std::size_t stop = SIZE_MAX);

}  // namespace tw::term

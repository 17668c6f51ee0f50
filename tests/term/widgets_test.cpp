/*
 * Tests for the terminal drawing layer, each drawing into a fresh Buffer and comparing rows, cell
 * symbols or cell styles with expected values. The split cases check how an area is divided among
 * length, minimum and percentage constraints. The Block and Paragraph cases check borders, titles,
 * alignment and cutting. The Buffer cases check that control and bidirectional characters are
 * dropped, that zero-width marks join the cell before them, and that a half-overwritten wide
 * character is blanked. A final sweep renders every widget into areas from empty to far beyond the
 * buffer and only asks that the row count survives.
 */
#include "term/widgets.hpp"

#include <gtest/gtest.h>

#include "term/test_backend.hpp"

namespace tw::term {
namespace {

using Lines = std::vector<std::string>;

// Builds a buffer whose area starts at the origin with the given size, lets the caller draw into
// it, and returns it so a test can inspect lines() or single cells afterwards.
Buffer render(std::uint16_t w, std::uint16_t h, const auto& draw) {
  Buffer buf(Rect{0, 0, w, h});
  draw(buf);
  return buf;
}

// Wraps one string in a Line holding a single Span, so tests can pass plain text where a styled
// line is expected; the style defaults to empty.
Line text(std::string s, Style st = {}) { return Line{{Span{std::move(s), st}}}; }

TEST(Layout, SplitsByLengthMinimumAndPercentage) {
  using C = Constraint;
  struct Case {
    const char* name;
    Rect area;
    Direction dir;
    std::vector<C> cs;
    std::vector<Rect> want;
  };
  // Worked numbers: with 24 rows, the fixed 3+3+1 leave 17 for the minimum. With 5 rows the
  // minimum shrinks to 0 first, then the third piece gets the 2 rows left after the first 3, and
  // the last gets none. Thirty and forty percent of 101 give 30 and 40, and the last piece takes
  // the remaining 31. With two minimums over 9 columns, the 7 free columns split as 4 and 3.
  const std::vector<Case> cases = {
      {"header history input status", {0, 0, 80, 24}, Direction::Vertical,
       {C::length(3), C::min(1), C::length(3), C::length(1)},
       {{0, 0, 80, 3}, {0, 3, 80, 17}, {0, 20, 80, 3}, {0, 23, 80, 1}}},
      {"too small: the minimum gives way first, then the last pieces", {0, 0, 10, 5}, Direction::Vertical,
       {C::length(3), C::min(1), C::length(3), C::length(1)},
       {{0, 0, 10, 3}, {0, 3, 10, 0}, {0, 3, 10, 2}, {0, 5, 10, 0}}},
      {"nothing at all", {0, 0, 0, 0}, Direction::Vertical, {C::length(3), C::min(1)},
       {{0, 0, 0, 0}, {0, 0, 0, 0}}},
      {"percentages, the rest to the last", {2, 1, 101, 3}, Direction::Horizontal,
       {C::percentage(30), C::percentage(40), C::percentage(30)},
       {{2, 1, 30, 3}, {32, 1, 40, 3}, {72, 1, 31, 3}}},
      {"two minimums share the rest", {0, 0, 9, 1}, Direction::Horizontal, {C::min(1), C::length(2), C::min(1)},
       {{0, 0, 4, 1}, {4, 0, 2, 1}, {6, 0, 3, 1}}},
  };
  // split returns one Rect per constraint even for an empty area, so whole vectors are compared.
  for (const auto& c : cases) EXPECT_EQ(split(c.area, c.dir, c.cs), c.want) << c.name;
}

TEST(Block, BordersTitleAndInnerArea) {
  // The 9 columns less two corners leave 7; the 3-column title leaves 4 dashes, 2 on each side.
  // inner drops one cell on every bordered side, giving 7 by 1.
  Block all{borders::ALL, text(" T "), Alignment::Center, {}, {}, {}};
  auto b = render(9, 3, [&](Buffer& buf) { all.render(buf.area(), buf); });
  EXPECT_EQ(b.lines(), (Lines{"┌── T ──┐", "│       │", "└───────┘"}));
  EXPECT_EQ(all.inner(Rect{0, 0, 9, 3}), (Rect{1, 1, 7, 1}));

  // With only side borders, border cells get the border style laid over the block style, the
  // interior gets the block style alone, and inner keeps the full height.
  Block sides{borders::LEFT | borders::RIGHT, {}, Alignment::Left, {}, fg(60, 80, 120), Style{}.with_bg(Color::rgb(15, 17, 26))};
  b = render(4, 2, [&](Buffer& buf) { sides.render(buf.area(), buf); });
  EXPECT_EQ(b.lines(), (Lines{"│  │", "│  │"}));
  EXPECT_EQ(b.cell(0, 0)->style, fg(60, 80, 120).with_bg(Color::rgb(15, 17, 26)));
  EXPECT_EQ(b.cell(1, 1)->style, Style{}.with_bg(Color::rgb(15, 17, 26)));
  EXPECT_EQ(sides.inner(Rect{0, 0, 4, 2}), (Rect{1, 0, 2, 2}));

  // A left-aligned title longer than the edge is cut to the 10 columns between the corners.
  Block left{borders::ALL, text(" (reverse-i-search) "), Alignment::Left, {}, {}, {}};
  b = render(12, 3, [&](Buffer& buf) { left.render(buf.area(), buf); });
  EXPECT_EQ(b.lines()[0], "┌ (reverse-┐");
}

TEST(Paragraph, AlignsAndCutsWithoutWrapping) {
  // In 5 columns the second line is cut to abcde in every alignment. The wide character counts as
  // two columns, so its line takes three and centring leaves one blank on each side.
  Paragraph p{{text("ab"), text("abcdefgh"), text("字x")}, Alignment::Left, {}};
  struct Case {
    Alignment a;
    Lines want;
  };
  for (const auto& c : std::vector<Case>{{Alignment::Left, {"ab   ", "abcde", "字x  "}},
                                         {Alignment::Center, {" ab  ", "abcde", " 字x "}},
                                         {Alignment::Right, {"   ab", "abcde", "  字x"}}}) {
    // alignment is changed on the same paragraph between renders.
    p.alignment = c.a;
    EXPECT_EQ(render(5, 3, [&](Buffer& buf) { p.render(buf.area(), buf); }).lines(), c.want);
  }
  // A wide character that would straddle the edge is left out.
  Paragraph wide{{text("a字")}, Alignment::Left, {}};
  // "a" takes column 0. The wide character would need columns 1 and 2, so column 1 stays blank.
  EXPECT_EQ(render(2, 1, [&](Buffer& buf) { wide.render(buf.area(), buf); }).lines(), (Lines{"a "}));
}

TEST(Paragraph, SpansKeepTheirStylesOverTheBackground) {
  const Style bg = Style{}.with_bg(Color::rgb(20, 25, 40));
  // Each span's style is laid over the paragraph's background: the first cell keeps its foreground
  // and bold and gains the background, the second gains italic, and the unwritten third cell still
  // gets the background.
  Paragraph p{{Line{{Span{"a", fg(1, 1, 1).with_bold()}, Span{"b", Style{}.with_italic()}}}}, Alignment::Left, bg};
  auto b = render(3, 1, [&](Buffer& buf) { p.render(buf.area(), buf); });
  EXPECT_EQ(b.cell(0, 0)->style, fg(1, 1, 1).with_bold().with_bg(Color::rgb(20, 25, 40)));
  EXPECT_EQ(b.cell(1, 0)->style, bg.with_italic());
  EXPECT_EQ(b.cell(2, 0)->style, bg);
}

TEST(Buffer, ControlCharactersNeverReachTheCells) {
  auto b = render(12, 1, [](Buffer& buf) {
    // The explicit length 21 keeps the embedded NUL. Escape, tab, CR, LF, DEL and the C1 controls
    // vanish while the printable characters remain: 11 cells filled and one blank in 12 columns.
    buf.set_string(0, 0, std::string("a\x1b[2Jb\tc\r\nd\x7f" "e\u0085f\u009bg\0h", 21), {}, 12);
  });
  EXPECT_EQ(b.lines(), (Lines{"a[2Jbcdefgh "}));
  // Bidirectional marks, embeddings, overrides and isolates could reorder what follows.
  b = render(8, 1, [](Buffer& buf) {
    // x and exe.txt fill the 8 columns exactly, so none of the directional format characters took
    // a cell.
    buf.set_string(0, 0, "x\u202Eexe.txt\u2066\u202A\u2069\u200E\u200F\u061C", {}, 8);
  });
  EXPECT_EQ(b.lines(), (Lines{"xexe.txt"}));
}

TEST(Buffer, ZeroWidthCharactersJoinTheCellWrittenBefore) {
  const Style bold = Style{}.with_bold();
  std::string zalgo = "e";
  // One base letter followed by 100 combining accents.
  for (int i = 0; i < 100; ++i) zalgo += "\u0301";
  // Returns the prefix holding the first n code points, stepping with next_code_point and stopping
  // early at the end of the text.
  auto first_code_points = [](std::string_view text, int n) {
    std::size_t pos = 0;
    while (n-- > 0 && pos < text.size()) next_code_point(text, pos);
    return std::string(text.substr(0, pos));
  };
  // Each case gives a line, the width it may fill after the border cell, and the expected symbol
  // of each of those cells; an empty symbol marks the right half of a wide character.
  struct Case {
    const char* name;
    Line line;
    int width;
    Lines want;  // the row's cells, one symbol each
  } cases[] = {
      {"a mark that starts a span joins the span before", Line{{{"cafe", bold}, {"\u0301!", {}}}}, 6,
       {"c", "a", "f", "e\u0301", "!", " "}},
      {"also when the row is full", Line{{{"cafe", bold}, {"\u0301\u0301", {}}}}, 4, {"c", "a", "f", "e\u0301\u0301"}},
      {"and at the end of a span's room", text("cafe\u0301x"), 4, {"c", "a", "f", "e\u0301"}},
      {"a wide character takes it", Line{{{"\u5B57", {}}, {"\u0301", {}}}}, 3, {"\u5B57\u0301", "", " "}},
      {"nothing before it on the row", Line{{{"", {}}, {"\u0301a", {}}}}, 3, {"a", " ", " "}},
      {"a hundred marks: a few are kept", text(zalgo + "x"), 3, {first_code_points(zalgo, 16), "x", " "}},
      {"also when they start a span", Line{{{"e", {}}, {zalgo.substr(1), {}}}}, 2, {first_code_points(zalgo, 16), " "}},
      {"a cut sequence never ends in a joiner",
       text(first_code_points(zalgo, 15) + "\u200D\u5B57"), 2, {first_code_points(zalgo, 15), ""}},
  };
  for (const auto& c : cases) {
    // The line starts after a border cell, which it never joins.
    auto b = render(std::uint16_t(c.width + 1), 1, [&](Buffer& buf) {
      buf.put(0, 0, "|", 1, {});
      buf.set_line(1, 0, c.line, {}, c.width);
    });
    Lines got;
    // Columns 1 through width are the line's own cells; column 0 holds the border.
    for (int x = 1; x <= c.width; ++x) got.push_back(b.cell(x, 0)->symbol);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(b.cell(0, 0)->symbol, "|") << c.name;
  }
  // The mark keeps the style of the cell it joins.
  auto b = render(5, 1, [&](Buffer& buf) { buf.set_line(0, 0, Line{{{"cafe", bold}, {"\u0301", {}}}}, {}, 5); });
  // Column 3 holds e plus the mark from the unstyled span, and it stays bold.
  EXPECT_EQ(b.cell(3, 0)->style, bold);
}

TEST(Buffer, WideCharactersCutInHalfAreMended) {
  auto b = render(4, 1, [](Buffer& buf) {
    // Writing x over column 1, the right half of the first wide character, blanks its left half in
    // column 0, while the second wide character in columns 2 and 3 is untouched.
    buf.set_string(0, 0, "字字", {}, 4);
    buf.set_string(1, 0, "x", {}, 1);  // over the right half of the first
  });
  EXPECT_EQ(b.lines(), (Lines{" x字"}));
  b = render(4, 1, [](Buffer& buf) {
    buf.set_string(0, 0, "字字", {}, 4);
    // Writing y over column 2 keeps the first wide character whole and blanks column 3, the right
    // half left behind.
    buf.set_string(2, 0, "y", {}, 1);  // over the left half of the second
  });
  EXPECT_EQ(b.lines(), (Lines{"字y "}));
  // A joiner that joins nothing never reaches a cell.
  b = render(3, 1, [](Buffer& buf) {
    buf.set_string(0, 0, "e\u0301\u200d", {}, 3);
    // The leading joiner of this second write does not attach to cell 0, and the trailing joiner
    // of the first write was dropped, so each cell keeps only its visible text.
    buf.set_string(1, 0, "\u200d\u5B57", {}, 2);
  });
  EXPECT_EQ(b.cell(0, 0)->symbol, "e\u0301");
  EXPECT_EQ(b.cell(1, 0)->symbol, "\u5B57");
}

// Buffer sizes from 0 by 0 to 6 by 6, each drawn over by every widget and by split pieces.
TEST(Widgets, EverySizeDownToNothingIsSafe) {
  for (std::uint16_t w = 0; w < 7; ++w)
    for (std::uint16_t h = 0; h < 7; ++h) {
      Buffer buf(Rect{0, 0, w, h});
      const Rect full = buf.area();
      const Rect beyond{std::uint16_t(w + 2), std::uint16_t(h + 1), 30, 30};
      const Rect huge{0, 0, 65535, 65535};
      // The areas are the whole buffer, one starting wholly outside it, one of the largest size, a
      // partial one, and the whole buffer shrunk by one.
      for (const Rect& r : {full, beyond, huge, Rect{1, 1, 3, 3}, full.inner(1)}) {
        Block{borders::ALL, text(" 🧠 Tarnwick "), Alignment::Center, {}, fg(1, 2, 3), {}}.render(r, buf);
        Paragraph{{text("😀 long text here"), text("x")}, Alignment::Right, {}}.render(r, buf);
        Clear{}.render(r, buf);
        for (const auto& piece : split(r, Direction::Vertical, {Constraint::length(3), Constraint::min(1)}))
          Paragraph{{text("ok")}, Alignment::Center, {}}.render(piece, buf);
      }
      // Writes starting left of the buffer and at the largest coordinates, with oversized width
      // limits, must be clipped.
      buf.set_string(-5, 0, "far left", {}, 100);
      buf.set_string(65535, 65535, "x", {}, 65535);
      EXPECT_EQ(buf.lines().size(), h);
    }
}

TEST(Clear, BlanksTheAreaAndResetsStyles) {
  auto b = render(4, 2, [](Buffer& buf) {
    // Clear covers the middle two columns of both border rows, leaving only the corners, and sets
    // their style to empty, dropping both the border foreground and the block background.
    Block{borders::ALL, {}, Alignment::Left, {}, fg(1, 2, 3), Style{}.with_bg(Color::rgb(9, 9, 9))}.render(buf.area(), buf);
    Clear{}.render(Rect{1, 0, 2, 2}, buf);
  });
  EXPECT_EQ(b.lines(), (Lines{"┌  ┐", "└  ┘"}));
  EXPECT_EQ(b.cell(1, 0)->style, Style{});
}

}  // namespace
}  // namespace tw::term

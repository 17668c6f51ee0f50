/*
 * Checks that Terminal sends only what differs between frames yet always leaves the backend
 * showing what was drawn. It draws through a TestBackend that keeps its own model of the screen
 * and records each write. Frames are built in a draw callback on a Frame's buffer. The backend
 * pointer is kept beside the Terminal that owns it, so tests can resize the backend, make a write
 * fail, and read its screen, cursor and byte log.
 */
#include "term/terminal.hpp"

#include <gtest/gtest.h>

#include <random>

#include "term/test_backend.hpp"
#include "term/widgets.hpp"

namespace tw::term {
namespace {

// backend points into the TestBackend that term owns, so it is valid only while term lives.
struct Fixture {
  TestBackend* backend;
  Terminal term;
};

Fixture make(std::uint16_t w, std::uint16_t h) {
  auto b = std::make_unique<TestBackend>(w, h);
  // The pointer is taken before the unique_ptr is moved into Terminal::create.
  TestBackend* raw = b.get();
  auto t = Terminal::create(std::move(b));
  return Fixture{raw, std::move(*t)};
}

// substr(1) drops the leading Esc byte of each sgr string so the failure message stays printable.
void expect_screen_matches(const TestBackend& b, const Terminal& t, int round) {
  const Buffer& want = t.screen();
  const Buffer& got = b.screen();
  ASSERT_EQ(want.area(), got.area()) << "round " << round;
  for (int y = 0; y < want.area().height; ++y)
    for (int x = 0; x < want.area().width; ++x)
      ASSERT_EQ(*got.cell(x, y), *want.cell(x, y))
          << "round " << round << " at " << x << "," << y << ": " << got.cell(x, y)->symbol << sgr(got.cell(x, y)->style).substr(1)
          << " vs " << want.cell(x, y)->symbol << sgr(want.cell(x, y)->style).substr(1);
}

TEST(Terminal, RandomFramesReplayToTheSameScreen) {
  // A fixed seed makes the 300 rounds repeat exactly. The pieces mix wide, combining,
  // variation-selector and control characters.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "Zq", " ", "字", "😀", "e\u0301", "é", "\t", "\x1b[31m", "\u0085",
                                           "\x7f", "⚠️", "─", "wide字x"};
  const std::vector<Color> colors = {Color{}, Color::rgb(1, 2, 3), Color::rgb(80, 140, 255), Color::white(),
                                     Color::dark_gray()};
  auto f = make(23, 7);
  for (int round = 0; round < 300; ++round) {
    // Rounds 49, 99 and so on resize to a width of 10 to 29 and a height of 1 to 9.
    if (round % 50 == 49) f.backend->resize(std::uint16_t(10 + rng() % 20), std::uint16_t(1 + rng() % 9));
    std::vector<std::tuple<int, int, std::string, Style>> writes;
    const int n = int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::string text;
      for (int j = int(rng() % 5); j >= 0; --j) text += pieces[rng() % pieces.size()];
      Style s;
      s.fg = colors[rng() % colors.size()];
      s.bg = colors[rng() % colors.size()];
      s.bold = rng() % 3 == 0;
      s.italic = rng() % 4 == 0;
      // x runs from -3 to 26 and y from 0 to 9, so writes fall off every edge of the screen.
      writes.emplace_back(int(rng() % 30) - 3, int(rng() % 10), text, s);
    }
    const bool cursor = rng() % 2;
    ASSERT_TRUE(f.term.draw([&](Frame& fr) {
      for (const auto& [x, y, text, s] : writes) fr.buffer().set_string(x, y, text, s, 40);
      if (cursor) fr.set_cursor(2, 0);
    }));
    expect_screen_matches(*f.backend, f.term, round);
    EXPECT_EQ(f.backend->cursor_visible(), cursor);
    if (cursor && f.backend->screen().area().height > 0) {
      EXPECT_EQ(f.backend->cursor(), (Position{2, 0}));
    }
  }
  // No byte below 0x20 other than Esc may reach the terminal, whatever control characters the
  // pieces carried.
  for (const auto& w : f.backend->writes())
    for (unsigned char ch : w) ASSERT_TRUE(ch >= 0x20 || ch == 0x1b) << int(ch);
}

TEST(Terminal, UnchangedFrameWritesNothingAndOneChangeWritesOneCell) {
  auto f = make(40, 10);
  auto frame = [&](const std::string& input) {
    return f.term.draw([&](Frame& fr) {
      Block{borders::ALL, Line{{Span{" > ", {}}}}, Alignment::Left, {}, fg(80, 140, 255), {}}.render(fr.area(), fr.buffer());
      Paragraph{{Line{{Span{input, Style{}.with_fg(Color::white())}}}}, Alignment::Left, {}}.render(Rect{1, 1, 38, 1}, fr.buffer());
      fr.set_cursor(std::uint16_t(1 + input.size()), 1);
    });
  };
  ASSERT_TRUE(frame("hello"));
  // Redrawing the same frame must add no write at all, not even an empty one.
  const std::size_t writes = f.backend->writes().size();
  ASSERT_TRUE(frame("hello"));
  EXPECT_EQ(f.backend->writes().size(), writes);
  EXPECT_EQ(f.term.last_write_bytes(), 0u);

  ASSERT_TRUE(frame("hello!"));
  EXPECT_EQ(f.term.last_write_cells(), 1u);
  // For the one changed cell, a synchronized update wraps the output. The cursor goes to row 2,
  // column 7, which is x 6 after the border and hello, and bright white is 97. The cursor then
  // ends at column 8, one past the input.
  EXPECT_EQ(f.backend->writes().back(), "\x1b[?2026h\x1b[2;7H\x1b[0;97m!\x1b[0m\x1b[2;8H\x1b[?2026l");
}

TEST(Terminal, CellsTerminalsMayDrawDifferentlyAreBlankedAndFenced) {
  auto f = make(8, 1);
  // a, the two-column emoji, b, the ideograph and c take 7 of the 8 columns.
  ASSERT_TRUE(f.term.draw([](Frame& fr) { fr.buffer().set_string(0, 0, "a\u2328\uFE0Fb\u5B57c", {}, 8); }));
  // The emoji's two columns are blanked first, it is written at its column,
  // and the next cell gets a cursor position of its own; the wide ideograph
  // is undisputed and needs none.
  EXPECT_EQ(f.backend->writes().back(),
            "\x1b[?2026h\x1b[0m\x1b[2J\x1b[1;1Ha\x1b[1;2H  \x1b[1;2H\u2328\uFE0F\x1b[1;4Hb\u5B57c\x1b[?25l\x1b[?2026l");
}

// After a resize the next frame must clear the screen, and the backend shows abc padded to the new
// 8 by 3 size.
TEST(Terminal, ResizeClearsAndRedrawsEverything) {
  auto f = make(5, 2);
  auto draw = [&] { return f.term.draw([](Frame& fr) { fr.buffer().set_string(0, 0, "abc", {}, 5); }); };
  ASSERT_TRUE(draw());
  f.backend->resize(8, 3);
  ASSERT_TRUE(draw());
  EXPECT_NE(f.backend->writes().back().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(f.backend->lines(), (std::vector<std::string>{"abc     ", "        ", "        "}));
}

TEST(Terminal, FailedWriteIsReportedAndTheNextFrameStartsAfresh) {
  auto f = make(6, 1);
  ASSERT_TRUE(f.term.draw([](Frame& fr) { fr.buffer().set_string(0, 0, "one", {}, 6); }));
  f.backend->fail_next_write("Broken pipe (os error 32)");
  auto r = f.term.draw([](Frame& fr) { fr.buffer().set_string(0, 0, "two", {}, 6); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Broken pipe (os error 32)");
  // Had the failed frame been taken as shown, this identical frame would write nothing and the
  // backend would still show one.
  ASSERT_TRUE(f.term.draw([](Frame& fr) { fr.buffer().set_string(0, 0, "two", {}, 6); }));
  EXPECT_EQ(f.backend->lines(), (std::vector<std::string>{"two   "}));
}

// sgr always opens with a reset (0), then bold 1, italic 3, and truecolour 38;2 and 48;2; white
// and dark gray map to the bright codes 97 and 100.
TEST(Terminal, StylesAreSentAsTheyAreAsked) {
  EXPECT_EQ(sgr(Style{}), "\x1b[0m");
  EXPECT_EQ(sgr(fg(1, 2, 3).with_bg(Color::rgb(4, 5, 6)).with_bold().with_italic()),
            "\x1b[0;1;3;38;2;1;2;3;48;2;4;5;6m");
  EXPECT_EQ(sgr(Style{}.with_fg(Color::white()).with_bg(Color::dark_gray())), "\x1b[0;97;100m");
}

}  // namespace
}  // namespace tw::term

// Whole frames drawn through the terminal's test backend.
#include <gtest/gtest.h>
#include <wchar.h>

#include <clocale>

#include "common/text.hpp"
#include "term/test_backend.hpp"
#include "tui/app.hpp"
#include "tui/ui.hpp"

namespace tw {
namespace {

using term::Color;
using term::Style;
using Rows = std::vector<std::string>;

struct Shot {
  Rows rows;
  bool cursor_visible = false;
  term::Position cursor;
  term::Buffer screen;

  // Dereferences the cell directly, so x and y must lie inside the drawn frame; every caller here
  // passes coordinates within the width and height it drew at.
  const Style& style(int x, int y) const { return screen.cell(x, y)->style; }
};

// 600 ms after the epoch: the busy animation's third frame.
const WallTime kTime = WallTime(std::chrono::milliseconds(600));

// Draws one frame on a fresh w by h test backend at the given wall time and copies out the rows,
// cursor state and cell buffer. A new terminal per call means each shot starts from a blank
// screen, unlike the width test further down, which reuses one terminal across frames.
Shot draw(const App& app, std::uint16_t w, std::uint16_t h, WallTime now = kTime) {
  auto backend = std::make_unique<term::TestBackend>(w, h);
  // Kept before the move, since the unique_ptr is empty afterwards; the pointer stays usable
  // because the terminal that now owns the backend lives until this function returns.
  auto* b = backend.get();
  auto terminal = term::Terminal::create(std::move(backend));
  EXPECT_TRUE(terminal.has_value());
  // The failed expectation is already recorded; an empty Shot has no rows, so a whole-frame
  // comparison fails instead of reading a missing terminal.
  if (!terminal) return {};
  EXPECT_TRUE(terminal->draw([&](term::Frame& f) { draw_ui(f, app, now); }).has_value());
  // Everything is copied out here because the backend is destroyed with the terminal when the
  // function returns.
  return {b->lines(), b->cursor_visible(), b->cursor(), b->screen()};
}

Color rgb(int r, int g, int b) { return Color::rgb(r, g, b); }

// An empty App shows the welcome screen: 3 header rows, a 17-row history pane with no top border,
// a 3-row input box and one status row make up the 24 rows.
TEST(Screen, WelcomeAt80x24) {
  const App app;
  const Shot s = draw(app, 80, 24);
  const Rows want = {
      "┌──────────────────────────────── 🧠 Tarnwick ─────────────────────────────────┐",
      "│✨ Ready                                                                      │",
      "└──────────────────────────────────────────────────────────────────────────────┘",
      "│                                                                              │",
      "│                                                                              │",
      "│                                      twk                                     │",
      "│                               Tarnwick v0.15.0                               │",
      "│                            Your tiny coding buddy                            │",
      "│                                                                              │",
      "│                  Type a message  |  /help  |  /  for commands                │",
      "│                                                                              │",
      "│               Ctrl+C/D quit  |  Ctrl+L clear  |  up/down history             │",
      "│                                                                              │",
      "│                                                                              │",
      "│                                                                              │",
      "│                                                                              │",
      "│                                                                              │",
      "│                                                                              │",
      "│                                                                              │",
      "│                                                                              │",
      "┌ > ───────────────────────────────────────────────────────────────────────────┐",
      "│Ask me anything or type / for commands...                                     │",
      "└──────────────────────────────────────────────────────────────────────────────┘",
      "Tarnwick v0.15.0                                       💡 Ctrl+C/D: quit | /help",
  };
  // The whole frame is compared row by row, so any shift of a border or a centred line fails here.
  EXPECT_EQ(s.rows, want);
  EXPECT_TRUE(s.cursor_visible);
  // Column 1, row 21 is the first column inside the input box: with no text, the cursor sits at
  // its start even though the placeholder fills the row.
  EXPECT_EQ(s.cursor, (term::Position{1, 21}));

  EXPECT_EQ(s.style(0, 0).fg, rgb(80, 140, 255));   // header border
  EXPECT_EQ(s.style(40, 1).bg, rgb(25, 35, 60));    // header background
  EXPECT_EQ(s.style(3, 1).fg, rgb(80, 140, 255));   // "Ready" label
  EXPECT_EQ(s.style(0, 5).fg, rgb(60, 80, 120));    // history side border
  EXPECT_EQ(s.style(10, 10).bg, rgb(15, 17, 26));   // history background
  // Column 39 of row 5 is the first letter of the centred logo word; it and the next two letters
  // each get a lighter blue, all bold on the history background.
  EXPECT_EQ(s.style(39, 5), Style{}.with_fg(rgb(100, 160, 255)).with_bg(rgb(15, 17, 26)).with_bold());  // "t"
  EXPECT_EQ(s.style(40, 5).fg, rgb(120, 175, 255));
  EXPECT_EQ(s.style(41, 5).fg, rgb(140, 190, 255));
  // Row 7 holds the tagline, drawn italic in a muted colour.
  EXPECT_TRUE(s.style(33, 7).italic);
  EXPECT_EQ(s.style(33, 7).fg, rgb(80, 90, 120));
  EXPECT_EQ(s.style(20, 9).fg, rgb(140, 150, 180));  // "Type a message"
  EXPECT_EQ(s.style(35, 9).fg, rgb(80, 90, 120));    // "|"
  // The placeholder is dark gray on the input box's own background, not the history one.
  EXPECT_EQ(s.style(2, 21), Style{}.with_fg(Color::dark_gray()).with_bg(rgb(20, 25, 40)));  // placeholder
  EXPECT_EQ(s.style(0, 20).fg, rgb(80, 140, 255));   // input border
  // The status row has its own background, distinct from the header, history and input areas.
  EXPECT_EQ(s.style(5, 23), Style{}.with_fg(rgb(160, 170, 190)).with_bg(rgb(30, 35, 50)));  // status line
}

// A busy state with planning and search on: the title gains tags, the header gains a centre
// animation and a right-aligned model label, and the input box turns into a "..." box with no
// cursor.
TEST(Screen, BusyHeaderAndInput) {
  App app;
  app.busy = true;
  app.planning_mode = true;
  app.search_grounding = true;
  app.model_label = "Gemini 3 Flash";
  // Suggestions are set on purpose: the expected rows below contain no pop-up, which shows that
  // busy suppresses it.
  app.command_suggestions = {{"/help", "Show help"}};  // pop-ups are not drawn while busy
  app.show_tasks = false;
  // At 8 rows high only one history row, row 3, is left between the header and the input box.
  const Shot s = draw(app, 80, 8);
  const Rows want = {
      "┌────────────────────────── 🧠 Tarnwick [PLAN] [WEB] ──────────────────────────┐",
      "│🫐 Thinking                   🫐  thinking ...                  Gemini 3 Flash│",
      "└──────────────────────────────────────────────────────────────────────────────┘",
      "│                                                                              │",
      "┌ ... ─────────────────────────────────────────────────────────────────────────┐",
      "│                                                                              │",
      "└──────────────────────────────────────────────────────────────────────────────┘",
      "Tarnwick v0.15.0                                       💡 Ctrl+C/D: quit | /help",
  };
  EXPECT_EQ(s.rows, want);
  // While busy the cursor is hidden, even though the input box is still drawn.
  EXPECT_FALSE(s.cursor_visible);
  // The input box border turns amber while busy; the same colour is checked again for a busy
  // multi-line input further down.
  EXPECT_EQ(s.style(0, 4).fg, rgb(180, 160, 100));
  EXPECT_EQ(s.style(35, 1).fg, rgb(160, 200, 255));
  EXPECT_EQ(s.style(70, 1).fg, rgb(140, 180, 140));

  // The dots grow and shrink with the wall clock, one step per 300 ms.
  const char* centre[] = {"thinking .   ", "thinking ..  ", "thinking ... ", "thinking ..  ", "thinking .   "};
  for (int i = 0; i < 5; ++i) {
    // Five draws at 1.5 s, 1.8 s, 2.1 s, 2.4 s and 2.7 s, so consecutive frames differ by one 300
    // ms step of the animation.
    const Shot t = draw(app, 80, 8, WallTime(std::chrono::milliseconds(1500 + 300 * i)));
    // Each expected phrase is padded to 13 characters, so the centre keeps a fixed width whatever
    // the dot count and the text around it never shifts.
    EXPECT_NE(t.rows[1].find(std::string("\U0001FAD0  ") + centre[i]), std::string::npos) << i << ": " << t.rows[1];
  }

  // Idle with the plain label and no model: nothing in the centre or on the right.
  app.busy = app.planning_mode = app.search_grounding = false;
  app.command_suggestions.clear();
  app.model_label = "Ready";
  // A narrower 40-column frame: the title re-centres and, with the plain "Ready" label, no model
  // text appears on the right.
  const Shot idle = draw(app, 40, 8);
  EXPECT_EQ(idle.rows[0], "┌──────────── 🧠 Tarnwick ─────────────┐");
  EXPECT_EQ(idle.rows[1], "│✨ Ready                              │");
  // Turning search on adds the [WEB] tag to the title while the header row itself stays idle.
  app.search_grounding = true;
  app.model_label = "Connecting...";
  const Shot web = draw(app, 40, 8);
  EXPECT_EQ(web.rows[0], "┌───────── 🧠 Tarnwick [WEB] ──────────┐");
  // The label "Connecting..." has 13 characters, so in the 12 columns of the right side its last
  // dot is dropped.
  EXPECT_EQ(web.rows[1], "│✨ Ready                  Connecting..│");  // the right 30 % is 12 columns
}

// One message of each kind, with the assistant one using headings, bold, inline code, a bullet, a
// numbered item, a fenced block and a rule, to pin down how each renders.
TEST(Screen, HistoryWithEveryKind) {
  App app;
  // In the expected rows each entry is followed by one blank line. Markdown markers are removed:
  // "#" and "**" vanish, "-" becomes a bullet, the fence becomes an indented "--- cpp ---" line
  // and "---" becomes a 60-column rule.
  app.messages = {
      {MessageKind::User, "Explain the parser"},
      {MessageKind::Assistant,
       "# Parser\nIt reads **tokens** with `next()`.\n- skips blanks\n2. stops at EOF\n```cpp\nint x = 1;\n```\n---"},
      {MessageKind::ToolCall, "read_file(path=src/parser.cpp)"},
      {MessageKind::ToolResult, "[read_file] src/parser.cpp"},
      {MessageKind::Status, "Compacted"},
      {MessageKind::Error, "rate limited"},
      {MessageKind::ModelInfo, "Gemini 2.5 Pro"},
  };
  app.input = "next";
  // The cursor is a byte offset into the input; 4 is the end of "next", which puts it at column 5,
  // after the border.
  app.cursor = 4;
  const Shot s = draw(app, 80, 28);
  const Rows want = {
      "┌──────────────────────────────── 🧠 Tarnwick ─────────────────────────────────┐",
      "│✨ Ready                                                                      │",
      "└──────────────────────────────────────────────────────────────────────────────┘",
      "│👤 Explain the parser                                                         │",
      "│                                                                              │",
      "│Parser                                                                        │",
      "│It reads tokens with next().                                                  │",
      "│• skips blanks                                                                │",
      "│2. stops at EOF                                                               │",
      "│  --- cpp ---                                                                 │",
      "│int x = 1;                                                                    │",
      "│────────────────────────────────────────────────────────────                  │",
      "│                                                                              │",
      "│  🔩 read_file(path=src/parser.cpp)                                           │",
      "│                                                                              │",
      "│  ✅ [read_file] src/parser.cpp                                               │",
      "│                                                                              │",
      "│  💬 Compacted                                                                │",
      "│                                                                              │",
      "│⚠️  rate limited                                                              │",
      "│                                                                              │",
      "│Gemini 2.5 Pro                                                                │",
      "│                                                                              │",
      "│                                                                              │",
      "┌ > ───────────────────────────────────────────────────────────────────────────┐",
      "│next                                                                          │",
      "└──────────────────────────────────────────────────────────────────────────────┘",
      "Tarnwick v0.15.0                                       💡 Ctrl+C/D: quit | /help",
  };
  EXPECT_EQ(s.rows, want);
  // Column 5 = 1 border column + 4 columns of "next"; row 25 is the input text row of a 28-row
  // frame.
  EXPECT_EQ(s.cursor, (term::Position{5, 25}));
  EXPECT_EQ(s.style(2, 25).fg, Color::white());
  const Color history_bg = rgb(15, 17, 26);
  // Column 10 of row 6 is the "t" of "tokens" (the "I" sits at column 1), which was wrapped in **
  // and is therefore bold.
  EXPECT_EQ(s.style(10, 6), Style{}.with_fg(rgb(220, 225, 240)).with_bg(history_bg).with_bold());  // **tokens**
  // Column 22 is the "n" of the inline code: its own green colour on a darker code background.
  EXPECT_EQ(s.style(22, 6), Style{}.with_fg(rgb(180, 200, 160)).with_bg(rgb(30, 35, 55)));        // `next()`
  // A code line's background covers its text only.
  EXPECT_EQ(s.style(10, 10).bg, rgb(30, 35, 55));
  // "int x = 1;" fills columns 1 to 10, so column 11 already shows the plain history background.
  EXPECT_EQ(s.style(11, 10).bg, history_bg);
  // The heading line loses its "#" and is drawn bold in light blue from column 1.
  EXPECT_EQ(s.style(1, 5), Style{}.with_fg(rgb(140, 190, 255)).with_bg(history_bg).with_bold());  // heading
  // Row 17 is the status entry, whose text is italic.
  EXPECT_TRUE(s.style(5, 17).italic);  // status
}

// Thirty suggestions with the 16th selected: the pop-up shows at most ten rows and scrolls so the
// selection is the last visible one, here items 7 to 16.
TEST(Screen, CommandPopupWith30RowsAndSelectionInTheMiddle) {
  App app;
  for (int i = 1; i <= 30; ++i)
    app.command_suggestions.push_back({"/command-" + std::to_string(i), "Does thing number " + std::to_string(i)});
  // Names get a 14-column field; this 17-character name overruns it and runs straight into its
  // description without a gap.
  app.command_suggestions[9].name = "/a-very-long-name";  // names are padded, never cut
  app.command_selection = 15;
  app.input = "/";
  app.cursor = 1;
  // 44 by 20 leaves room above the input box (rows 16 to 18) for the pop-up's ten rows and two
  // borders.
  const Shot s = draw(app, 44, 20);
  const Rows want = {
      "┌────────────── 🧠 Tarnwick ───────────────┐",
      "│✨ Ready                                  │",
      "└──────────────────────────────────────────┘",
      "│                                          │",
      "│┌ Commands (7/30) ────────────────────────┐",
      "││/command-7    Does thing number 7        │",
      "││/command-8    Does thing number 8        │",
      "││/command-9    Does thing number 9        │",
      "││/a-very-long-nameDoes thing number 10    │",
      "││/command-11   Does thing number 11       │",
      "││/command-12   Does thing number 12       │",
      "││/command-13   Does thing number 13       │",
      "││/command-14   Does thing number 14       │",
      "││/command-15   Does thing number 15       │",
      "││/command-16   Does thing number 16       │",
      "│└─────────────────────────────────────────┘",
      "┌ > ───────────────────────────────────────┐",
      "│/                                         │",
      "└──────────────────────────────────────────┘",
      "Tarnwick v0.15.0   💡 Ctrl+C/D: quit | /help",
  };
  // The title's "(7/30)" is the 1-based position of the first visible row out of the total,
  // matching the rows 7 to 16 shown.
  EXPECT_EQ(s.rows, want);
  EXPECT_TRUE(s.cursor_visible);
  // Column 2 follows the single "/" typed; row 17 is the input text row.
  EXPECT_EQ(s.cursor, (term::Position{2, 17}));
  // The pop-up (44 wide from column 1) is clipped to the frame; the selected
  // row's background covers the whole inner row, others keep the pop-up's.
  for (int x = 2; x < 43; ++x) EXPECT_EQ(s.style(x, 14).bg, rgb(50, 70, 110)) << x;
  // An unselected row keeps the pop-up's darker blue background.
  EXPECT_EQ(s.style(30, 13).bg, rgb(30, 40, 65));
  // The selected name is bold light blue on the highlight.
  EXPECT_EQ(s.style(3, 14), Style{}.with_fg(rgb(140, 190, 255)).with_bg(rgb(50, 70, 110)).with_bold());
  // Descriptions use a muted gray-blue foreground.
  EXPECT_EQ(s.style(20, 13).fg, rgb(130, 140, 160));
  // The pop-up border at its top-left corner uses the same blue as the header border.
  EXPECT_EQ(s.style(1, 4).fg, rgb(80, 140, 255));
}

// The pop-up's title count and description cut, checked at several item counts, selections and
// input box widths.
TEST(Screen, CommandPopupTitlesAndDescriptions) {
  struct Case {
    std::size_t count;
    std::optional<std::size_t> selection;
    // The frame width equals the input box's width, which bounds the pop-up drawn over the history
    // pane.
    std::uint16_t width;  // the input box's width
    std::string title_row, first_row;
  } cases[] = {
      {3, std::nullopt, 40, "│┌ Commands ───────────────────────────┐", "││/c0           Abcdefghijkl           │"},
      {10, 9, 40, "│┌ Commands ───────────────────────────┐", "││/c0           Abcdefghijkl           │"},
      {11, 10, 40, "│┌ Commands (2/11) ────────────────────┐", "││/c1           Abcdefghijkl           │"},
      {11, std::nullopt, 40, "│┌ Commands (1/11) ────────────────────┐", "││/c0           Abcdefghijkl           │"},
      // room = inner width - 15 = 10: a 12-character description shows 7 and "...".
      {1, std::nullopt, 28, "│┌ Commands ───────────────┐", "││/c0           Abcdefg... │"},
      // room 4 still shows "A..."; room 3 leaves the description out.
      {1, std::nullopt, 22, "│┌ Commands ─────────┐", "││/c0           A... │"},
      {1, std::nullopt, 21, "│┌ Commands ────────┐", "││/c0               │"},
      // the pop-up is at most 50 columns wide
      {1, std::nullopt, 70, "│┌ Commands ──────────────────────────────────────┐", "││/c0           Abcdefghijkl                      │"},
  };
  for (const auto& c : cases) {
    App app;
    // Every description is the same 12 characters, so only the available room changes how it is
    // cut.
    for (std::size_t i = 0; i < c.count; ++i) app.command_suggestions.push_back({"/c" + std::to_string(i), "Abcdefghijkl"});
    app.command_selection = c.selection;
    const std::uint16_t height = 20;
    const Shot s = draw(app, c.width, height);
    // The input box starts at row 16 of 20 and the pop-up sits directly above it, min(count, 10)
    // rows plus two borders high; for 3 items top is 16 - 5 = 11, for 11 items 16 - 12 = 4.
    const std::size_t top = 16 - (std::min<std::size_t>(c.count, 10) + 2);
    // Only prefixes are compared, since the pop-up may be narrower than the frame and the rest of
    // the row belongs to the history pane.
    EXPECT_EQ(s.rows[top].substr(0, c.title_row.size()), c.title_row) << c.count << " at " << c.width;
    EXPECT_EQ(s.rows[top + 1].substr(0, c.first_row.size()), c.first_row) << c.count << " at " << c.width;
  }
  // Names and descriptions are measured in columns, tabs drawn as spaces.
  App wide;
  // The name "/" plus one wide character takes 3 columns and is padded with 11 spaces to the
  // 14-column field; the nine wide characters of the description take 18 columns.
  wide.command_suggestions = {{"/\u4e2d", "\u4e2d\u6587\u8bf4\u660e\u6587\u5b57\u5f88\u957f"}, {"/t", "a\tb"}};
  const Shot s = draw(wide, 28, 20);
  // At width 28 the room is 10: 7 columns before "..." hold only three wide characters (6
  // columns), so the spare column becomes padding and two spaces precede the border.
  EXPECT_EQ(s.rows[13], "││/\u4e2d" + std::string(11, ' ') + "\u4e2d\u6587\u8bf4...  │");
  // The tab in "a\tb" expands to the next multiple of 4, so "a" is followed by three spaces.
  EXPECT_EQ(s.rows[14], "││/t" + std::string(12, ' ') + "a   b      │");
}

// File suggestions appear after an "@" in the input, with long paths cut from the left so their
// ends stay visible.
TEST(Screen, FilePopup) {
  App app;
  app.file_suggestions = {"src/main.cpp", "docs/a/very/long/path/to/the/file.md",
                          "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9.md",
                          "\u8d44\u6599/\u8bbe\u8ba1/\u754c\u9762/\u8bf4\u660e\u6587\u6863.md"};
  app.file_selection = 1;
  app.input = "see @";
  app.cursor = 5;
  // Input box 24 wide: the pop-up starts one column in and is clipped to the
  // frame; inner width 21, so long paths keep the whole characters of their
  // last 18 columns.
  const Shot s = draw(app, 24, 14);
  const Rows want = {
      "┌──── 🧠 Tarnwick ─────┐",
      "│✨ Rea                │",
      "└──────────────────────┘",
      "│                      │",
      "│┌ @ Files ────────────┐",
      "││src/main.cpp         │",
      "││...ath/to/the/file.md│",
      "││\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9.md      │",
      "││.../\u754c\u9762/\u8bf4\u660e\u6587\u6863.md │",
      "│└─────────────────────┘",
      "┌ > ───────────────────┐",
      "│see @                 │",
      "└──────────────────────┘",
      "Tarnwick v0.15.0💡 Ctrl+",
  };
  EXPECT_EQ(s.rows, want);
  // The "@ Files" pop-up border is green rather than the command pop-up's blue.
  EXPECT_EQ(s.style(1, 4).fg, rgb(100, 200, 150));
  // Row 6 is the selected second path: bold green text on the shared selection background.
  EXPECT_EQ(s.style(3, 6), Style{}.with_fg(rgb(130, 200, 170)).with_bg(rgb(50, 70, 110)).with_bold());
  // The highlight reaches column 20, the last inner column before the clipped right border.
  EXPECT_EQ(s.style(20, 6).bg, rgb(50, 70, 110));
  // Unselected rows keep the pop-up background.
  EXPECT_EQ(s.style(3, 5).bg, rgb(30, 40, 65));
  // A command list takes precedence over files.
  app.command_suggestions = {{"/help", "Show help"}};
  // With one command the pop-up is 3 rows high above the input box, which starts at row 10, so the
  // command sits on row 8 where the file list would otherwise be.
  EXPECT_NE(draw(app, 24, 14).rows[8].find("/help"), std::string::npos);
}

// The status row's context gauge: an 8-cell bar, used and limit in thousands, and totals. Taking
// 4000 of 5000 (80 %) fills 6 cells with "|" and no warning, while 13000 of 16000 (81.25 %) fills
// 7 with "!" and adds a warning sign. A zero limit shows a full warning bar when tokens are used
// and an empty bar when none are.
TEST(Screen, ContextGaugeAtItsBoundaries) {
  struct Case {
    std::uint32_t ctx, limit;
    const char* status_row;
  } cases[] = {
      {0, 160000, "Tarnwick v0.15.0                      [        ] 0.0K/160K ctx  In:1.5K Out:2.0M"},
      {4000, 5000, "Tarnwick v0.15.0                        [||||||  ] 4.0K/5K ctx  In:1.5K Out:2.0M"},
      {13000, 16000, "Tarnwick v0.15.0                    [!!!!!!! ] 13.0K/16K ctx ⚠  In:1.5K Out:2.0M"},
      {160000, 160000, "Tarnwick v0.15.0                  [!!!!!!!!] 160.0K/160K ctx ⚠  In:1.5K Out:2.0M"},
      {7, 0, "Tarnwick v0.15.0                      [!!!!!!!!] 0.0K/0K ctx ⚠  In:1.5K Out:2.0M"},
      {0, 0, "Tarnwick v0.15.0                        [        ] 0.0K/0K ctx  In:1.5K Out:2.0M"},
  };
  for (const auto& c : cases) {
    App app;
    app.context_tokens = c.ctx;
    app.context_limit = c.limit;
    app.total_input_tokens = 1500;
    app.total_output_tokens = 2000000;
    // The status row is always the frame's last row.
    const std::string row = draw(app, 80, 8).rows.back();
    EXPECT_EQ(row, c.status_row) << c.ctx << "/" << c.limit;
    // display_width counts columns, not bytes, so a row with the warning sign still measures
    // exactly 80.
    EXPECT_EQ(display_width(row), 80u) << "the right text ends at the row's edge";
  }
}

// Rows of the history pane's inner area (between the side borders).
Rows pane(const Shot& s) {
  // Rows 3 up to size - 5 are the pane: the 3 header rows and the 4 bottom rows (input box and
  // status) are skipped, so a 12-row frame yields 5 rows.
  Rows out;
  for (std::size_t y = 3; y + 4 < s.rows.size(); ++y) {
    std::string row;
    // Columns 1 to width - 2 exclude the side borders; cell symbols are read from the buffer
    // rather than the text rows.
    for (int x = 1; x + 1 < s.screen.area().width; ++x) row += s.screen.cell(x, int(y))->symbol;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

TEST(Screen, ScrollingAndIndicator) {
  // Four entries of two lines each (8 lines) in a pane 5 rows high and 30 wide.
  App app;
  // Each ModelInfo entry takes two lines, its text and a blank, so four entries make 8 lines.
  for (int i = 1; i <= 4; ++i) app.messages.push_back({MessageKind::ModelInfo, "entry " + std::to_string(i)});
  struct Case {
    std::uint16_t scroll;
    Rows want;
  } cases[] = {
      {0, {"", "entry 3", "", "entry 4", ""}},
      {1, {"entry 2               [7/8 lines]", "", "entry 3", "", "entry 4"}},
      {3, {"entry 1               [5/8 lines]", "", "entry 2", "", "entry 3"}},
      // Past the top: the first lines, and the indicator reads the pane height.
      {500, {"entry 1               [5/8 lines]", "", "entry 2", "", "entry 3"}},
      {65535, {"entry 1               [5/8 lines]", "", "entry 2", "", "entry 3"}},
  };
  for (const auto& c : cases) {
    app.scroll = c.scroll;
    const Shot s = draw(app, 37, 12);
    EXPECT_EQ(pane(s), c.want) << c.scroll;
  }
  app.scroll = 1;
  const Shot s = draw(app, 37, 12);
  // Row 3 is the indicator row; the text is yellow on its own grayer box.
  EXPECT_EQ(s.style(34, 3), Style{}.with_fg(rgb(200, 180, 100)).with_bg(rgb(40, 45, 60)));
  EXPECT_EQ(s.style(35, 3).bg, rgb(40, 45, 60));  // the box is one column wider than the text
  EXPECT_EQ(s.style(22, 3).bg, rgb(40, 45, 60));
  // Column 21, just left of the indicator box, still has the pane background.
  EXPECT_EQ(s.style(21, 3).bg, rgb(15, 17, 26));

  // Too narrow for the indicator: inner width 14 is not above 13 + 1.
  EXPECT_EQ(pane(draw(app, 16, 12))[0], "entry 2");
  // At 17 the inner width is 15, which leaves room for the indicator, and the entry text is cut to
  // one character to make way for it.
  EXPECT_EQ(pane(draw(app, 17, 12))[0], "e [7/8 lines]");

  // A history shorter than the pane starts at its top, with no indicator at any scroll.
  App short_app;
  short_app.messages = {{MessageKind::ModelInfo, "only"}};
  short_app.scroll = 3;
  // With one entry (2 lines) in a 5-row pane, the text starts at the top and the scroll of 3 has
  // no effect.
  EXPECT_EQ(pane(draw(short_app, 37, 12)), (Rows{"only", "", "", "", ""}));
}

// 40,000 entries give 80,000 lines, more than a 16-bit scroll can cover.
TEST(Screen, HistoryLongerThan65535Lines) {
  App app;
  for (int i = 0; i < 40000; ++i) app.messages.push_back({MessageKind::ModelInfo, "entry " + std::to_string(i)});
  // 80,000 lines, pane 5 high: the newest still show at the bottom, and a full
  // 16-bit scroll reaches line 14,460.
  EXPECT_EQ(pane(draw(app, 40, 12)), (Rows{"", "entry 39998", "", "entry 39999", ""}));
  app.scroll = 65535;
  EXPECT_EQ(pane(draw(app, 40, 12)), (Rows{"entry 7230       [14465/80000 lines]", "", "entry 7231", "", "entry 7232"}));
}

// A terminal as tmux and most terminals size characters: glibc's wcwidth for
// each code point, a character after U+200D joining its cell. One that
// follows current Unicode also draws emoji ZWJ sequences and emoji with
// U+FE0F two columns wide; tmux 3.3a keeps them narrow and draws code points
// its table does not know (unassigned, noncharacters, newer) as nothing.
term::TerminalWidths terminal_widths(bool current_unicode) {
  term::TerminalWidths t;
  t.width = [current_unicode](char32_t cp) {
    // wcwidth answers by the current LC_CTYPE locale, which the test below sets before any backend
    // is built.
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    // A negative wcwidth means the code point is unknown: the current-Unicode model falls back to
    // the program's own char_width, while the older model passes the negative width to the backend
    // as is.
    return w >= 0 || !current_unicode ? w : char_width(cp);
  };
  // Only the current-Unicode model widens ZWJ sequences and emoji followed by U+FE0F.
  t.clusters_widen = current_unicode;
  return t;
}

TEST(Screen, TerminalsWidthsKeepEveryColumnInPlace) {
  // Without a UTF-8 locale wcwidth would not know the non-ASCII code points at all, so the test
  // skips; the locale stays set for the rest of the process.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  App app;
  // Eight rounds of eight messages give enough history for ten pages of scrolling. Each round
  // mixes combining marks, conjoining jamo, ZWJ families, U+FE0F, bidi controls and code points
  // that older width tables lack.
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    const std::string hindi = "\u0939\u093F\u0928\u094D\u0926\u0940 \u092A\u093E\u0920 ";
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    app.messages.push_back({MessageKind::User, hindi + n + " end"});
    app.messages.push_back({MessageKind::Status, "\u1112\u1161\u11AB\u1100\u1173\u11AF.txt " + n});
    app.messages.push_back({MessageKind::Assistant, "family " + family + " and \u2328\uFE0F keys " + n});
    // This message carries U+202E, a right-to-left override, which the final loop checks never
    // reaches the terminal.
    app.messages.push_back({MessageKind::ToolCall, "\u5B57 \u0915\u094D\u200D\u0937 \U0001FAE8 x\u202Eevil.exe " + n});
    // Joiners that join nothing: at a line's or a span's end, before a space or ASCII.
    app.messages.push_back({MessageKind::Assistant, "joiner a\u200D\nbold **\U0001F468\u200D**\U0001F469 tail " + n +
                                                        "\n- item \U0001F468\u200D\n\U0001F468\u200D x\u200Dy"});
    app.messages.push_back({MessageKind::User, "\U0001F468\u200D"});
    // Unassigned, noncharacters and newer than the terminal's table; marks that start a span.
    app.messages.push_back({MessageKind::Assistant, "new \u2FFC\u31EF\uA7CB\u1C89 none \uFFFE\uFFFF\uFDD0\u0378 "
                                                    "wide \U0002A6E0\U0002B739 e\u0ECE **cafe**\u0301 \u200Fx\u061C " + n});
    app.messages.push_back({MessageKind::ToolResult, "\U0001FAE9\U000E0080 \u2028" + n});
  }
  const struct {
    const char* name;
    bool current_unicode;
  } terminals[] = {{"a terminal that follows current Unicode", true}, {"tmux 3.3a", false}};
  for (const auto& t : terminals) {
    // A 48 by 16 model terminal that measures characters as the chosen terminal would, so its
    // screen shows what that terminal would display.
    auto owned = std::make_unique<term::TestBackend>(48, 16, terminal_widths(t.current_unicode));
    // Reference taken before ownership moves into the terminal; it stays valid while the terminal
    // lives.
    term::TestBackend& model = *owned;
    auto terminal = term::Terminal::create(std::move(owned));
    ASSERT_TRUE(terminal);
    // What the program holds is what the terminal shows, except that a cell
    // the terminal draws narrower than meant shows blanks in its other columns.
    auto check = [&](int frame) {
      const term::Buffer& want = terminal->screen();
      const term::Buffer& got = model.screen();
      for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 48;) {
          const term::Cell& w = *want.cell(x, y);
          const term::Cell& g = *got.cell(x, y);
          const term::Cell* right = want.cell(x + 1, y);
          // A cell counts as two columns when the next cell continues it and it is not itself a
          // continuation.
          const int width = right && right->is_continuation() && !w.is_continuation() ? 2 : 1;
          // Cells whose width the two sides may judge differently get the looser check only under
          // the older-table model; everything else must match exactly.
          if (t.current_unicode || !is_disputed_symbol(w.symbol)) {
            ASSERT_EQ(g, w) << t.name << ", frame " << frame << " at " << x << "," << y << ": " << model.lines()[y];
          } else {
            // What its table knows of the cell, or blanks where it knows nothing.
            std::string known;
            // Rebuilds the part of the symbol that the older table knows, dropping each code point
            // for which wcwidth returns a negative value.
            for (std::size_t pos = 0; pos < w.symbol.size();) {
              const std::size_t start = pos;
              if (::wcwidth(static_cast<wchar_t>(next_code_point(w.symbol, pos))) >= 0)
                known += w.symbol.substr(start, pos - start);
            }
            EXPECT_TRUE(g.symbol == known || g.symbol == " ")
                << t.name << " at " << x << "," << y << ": " << g.symbol << " for " << w.symbol;
            EXPECT_EQ(g.style, w.style);
            // The other columns of a cell drawn narrower than meant must be blank or empty, never
            // leftover text.
            for (int k = 1; k < width; ++k) {
              const std::string& rest = got.cell(x + k, y)->symbol;
              EXPECT_TRUE(rest == " " || rest.empty()) << t.name << " at " << x + k << "," << y << ": " << rest;
            }
          }
          x += width;
        }
        // Rows 3 to 11 are the history pane of a 16-row frame; a miscounted width would push the
        // right border off column 47.
        if (y >= 3 && y < 12) {
          EXPECT_EQ(got.cell(47, y)->symbol, "\u2502") << "the right border stays";
        }
      }
    };
    // Ten pages up and ten down: each frame sends only what changed.
    int frame = 0;
    app.scroll = 0;
    // The first frame is drawn in full; later ones send only the cells that changed.
    ASSERT_TRUE(terminal->draw([&](term::Frame& f) { draw_ui(f, app, kTime); }));
    check(frame++);
    // Ten PageUp presses then ten PageDown presses redraw the same terminal, so a width mismatch
    // would leave stale cells that check catches.
    for (const auto code : {term::KeyCode::PageUp, term::KeyCode::PageDown})
      for (int i = 0; i < 10; ++i) {
        handle_key(app, term::KeyEvent{code});
        ASSERT_TRUE(terminal->draw([&](term::Frame& f) { draw_ui(f, app, kTime); }));
        check(frame++);
      }
    // Equal numbers of pages up and down return the scroll to the bottom.
    EXPECT_EQ(app.scroll, 0);
    // A family typed key by key: the input ends in a joiner on the way.
    for (const char32_t ch : std::u32string_view(U"\U0001F468\u200D\U0001F469\u200D\U0001F467x")) {
      // Each character is typed and drawn on its own, so intermediate frames end the input in a
      // joiner or a half-built family.
      handle_key(app, term::KeyEvent{term::KeyCode::Char, ch});
      ASSERT_TRUE(terminal->draw([&](term::Frame& f) { draw_ui(f, app, kTime); }));
      check(frame++);
    }
    // Every byte sequence written to the terminal is searched, so no frame at any step may emit
    // these bidi controls.
    for (const auto& bytes : model.writes())
      for (const char* bidi : {"\u202E", "\u200F", "\u061C"})
        EXPECT_EQ(bytes.find(bidi), std::string::npos) << "a bidi control reached the terminal";
  }
}

// A replaced history with the same number of entries and lines must still show its new text.
TEST(Screen, ReplacedHistoryOfTheSameLengthIsShown) {
  App app;
  app.messages = {{MessageKind::User, "old question"}, {MessageKind::Assistant, "old answer"}};
  EXPECT_EQ(pane(draw(app, 40, 12))[2], "old answer");
  // The replacement has two entries, like the old history, so only the content differs.
  app.replace_messages({{MessageKind::User, "restored question"}, {MessageKind::Assistant, "restored answer"}});
  const Rows rows = pane(draw(app, 40, 12));
  EXPECT_EQ(rows[0], "👤 restored question");
  EXPECT_EQ(rows[2], "restored answer");
  // Cleared: the welcome screen, then a new history of the same length.
  app.replace_messages({});
  // After an empty replacement, pane row 3 holds the welcome screen's version line.
  EXPECT_EQ(pane(draw(app, 40, 12))[3].find("Tarnwick v0.15.0") != std::string::npos, true);
  app.messages = {{MessageKind::User, "new"}, {MessageKind::Assistant, "fresh"}};
  // A new history of the same length, assigned directly, is drawn in place of the welcome screen.
  EXPECT_EQ(pane(draw(app, 40, 12))[2], "fresh");
}

// The input box at 42 by 10: title row 6, text row 7. The cursor is a byte offset turned into
// columns; for "héllo 世界 🎉 x", byte 20 is the end, 15 columns, so x = 16, and byte 14 comes after
// "héllo 世界 ", 11 columns, so x = 12.
TEST(Screen, InputBoxAndCursor) {
  struct Case {
    std::string input;
    std::size_t cursor;
    bool busy;
    std::string title_row, text_row;
    // In the cases, multi-line input shows "[NL] " and the last line only. For "a\nb", byte 3
    // gives 1 + 5 + 1 = 7, and byte 0, before that line, puts the cursor at its start, 6. A tab
    // counts within the shown line: "\tb" gives 1 + 5 + 5 = 11.
    std::optional<std::uint16_t> cursor_x;  // none: the cursor is hidden
  } cases[] = {
      {"", 0, false, "┌ > ─────────────────────────────────────┐", "│Ask me anything or type / for commands..│", 1},
      {"", 0, true, "┌ ... ───────────────────────────────────┐", "│                                        │", std::nullopt},
      {"h\u00e9llo", 3, false, "┌ > ─────────────────────────────────────┐", "│h\u00e9llo                                   │", 3},
      // The cursor stands after the columns of the text before it.
      {"\u4e2d\u6587", 6, false, "┌ > ─────────────────────────────────────┐", "│\u4e2d\u6587                                    │", 5},
      {"h\u00e9llo \u4e16\u754c \U0001F389 x", 20, false, "┌ > ─────────────────────────────────────┐",
       "│h\u00e9llo \u4e16\u754c \U0001F389 x                         │", 16},
      {"h\u00e9llo \u4e16\u754c \U0001F389 x", 14, false, "┌ > ─────────────────────────────────────┐",
       "│h\u00e9llo \u4e16\u754c \U0001F389 x                         │", 12},
      // A tab is drawn and counted up to the next multiple of 4 columns.
      {"a\tb", 3, false, "┌ > ─────────────────────────────────────┐", "│a   b                                   │", 6},
      {"a\tb", 1, false, "┌ > ─────────────────────────────────────┐", "│a   b                                   │", 2},
      {"\t\u4e2d\tx", 6, false, "┌ > ─────────────────────────────────────┐", "│    \u4e2d  x                               │", 10},
      {"one\n\tb", 6, false, "┌ > (multi-line, \\ + Enter) ─────────────┐", "│[2L]     b                              │", 11},
      {"a\nb", 3, false, "┌ > (multi-line, \\ + Enter) ─────────────┐", "│[2L] b                                  │", 7},
      {"a\nb", 0, false, "┌ > (multi-line, \\ + Enter) ─────────────┐", "│[2L] b                                  │", 6},
      {"a\n", 2, false, "┌ > (multi-line, \\ + Enter) ─────────────┐", "│[1L] a                                  │", 6},
      {"one\r\ntwo\n\nfour", 15, false, "┌ > (multi-line, \\ + Enter) ─────────────┐", "│[4L] four                               │", 10},
      {"a\nb", 3, true, "┌ ... ───────────────────────────────────┐", "│[2L] b                                  │", std::nullopt},
      {"typing", 6, true, "┌ ... ───────────────────────────────────┐", "│typing                                  │", std::nullopt},
      // Text past the box is cut; the cursor stays on the screen.
      {std::string(60, 'x'), 60, false, "┌ > ─────────────────────────────────────┐", "│" + std::string(40, 'x') + "│", 41},
  };
  for (const auto& c : cases) {
    App app;
    app.input = c.input;
    app.cursor = c.cursor;
    app.busy = c.busy;
    // Each case gets a fresh App, so no state carries over between cases.
    const Shot s = draw(app, 42, 10);
    EXPECT_EQ(s.rows[6], c.title_row) << c.input;
    EXPECT_EQ(s.rows[7], c.text_row) << c.input;
    // When no cursor column is expected, the cursor must be hidden; busy hides it in every busy
    // case.
    EXPECT_EQ(s.cursor_visible, c.cursor_x.has_value()) << c.input;
    if (c.cursor_x && s.cursor_visible) {
      // The cursor row is always 7, the text row, including for multi-line input.
      EXPECT_EQ(s.cursor, (term::Position{*c.cursor_x, 7})) << c.input;
    }
  }
  App app;
  app.input = "a\nb";
  // An idle multi-line input turns the box border green.
  EXPECT_EQ(draw(app, 42, 10).style(0, 6).fg, rgb(130, 180, 120));
  app.busy = true;
  // Busy overrides that with the amber border.
  EXPECT_EQ(draw(app, 42, 10).style(0, 6).fg, rgb(180, 160, 100));
}

// In reverse search the box shows the query and its match, and ignores the ordinary input.
TEST(Screen, ReverseSearchBox) {
  struct Case {
    std::string query;
    std::optional<std::string> match;
    bool busy;
    std::string text_row;
    Color colour;
    // The cursor stands after the query's columns: "git" puts it at 4, and "中x", three columns,
    // also at 4.
    std::uint16_t cursor_x;
  } cases[] = {
      {"", std::nullopt, false, "│Type to search history...           │", Color::dark_gray(), 1},
      {"git", std::nullopt, false, "│git: (no match)                     │", Color::dark_gray(), 4},
      {"git", "git status", false, "│git: git status                     │", Color::white(), 4},
      // The cursor counts display columns here: two for a wide character.
      {"\u4e2dx", "\u4e2dx y", true, "│\u4e2dx: \u4e2dx y                          │", Color::white(), 4},
  };
  for (const auto& c : cases) {
    App app;
    app.reverse_search = true;
    app.search_query = c.query;
    app.search_match = c.match;
    app.busy = c.busy;
    // This input must not appear anywhere in the search box's expected row.
    app.input = "ignored";
    const Shot s = draw(app, 38, 10);
    EXPECT_EQ(s.rows[6], "┌ (reverse-i-search) ────────────────┐");
    EXPECT_EQ(s.rows[7], c.text_row);
    // The text is white when a match exists, dark gray for the prompt and for "(no match)".
    EXPECT_EQ(s.style(1, 7).fg, c.colour) << c.query;
    EXPECT_EQ(s.style(0, 6).fg, rgb(200, 150, 100));
    // Unlike the ordinary input box, the search cursor stays visible while busy.
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_EQ(s.cursor, (term::Position{c.cursor_x, 7})) << c.query;
  }
}

TEST(Screen, TaskPopup) {
  App app;
  app.show_tasks = true;
  app.busy = true;  // shown while busy too
  // With no tasks the pop-up shows a hint cut at the box's inner width of 34 columns.
  const Shot empty = draw(app, 40, 12);
  const Rows want = {
      "┌──────────── 🧠 Tarnwick ─────────────┐",
      "│🫐 Thinking🫐  thinking ..            │",
      "└──────────────────────────────────────┘",
      "│                                      │",
      "│ ┌──── Tasks (Ctrl+T to close) ─────┐ │",
      "│ │No tasks yet. The agent creates ta│ │",
      "│ └──────────────────────────────────┘ │",
      "│        Your tiny coding buddy        │",
      "┌ ... ─────────────────────────────────┐",
      "│                                      │",
      "└──────────────────────────────────────┘",
      "Tarnwick v0.15.0💡 Ctrl+C/D: quit | /hel",
  };
  EXPECT_EQ(empty.rows, want);
  EXPECT_EQ(empty.style(2, 4).fg, rgb(180, 160, 100));
  // Task text is light gray-blue on the pop-up's own background.
  EXPECT_EQ(empty.style(4, 5), Style{}.with_fg(rgb(200, 210, 230)).with_bg(rgb(25, 30, 45)));

  // More lines than fit: the first ones, in a box at most 60 wide, centred.
  app.busy = false;
  app.todo_list = "1. one\n2. two\n3. three\n4. four\n5. five\n6. six\n7. seven\n8. eight";
  const Rows want_list = {
      "┌─────────────────────────── 🧠 Tarnwick ────────────────────────────┐",
      "│✨ Ready                                                            │",
      "└────┌──────────────── Tasks (Ctrl+T to close) ─────────────────┐────┘",
      "│    │1. one                                                    │    │",
      "│    │2. two                                                    │    │",
      "│    │3. three                                                  │    │",
      "│    │4. four                                                   │    │",
      "│    │5. five                                                   │    │",
      "┌ > ─│6. six                                                    │────┐",
      "│Ask └──────────────────────────────────────────────────────────┘    │",
      "└────────────────────────────────────────────────────────────────────┘",
      "Tarnwick v0.15.0                             💡 Ctrl+C/D: quit | /help",
  };
  // Eight lines but room for six: the box is 60 columns wide, starting at column (70 - 60) / 2 =
  // 5, and it covers the header's lower border and the input box's top.
  EXPECT_EQ(draw(app, 70, 12).rows, want_list);
}

// A state with everything on screen at once.
void fill(App& app) {
  app.messages = {{MessageKind::User, "hi \U0001F600"}, {MessageKind::Assistant, "# T\n- a\n```\ncode\n```"},
                  {MessageKind::ToolResult, "x y z"}};
  app.scroll = 3;
  app.input = "a\nb\u4e2d";
  // The cursor is a byte offset, so the input's byte size puts it at the end, after the two-column
  // wide character.
  app.cursor = app.input.size();
  for (int i = 0; i < 12; ++i) app.command_suggestions.push_back({"/c" + std::to_string(i), "description"});
  // Index 11 of twelve suggestions, so the pop-up must scroll.
  app.command_selection = 11;
  app.show_tasks = true;
  app.todo_list = "a\nb";
  app.todo_summary = "tasks 1/2";
  app.total_output_tokens = 5;
}

TEST(Screen, EverySmallSizeDraws) {
  // Four states: everything open, files instead of commands, reverse search with wide characters,
  // and a busy welcome screen.
  App apps[4];
  fill(apps[0]);
  fill(apps[1]);
  apps[1].command_suggestions.clear();
  apps[1].file_suggestions = {"a/b/c/d/e/f", "\u00e9\u00e9\u00e9\u00e9"};
  apps[1].file_selection = 1;
  fill(apps[2]);
  apps[2].reverse_search = true;
  apps[2].search_query = "\u4e2d\u4e2d\u4e2d";
  // Left otherwise empty, this App draws the welcome screen while busy.
  apps[3].busy = true;  // the welcome screen
  // Every width and height from 0 to 12, 169 sizes per state, must draw without failing.
  for (const App& app : apps)
    for (std::uint16_t w = 0; w <= 12; ++w)
      for (std::uint16_t h = 0; h <= 12; ++h) {
        const Shot s = draw(app, w, h);
        // The backend always reports exactly h rows, even at zero width.
        EXPECT_EQ(s.rows.size(), h);
        if (s.cursor_visible) {
          // A visible cursor must lie inside the frame, however little room the input box has.
          EXPECT_LT(s.cursor.x, w);
          EXPECT_LT(s.cursor.y, h);
        }
      }
}

}  // namespace
}  // namespace tw

/*
 * Checks three status helpers: token-count formatting, the status line text built from an App, and
 * the busy animation frame. The status line tests set App fields directly and compare the whole
 * row, so they also fix the gauge glyphs, padding widths and cut rules.
 */
#include "tui/ui.hpp"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Counts below 1000 are shown plain. Counts from 1000 use K and from 1000000 use M, with one
// decimal. 999999 gives 1000.0K because the unit is picked from the raw count, not the rounded
// one.
TEST(FormatTokenCount, Table) {
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0"},          {999, "999"},        {1000, "1.0K"},          {1049, "1.0K"},   {1050, "1.1K"},
      {1250, "1.2K"},    {1350, "1.4K"},      {999949, "999.9K"},      {999999, "1000.0K"}, {1000000, "1.0M"},
      {1250000, "1.2M"}, {1250001, "1.3M"},   {UINT64_MAX, "18446744073709.6M"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_token_count(c.n), c.want) << c.n;
}

// Width 0 makes the left and right parts join with no gap. The gauge has 8 cells, filled in
// proportion to ctx/limit, with the result rounded. Above a ratio of 0.8 it uses '!' and adds a
// warning sign.
TEST(StatusLine, GaugeAndTexts) {
  struct Case {
    std::uint32_t ctx, limit;
    std::uint64_t in, out;
    const char* want_right;
  } cases[] = {
      {13000, 16000, 1500, 20, "[!!!!!!! ] 13.0K/16K ctx \u26A0  In:1.5K Out:20"},   // 0.8125: 6.5 cells round up
      {4000, 5000, 0, 1, "[||||||  ] 4.0K/5K ctx  In:0 Out:1"},                       // exactly 0.8: no mark
      {0, 160000, 0, 1, "[        ] 0.0K/160K ctx  In:0 Out:1"},
      {160000, 160000, 0, 1, "[!!!!!!!!] 160.0K/160K ctx \u26A0  In:0 Out:1"},
      {320000, 160000, 0, 1, "[!!!!!!!!] 320.0K/160K ctx \u26A0  In:0 Out:1"},        // over the limit stays 8 cells
      {10, 0, 0, 1, "[!!!!!!!!] 0.0K/0K ctx \u26A0  In:0 Out:1"},                     // limit 0
      {0, 0, 0, 1, "[        ] 0.0K/0K ctx  In:0 Out:1"},                             // 0 over 0
      {1250, 1500, 0, 1, "[!!!!!!! ] 1.2K/1.5K ctx \u26A0  In:0 Out:1"},
      {10000, 160000, 0, 1, "[|       ] 10.0K/160K ctx  In:0 Out:1"},                 // 0.5 cells round away from 0
      {1, 4294967295u, 0, 1, "[        ] 0.0K/4294967.295K ctx  In:0 Out:1"},
  };
  for (const auto& c : cases) {
    // A fresh App is made for each row so no fields carry over from the row before.
    App app;
    app.context_tokens = c.ctx;
    app.context_limit = c.limit;
    app.total_input_tokens = c.in;
    app.total_output_tokens = c.out;
    const std::string row = status_line_text(app, 0);
    EXPECT_EQ(row, std::string("Tarnwick v0.15.0") + c.want_right) << c.ctx << "/" << c.limit;
  }
}

// With no token or rate info, the right part is the 25-column help hint. At width 60 the padding
// is 60 - 16 - 25 = 19 spaces.
TEST(StatusLine, LeftTextAndPadding) {
  App app;
  EXPECT_EQ(status_line_text(app, 60), "Tarnwick v0.15.0" + std::string(60 - 16 - 25, ' ') + "\U0001F4A1 Ctrl+C/D: quit | /help");
  app.token_info = "In:5 Out:6 Ctx:7";
  app.rate_info = "Pro 3/50";
  // rate_info takes the left side, and token_info, at 19 columns, takes the right. At width 40
  // that leaves 13 spaces.
  EXPECT_EQ(status_line_text(app, 40), "Pro 3/50" + std::string(40 - 8 - 19, ' ') + "\U0001F4CA In:5 Out:6 Ctx:7");
  // Too wide together: no gap.
  EXPECT_EQ(status_line_text(app, 10), "Pro 3/50\U0001F4CA In:5 Out:6 Ctx:7");

  // Task summary: limit = width - 40; cut only when the limit is above 3.
  app.todo_summary = "Tasks: 2/5 done, now writing tests";
  EXPECT_TRUE(status_line_text(app, 42).starts_with(app.todo_summary));
  const std::string right = "\U0001F4CA In:5 Out:6 Ctx:7";
  // At width 50 the limit is 10, so 7 characters plus "..." are kept. The padding is 50 - 10 - 19
  // = 21.
  EXPECT_EQ(status_line_text(app, 50), "Tasks: ..." + std::string(21, ' ') + right);
  // At width 44 the limit is 4, which keeps 1 character plus "...".
  EXPECT_EQ(status_line_text(app, 44), "T..." + std::string(21, ' ') + right);
  // At width 43 the limit is 3, which is not above 3, so the summary stays whole.
  EXPECT_TRUE(status_line_text(app, 43).starts_with(app.todo_summary));
  // Columns decide, in whole characters, with tabs drawn as spaces.
  app.todo_summary = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 8 columns: fits in 10
  EXPECT_TRUE(status_line_text(app, 50).starts_with(app.todo_summary + " "));
  app.todo_summary = "\u4e2d\u6587\u4e2d\u6587\u4e2d\u6587";  // 12 columns; limit 10 keeps 7 -> 6
  // Three wide characters fill 6 columns, and "..." makes 9. The padding is 50 - 9 - 19 = 22.
  EXPECT_EQ(status_line_text(app, 50), "\u4e2d\u6587\u4e2d..." + std::string(22, ' ') + right);
  app.todo_summary = "a\tb";
  EXPECT_TRUE(status_line_text(app, 50).starts_with("a   b "));
}

TEST(BusyFrame, DotsGrowAndShrinkEvery300ms) {
  const char* dots[] = {".", "..", "...", "..", ".", "."};
  // The frame is taken 299 ms into each 300 ms step. The dots go 1, 2, 3, 2, 1 and then repeat, so
  // step 5 matches step 0.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(busy_frame(i * 300 + 299), std::string("\U0001FAD0  thinking ") + dots[i]) << i;
  // A negative time gives the first frame.
  EXPECT_EQ(busy_frame(-5), "\U0001FAD0  thinking .");
}

}  // namespace
}  // namespace tw

/*
 * Builds each terminal frame from the App state: a header, the scrolled chat history, the input
 * box and a status line. Pop-ups are drawn last so they cover the rows beneath them. draw_ui
 * splits the frame into four rows and hands each row to its drawer. The command and file pop-ups
 * sit on the input row and appear only while the worker is idle. Text is measured in display
 * columns through expand_tabs, display_width and cut_to_width, not in bytes. Sizes pass through
 * rect(), which clamps them into the 16-bit Rect fields.
 */
#include "tui/ui.hpp"

#include <cmath>
#include <cstdio>

#include "common/text.hpp"

namespace tw {

namespace {

// Saturating subtraction: a width of 30 minus 40 gives 0 instead of wrapping to a huge size_t.
constexpr std::size_t sub0(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A limit of n tokens in thousands, without trailing zeros: 160000 -> "160", 1500 -> "1.5".
std::string thousands(std::uint32_t n) {
  char buf[64];
  // Three decimals, then trailing zeros and a bare dot are stripped: 1500 becomes "1.500" and then
  // "1.5"; 160000 becomes "160.000", then "160.", then "160".
  std::snprintf(buf, sizeof buf, "%.3f", n / 1000.0);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string context_gauge(const App& app) {
  // 100000 of 160000 gives 0.625 × 8 = 5 cells of '|'. 130000 gives 6.5, which rounds to 7 cells
  // of '!' because the ratio is above 0.8. A zero limit gives infinity or NaN; the clamp turns NaN
  // into 0 cells and infinity into 8.
  const double ratio = static_cast<double>(app.context_tokens) / static_cast<double>(app.context_limit);
  const double cells_f = std::round(ratio * 8.0);
  const std::size_t cells = std::isnan(cells_f) || cells_f < 0 ? 0 : cells_f > 8 ? 8 : static_cast<std::size_t>(cells_f);
  const bool warn = ratio > 0.8;
  std::string fill(cells, warn ? '!' : '|');
  // Padding to 8 cells keeps the gauge the same width at any fill.
  fill.append(8 - cells, ' ');
  return "[" + fill + "] " + fixed1(app.context_tokens / 1000.0) + "K/" + thousands(app.context_limit) + "K ctx" +
         (warn ? " \u26A0" : "") + "  In:" + format_token_count(app.total_input_tokens) +
         " Out:" + format_token_count(app.total_output_tokens);
}

}  // namespace

std::string format_token_count(std::uint64_t n) {
  // 999 → "999", 1500 → "1.5K", 2345678 → "2.3M", each with one decimal from fixed1.
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return fixed1(static_cast<double>(n) / 1000.0) + "K";
  return fixed1(static_cast<double>(n) / 1000000.0) + "M";
}

std::string status_line_text(const App& app, std::uint16_t width) {
  std::string left;
  if (!app.todo_summary.empty()) {
    // Leaves 40 columns for the right part. A longer summary is cut to limit - 3 columns plus
    // "...". When the width is 43 or less, limit is at most 3 and the summary stays whole.
    const std::size_t limit = sub0(width, 40);
    left = expand_tabs(app.todo_summary);
    if (limit > 3 && display_width(left, limit + 1) > limit) left = std::string(cut_to_width(left, limit - 3)) + "...";
  } else if (!app.rate_info.empty()) {
    left = app.rate_info;
  } else {
    left = "Tarnwick v0.15.0";
  }
  std::string right;
  if (app.total_output_tokens > 0) right = context_gauge(app);
  else if (!app.token_info.empty()) right = "\U0001F4CA " + app.token_info;
  else right = "\U0001F4A1 Ctrl+C/D: quit | /help";
  // The gap pushes the right part to the right edge. When the two parts together are wider than
  // the line, the gap is 0 and they simply abut.
  const std::size_t gap = sub0(width, display_width(left) + display_width(right));
  return left + std::string(gap, ' ') + right;
}

std::string busy_frame(std::int64_t epoch_ms) {
  static constexpr const char* kFrames[] = {"\U0001FAD0  thinking .", "\U0001FAD0  thinking ..",
                                            "\U0001FAD0  thinking ...", "\U0001FAD0  thinking ..",
                                            "\U0001FAD0  thinking ."};
  // Each frame lasts 300 ms, so the five frames loop every 1.5 s: at 1000 ms, 1000 / 300 = 3
  // selects the fourth frame. Negative times use frame 0, since a negative remainder would index
  // out of range.
  return kFrames[epoch_ms < 0 ? 0 : (epoch_ms / 300) % 5];
}

}  // namespace tw

// ---------------------------------------------------------------------------
// Drawing

namespace tw {

using term::Alignment;
using term::Block;
using term::Color;
using term::Constraint;
using term::Line;
using term::Paragraph;
using term::Rect;
using term::Span;
using term::Style;
namespace borders = term::borders;

namespace {

constexpr Color kBlue = Color::rgb(80, 140, 255);
constexpr Color kPopupBg = Color::rgb(30, 40, 65);
constexpr Color kSelectedBg = Color::rgb(50, 70, 110);
constexpr Color kInputBg = Color::rgb(20, 25, 40);

Line line1(std::string text, Style style) { return Line({Span{std::move(text), style}}); }

void paragraph(term::Frame& f, const Rect& area, std::vector<Line> lines, Alignment a = Alignment::Left,
               Style style = {}) {
  f.render(Paragraph{std::move(lines), a, style}, area);
}

Rect rect(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  // Clamps before narrowing, so a coordinate over 65535 stays at the maximum instead of wrapping
  // to a small value.
  auto c = [](std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 65535)); };
  return Rect{c(x), c(y), c(w), c(h)};
}

void draw_header(term::Frame& f, const Rect& area, const App& app, WallTime now) {
  std::string title = " \U0001F9E0 Tarnwick";
  if (app.planning_mode) title += " [PLAN]";
  if (app.search_grounding) title += " [WEB]";
  title += " ";
  Block block{borders::ALL, line1(title, {}), Alignment::Center, {}, Style{}.with_fg(kBlue),
              Style{}.with_bg(Color::rgb(25, 35, 60))};
  f.render(block, area);
  // The three columns are the state text, the centred busy animation and the right-aligned model
  // label.
  const auto cols = term::split(block.inner(area), term::Direction::Horizontal,
                                {Constraint::percentage(30), Constraint::percentage(40), Constraint::percentage(30)});
  paragraph(f, cols[0], {line1(app.busy ? "\U0001FAD0 Thinking" : "\u2728 Ready", term::fg(80, 140, 255))});
  if (app.busy) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    paragraph(f, cols[1], {line1(busy_frame(ms), term::fg(160, 200, 255))}, Alignment::Center);
  }
  // A label reading "Ready" is not drawn, since the left column already shows that state.
  if (!app.model_label.empty() && app.model_label != "Ready")
    paragraph(f, cols[2], {line1(app.model_label, term::fg(140, 180, 140))}, Alignment::Right);
}

std::vector<Line> welcome_lines() {
  const Style dim = term::fg(80, 90, 120);
  const Style hint = term::fg(140, 150, 180);
  return {
      Line(),
      Line(),
      Line({{" t", term::fg(100, 160, 255).with_bold()},
            {"w", term::fg(120, 175, 255).with_bold()},
            {"k", term::fg(140, 190, 255).with_bold()}}),
      line1("Tarnwick v0.15.0", term::fg(100, 160, 255).with_bold()),
      line1("Your tiny coding buddy", dim.with_italic()),
      Line(),
      Line({{"  Type a message  ", hint}, {"|", dim}, {"  /help  ", hint}, {"|", dim}, {"  /  for commands", hint}}),
      Line(),
      Line({{"  Ctrl+C/D ", dim},
            {"quit", hint},
            {"  |  ", dim},
            {"Ctrl+L ", dim},
            {"clear", hint},
            {"  |  ", dim},
            {"up/down ", dim},
            {"history", hint}}),
  };
}

void draw_history(term::Frame& f, const Rect& area, const App& app) {
  const Block block{borders::LEFT | borders::RIGHT, {}, Alignment::Left, {}, term::fg(60, 80, 120),
                    Style{}.with_bg(Color::rgb(15, 17, 26))};
  f.render(block, area);
  const Rect inner = block.inner(area);
  if (app.messages.empty()) {
    paragraph(f, inner, welcome_lines(), Alignment::Center);
    return;
  }
  const auto lines = cached_history_lines(app.messages, inner.width, app.history_generation);
  // Line numbers are 64-bit: a long history passes 65,535 rendered lines.
  const std::uint64_t total = lines->line_count();
  const std::uint64_t height = inner.height;
  const std::uint64_t scroll = app.scroll;
  const std::uint64_t above = total > height ? total - height : 0;
  const std::uint64_t first = above > scroll ? above - scroll : 0;
  f.render(term::LineRefs{lines->slice(first, height)}, inner);

  // Shown only while scrolled up in an overflowing history. first + height is the number of the
  // lowest visible line, for example "[490/500 lines]".
  if (total > height && scroll != 0) {
    const std::string text = " [" + std::to_string(first + height) + "/" + std::to_string(total) + " lines] ";
    const std::size_t len = text.size();
    // The box is one column wider than the text and is left out when the inner area cannot hold
    // it.
    if (inner.width > len + 1) {
      const Rect box = rect(inner.x + inner.width - (len + 1), inner.y, len + 1, 1);
      f.render(term::Clear{}, box);  // no bold or italic from the line beneath
      paragraph(f, box, {line1(text, {})}, Alignment::Left,
                term::fg(200, 180, 100).with_bg(Color::rgb(40, 45, 60)));
    }
  }
}

void place_cursor(term::Frame& f, const Rect& inner, std::size_t column) {
  if (inner.is_empty()) return;
  const Rect area = f.area();
  if (area.is_empty()) return;
  // Keep the cursor on the screen when the text runs past the right edge.
  const std::size_t x = std::min<std::size_t>(inner.x + column, area.right() - 1);
  f.set_cursor(static_cast<std::uint16_t>(x), inner.y);
}

// What the input box shows of a text: tabs drawn as spaces to the next
// multiple of 4 columns, and nothing measured past the box.
std::string shown_text(std::string_view text, std::size_t columns) { return expand_tabs(text, columns); }

void draw_input(term::Frame& f, const Rect& area, const App& app) {
  if (app.reverse_search) {
    const Block block{borders::ALL, line1(" (reverse-i-search) ", {}), Alignment::Left, {},
                      term::fg(200, 150, 100), Style{}.with_bg(kInputBg)};
    f.render(block, area);
    const Rect inner = block.inner(area);
    Line line;
    const Style white = Style{}.with_fg(Color::white()), grey = Style{}.with_fg(Color::dark_gray());
    // The shown text is the query, ": ", then the match, but the cursor below is placed after the
    // query alone.
    if (app.search_match)
      line = line1(shown_text(app.search_query + ": " + *app.search_match, inner.width), white);
    else if (app.search_query.empty())
      line = line1("Type to search history...", grey);
    else
      line = line1(shown_text(app.search_query + ": (no match)", inner.width), grey);
    paragraph(f, inner, {std::move(line)});
    place_cursor(f, inner, display_width(shown_text(app.search_query, inner.width)));
    return;
  }

  const bool multi_line = app.input.find('\n') != std::string::npos;
  std::string title = " > ";
  Color border = kBlue;
  if (app.busy) {
    title = " ... ";
    border = Color::rgb(180, 160, 100);
  } else if (multi_line) {
    title = " > (multi-line, \\ + Enter) ";
    border = Color::rgb(130, 180, 120);
  }
  const Block block{borders::ALL, line1(title, {}), Alignment::Left, {}, Style{}.with_fg(border),
                    Style{}.with_bg(kInputBg)};
  f.render(block, area);
  const Rect inner = block.inner(area);

  // The line the box shows: the whole input, or the last line of a
  // multi-line one after its "[{}L] " prefix.
  const std::string_view input = app.input;
  std::string prefix;
  std::string_view shown = input;
  if (multi_line) {
    const auto lines = split_lines(input);
    prefix = "[" + std::to_string(lines.size()) + "L] ";
    shown = lines.empty() ? std::string_view{} : lines.back();
  }
  // Columns left for the text after the "[NL] " prefix of a multi-line input.
  const std::size_t room = sub0(inner.width, prefix.size());

  const Style white = Style{}.with_fg(Color::white());
  Line line;
  // The placeholder appears only when the input is empty and the worker is idle; an empty input
  // while busy draws nothing but the prefix.
  if (input.empty() && !app.busy) {
    line = line1("Ask me anything or type / for commands...", Style{}.with_fg(Color::dark_gray()));
  } else {
    line = line1(prefix + shown_text(shown, room), white);
  }
  paragraph(f, inner, {std::move(line)});
  if (app.busy) return;  // no cursor position: the cursor stays hidden

  // The cursor stands after the columns of the text before it on its line
  // (from just after the last line break). Past the box it is held at the
  // edge, so nothing further is measured.
  const std::size_t cursor = std::min(app.cursor, input.size());
  // The cursor is measured from just after the last line break. rfind always finds one here
  // because multi_line holds.
  const std::size_t start = multi_line ? input.rfind('\n') + 1 : 0;
  // A cursor on an earlier line (cursor ≤ start) is placed at column 0. Measuring stops at room +
  // 1 columns, so a long line puts the cursor past the text, and place_cursor then holds it at the
  // frame's edge.
  const std::size_t before =
      cursor > start ? display_width(shown_text(input.substr(start, cursor - start), room + 1), room + 1) : 0;
  place_cursor(f, inner, prefix.size() + before);
}

// Pop-ups over the input box: one column in, their bottom on its top edge.
// One as wide as the box sticks out by that column; it is clipped to the
// frame so that its right border stays visible.
Rect popup_area(const term::Frame& f, const Rect& input, std::size_t rows, std::size_t max_width) {
  // At most 10 item rows plus 2 border rows. When the input box sits higher than that height, the
  // pop-up starts at row 0 instead.
  const std::size_t height = std::min<std::size_t>(rows, 10) + 2;
  const std::size_t y = input.y > height ? input.y - height : 0;
  return rect(input.x + 1, y, std::min<std::size_t>(input.width, max_width), height).intersection(f.area());
}

// A pop-up row: its background covers the whole inner row.
void popup_row(term::Frame& f, const Rect& inner, std::size_t i, Line line, bool selected) {
  if (i >= inner.height) return;
  paragraph(f, rect(inner.x, inner.y + i, inner.width, 1), {std::move(line)}, Alignment::Left,
            Style{}.with_bg(selected ? kSelectedBg : kPopupBg));
}

void draw_command_popup(term::Frame& f, const Rect& input, const App& app) {
  const auto& items = app.command_suggestions;
  const Rect area = popup_area(f, input, items.size(), 50);
  // The list scrolls once the selection passes row 10. A selection of 12 gives first = 3, showing
  // items 3–12 with the selection on the last row, and the title reads "(4/N)".
  const std::size_t first = app.command_selection ? (*app.command_selection > 9 ? *app.command_selection - 9 : 0) : 0;
  const std::string title = items.size() <= 10 ? " Commands "
                                               : " Commands (" + std::to_string(first + 1) + "/" +
                                                     std::to_string(items.size()) + ") ";
  const Block block{borders::ALL, line1(title, {}), Alignment::Left, {}, Style{}.with_fg(kBlue),
                    Style{}.with_bg(kPopupBg)};
  f.render(term::Clear{}, area);
  f.render(block, area);
  const Rect inner = block.inner(area);
  // 14 columns go to the padded name and one to the gap. Descriptions are drawn only with at least
  // 4 columns of room, so "..." plus one character fits.
  const std::size_t room = inner.width > 15 ? inner.width - 15u : 0;
  for (std::size_t i = first; i < items.size() && i < first + 10; ++i) {
    std::string name = expand_tabs(items[i].name);
    const std::size_t n = display_width(name, 14);
    // Names are padded to 14 columns so that the descriptions line up; longer names are not cut.
    if (n < 14) name.append(14 - n, ' ');
    Line line({Span{std::move(name), term::fg(140, 190, 255).with_bold()}});
    if (room >= 4) {
      std::string desc = expand_tabs(items[i].description);
      if (display_width(desc, room + 1) > room) desc = std::string(cut_to_width(desc, room - 3)) + "...";
      line.spans.push_back(Span{std::move(desc), term::fg(130, 140, 160)});
    }
    // Compares an optional with the index, so no row is highlighted when nothing is selected.
    popup_row(f, inner, i - first, std::move(line), app.command_selection == i);
  }
}

void draw_file_popup(term::Frame& f, const Rect& input, const App& app) {
  const auto& items = app.file_suggestions;
  const Rect area = popup_area(f, input, items.size(), 60);
  const Block block{borders::ALL, line1(" @ Files ", {}), Alignment::Left, {}, term::fg(100, 200, 150),
                    Style{}.with_bg(kPopupBg)};
  f.render(term::Clear{}, area);
  f.render(block, area);
  const Rect inner = block.inner(area);
  const std::size_t w = inner.width;
  for (std::size_t i = 0; i < items.size() && i < 10; ++i) {
    std::string shown = expand_tabs(items[i]);
    std::size_t over = display_width(shown);
    // Keeps the end of the path. With w = 20 and a 30-column path, over = 13 columns are dropped
    // from the front in whole clusters, then "..." is prepended. A wide cluster may drop one
    // column more than needed.
    if (w >= 3 && over > w) {
      // "..." and the end of the path that fits after it, in whole clusters.
      over -= w - 3;
      std::size_t start = 0;
      while (over > 0 && start < shown.size()) {
        const Cluster c = next_cluster(shown, start);
        over -= std::min<std::size_t>(over, static_cast<std::size_t>(c.width));
        start = c.end;
      }
      shown = "..." + shown.substr(start);
    }
    popup_row(f, inner, i, line1(std::move(shown), term::fg(130, 200, 170).with_bold()), app.file_selection == i);
  }
}

void draw_task_popup(term::Frame& f, const App& app) {
  const std::string_view text = app.todo_list.empty()
                                     ? std::string_view("No tasks yet. The agent creates tasks when working on complex requests.")
                                     : std::string_view(app.todo_list);
  const auto lines = split_lines(text);
  const Rect fa = f.area();
  // Centred with at least a 2-column margin on each side and at most 60 wide. Halving rounds down,
  // so an odd leftover column goes to the right.
  const std::size_t width = std::min<std::size_t>(fa.width > 4 ? fa.width - 4u : 0, 60);
  const std::size_t height = std::min<std::size_t>(lines.size() + 2, fa.height > 4 ? fa.height - 4u : 0);
  const Rect area = rect(fa.x + (fa.width - width) / 2, fa.y + (fa.height - height) / 2, width, height);
  const Block block{borders::ALL, line1(" Tasks (Ctrl+T to close) ", {}), Alignment::Center, {},
                    term::fg(180, 160, 100), Style{}.with_bg(Color::rgb(25, 30, 45))};
  f.render(term::Clear{}, area);
  f.render(block, area);
  const Rect inner = block.inner(area);
  std::vector<Line> shown;
  // Lines beyond the inner height are dropped; the pop-up does not scroll.
  for (std::size_t i = 0; i < lines.size() && i < inner.height; ++i)
    shown.push_back(line1(expand_tabs(lines[i], inner.width), term::fg(200, 210, 230)));
  paragraph(f, inner, std::move(shown));
}

}  // namespace

// Rounding, chosen once for the whole screen: percentages of the header are
// rounded down and the last column takes what is left; whatever is centred
// (titles, the welcome lines, the busy animation, the task pop-up) puts the
// odd column on its right; a pop-up row's background covers its whole inner row.
void draw_ui(term::Frame& frame, const App& app, WallTime now) {
  const auto rows = term::split(frame.area(), term::Direction::Vertical,
                                {Constraint::length(3), Constraint::min(1), Constraint::length(3), Constraint::length(1)});
  draw_header(frame, rows[0], app, now);
  draw_history(frame, rows[1], app);
  draw_input(frame, rows[2], app);
  paragraph(frame, rows[3], {line1(status_line_text(app, rows[3].width), {})}, Alignment::Left,
            term::fg(160, 170, 190).with_bg(Color::rgb(30, 35, 50)));
  // While busy, neither suggestion list is drawn; otherwise the command list takes precedence over
  // the file list.
  if (!app.busy) {
    if (!app.command_suggestions.empty()) draw_command_popup(frame, rows[2], app);
    else if (!app.file_suggestions.empty()) draw_file_popup(frame, rows[2], app);
  }
  // Drawn last, so the task pop-up covers everything else, including the other pop-ups.
  if (app.show_tasks) draw_task_popup(frame, app);
}

// Reads the system wall clock once for the busy animation.
void draw_ui(term::Frame& frame, const App& app) { draw_ui(frame, app, system_clock().wall_now()); }

}  // namespace tw

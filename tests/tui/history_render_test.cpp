#include "tui/history_render.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "tui/app.hpp"

namespace tw::term {
// Readable failure output: text and colours of each span.
void PrintTo(const Line& line, std::ostream* os) {
  auto color = [](const Color& c) {
    return c.kind == Color::Kind::Rgb ? std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b)
                                      : std::to_string(static_cast<int>(c.kind));
  };
  *os << "[";
  for (const auto& s : line.spans)
    *os << "{\"" << s.text << "\" " << color(s.style.fg) << " on " << color(s.style.bg) << (s.style.bold ? " b" : "")
        << (s.style.italic ? " i" : "") << "}";
  *os << "]";
}
void PrintTo(const Span& s, std::ostream* os) { PrintTo(Line({s}), os); }
}  // namespace tw::term

namespace tw {
namespace {

using term::Color;
using term::Line;
using term::Span;
using term::Style;
using Texts = std::vector<std::string>;

const Style kText = term::fg(200, 210, 230);
const Style kCode = term::fg(180, 200, 160).with_bg(Color::rgb(30, 35, 55));
const Style kBold = term::fg(220, 225, 240).with_bold();

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Rendered texts of one Assistant entry, without the separator line.
Texts assistant(const std::string& text, std::uint16_t w = 80) {
  const auto lines = render_entry({MessageKind::Assistant, text}, w);
  EXPECT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().spans.empty()) << "entries end with an empty line";
  Texts out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) out.push_back(lines[i].text());
  return out;
}

TEST(WrapText, Table) {
  const std::string word30(30, 'w');
  struct Case {
    std::string text;
    std::size_t width;
    Texts want;
  } cases[] = {
      {"", 20, {""}},
      {"short", 40, {"short"}},
      {"   ", 20, {"   "}},                       // fits, kept with its spaces
      {std::string(25, ' '), 20, {""}},           // too long and only spaces: nothing, then one empty line
      {"a\n" + std::string(25, ' ') + "\nb", 20, {"a", "b"}},
      {"a\n\nb", 20, {"a", "", "b"}},
      {"a\r\nb\n", 20, {"a", "b"}},
      {"  indented line that fits", 40, {"  indented line that fits"}},
      // Widths below 20 count as 20.
      {"aaaa bbbb cccc dddd eeee", 5, {"aaaa bbbb cccc dddd", "eeee"}},
      {"aaaa bbbb cccc dddd eeee", 0, {"aaaa bbbb cccc dddd", "eeee"}},
      // Exactly width characters after joining stays on one line.
      {"aaaaaaaaa bbbbbbbbbb c", 20, {"aaaaaaaaa bbbbbbbbbb", "c"}},
      // A long word stands alone, unbroken.
      {"x " + word30 + " y", 20, {"x", word30, "y"}},
      {word30, 20, {word30}},
      // Runs of white space (any Unicode space) collapse when a line is refilled.
      {"  lead   and\u3000ideographic  spaces   in a long line", 20,
       {"lead and ideographic", "spaces in a long", "line"}},
      // Columns, not bytes or characters, decide.
      {repeat("\u00e9", 20), 20, {repeat("\u00e9", 20)}},
      {repeat("e\u0301", 20), 20, {repeat("e\u0301", 20)}},
      {repeat("\u00e9", 10) + " " + repeat("\u00e9", 10), 20, {repeat("\u00e9", 10), repeat("\u00e9", 10)}},
      {repeat("\ud30c\uc77c\uc744 ", 7), 20, {repeat("\ud30c\uc77c\uc744 ", 2) + "\ud30c\uc77c\uc744",
                                              repeat("\ud30c\uc77c\uc744 ", 2) + "\ud30c\uc77c\uc744",
                                              "\ud30c\uc77c\uc744"}},
      // Text without spaces that holds wide characters breaks beside them and
      // fills the rows; a cluster is never split.
      {repeat("\u4e2d", 5) + " " + repeat("\u4e2d", 14) + " z", 20,
       {repeat("\u4e2d", 5) + " " + repeat("\u4e2d", 4), repeat("\u4e2d", 10), "z"}},
      {repeat("\u4e2d", 25), 20, {repeat("\u4e2d", 10), repeat("\u4e2d", 10), repeat("\u4e2d", 5)}},
      {repeat("\U0001F468\u200D\U0001F469\u200D\U0001F467", 12), 20,
       {repeat("\U0001F468\u200D\U0001F469\u200D\U0001F467", 10), repeat("\U0001F468\u200D\U0001F469\u200D\U0001F467", 2)}},
      // No row starts with closing punctuation or ends with opening punctuation.
      {"\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341\u3002\u540e", 20,
       {"\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d", "\u5341\u3002\u540e"}},
      {"\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u300c\u5341\u300d", 20,
       {"\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d", "\u300c\u5341\u300d"}},
      // A skin tone stays with its emoji, even where the row has room for the emoji alone.
      {"x" + repeat("\U0001F44D\U0001F3FD", 5), 20,
       {"x" + repeat("\U0001F44D\U0001F3FD", 4), "\U0001F44D\U0001F3FD"}},
      // A run of narrow characters inside such text stays whole, on its own row when too wide.
      {"\u5b57" + word30 + "\u5b57", 20, {"\u5b57", word30, "\u5b57"}},
      {"\u5b57abc\u5b57" + repeat("\u5b57", 9), 20, {"\u5b57abc" + repeat("\u5b57", 7), repeat("\u5b57", 3)}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.want) << '"' << c.text << "\" at " << c.width;
}

TEST(Markdown, RulesAndTheirNearMisses) {
  const std::string rule = repeat("\u2500", 60);
  struct Case {
    std::string text;
    Texts want;
  } cases[] = {
      // Fences: a label keeps its exact text; an unlabelled fence gives no line.
      {"```json\n{\"a\": 1}\n```", {"  --- json ---", "{\"a\": 1}"}},
      {"``` json\nx\n```", {"  ---  json ---", "x"}},
      {"```\ncode\n```\nafter", {"code", "after"}},
      {"  ```py\n    indented code\n  ```", {"  --- py ---", "    indented code"}},
      {"```\n```", {"```\n```"}},     // only unlabelled fences: the raw text
      // A block opened by a longer fence is closed only by one at least as long.
      {"````md\n```\ninside\n ```\n````\nafter", {"  --- md ---", "```", "inside", " ```", "after"}},
      {"```\ncode\n`````\nafter", {"code", "after"}},
      {"", {""}},
      {"``not a fence", {"not a fence"}},  // two backticks: inline code that runs to the end
      // Inside a block nothing else is markup.
      {"```\n# not heading\n- not bullet\n```", {"# not heading", "- not bullet"}},
      // A block left open runs to the end of the entry.
      {"```\n**x**", {"**x**"}},
      // Headings are tested on the untrimmed line.
      {"# Title", {"Title"}},
      {"## Sub", {"Sub"}},
      {"### Deep", {"Deep"}},
      {"#### Four", {"#### Four"}},
      {"#NoSpace", {"#NoSpace"}},
      {" # indented", {" # indented"}},
      {"# ", {""}},
      // Bullets, with the leading white space as the indent.
      {"- item", {"\u2022 item"}},
      {"* item", {"\u2022 item"}},
      {"    - nested", {"    \u2022 nested"}},
      {"\t- tab", {"    \u2022 tab"}},  // the tab is four columns of indent
      {"\u3000- wide", {"  \u2022 wide"}},  // an ideographic space is two columns
      {"-item", {"-item"}},
      {"*emph*", {"*emph*"}},
      // Rules: exactly three marks after the leading white space.
      {"---", {rule}},
      {"***", {rule}},
      {"  ___", {rule}},
      {"----", {"----"}},
      {"--- ", {"--- "}},
      {"- - -", {"\u2022 - -"}},
      // Numbered items: up to three digits (or none) before the first ". ".
      {"1. one", {"1. one"}},
      {"12. twelve", {"12. twelve"}},
      {"123. x", {"123. x"}},
      {"  7. indented", {"  7. indented"}},
      {". bare", {". bare"}},
      {"1234. x", {"1234. x"}},
      {"a. x", {"a. x"}},
      {"1.5 no space", {"1.5 no space"}},
      {"Mr. Smith", {"Mr. Smith"}},
      // Paragraphs keep blank lines.
      {"para\n\nnext", {"para", "", "next"}},
      {"trailing newline\n", {"trailing newline"}},
  };
  for (const auto& c : cases) EXPECT_EQ(assistant(c.text), c.want) << c.text;
}

TEST(Markdown, FencedCodeBlockHoldsAnyText) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a\n-b\n", "```diff\na\n-b\n```"},
      {"no line end", "```diff\nno line end\n```"},
      {" ```\n+````x\n", "````diff\n ```\n+````x\n````"},
      {"``````\n \t``\n", "```````diff\n``````\n \t``\n```````"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fenced_code_block("diff", c.text), c.want) << c.text;
    // Shown: the label, then every line as it is.
    Texts want = {"  --- diff ---"};
    for (const auto line : split_lines(c.text)) want.push_back(expand_tabs(line));
    EXPECT_EQ(assistant(c.want), want) << c.text;
  }
}

TEST(Markdown, StylesOfEachRule) {
  const auto lines = render_entry({MessageKind::Assistant, "# H\n```rs\nfn\n```\n- b\n---\n1. n\np"}, 40);
  ASSERT_EQ(lines.size(), 8u);
  const std::vector<Style> want = {
      term::fg(140, 190, 255).with_bold(),  // heading
      term::fg(180, 200, 160).with_italic(),  // fence label
      kCode,                                 // code line: background on the text only
      kText,                                 // bullet
      term::fg(60, 70, 90),                  // rule
      kText,                                 // numbered
      kText,                                 // paragraph
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(lines[i].spans.size(), 1u) << i;
    EXPECT_EQ(lines[i].spans[0].style, want[i]) << i;
  }
  EXPECT_EQ(lines[4].text(), repeat("\u2500", 38));  // min(w - 2, 60)
}

TEST(Markdown, WrappingOfItemsHeadingsAndCode) {
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota";
  // w = 40: headings and paragraphs wrap at 38, items at 38 - (indent + 4).
  EXPECT_EQ(assistant("# " + words, 40), (Texts{"alpha beta gamma delta epsilon zeta", "eta theta iota"}));
  EXPECT_EQ(assistant("- " + words, 40), (Texts{"\u2022 alpha beta gamma delta epsilon", "  zeta eta theta iota"}));
  EXPECT_EQ(assistant("  - " + words, 40), (Texts{"  \u2022 alpha beta gamma delta epsilon", "    zeta eta theta iota"}));
  EXPECT_EQ(assistant("10. " + words, 40), (Texts{"10. alpha beta gamma delta epsilon", "   zeta eta theta iota"}));
  // A narrow pane still wraps at 20 (the floor of wrap_text).
  EXPECT_EQ(assistant("- " + words, 10), (Texts{"\u2022 alpha beta gamma", "  delta epsilon zeta", "  eta theta iota"}));

  // Code lines are cut, never wrapped: wider than w - 2 columns shows w - 5 columns and "...".
  const std::string code100(100, 'c');
  EXPECT_EQ(assistant("```\n" + code100, 40), Texts{std::string(35, 'c') + "..."});
  EXPECT_EQ(assistant("```\n" + std::string(38, 'c'), 40), Texts{std::string(38, 'c')});
  EXPECT_EQ(assistant("```\n" + std::string(39, 'c'), 40), Texts{std::string(35, 'c') + "..."});
  EXPECT_EQ(assistant("```\n" + std::string(34, 'c') + repeat("\u20ac", 10), 40),
            Texts{std::string(34, 'c') + "\u20ac..."});
  EXPECT_EQ(assistant("```\n" + repeat("\u4e2d", 19), 40), Texts{repeat("\u4e2d", 19)});
  EXPECT_EQ(assistant("```\n" + repeat("\u4e2d", 20), 40), Texts{repeat("\u4e2d", 17) + "..."});
  EXPECT_EQ(assistant("```\nabc", 0), Texts{"..."});
}

TEST(Markdown, InlineCodeAndBold) {
  struct Case {
    std::string piece;
    std::vector<Span> want;
  } cases[] = {
      {"plain * text", {{"plain * text", kText}}},
      {"use `ls` or **rm**", {{"use ", kText}, {"ls", kCode}, {" or ", kText}, {"rm", kBold}}},
      {"run `make all", {{"run ", kText}, {"make all", kCode}}},
      {"very **bold to the end", {{"very ", kText}, {"bold to the end", kBold}}},
      {"**a*b `c` d**e", {{"a*b `c` d", kBold}, {"e", kText}}},
      {"`**not bold**` x", {{"**not bold**", kCode}, {" x", kText}}},
      {"\u00e9`\u4e2d`\u00e9", {{"\u00e9", kText}, {"\u4e2d", kCode}, {"\u00e9", kText}}},
      {"``", {{"", kCode}}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_spans(c.piece).spans, c.want) << c.piece;

  // Markers pair up within one wrapped piece only.
  const auto lines = render_entry({MessageKind::Assistant, "aa **bb cc dd ee ff gg hh** ii"}, 22);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].spans, (std::vector<Span>{{"aa ", kText}, {"bb cc dd ee ff", kBold}}));
  EXPECT_EQ(lines[1].spans, (std::vector<Span>{{"gg hh", kText}, {" ii", kBold}}));
}

TEST(HistoryLines, EveryKind) {
  const std::vector<ChatMessage> history = {
      {MessageKind::User, "hello\nthere"},
      {MessageKind::Assistant, "**Hi**"},
      {MessageKind::ToolCall, "read_file(path=a)"},
      {MessageKind::ToolResult, "[cmd] Failed (1): one two three four five six seven"},
      {MessageKind::Status, "note"},
      {MessageKind::Error, "bad"},
      {MessageKind::ModelInfo, "model x"},
  };
  const auto lines = build_history_lines(history, 30);
  const std::vector<Line> want = {
      Line({{"\U0001F464 ", term::fg(130, 170, 255).with_bold()}, {"hello", term::fg(130, 170, 255)}}),
      Line({{"   there", term::fg(130, 170, 255)}}),
      Line(),
      Line({{"Hi", kBold}}),
      Line(),
      Line({{"  \U0001F529 ", term::fg(100, 180, 140)}, {"read_file(path=a)", term::fg(100, 180, 140)}}),
      Line(),
      Line({{"  \u2705 [cmd] Failed (1): one", term::fg(140, 150, 170)}}),
      Line({{"      two three four five six", term::fg(140, 150, 170)}}),
      Line({{"      seven", term::fg(140, 150, 170)}}),
      Line(),
      Line({{"  \U0001F4AC note", term::fg(180, 160, 100).with_italic()}}),
      Line(),
      Line({{"\u26A0\uFE0F  bad", term::fg(255, 120, 120).with_bold()}}),
      Line(),
      Line({{"model x", term::fg(80, 140, 255)}}),
      Line(),
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(build_history_lines({{MessageKind::Status, "x"}}, 80).size(), 2u);
  EXPECT_TRUE(build_history_lines({}, 80).empty());
  // The code-block flag does not carry over to the next entry.
  const auto two = build_history_lines({{MessageKind::Assistant, "```\nopen"}, {MessageKind::Assistant, "# H"}}, 80);
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(two[2].spans[0].style, term::fg(140, 190, 255).with_bold());
}

// Rendered texts of any entry, without the separator line.
Texts entry(MessageKind kind, const std::string& text, std::uint16_t w = 40) {
  const auto lines = render_entry({kind, text}, w);
  Texts out;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) out.push_back(lines[i].text());
  return out;
}

TEST(HistoryLines, EveryLineOfAnUnwrappedEntryHasItsRow) {
  struct Case {
    MessageKind kind;
    std::string text;
    Texts want;
  } cases[] = {
      {MessageKind::Status, "Active\nPrompt: check\nInterval: every 300s",
       {"  \U0001F4AC Active", "     Prompt: check", "     Interval: every 300s"}},
      {MessageKind::Status, "[Telegram] line one\r\nline two\n", {"  \U0001F4AC [Telegram] line one", "     line two"}},
      {MessageKind::User, "line one\nline two", {"\U0001F464 line one", "   line two"}},
      {MessageKind::User, "", {"\U0001F464 "}},
      {MessageKind::Error, "\u274C failed\nstderr: boom", {"\u26A0\uFE0F  \u274C failed", "    stderr: boom"}},
      {MessageKind::ToolCall, "run(a\nb)", {"  \U0001F529 run(a", "     b)"}},
      {MessageKind::ModelInfo, "one\n\nthree", {"one", "", "three"}},
      // Long rows stay cut by the pane, not wrapped.
      {MessageKind::Status, std::string(60, 'x'), {"  \U0001F4AC " + std::string(60, 'x')}},
  };
  for (const auto& c : cases) EXPECT_EQ(entry(c.kind, c.text), c.want) << c.text;
  const auto user = render_entry({MessageKind::User, "a\nb"}, 40);
  EXPECT_TRUE(user[0].spans[0].style.bold);
  EXPECT_EQ(user[1].spans[0].style, term::fg(130, 170, 255));
}

TEST(HistoryLines, TabsExpandBeforeWrapping) {
  EXPECT_EQ(entry(MessageKind::Status, "a\tb"), (Texts{"  \U0001F4AC a   b"}));
  EXPECT_EQ(entry(MessageKind::User, "x\ty\n\tz"), (Texts{"\U0001F464 x   y", "       z"}));
  // Tab-indented code keeps its indent, in a code block and in a paragraph.
  EXPECT_EQ(assistant("```\nint f() {\n\treturn 1;\n\t\tx;\n}\n```"),
            (Texts{"int f() {", "    return 1;", "        x;", "}"}));
  EXPECT_EQ(assistant("\tindented\ttext"), (Texts{"    indented    text"}));
  // Wrapping counts the expanded spaces: 22 columns do not fit in 20.
  EXPECT_EQ(entry(MessageKind::ToolResult, "\t\tab", 26), (Texts{"  \u2705         ab"}));
  EXPECT_EQ(entry(MessageKind::ToolResult, "\t\t\t\t\tab", 26), (Texts{"  \u2705 ab"}));
  for (const auto& line : render_entry({MessageKind::Assistant, "a\tb\n- c\td\n1. e\tf"}, 40))
    EXPECT_EQ(line.text().find('\t'), std::string::npos);
}

TEST(HistoryLines, DeeplyIndentedListItemStaysSmall) {
  // 128 KB of spaces, "- ", then 128 KB of words: the padding of each wrapped
  // piece is capped at the pane's width, which is all that can show.
  std::string text(128 * 1024, ' ');
  text += "- ";
  while (text.size() < 256 * 1024) text += "word ";
  const auto lines = render_entry({MessageKind::Assistant, text}, 80);
  std::size_t bytes = 0;
  for (const auto& l : lines) bytes += l.text().size();
  EXPECT_GT(lines.size(), 1000u);
  EXPECT_LT(bytes, 8 * text.size());
  EXPECT_EQ(lines[0].text(), std::string(80, ' ') + "\u2022 word word word word");
  EXPECT_EQ(lines[1].text(), std::string(80, ' ') + "  word word word word");
  // A shallow indent is unchanged.
  EXPECT_EQ(assistant("  - a"), (Texts{"  \u2022 a"}));
}

std::vector<Line> deref(const std::vector<const Line*>& lines) {
  std::vector<Line> out;
  for (const Line* l : lines) out.push_back(*l);
  return out;
}

std::vector<Line> all_lines(const RenderedHistory& r) { return deref(r.slice(0, r.line_count())); }

TEST(RenderCache, ReusesExtendsAndRebuilds) {
  App app;
  app.messages = {{MessageKind::User, "one"}, {MessageKind::Assistant, "two"}};
  auto a = cached_history_lines(app.messages, 40, app.history_generation);
  EXPECT_EQ(a->line_count(), 4u);
  EXPECT_EQ(cached_history_lines(app.messages, 40, app.history_generation), a) << "unchanged history is a hit";

  app.messages.push_back({MessageKind::Status, "three"});
  auto b = cached_history_lines(app.messages, 40, app.history_generation);
  EXPECT_EQ(all_lines(*b), build_history_lines(app.messages, 40));
  EXPECT_EQ(a->line_count(), 4u) << "the earlier list is never edited";

  auto c = cached_history_lines(app.messages, 25, app.history_generation);
  EXPECT_NE(c, b);
  EXPECT_EQ(all_lines(*c), build_history_lines(app.messages, 25));

  // A replaced history of the same length never shows the old lines.
  app.replace_messages({{MessageKind::User, "new one"}, {MessageKind::User, "new two"}, {MessageKind::User, "new three"}});
  auto d = cached_history_lines(app.messages, 25, app.history_generation);
  EXPECT_EQ(all_lines(*d), build_history_lines(app.messages, 25));

  // A second App (another run in the same process) never shares a generation.
  App other;
  EXPECT_NE(other.history_generation, app.history_generation);
  other.messages = {{MessageKind::User, "x"}, {MessageKind::User, "y"}, {MessageKind::User, "z"}};
  EXPECT_EQ(all_lines(*cached_history_lines(other.messages, 25, other.history_generation)),
            build_history_lines(other.messages, 25));
}

TEST(RenderCache, GuardsAgainstAReplacementWithoutNewGeneration) {
  std::vector<ChatMessage> h = {{MessageKind::User, "first"}, {MessageKind::User, "second"}};
  cached_history_lines(h, 50, 777777);
  h = {{MessageKind::User, "other"}, {MessageKind::User, "entries"}};
  EXPECT_EQ(all_lines(*cached_history_lines(h, 50, 777777)), build_history_lines(h, 50));
  h = {{MessageKind::User, "shorter"}};
  EXPECT_EQ(all_lines(*cached_history_lines(h, 50, 777777)), build_history_lines(h, 50));
}

TEST(RenderedHistory, SlicesAcrossEntries) {
  std::vector<ChatMessage> h;
  for (int i = 0; i < 5; ++i) h.push_back({MessageKind::ToolResult, "r" + std::to_string(i)});
  const auto r = cached_history_lines(h, 40, new_history_generation());
  const auto flat = build_history_lines(h, 40);
  ASSERT_EQ(r->line_count(), 10u);
  for (std::uint64_t first = 0; first <= 11; ++first)
    for (std::uint64_t count : {0u, 1u, 3u, 10u, 100u}) {
      const auto got = deref(r->slice(first, count));
      const std::size_t b = std::min<std::size_t>(first, flat.size());
      const std::size_t e = std::min<std::size_t>(flat.size(), first + count);
      const std::vector<Line> want(flat.begin() + b, flat.begin() + std::max(b, e));
      EXPECT_EQ(got, want) << first << "+" << count;
    }
  EXPECT_TRUE(r->slice(UINT64_MAX, UINT64_MAX).empty());
  EXPECT_EQ(r->slice(9, UINT64_MAX).size(), 1u);
}

}  // namespace
}  // namespace tw

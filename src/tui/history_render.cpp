#include "tui/history_render.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <utf8proc.h>

#include "common/text.hpp"

namespace tw {

using term::Line;
using term::Span;
using term::Style;

namespace {

constexpr Style kText = term::fg(200, 210, 230);
constexpr Style kCode = term::fg(180, 200, 160).with_bg(term::Color::rgb(30, 35, 55));
constexpr Style kBold = term::fg(220, 225, 240).with_bold();
constexpr Style kHeading = term::fg(140, 190, 255).with_bold();
constexpr Style kFenceLabel = term::fg(180, 200, 160).with_italic();
constexpr Style kRule = term::fg(60, 70, 90);
constexpr Style kUser = term::fg(130, 170, 255);
constexpr Style kToolCall = term::fg(100, 180, 140);
constexpr Style kToolResult = term::fg(140, 150, 170);
constexpr Style kStatus = term::fg(180, 160, 100).with_italic();
constexpr Style kError = term::fg(255, 120, 120).with_bold();
constexpr Style kModelInfo = term::fg(80, 140, 255);

constexpr std::size_t sub0(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

Line one(std::string text, Style style) { return Line({Span{std::move(text), style}}); }

// Columns of leading Unicode white space.
std::size_t leading_space_width(std::string_view line) {
  return display_width(line.substr(0, line.size() - trim_start(line).size()));
}

// How many backticks the text starts with.
std::size_t leading_backticks(std::string_view text) {
  const std::size_t n = text.find_first_not_of('`');
  return n == std::string_view::npos ? text.size() : n;
}

// "12. item" / ". item": up to three ASCII digits before the first ". ".
std::optional<std::size_t> numbered_marker(std::string_view trimmed) {
  const auto dot = trimmed.find(". ");
  if (dot == std::string_view::npos || dot > 3) return std::nullopt;
  for (std::size_t i = 0; i < dot; ++i)
    if (trimmed[i] < '0' || trimmed[i] > '9') return std::nullopt;
  return dot;
}

// Items of bullet and numbered lists: first piece after `first`, later ones after `cont`.
void add_item(std::vector<Line>& out, std::string_view text, std::size_t indent, std::size_t w, std::string_view first,
              std::string_view cont) {
  // Nothing past the pane's width is ever drawn: a longer padding would only
  // cost memory, once per wrapped piece.
  const std::string pad(std::min(indent, w), ' ');
  const auto pieces = wrap_text(text, sub0(sub0(w, 2), indent + 4));
  for (std::size_t i = 0; i < pieces.size(); ++i)
    out.push_back(one(pad + std::string(i == 0 ? first : cont) + pieces[i], kText));
}

void render_assistant(std::vector<Line>& out, std::string_view text, std::size_t w) {
  const std::size_t start = out.size();
  // The backticks of the fence that opened the block: only a fence at least
  // as long closes it, so a block of four can show lines that start with three.
  std::size_t in_code = 0;
  for (std::string_view line : split_lines(text)) {
    const std::string_view trimmed = trim_start(line);
    if (const std::size_t fence = leading_backticks(trimmed); fence >= 3 && fence >= in_code) {
      if (in_code) {
        in_code = 0;
      } else {
        in_code = fence;
        const std::string_view label = trimmed.substr(fence);
        if (!label.empty()) out.push_back(one("  --- " + std::string(label) + " ---", kFenceLabel));
      }
      continue;
    }
    if (in_code) {
      if (display_width(line, sub0(w, 2) + 1) > sub0(w, 2))
        out.push_back(one(std::string(cut_to_width(line, sub0(w, 5))) + "...", kCode));
      else
        out.push_back(one(std::string(line), kCode));
      continue;
    }
    std::size_t marker = 0;
    if (starts_with(line, "### ")) marker = 4;
    else if (starts_with(line, "## ")) marker = 3;
    else if (starts_with(line, "# ")) marker = 2;
    if (marker) {
      for (auto& piece : wrap_text(line.substr(marker), sub0(w, 2))) out.push_back(one(std::move(piece), kHeading));
      continue;
    }
    const std::size_t indent = leading_space_width(line);
    if (starts_with(trimmed, "- ") || starts_with(trimmed, "* ")) {
      add_item(out, trimmed.substr(2), indent, w, "\u2022 ", "  ");
      continue;
    }
    if (trimmed == "---" || trimmed == "***" || trimmed == "___") {
      std::string rule;
      for (std::size_t i = std::min<std::size_t>(sub0(w, 2), 60); i > 0; --i) rule += "\u2500";
      out.push_back(one(std::move(rule), kRule));
      continue;
    }
    if (const auto dot = numbered_marker(trimmed)) {
      const std::string number(trimmed.substr(0, *dot));
      add_item(out, trimmed.substr(*dot + 2), indent, w, number + ". ", "   ");
      continue;
    }
    for (const auto& piece : wrap_text(line, sub0(w, 2))) out.push_back(inline_spans(piece));
  }
  if (out.size() == start) out.push_back(one(std::string(text), kText));
}

// An entry that is not wrapped: every line of its text on a row of its own,
// the prefix before the first and spaces as wide as the prefix before the
// others. With split_prefix the prefix is a span of its own on the first row.
void prefixed_lines(std::vector<Line>& out, const Span& prefix, std::string_view text, Style style,
                    bool split_prefix = false) {
  auto lines = split_lines(text);
  if (lines.empty()) lines.emplace_back();
  const std::string indent(display_width(prefix.text), ' ');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(one(indent + std::string(lines[i]), style));
    else if (split_prefix) out.push_back(Line({prefix, Span{std::string(lines[0]), style}}));
    else out.push_back(one(prefix.text + std::string(lines[0]), style));
  }
}

}  // namespace

namespace {

bool is_category(std::string_view text, std::size_t pos, std::initializer_list<utf8proc_category_t> cats) {
  const char32_t cp = next_code_point(text, pos);
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return std::find(cats.begin(), cats.end(), cat) != cats.end();
}

// An emoji skin tone: a cell of its own on the screen, but it belongs to the
// emoji before it.
bool is_skin_tone(std::string_view text, std::size_t pos) {
  const char32_t cp = next_code_point(text, pos);
  return cp >= 0x1F3FB && cp <= 0x1F3FF;
}

// The pieces of a word that may start rows of their own. East Asian scripts
// write without spaces, so a line may break before or after a wide character,
// except before closing punctuation or a skin tone and after opening
// punctuation; a piece never splits a cluster.
std::vector<std::string_view> breakable_pieces(std::string_view word) {
  std::vector<std::string_view> out;
  std::size_t piece = 0, pos = 0;
  int last_width = -1;
  std::size_t last_start = 0;
  while (pos < word.size()) {
    const Cluster c = next_cluster(word, pos);
    if (last_width >= 0 && (last_width == 2 || c.width == 2) && !is_skin_tone(word, pos) &&
        !is_category(word, pos, {UTF8PROC_CATEGORY_PE, UTF8PROC_CATEGORY_PF, UTF8PROC_CATEGORY_PO}) &&
        !is_category(word, last_start, {UTF8PROC_CATEGORY_PS, UTF8PROC_CATEGORY_PI})) {
      out.push_back(word.substr(piece, pos - piece));
      piece = pos;
    }
    last_width = c.width;
    last_start = pos;
    pos = c.end;
  }
  out.push_back(word.substr(piece));
  return out;
}

// display_width, with a quick count for ASCII, which most text is.
std::size_t columns(std::string_view text, std::size_t stop = SIZE_MAX) {
  std::size_t n = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return display_width(text, stop);
    n += b >= 0x20 && b != 0x7F;
  }
  return n;
}

bool has_wide_cluster(std::string_view word) {
  for (std::size_t pos = 0; pos < word.size();) {
    const Cluster c = next_cluster(word, pos);
    if (c.width == 2) return true;
    pos = c.end;
  }
  return false;
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  width = std::max<std::size_t>(width, 20);
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    if (columns(line, width + 1) <= width) {
      out.emplace_back(line);
      continue;
    }
    std::string current;
    std::size_t current_width = 0;
    // A piece goes on the current row, after a space when `spaced`, if it
    // fits; otherwise it starts the next row (where it may stand too wide).
    auto add = [&](std::string_view piece, std::size_t n, bool spaced) {
      const std::size_t gap = spaced ? 1 : 0;
      if (current.empty()) {
        current.assign(piece);
        current_width = n;
      } else if (current_width + gap + n <= width) {
        if (spaced) current += ' ';
        current += piece;
        current_width += gap + n;
      } else {
        out.push_back(std::move(current));
        current.assign(piece);
        current_width = n;
      }
    };
    for (std::string_view word : split_whitespace(line)) {
      const std::size_t n = columns(word);
      if (n <= width || !has_wide_cluster(word)) {
        add(word, n, true);
        continue;
      }
      // Too wide and written without spaces: its pieces fill the rows.
      bool first = true;
      for (std::string_view piece : breakable_pieces(word)) {
        add(piece, display_width(piece), first);
        first = false;
      }
    }
    if (!current.empty()) out.push_back(std::move(current));
  }
  if (out.empty()) out.emplace_back();
  return out;
}

Line inline_spans(std::string_view piece) {
  if (piece.find('`') == std::string_view::npos && piece.find("**") == std::string_view::npos)
    return one(std::string(piece), kText);
  std::vector<Span> spans;
  std::string plain;
  auto flush_plain = [&] {
    if (!plain.empty()) spans.push_back(Span{std::move(plain), kText});
    plain.clear();
  };
  std::size_t i = 0;
  while (i < piece.size()) {
    if (piece[i] == '`') {
      flush_plain();
      const auto close = piece.find('`', i + 1);
      const std::size_t end = close == std::string_view::npos ? piece.size() : close;
      spans.push_back(Span{std::string(piece.substr(i + 1, end - i - 1)), kCode});
      i = close == std::string_view::npos ? piece.size() : close + 1;
    } else if (piece.compare(i, 2, "**") == 0) {
      flush_plain();
      const auto close = piece.find("**", i + 2);
      const std::size_t end = close == std::string_view::npos ? piece.size() : close;
      spans.push_back(Span{std::string(piece.substr(i + 2, end - i - 2)), kBold});
      i = close == std::string_view::npos ? piece.size() : close + 2;
    } else {
      // Markers are ASCII, so copying byte by byte keeps characters whole.
      plain += piece[i++];
    }
  }
  flush_plain();
  return Line(std::move(spans));
}

std::string fenced_code_block(std::string_view label, std::string_view text) {
  std::size_t longest = 0;
  for (std::string_view line : split_lines(text)) longest = std::max(longest, leading_backticks(trim_start(line)));
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  std::string out = fence + std::string(label) + "\n" + std::string(text);
  if (!text.empty() && text.back() != '\n') out += '\n';
  return out + fence;
}

std::vector<Line> render_entry(const ChatMessage& msg, std::uint16_t width) {
  const std::size_t w = width;
  // Tabs become spaces before anything is wrapped or cut: the terminal never sees one.
  const std::string text = expand_tabs(msg.text);
  std::vector<Line> out;
  switch (msg.kind) {
    case MessageKind::User:
      prefixed_lines(out, Span{"\U0001F464 ", kUser.with_bold()}, text, kUser, true);
      break;
    case MessageKind::Assistant:
      render_assistant(out, text, w);
      break;
    case MessageKind::ToolCall:
      prefixed_lines(out, Span{"  \U0001F529 ", kToolCall}, text, kToolCall, true);
      break;
    case MessageKind::ToolResult: {
      const auto pieces = wrap_text(text, sub0(w, 6));
      for (std::size_t i = 0; i < pieces.size(); ++i)
        out.push_back(one((i == 0 ? "  \u2705 " : "      ") + pieces[i], kToolResult));
      break;
    }
    case MessageKind::Status:
      prefixed_lines(out, Span{"  \U0001F4AC ", kStatus}, text, kStatus);
      break;
    case MessageKind::Error:
      prefixed_lines(out, Span{"\u26A0\uFE0F  ", kError}, text, kError);
      break;
    case MessageKind::ModelInfo:
      prefixed_lines(out, Span{"", kModelInfo}, text, kModelInfo);
      break;
  }
  out.emplace_back();
  return out;
}

std::vector<Line> build_history_lines(const std::vector<ChatMessage>& messages, std::uint16_t width) {
  std::vector<Line> out;
  for (const auto& m : messages) {
    auto lines = render_entry(m, width);
    out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  }
  return out;
}

std::vector<const Line*> RenderedHistory::slice(std::uint64_t first, std::uint64_t count) const {
  std::vector<const Line*> out;
  const std::uint64_t total = line_count();
  if (first >= total) return out;
  const std::uint64_t last = std::min(total, first + std::min(count, total - first));
  // The entry holding `first`: the first whose running total passes it.
  std::size_t e = static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), first) - ends_.begin());
  std::uint64_t line = first;
  while (line < last && e < entries_.size()) {
    const std::uint64_t begin = e == 0 ? 0 : ends_[e - 1];
    const auto& lines = *entries_[e];
    for (std::uint64_t i = line - begin; i < lines.size() && line < last; ++i, ++line) out.push_back(&lines[i]);
    ++e;
  }
  return out;
}

std::shared_ptr<const RenderedHistory> RenderedHistory::extended(const std::vector<ChatMessage>& messages,
                                                                 std::uint16_t width) const {
  auto next = std::make_shared<RenderedHistory>(*this);
  next->entries_.reserve(messages.size());
  next->ends_.reserve(messages.size());
  for (std::size_t i = entries_.size(); i < messages.size(); ++i) {
    auto lines = std::make_shared<const std::vector<Line>>(render_entry(messages[i], width));
    next->ends_.push_back(next->line_count() + lines->size());
    next->entries_.push_back(std::move(lines));
  }
  return next;
}

namespace {

struct RenderCache {
  std::mutex mu;
  std::shared_ptr<const RenderedHistory> lines;
  std::uint64_t generation = 0;
  std::uint16_t width = 0;
  // A copy of the newest entry it holds: a guard against a history that was
  // replaced without a new generation.
  std::optional<ChatMessage> last;
};

RenderCache& render_cache() {
  static RenderCache* cache = new RenderCache;  // never destroyed: threads may outlive run()
  return *cache;
}

}  // namespace

std::shared_ptr<const RenderedHistory> cached_history_lines(const std::vector<ChatMessage>& messages,
                                                            std::uint16_t width, std::uint64_t generation) {
  RenderCache& c = render_cache();
  std::lock_guard lock(c.mu);
  const std::size_t have = c.lines ? c.lines->entry_count() : 0;
  const bool same_history = c.lines && c.generation == generation && c.width == width && have <= messages.size() &&
                            (have == 0 ? !c.last : c.last && messages[have - 1] == *c.last);
  if (same_history && have == messages.size()) return c.lines;
  const RenderedHistory empty;
  const RenderedHistory& base = same_history ? *c.lines : empty;
  c.lines = base.extended(messages, width);
  c.generation = generation;
  c.width = width;
  c.last = messages.empty() ? std::nullopt : std::optional<ChatMessage>(messages.back());
  return c.lines;
}

}  // namespace tw

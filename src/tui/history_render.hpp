// Chat history as styled screen lines: one style per entry kind, a small
// Markdown renderer for assistant text, and the word wrapper both use.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "term/style.hpp"
#include "tui/chat_message.hpp"

namespace tw {

// Greedy word wrap by display width; widths below 20 count as 20. Lines
// that fit stay as they are; the result always holds at least one text. A
// word too wide for a row stands alone on its own, unless it holds wide
// characters (East Asian text has no spaces): then it is broken beside them.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

// Text shown as it is, as a code block of assistant text: between fences
// longer than any run of backticks that starts one of its lines (after
// white space), so no line of it ends the block. Ends with the closing fence.
std::string fenced_code_block(std::string_view label, std::string_view text);

// Inline code (`...`) and bold (**...**) of one wrapped piece.
term::Line inline_spans(std::string_view piece);

// The lines of one entry, followed by its empty separator line.
std::vector<term::Line> render_entry(const ChatMessage& msg, std::uint16_t width);

// The lines of a whole history for a pane whose inner width is `width`.
std::vector<term::Line> build_history_lines(const std::vector<ChatMessage>& messages, std::uint16_t width);

// Rendered lines kept per entry, so that appending entries renders only the
// new ones and a frame copies only the rows it shows. Line numbers are 64-bit:
// a long history passes 65,535 lines.
class RenderedHistory {
 public:
  std::uint64_t line_count() const { return ends_.empty() ? 0 : ends_.back(); }
  std::size_t entry_count() const { return entries_.size(); }
  // Lines [first, first + count), clipped to the end; they live as long as
  // this history (the frame shares them instead of copying).
  std::vector<const term::Line*> slice(std::uint64_t first, std::uint64_t count) const;

  // A copy that shares the existing entries and renders messages[entry_count()..].
  std::shared_ptr<const RenderedHistory> extended(const std::vector<ChatMessage>& messages, std::uint16_t width) const;

 private:
  std::vector<std::shared_ptr<const std::vector<term::Line>>> entries_;
  std::vector<std::uint64_t> ends_;  // running line total after each entry
};

// The render cache: the lines of `messages` at `width`, reused while the
// history's generation and width are unchanged and only rendering entries
// added since. `generation` comes from App::history_generation, which changes
// whenever the history is cleared or replaced.
std::shared_ptr<const RenderedHistory> cached_history_lines(const std::vector<ChatMessage>& messages,
                                                            std::uint16_t width, std::uint64_t generation);

}  // namespace tw

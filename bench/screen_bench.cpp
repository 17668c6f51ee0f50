// Drawing cost with a long conversation: a 10,000-entry history of mixed kinds
// on a 120x40 screen; a very long visible line; a large paste.
#include <benchmark/benchmark.h>

#include <memory>

#include "term/event.hpp"
#include "term/terminal.hpp"
#include "tui/app.hpp"
#include "tui/ui.hpp"

namespace {

using namespace tw;

// A terminal that swallows the bytes, so the figures are the drawing and the diff.
class NullBackend : public term::Backend {
 public:
  Result<void> write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
  Result<term::Size> size() override { return term::Size{120, 40}; }
  Result<std::optional<term::Event>> poll_event(std::chrono::milliseconds) override { return std::nullopt; }
};

std::string long_answer(int i) {
  std::string s = "## Step " + std::to_string(i) + ": what changed\n\n";
  for (int p = 0; p < 3; ++p)
    s += "The function `parse_config` now reads the **whole file** before it checks the keys, so a missing "
         "brace is reported with its line and column instead of a generic failure. This keeps the "
         "error texts stable across versions and makes the `--check` flag cheap to run in CI.\n\n";
  s += "- first point with `inline code` in it\n  - nested point that is long enough to wrap around the "
       "pane at this width for sure, and then some more words\n* another bullet\n\n";
  s += "1. numbered item one\n2. numbered item **two** with bold\n10. item ten\n\n---\n\n";
  s += "```cpp\nint main() {\n  return run(argc, argv);  // a code line\n}\n```\n";
  s += "That is all for this step.";
  return s;
}

std::vector<ChatMessage> make_history(std::size_t n) {
  std::vector<ChatMessage> h;
  h.reserve(n);
  for (std::size_t i = 0; h.size() < n; ++i) {
    h.push_back({MessageKind::User, "please look at the parser and fix issue " + std::to_string(i)});
    h.push_back({MessageKind::ToolCall, "read_file(path=src/parser/config_" + std::to_string(i) + ".cpp)"});
    h.push_back({MessageKind::ToolResult, "[cmd] Failed (2): error: expected ';' before '}' token\n  42 | }\n"
                                          "compilation terminated because of the errors above, see the log"});
    h.push_back({MessageKind::Assistant, long_answer(static_cast<int>(i))});
    h.push_back({MessageKind::Status, "Compacted the conversation"});
  }
  h.resize(n);
  return h;
}

struct Screen {
  App app;
  term::Terminal terminal;
  Screen() : terminal(*term::Terminal::create(std::make_unique<NullBackend>())) {
    app.messages = make_history(10000);
    app.total_output_tokens = 1234;
    app.context_tokens = 50000;
    app.context_limit = 160000;
  }
  void draw() {
    auto r = terminal.draw([&](term::Frame& f) { draw_ui(f, app); });
    if (!r) std::abort();
  }
  // One more character typed (the input starts over past 60), then its frame.
  void keystroke() {
    app.input.push_back('x');
    if (app.input.size() > 60) app.input.clear();
    app.cursor = app.input.size();
    draw();
  }
};

// Typing with an unchanged history: the cached lines are reused.
void BM_FrameAfterKeystroke(benchmark::State& state) {
  Screen s;
  s.draw();
  for (auto _ : state) s.keystroke();
}
BENCHMARK(BM_FrameAfterKeystroke)->Unit(benchmark::kMicrosecond);

// One more entry (a long Markdown answer) before each frame.
void BM_FrameAfterNewEntry(benchmark::State& state) {
  Screen s;
  s.draw();
  int i = 0;
  for (auto _ : state) {
    s.app.messages.push_back({MessageKind::Assistant, long_answer(i++)});
    s.draw();
  }
}
BENCHMARK(BM_FrameAfterNewEntry)->Unit(benchmark::kMicrosecond);

// A replaced history or a new width renders all 10,000 entries.
void BM_FrameAfterHistoryReplaced(benchmark::State& state) {
  Screen s;
  s.draw();
  for (auto _ : state) {
    s.app.history_generation = new_history_generation();
    s.draw();
  }
}
BENCHMARK(BM_FrameAfterHistoryReplaced)->Unit(benchmark::kMillisecond);

// The newest entry is one 3 MB line (a photo's data line from Telegram): it
// is on screen in every frame, and only what fits the pane is measured.
void BM_FrameWith3MBVisibleLine(benchmark::State& state) {
  Screen s;
  s.app.messages.push_back({MessageKind::Status, "[Telegram] " + std::string(3'000'000, 'Q')});
  s.draw();
  for (auto _ : state) s.keystroke();
}
BENCHMARK(BM_FrameWith3MBVisibleLine)->Unit(benchmark::kMicrosecond);

// A 100,000-character paste: decoded from the terminal's bytes (read 16 KB at
// a time), inserted at the cursor, and the frame that shows it drawn.
void BM_Paste100kCharacters(benchmark::State& state) {
  Screen s;
  s.draw();
  std::string text;
  const std::string line = "    for (int i = 0; i < n; ++i) { total += values[i]; }  // sum \u00e9 \u4e16\u754c\r";
  std::size_t chars = 0;
  while (chars < 100'000) {
    text += line;
    for (char c : line) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  const std::string bytes = std::string(term::PASTE_START) + text + std::string(term::PASTE_END);
  for (auto _ : state) {
    state.PauseTiming();
    s.app.input.clear();
    s.app.cursor = 0;
    s.draw();
    state.ResumeTiming();
    term::KeyDecoder decoder;
    for (std::size_t i = 0; i < bytes.size(); i += 16384) {
      decoder.feed(std::string_view(bytes).substr(i, 16384), Instant{});
      while (auto e = decoder.next())
        if (auto* paste = std::get_if<term::PasteEvent>(&*e)) handle_paste(s.app, paste->text);
    }
    s.draw();
  }
  state.counters["chars"] = double(chars);
}
BENCHMARK(BM_Paste100kCharacters)->Unit(benchmark::kMillisecond);

}  // namespace

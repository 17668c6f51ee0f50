// TEMPORARY: stand-ins for pieces of the interface that other work will bring
// (the clipboard, the prompt loop's step). Whoever lands the real definition
// deletes its stand-in here.
#include <string>

#include "tui/app.hpp"
#include "tui/clipboard.hpp"
#include "tui/input.hpp"

namespace tw {

// Ignores the text and always returns a failure whose message tells the user to install a
// clipboard tool.
Result<void> copy_to_clipboard(std::string_view) {
  return fail("No clipboard tool found. Install xclip, xsel, or wl-copy.");
}

// Walks the messages from newest to oldest, so the most recent Assistant entry's text is returned;
// when there is none, including an empty list, the result is empty.
std::optional<std::string> last_assistant_text(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->kind == MessageKind::Assistant) return it->text;
  return std::nullopt;
}

// The text is sent only when an outbox is present; without one it is dropped with no report.
void forward_to_telegram(const std::optional<Sender<std::string>>& outbox, std::string_view text) {
  if (outbox) outbox->send(std::string(text));
}

// Does nothing without a loop or before next_run; otherwise it either ends a finished loop or
// counts, announces and sends the next iteration.
void prompt_loop_step(App& app, Clock& clock) {
  if (!app.loop_state) return;
  const Instant now = clock.now();
  LoopState& loop = *app.loop_state;
  if (now < loop.next_run) return;
  const std::uint32_t n = loop.runs + 1;
  if (loop.max_runs != 0 && n > loop.max_runs) {
    const std::uint32_t max = loop.max_runs;
    app.loop_state.reset();
    app.messages.push_back({MessageKind::Status, "[loop] Completed all " + std::to_string(max) + " iterations"});
    return;
  }
  loop.runs = n;
  // Holds the loop a day ahead while the iteration runs, so later steps return early.
  loop.next_run = now + std::chrono::seconds(86400);
  std::string note = "[loop] Iteration " + std::to_string(n);
  if (loop.max_runs != 0) note += "/" + std::to_string(loop.max_runs);
  app.messages.push_back({MessageKind::Status, std::move(note)});
  const std::string prompt = loop.prompt;
  send_user_message(app, prompt);
}

}  // namespace tw

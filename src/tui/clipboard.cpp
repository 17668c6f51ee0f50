#include "tui/clipboard.hpp"

#include "common/process.hpp"

namespace tw {

namespace {

// True once the program has taken the text and ended, whatever its exit status
// (a clipboard tool without a display still counts).
bool pipe_to(const std::vector<std::string>& argv, std::string_view text) {
  SpawnOptions options;
  options.argv = argv;
  options.in = Stdio::Pipe;
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  options.leftovers_outlive = true;  // the copy must still paste after quitting
  auto child = Child::spawn(options);
  if (!child) return false;
  if (!child->write_all(text)) return false;  // dropping the child kills it
  child->close_stdin();
  return child->wait().has_value();
}

}  // namespace

Result<void> copy_to_clipboard(std::string_view text) {
  // Tried in this order; the first that takes the text wins.
  const std::vector<std::vector<std::string>> programs = {
      {"xclip", "-selection", "clipboard"},
      {"xsel", "--clipboard", "--input"},
      {"wl-copy"},
  };
  for (const auto& argv : programs)
    if (pipe_to(argv, text)) return {};
  return fail("No clipboard tool found. Install xclip, xsel, or wl-copy.");
}

std::optional<std::string> last_assistant_text(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (it->kind == MessageKind::Assistant) return it->text;
  return std::nullopt;
}

void forward_to_telegram(const std::optional<Sender<std::string>>& outbox, std::string_view text) {
  if (outbox) outbox->send(std::string(text));  // a sender thread that has ended is ignored
}

}  // namespace tw

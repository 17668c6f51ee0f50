#include "tui/clipboard.hpp"

#include "common/process.hpp"

namespace tw {

namespace {

// A clipboard program that has not ended by then is stuck (it waits for a
// display, or for its input to close): it is killed, and the copy fails.
constexpr std::uint64_t kCopyTimeoutSecs = 5;

// What became of handing the text to one program.
struct Handed {
  bool taken = false;              // it took the text and ended, whatever its exit status
  std::optional<std::string> why;  // it was stuck: the copy fails with this
};

Handed pipe_to(const std::vector<std::string>& argv, std::string_view text) {
  RunOptions options;
  options.argv = argv;
  options.in = Stdio::Pipe;
  options.out = Stdio::Null;
  options.err = Stdio::Null;
  options.leftovers_outlive = true;  // the copy must still paste after quitting
  options.stdin_text = std::string(text);
  options.timeout_secs = kCopyTimeoutSecs;
  const auto r = run_process(options);
  if (r) return {r->stdin_error == 0, {}};
  using Kind = ProcessError::Kind;
  if (r.error().kind == Kind::Timeout || r.error().kind == Kind::Terminal) return {false, argv[0] + ": " + r.error().message};
  return {};  // not startable, or waiting failed: the next one is tried
}

}  // namespace

Result<void> copy_to_clipboard(std::string_view text) {
  // Tried in this order; the first that takes the text wins.
  const std::vector<std::vector<std::string>> programs = {
      {"xclip", "-selection", "clipboard"},
      {"xsel", "--clipboard", "--input"},
      {"wl-copy"},
  };
  for (const auto& argv : programs) {
    const Handed handed = pipe_to(argv, text);
    if (handed.taken) return {};
    if (handed.why) return fail(*handed.why);
  }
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

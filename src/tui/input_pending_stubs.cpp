// TEMPORARY: stand-ins for the slash-command parser and its actions until the
// real ones land in src/tui/commands.cpp. Whoever lands them deletes this file.
#include "common/text.hpp"
#include "tui/commands.hpp"

namespace tw {

CommandResult execute_command(std::string_view line) {
  const std::string word = to_lower(line.substr(0, line.find(' ')));
  if (word == "/quit" || word == "/q" || word == "/exit") return cmd::Quit{};
  return cmd::Message{"Unknown command: " + word + ". Type /help for available commands."};
}

void apply_command_result(App& app, std::string_view line, CommandResult result, Clock&) {
  if (std::holds_alternative<cmd::Quit>(result)) {
    app.should_quit = true;
  } else if (auto* m = std::get_if<cmd::Message>(&result)) {
    app.messages.push_back({MessageKind::User, std::string(line)});
    app.messages.push_back({MessageKind::Assistant, m->text});
  }
}

}  // namespace tw

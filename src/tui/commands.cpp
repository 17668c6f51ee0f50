/*
 * Turns a slash-command line into a CommandResult, then carries that result out on the interface
 * state. execute_command splits off the command word. It answers the reply-only commands by
 * calling the configuration helpers and returns one cmd kind. apply_command_result takes the same
 * line with that result. It echoes the line where the kind calls for it, adds chat entries and
 * flips App flags. It also forwards internal commands such as "/clear" or "/_undo" to the agent
 * worker through App::agent_commands.
 */
#include "tui/commands.hpp"

#include "common/text.hpp"
#include "config.hpp"
#include "tui/clipboard.hpp"
#include "tui/export.hpp"
#include "tui/input.hpp"
#include "tui/session.hpp"

namespace tw {

namespace {

// Written out by hand, not built from SLASH_COMMANDS, so it carries keybinding, loop and shell
// help that the table lacks. A command added to the table appears here only when it is added to
// this text as well.
constexpr std::string_view kHelpText =
    "📖 Available Commands\n"
    "\n"
    "✨ Basics\n"
    "  /help       Show this help\n"
    "  /clear      Clear conversation\n"
    "  /quit       Exit Tarnwick\n"
    "\n"
    "🎯 Model Control\n"
    "  /fast       Use Flash (saves Pro budget)\n"
    "  /smart      Use Pro (best quality)\n"
    "  /plan       Toggle planning mode\n"
    "  /model      Show available models\n"
    "\n"
    "📊 Status & Tokens\n"
    "  /tokens     Token usage dashboard\n"
    "  /status     Rate limits & usage\n"
    "  /compact    Compact conversation\n"
    "\n"
    "🔧 Tools\n"
    "  /undo       Revert last file changes\n"
    "  /diff       Show git diff\n"
    "  /save       Save conversation to file\n"
    "  /copy       Copy last response to clipboard\n"
    "  /todo       Show task list\n"
    "  /retry      Retry last message\n"
    "  /resume     Resume previous session\n"
    "  /new        Start new conversation\n"
    "  /search     Toggle web search grounding\n"
    "  /config     Show/edit configuration\n"
    "\n"
    "🔌 MCP Servers\n"
    "  /mcp        List MCP servers\n"
    "  /mcp-add    Add MCP server\n"
    "  /mcp-rm     Remove MCP server\n"
    "\n"
    "📱 Telegram\n"
    "  /telegram      Setup & status\n"
    "  /telegram-test Send test message\n"
    "  /telegram-off  Disable integration\n"
    "\n"
    "⌨️  Keybindings\n"
    "  Ctrl+C     Cancel/Quit\n"
    "  Ctrl+D     Quit (on empty input)\n"
    "  Ctrl+L     Clear screen\n"
    "  Ctrl+A/E   Jump to start/end of line\n"
    "  Ctrl+T     Toggle task list popup\n"
    "  Ctrl+P     Command palette\n"
    "  Ctrl+R     Search history (reverse)\n"
    "  Ctrl+U/K   Delete before/after cursor\n"
    "  Ctrl+W     Delete word backward\n"
    "  Up/Down    History / Navigate commands\n"
    "  PgUp/PgDn  Scroll output\n"
    "  Tab        Select command from popup\n"
    "  Esc        Stop agent / Dismiss popup\n"
    "  \\ + Enter  Multi-line input\n"
    "\n"
    "🔄 Loop Mode\n"
    "  /loop <prompt>        Loop prompt after each completion\n"
    "  /loop 5m <prompt>     Loop every 5 minutes\n"
    "  /loop --max N <prompt> Loop N times then stop\n"
    "  /loop-cancel          Cancel active loop\n"
    "\n"
    "💻 Shell Mode\n"
    "  !<command>  Run shell command directly (e.g. !ls -la)\n"
    "\n"
    "💡 Tip: Type / to see command suggestions!";

// A fixed reply for /model; nothing here reads which model is in use.
constexpr std::string_view kModelText =
    "Available models (Gemini Free Tier):\n\n"
    "Gemini 3.1 Pro        - 5 RPM,  25 RPD  (complex tasks)\n"
    "Gemini 3 Flash        - 10 RPM, 250 RPD (general tasks)\n"
    "Gemini 3.1 Flash-Lite - 15 RPM, 1000 RPD (simple tasks)\n"
    "Gemini 2.5 Pro        - 5 RPM,  25 RPD  (fallback complex)\n"
    "Gemini 2.5 Flash      - 10 RPM, 250 RPD (fallback general)\n"
    "Gemini 2.5 Flash-Lite - 15 RPM, 1000 RPD (fallback simple)\n\n"
    "Gemini 3 models preferred. Falls back to 2.5 when rate-limited.\n"
    "Each model has independent limits, doubling effective daily quota.";

constexpr std::string_view kVersionText = "Tarnwick v0.15.0\nA lightweight coding assistant for constrained devices";

// The reply to /loop when its arguments leave no prompt to repeat.
constexpr std::string_view kLoopUsage =
    "Usage: /loop [interval] [--max N] <prompt>\n"
    "Examples:\n"
    "/loop check the build          (runs after each completion)\n"
    "/loop 5m run tests             (runs every 5 minutes)\n"
    "/loop --max 3 optimize code    (3 iterations max)\n"
    "/loop 10m --max 5 check status (every 10m, max 5 times)\n"
    "/loop off                      (cancel active loop)";

// Lets /save and /resume tell no argument from one: "/save" has no space, so args is empty and
// gives nullopt, while "/save notes.md" gives "notes.md".
std::optional<std::string> optional_arg(std::string_view args) {
  if (args.empty()) return std::nullopt;
  return std::string(args);
}

// Checked in order. A blank argument asks for the loop's status, one of three cancel words stops
// the loop, and anything else goes to parse_loop_args. The cancel words are compared as typed, so
// "OFF" goes to the parser.
CommandResult loop_command(std::string_view args) {
  const std::string_view text = trim(args);
  if (text.empty()) return cmd::LoopStatus{};
  if (text == "off" || text == "stop" || text == "cancel") return cmd::LoopCancel{};
  LoopArgs parsed = parse_loop_args(text);
  if (parsed.prompt.empty()) return cmd::Message{std::string(kLoopUsage)};
  return cmd::Loop{parsed.interval_secs, parsed.max_runs, std::move(parsed.prompt)};
}

void add(App& app, MessageKind kind, std::string text) { app.messages.push_back({kind, std::move(text)}); }

// Sends an internal command; true when the worker took it. A missing or gone
// worker is not reported here.
bool send_internal(App& app, std::string text) { return app.agent_commands && app.agent_commands->send(std::move(text)); }

// The conversation is saved before anything is cleared. When the save fails, the function returns
// after the error entry, and messages and counters stay as they were. On success the saved value
// picks the wording: true gives the "Previous session saved" status.
void start_new_session(App& app, Clock& clock) {
  // A conversation that could not be saved stays on screen.
  const auto saved = save_conversation(app, clock);
  if (!saved) {
    add(app, MessageKind::Error, "Failed to save session: " + saved.error());
    return;
  }
  // Unlike /clear, a new session also zeroes the context size, the scroll position and all three
  // token totals, so the token dashboard starts from nothing.
  app.replace_messages({});
  app.context_tokens = 0;
  app.scroll = 0;
  app.total_input_tokens = 0;
  app.total_output_tokens = 0;
  app.total_thinking_tokens = 0;
  // The worker is told to clear too, so its context matches the emptied screen. The status entry
  // comes after replace_messages and is the new session's first entry.
  send_internal(app, "/clear");
  add(app, MessageKind::Status, *saved ? "New session started. Previous session saved." : "New session started.");
}

}  // namespace

// Only the word before the first space is lowercased; the arguments keep their case. For example
// "/SAVE Notes.md" gives word "/save" and args "Notes.md", while "/help" with no space gives empty
// args. A word matches only whole, so "/helpme" falls through to the unknown-command reply.
CommandResult execute_command(std::string_view line, std::string_view telegram_api_origin) {
  const std::size_t space = line.find(' ');
  const std::string word = to_lower(line.substr(0, space));
  const std::string_view args = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);

  if (word == "/help" || word == "/h") return cmd::Message{std::string(kHelpText)};
  if (word == "/model") return cmd::Message{std::string(kModelText)};
  if (word == "/version") return cmd::Message{std::string(kVersionText)};
  if (word == "/quit" || word == "/q" || word == "/exit") return cmd::Quit{};
  if (word == "/clear") return cmd::Clear{};
  if (word == "/plan") return cmd::TogglePlan{};
  if (word == "/tokens" || word == "/status") return cmd::Tokens{};
  if (word == "/fast" || word == "/f") return cmd::Override{"fast"};
  if (word == "/smart" || word == "/s") return cmd::Override{"smart"};
  if (word == "/undo" || word == "/u") return cmd::Undo{};
  if (word == "/save") return cmd::Save{optional_arg(args)};
  if (word == "/retry" || word == "/r") return cmd::Retry{};
  if (word == "/compact") return cmd::Compact{};
  if (word == "/todo" || word == "/t") return cmd::Todo{};
  if (word == "/resume") return cmd::Resume{optional_arg(args)};
  if (word == "/new" || word == "/n") return cmd::New{};
  if (word == "/search") return cmd::ToggleSearch{};
  if (word == "/copy" || word == "/cp") return cmd::Copy{};
  if (word == "/loop") return loop_command(args);
  if (word == "/loop-cancel" || word == "/loop-stop") return cmd::LoopCancel{};
  // The reply-only commands do their file, network or process work here, during parsing, and only
  // their reply text travels in the result.
  if (word == "/config") return cmd::Message{config_command(args)};
  if (word == "/mcp") return cmd::Message{mcp_list_command()};
  if (word == "/mcp-add") return cmd::Message{mcp_add_command(args)};
  if (word == "/mcp-rm") return cmd::Message{mcp_remove_command(args)};
  if (word == "/telegram") return cmd::Message{telegram_command(args, telegram_api_origin)};
  if (word == "/telegram-test") return cmd::Message{telegram_test_command(telegram_api_origin)};
  if (word == "/telegram-off") return cmd::Message{telegram_off_command()};
  if (word == "/agents") return cmd::Message{agents_command()};
  if (word == "/diff" || word == "/d") return cmd::Message{diff_command(args)};
  return cmd::Message{"Unknown command: " + word + ". Type /help for available commands."};
}

// The total is input plus output only; thinking tokens are listed but not added. For example, 100
// input, 50 output and 20 thinking show a total of 150. An empty rate_info shows a placeholder
// line.
std::string token_usage_text(const App& app) {
  return "Token Usage:\n\nSession totals:\nInput tokens:    " + std::to_string(app.total_input_tokens) +
         "\nOutput tokens:   " + std::to_string(app.total_output_tokens) +
         "\nThinking tokens: " + std::to_string(app.total_thinking_tokens) +
         "\nTotal tokens:    " + std::to_string(app.total_input_tokens + app.total_output_tokens) +
         "\n\nCurrent context: " + std::to_string(app.context_tokens) + " tokens\n\nRate limits remaining:\n" +
         (app.rate_info.empty() ? std::string("No requests made yet") : app.rate_info);
}

std::optional<App::SentPrompt> last_prompt_for_retry(const App& app) {
  if (app.last_prompt) return app.last_prompt;
  // Nothing sent yet in this run: the newest typed prompt of the history (a
  // resumed session's). Commands and shell escapes never reached the model
  // as prompts.
  for (auto it = app.input_history.rbegin(); it != app.input_history.rend(); ++it)
    if (!it->starts_with('/') && !it->starts_with('!')) return App::SentPrompt{*it, false};
  return std::nullopt;
}

void apply_command_result(App& app, std::string_view line, CommandResult result, Clock& clock) {
  auto echo = [&] { add(app, MessageKind::User, std::string(line)); };
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, cmd::Message>) {
          echo();
          add(app, MessageKind::Assistant, std::move(r.text));
          // The gauge follows a changed compaction threshold at once, also when
          // the command word was typed in capitals.
          if (to_lower(line.substr(0, 7)) == "/config") app.context_limit = load_context_limit();
        } else if constexpr (std::is_same_v<T, cmd::Quit>) {
          // Only the flag is set; leaving the interface is up to whoever reads should_quit.
          app.should_quit = true;
        } else if constexpr (std::is_same_v<T, cmd::Clear>) {
          // Clears the screen and the worker's context but, unlike /new, neither saves the session
          // nor resets the token totals.
          app.replace_messages({});
          send_internal(app, "/clear");
        } else if constexpr (std::is_same_v<T, cmd::TogglePlan>) {
          // The flag flips first, so the status text and the internal command both describe the
          // new state; for example, going from OFF to ON sends "/plan_on".
          app.planning_mode = !app.planning_mode;
          add(app, MessageKind::Status,
              app.planning_mode ? "Planning mode ON - Pro models prioritized, read-only tools"
                                : "Planning mode OFF - normal operation resumed");
          send_internal(app, app.planning_mode ? "/plan_on" : "/plan_off");
        } else if constexpr (std::is_same_v<T, cmd::Tokens>) {
          echo();
          add(app, MessageKind::Assistant, token_usage_text(app));
        } else if constexpr (std::is_same_v<T, cmd::Override>) {
          // The mode is appended to the internal command: /fast sends "/_override_fast" and /smart
          // sends "/_override_smart".
          send_internal(app, "/_override_" + r.mode);
          add(app, MessageKind::Status,
              "Next message will use " + std::string(r.mode == "fast" ? "Flash/Lite" : "Pro") + " models");
        } else if constexpr (std::is_same_v<T, cmd::Undo>) {
          echo();
          // Busy only when the worker took it: nothing else would end the wait.
          if (send_internal(app, "/_undo")) app.busy = true;
        } else if constexpr (std::is_same_v<T, cmd::Save>) {
          echo();
          // r.file_name is empty when /save had no argument, and export_markdown receives it as it
          // is.
          if (auto path = export_markdown(app.messages, r.file_name, clock))
            add(app, MessageKind::Assistant, "Conversation saved to " + *path);
          else
            add(app, MessageKind::Error, "Save failed: " + path.error());
        } else if constexpr (std::is_same_v<T, cmd::Retry>) {
          // A prompt first sent from the chat is resent with send_chat_prompt, and any other with
          // send_user_message. A prompt taken from the input history always has from_chat false,
          // so it goes through send_user_message.
          if (auto prompt = last_prompt_for_retry(app)) {
            add(app, MessageKind::Status, "Retrying last message...");
            if (prompt->from_chat)
              send_chat_prompt(app, std::move(prompt->text));
            else
              send_user_message(app, prompt->text);
          } else {
            add(app, MessageKind::Status, "No previous message to retry.");
          }
        } else if constexpr (std::is_same_v<T, cmd::Compact>) {
          send_internal(app, "/_compact");
          add(app, MessageKind::Status, "Conversation compacted to save tokens.");
        } else if constexpr (std::is_same_v<T, cmd::Todo>) {
          echo();
          add(app, MessageKind::Assistant,
              app.todo_list.empty() ? "No tasks. The agent will add tasks when working on complex requests."
                                    : app.todo_list);
        } else if constexpr (std::is_same_v<T, cmd::Resume>) {
          resume_command(app, r.session_id, clock);
        } else if constexpr (std::is_same_v<T, cmd::New>) {
          start_new_session(app, clock);
        } else if constexpr (std::is_same_v<T, cmd::ToggleSearch>) {
          app.search_grounding = !app.search_grounding;
          add(app, MessageKind::Status,
              app.search_grounding ? "Google Search grounding ON - responses include web search results"
                                   : "Google Search grounding OFF");
          send_internal(app, app.search_grounding ? "/_search_on" : "/_search_off");
        } else if constexpr (std::is_same_v<T, cmd::Copy>) {
          // Only the newest Assistant entry is copied, and command replies count because they are
          // added as Assistant entries too. After /tokens, for example, the dashboard text is what
          // gets copied.
          if (auto text = last_assistant_text(app.messages)) {
            if (auto copied = copy_to_clipboard(*text); copied)
              add(app, MessageKind::Status, "Copied to clipboard!");
            else
              add(app, MessageKind::Error, "Copy failed: " + copied.error());
          } else {
            add(app, MessageKind::Status, "No assistant response to copy.");
          }
        } else if constexpr (std::is_same_v<T, cmd::Loop>) {
          echo();
          start_loop(app, LoopArgs{r.interval_secs, r.max_runs, std::move(r.prompt)}, clock);
        } else if constexpr (std::is_same_v<T, cmd::LoopCancel>) {
          echo();
          cancel_loop(app);
        } else {
          // Every other variant kind is handled above, so this last branch must be LoopStatus. A
          // kind added to CommandResult without its own branch stops the build here.
          static_assert(std::is_same_v<T, cmd::LoopStatus>);
          echo();
          show_loop_status(app);
        }
      },
      result);
}

}  // namespace tw

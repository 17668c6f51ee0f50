#include "tui/app.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "term/tty.hpp"
#include "tui/clipboard.hpp"
#include "tui/commands.hpp"
#include "tui/input.hpp"
#include "tui/prompt_loop.hpp"
#include "tui/tool_text.hpp"
#include "tui/ui.hpp"

namespace tw {

namespace {

using term::KeyCode;
using term::KeyEvent;

constexpr auto kPollTimeout = std::chrono::milliseconds(100);
constexpr std::size_t kTelegramTextLimit = 2000;

// t + secs, held at the largest instant instead of overflowing.
Instant later(Instant t, std::uint64_t secs) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - t).count();
  if (room <= 0 || secs >= std::uint64_t(room)) return Instant::max();
  return t + std::chrono::seconds(secs);
}

void send_command(App& app, std::string text) {
  if (app.agent_commands) app.agent_commands->send(std::move(text));  // a gone worker is ignored here
}

void add(App& app, MessageKind kind, std::string text) { app.messages.push_back({kind, std::move(text)}); }

// Texts for Telegram are cut by characters, not bytes.
std::string telegram_excerpt(const std::string& text) {
  std::size_t pos = 0, chars = 0, cut = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++chars;
    if (chars == kTelegramTextLimit - 3) cut = pos;
  }
  if (chars <= kTelegramTextLimit) return text;
  return text.substr(0, cut) + "...";
}

std::string tool_call_text(const std::string& name, const Json& args) {
  std::string inner;
  if (args.is_object()) {
    bool first = true;
    for (const auto& [key, value] : args.items()) {
      if (!first) inner += ", ";
      first = false;
      inner += format_tool_call_arg(key, value);
    }
  } else {
    inner = dump_json(args, -1);
  }
  return name + "(" + inner + ")";
}

bool message_cancelled(const App& app, std::uint64_t message) {
  return app.agent_cancel && message != 0 && app.agent_cancel->load() >= message;
}

// What a command the model asked for does: compacting, or starting or
// stopping a loop. None for any other command, which is dropped without a
// trace, and for one that does nothing (a bare "/loop", a usage reply).
std::optional<CommandResult> model_command_action(const std::string& text) {
  const std::string word = to_lower(std::string_view(text).substr(0, text.find(' ')));
  if (word != "/compact" && word != "/loop" && word != "/loop-cancel" && word != "/loop-stop") return std::nullopt;
  CommandResult result = execute_command(text);
  if (std::holds_alternative<cmd::Compact>(result) || std::holds_alternative<cmd::Loop>(result) ||
      std::holds_alternative<cmd::LoopCancel>(result))
    return result;
  return std::nullopt;
}

// Once the turn that asked has ended. A loop's first iteration then comes an
// interval after that end, as every later one does.
void run_model_command(App& app, const CommandResult& action, Clock& clock) {
  if (std::holds_alternative<cmd::Compact>(action)) {
    send_command(app, "/_compact");
  } else if (auto* loop = std::get_if<cmd::Loop>(&action)) {
    app.loop_state = LoopState{later(clock.now(), loop->interval_secs), loop->interval_secs, loop->prompt,
                               loop->max_runs, 0};
  } else if (std::holds_alternative<cmd::LoopCancel>(action)) {
    app.loop_state.reset();
  }
}

void note_dropped_model_command(App& app, const CommandResult& action) {
  if (std::holds_alternative<cmd::Compact>(action))
    add(app, MessageKind::Status, "Compaction dropped: the turn that asked for it was cancelled.");
  else if (std::holds_alternative<cmd::Loop>(action))
    add(app, MessageKind::Status, "[loop] Dropped: the turn that asked for it was cancelled.");
  else if (std::holds_alternative<cmd::LoopCancel>(action) && app.loop_state)
    add(app, MessageKind::Status, "[loop] Stop dropped: the turn that asked for it was cancelled.");
}

// A command the model asked for acts only once the turn that asked has ended
// without a cancel: a Stop must not start what the stopped turn asked for.
// A stop of the loop starts nothing, so it acts at once; it also ends a loop
// that the same turn asked for before it.
void take_model_command(App& app, const event::Command& e, Clock& clock) {
  const auto action = model_command_action(e.command);
  if (!action) return;
  // The user may have cancelled the message after the worker sent this and
  // before it was taken here.
  if (message_cancelled(app, e.message)) {
    note_dropped_model_command(app, *action);
    return;
  }
  if (std::holds_alternative<cmd::LoopCancel>(*action)) {
    std::erase_if(app.held_model_commands, [](const App::HeldModelCommand& held) {
      const auto a = model_command_action(held.command);
      return a && std::holds_alternative<cmd::Loop>(*a);
    });
    run_model_command(app, *action, clock);
  } else if (e.message <= app.agent_answered) {
    run_model_command(app, *action, clock);  // its done signal came first
  } else {
    app.held_model_commands.push_back({e.command, e.message});
  }
}

// After a done signal: what the answered messages asked for acts, in order.
void run_answered_model_commands(App& app, Clock& clock) {
  std::vector<App::HeldModelCommand> held = std::move(app.held_model_commands);
  app.held_model_commands.clear();
  for (App::HeldModelCommand& h : held) {
    if (h.message > app.agent_answered) {
      app.held_model_commands.push_back(std::move(h));
    } else if (auto action = model_command_action(h.command)) {
      run_model_command(app, *action, clock);
    }
  }
}

// True when the event added a chat-history entry.
bool handle_agent_event(App& app, AgentEvent ev, Clock& clock) {
  return std::visit(
      [&](auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, event::Text>) {
          if (e.from_model) app.talked = true;
          if (app.telegram_forwarding) forward_to_telegram(app.telegram_outbox, telegram_excerpt(e.text));
          add(app, MessageKind::Assistant, std::move(e.text));
          return true;
        } else if constexpr (std::is_same_v<T, event::ToolCall>) {
          app.talked = true;
          app.agent_tool_running = e.name;
          if (app.telegram_forwarding) forward_to_telegram(app.telegram_outbox, "[tool] " + e.name);
          add(app, MessageKind::ToolCall, tool_call_text(e.name, e.args));
          return true;
        } else if constexpr (std::is_same_v<T, event::ToolResult>) {
          app.agent_tool_running.reset();
          // A program the tool ran may have taken the terminal's foreground
          // and kept it, or set the terminal to line mode: no key could be
          // read.
          if (app.terminal && app.terminal->backend().reclaim_foreground()) app.repaint = true;
          std::string text = summarize_tool_result(e.name, e.result);
          if (e.duration_ms != 0) text += " (" + std::to_string(e.duration_ms) + "ms)";
          add(app, MessageKind::ToolResult, std::move(text));
          return true;
        } else if constexpr (std::is_same_v<T, event::Model>) {
          app.model_label = std::move(e.name);
          return false;
        } else if constexpr (std::is_same_v<T, event::Usage>) {
          app.total_input_tokens += e.prompt;
          app.total_output_tokens += e.candidates;
          app.total_thinking_tokens += e.thoughts;
          app.context_tokens = e.total;
          app.token_info = "In:" + std::to_string(app.total_input_tokens) + " Out:" +
                           std::to_string(app.total_output_tokens) + " Ctx:" + std::to_string(e.total);
          return false;
        } else if constexpr (std::is_same_v<T, event::Status>) {
          const std::string_view t = e.text;
          if (starts_with(t, "RATE:")) {
            app.rate_info = std::string(t.substr(5));
            return false;
          }
          if (starts_with(t, "WARN:")) {
            const std::string rest(t.substr(5));
            if (app.telegram_forwarding) forward_to_telegram(app.telegram_outbox, "[warn] " + rest);
            add(app, MessageKind::Error, "⚠️ " + rest);
            return true;
          }
          if (starts_with(t, "ERROR:")) {
            add(app, MessageKind::Error, "❌ " + std::string(t.substr(6)));
            return true;
          }
          // A prompt from the chat may have failed: the chat hears of it. An
          // error can carry the service's whole reason: cut as texts are.
          if (app.telegram_forwarding && e.outcome == event::Outcome::TurnError)
            forward_to_telegram(app.telegram_outbox,
                                telegram_excerpt("[error] " + std::string(t.starts_with("Error: ") ? t.substr(7) : t)));
          else if (app.telegram_forwarding && e.outcome == event::Outcome::NoAnswer)
            forward_to_telegram(app.telegram_outbox, telegram_excerpt("[warn] " + e.text));
          add(app, MessageKind::Status, std::move(e.text));
          return true;
        } else if constexpr (std::is_same_v<T, event::Todo>) {
          app.todo_summary = std::move(e.summary);
          app.todo_list = std::move(e.list);
          return false;
        } else if constexpr (std::is_same_v<T, event::Command>) {
          const std::size_t before = app.messages.size();
          take_model_command(app, e, clock);
          return app.messages.size() != before;
        } else {
          static_assert(std::is_same_v<T, event::Repaint>);
          app.repaint = true;
          return false;
        }
      },
      ev);
}

void handle_telegram_text(App& app, const std::string& text) {
  constexpr std::string_view kErr = "TELEGRAM_ERR:";
  if (starts_with(text, kErr)) {
    add(app, MessageKind::Error, "❌ Telegram error: " + text.substr(kErr.size()));
    return;
  }
  add(app, MessageKind::Status, "[Telegram] " + text);
  if (!app.agent_commands) return;
  if (app.busy)
    app.talked = app.agent_commands->send("/_context [Telegram from user]: " + text) || app.talked;
  else
    send_chat_prompt(app, text);
}

void scroll_up(App& app) { app.scroll = std::uint16_t(std::min<int>(app.scroll + 2, 65535)); }
void scroll_down(App& app) { app.scroll = std::uint16_t(std::max<int>(app.scroll - 2, 0)); }

// Up/Down over a pop-up's rows: wraps at both ends.
void select_previous(std::optional<std::size_t>& sel, std::size_t rows) {
  sel = (!sel || *sel == 0) ? rows - 1 : *sel - 1;
}
void select_next(std::optional<std::size_t>& sel, std::size_t rows) {
  sel = (!sel || *sel + 1 >= rows) ? 0 : *sel + 1;
}

void take_command_row(App& app, std::size_t index) {
  if (index >= app.command_suggestions.size()) return;
  app.input = app.command_suggestions[index].name;
  app.cursor = app.input.size();
  app.command_suggestions.clear();
  app.command_selection.reset();
}

void handle_reverse_search_key(App& app, const KeyEvent& key) {
  if (key.code == KeyCode::Char && key.ctrl() && key.ch == U'r') return;
  if (key.code == KeyCode::Char && key.ctrl() && key.ch == U'c') {
    leave_reverse_search(app);
    return;
  }
  switch (key.code) {
    case KeyCode::Char: search_insert_char(app, key.ch); break;
    case KeyCode::Backspace: search_delete_back(app); break;
    case KeyCode::Enter: accept_reverse_search(app); break;
    case KeyCode::Esc: leave_reverse_search(app); break;
    default: break;
  }
}

void handle_ctrl_key(App& app, char32_t ch, Clock& clock) {
  switch (ch) {
    case U'a': move_home(app); break;
    case U'e': move_end(app); break;
    case U'd':
      if (app.input.empty()) app.should_quit = true;
      break;
    case U'k': cut_to_end(app, clock); break;
    case U'l':
      app.replace_messages({});
      app.scroll = 0;
      break;
    case U'p': command_palette(app, clock); break;
    case U'r': start_reverse_search(app); break;
    case U't': app.show_tasks = !app.show_tasks; break;
    case U'u': cut_to_start(app, clock); break;
    case U'w': cut_word(app, clock); break;
    default: break;
  }
}

void handle_editing_key(App& app, const KeyEvent& key, Clock& clock) {
  switch (key.code) {
    case KeyCode::Backspace: delete_back(app, clock); return;
    case KeyCode::Delete: delete_forward(app, clock); return;
    case KeyCode::Left: move_left(app); return;
    case KeyCode::Right: move_right(app); return;
    case KeyCode::Home: move_home(app); return;
    case KeyCode::End: move_end(app); return;
    case KeyCode::Up:
      if (!app.command_suggestions.empty()) select_previous(app.command_selection, app.command_suggestions.size());
      else if (!app.file_suggestions.empty()) select_previous(app.file_selection, app.file_suggestions.size());
      else history_up(app);
      return;
    case KeyCode::Down:
      if (!app.command_suggestions.empty()) select_next(app.command_selection, app.command_suggestions.size());
      else if (!app.file_suggestions.empty()) select_next(app.file_selection, app.file_suggestions.size());
      else history_down(app);
      return;
    case KeyCode::PageUp: scroll_up(app); return;
    case KeyCode::PageDown: scroll_down(app); return;
    case KeyCode::Enter:
      if (!app.command_suggestions.empty() && app.command_selection) {
        take_command_row(app, *app.command_selection);
      } else if (!app.file_suggestions.empty() && app.file_selection) {
        accept_file_suggestion(app);
      } else if (!insert_line_break(app, clock)) {
        submit_input(app, clock);
      }
      return;
    case KeyCode::Tab:
      if (!app.command_suggestions.empty()) take_command_row(app, app.command_selection.value_or(0));
      else if (!app.file_suggestions.empty()) accept_file_suggestion(app);
      else if (starts_with(app.input, "/")) complete_command(app);
      return;
    case KeyCode::Esc:
      app.command_suggestions.clear();
      app.command_selection.reset();
      app.file_suggestions.clear();
      app.file_selection.reset();
      return;
    case KeyCode::Char:
      if (key.ctrl()) handle_ctrl_key(app, key.ch, clock);
      else insert_char(app, key.ch, clock);
      return;
    default: return;
  }
}

}  // namespace

void note_wait_for_cancelled_call(App& app) {
  if (!app.agent_tool_running || !app.agent_commands || app.agent_answered + 1 >= app.agent_commands->sent()) return;
  add(app, MessageKind::Status, "Waiting for the cancelled " + *app.agent_tool_running + " call to end...");
}

void cancel_busy(App& app) {
  if (app.agent_cancel && app.agent_commands) app.agent_cancel->store(app.agent_commands->sent());
  app.busy = false;
  app.model_label = "Ready";
  add(app, MessageKind::Status, "Cancelled.");
  for (const App::HeldModelCommand& held : app.held_model_commands)
    if (auto action = model_command_action(held.command)) note_dropped_model_command(app, *action);
  app.held_model_commands.clear();
  // A loop that runs right after each completion would start its next
  // iteration as soon as the cancelled turn ends, which is at once: nothing
  // typed (that waits for idle) or pressed could then stop it, nor quit.
  if (app.loop_state && app.loop_state->interval_secs == 0) cancel_loop(app);
  app.dirty = true;
}

bool handle_key(App& app, const KeyEvent& key, Clock& clock) {
  app.dirty = true;
  if (key.code == KeyCode::Char && key.only_ctrl()) {
    if (key.ch == U'l') {
      app.replace_messages({});
      app.scroll = 0;
      return false;
    }
    if (key.ch == U'c') {
      if (!app.busy) return true;
      cancel_busy(app);
      return false;
    }
  }
  if (app.busy) {
    if (key.code == KeyCode::PageUp) scroll_up(app);
    else if (key.code == KeyCode::PageDown) scroll_down(app);
    else if (key.code == KeyCode::Esc) cancel_busy(app);
    return false;
  }
  if (app.reverse_search) handle_reverse_search_key(app, key);
  else handle_editing_key(app, key, clock);
  return false;
}

void handle_paste(App& app, std::string_view text, Clock& clock) {
  app.dirty = true;
  if (app.busy) return;  // ignored, as typed keys are
  // Never a key: its line breaks and tabs are text, nothing is submitted or
  // accepted from a pop-up.
  if (app.reverse_search) search_insert_text(app, text);
  else insert_text(app, text, clock);
}

void handle_channels(App& app, Clock& clock) {
  bool added = false;
  if (app.agent_events) {
    while (auto ev = app.agent_events->try_recv()) added = handle_agent_event(app, std::move(*ev), clock) || added;
  }
  bool telegram = false;
  if (app.telegram_inbox) {
    while (auto text = app.telegram_inbox->try_recv()) {
      handle_telegram_text(app, *text);
      telegram = true;
    }
  }
  if (added || telegram) {
    app.dirty = true;
    app.scroll = 0;
  }
  if (app.agent_done) {
    // Each done answers the oldest unanswered message. Only the one that
    // answers the newest ends the wait: a cancelled turn that ends late must
    // not end the wait for a prompt sent after it.
    auto sent = [&app] { return app.agent_commands ? app.agent_commands->sent() : 0; };
    auto done = app.agent_done->try_recv();
    bool answered_all = false;
    if (done) {
      if (app.agent_answered < sent()) {
        ++app.agent_answered;
        run_answered_model_commands(app, clock);  // may send "/_compact", which is then waited for
      }
      answered_all = app.agent_answered == sent();
    } else if (done.error() == RecvError::Disconnected && app.agent_answered < sent()) {
      app.agent_answered = sent();  // the worker has ended: nothing more will be answered
      app.held_model_commands.clear();
      answered_all = true;
    }
    if (answered_all) {
      app.busy = false;
      app.model_label = "Ready";
      app.dirty = true;
      if (app.loop_state) app.loop_state->next_run = later(clock.now(), app.loop_state->interval_secs);
    }
  }
  if (!app.busy) {
    const std::size_t before = app.messages.size();
    prompt_loop_step(app, clock);
    if (app.messages.size() != before) app.dirty = true;  // its notes must show without waiting for a key
  }
  // Redraw every tick while the worker runs: it drives the header animation.
  if (app.busy) app.dirty = true;
}

Result<void> run_event_loop(term::Terminal& terminal, App& app, Clock& clock) {
  app.terminal = &terminal;
  struct Unset {
    App& app;
    ~Unset() { app.terminal = nullptr; }
  } unset{app};
  for (;;) {
    // Checked before drawing: after a hang-up the terminal takes nothing more.
    if (term::quit_requested() != 0) return {};
    if (app.terminal_lent) {
      app.terminal_lent = false;
      app.repaint = true;
      terminal.backend().reclaim();
    }
    if (app.repaint) {
      app.repaint = false;
      terminal.invalidate();
      app.dirty = true;
    }
    if (app.dirty) {
      auto drawn = terminal.draw([&](term::Frame& frame) { draw_ui(frame, app); });
      if (!drawn) return fail("Draw error: " + drawn.error());
      app.dirty = false;
    }
    auto polled = terminal.poll_event(kPollTimeout);
    if (!polled) return fail("Event poll error: " + polled.error());
    if (*polled) {
      if (auto* key = std::get_if<term::KeyEvent>(&**polled)) {
        if (handle_key(app, *key, clock)) return {};
      } else if (auto* paste = std::get_if<term::PasteEvent>(&**polled)) {
        handle_paste(app, paste->text, clock);
      } else {
        // A resize, or a return from a stop: the screen may show anything.
        app.repaint = true;
      }
    }
    handle_channels(app, clock);
    if (app.should_quit) return {};
  }
}

}  // namespace tw

// The whole state of the full-screen interface; owned by the interface thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/events.hpp"
#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/result.hpp"
#include "term/event.hpp"
#include "telegram/bot.hpp"
#include "term/terminal.hpp"
#include "tui/chat_message.hpp"

namespace tw {

struct SlashCommand {
  std::string name;  // with its leading '/'
  std::string description;
  friend bool operator==(const SlashCommand&, const SlashCommand&) = default;
};

struct LoopState {
  Instant next_run;
  std::uint64_t interval_secs = 0;  // 0: right after each completion
  std::string prompt;
  std::uint32_t max_runs = 0;  // 0: unlimited
  std::uint32_t runs = 0;
};

// The interface's end of agent_commands. It counts the messages it sent, and
// the worker numbers the messages it takes the same way (from 1, in order): a
// done signal can then be matched to the newest message, and a cancel can name
// the messages it covers. Every send goes through here, so none is missed.
class AgentCommands {
 public:
  AgentCommands(CommandSender sender) : sender_(std::move(sender)) {}  // implicit: a channel end is assigned
  // False when the worker has gone; such a message is not counted.
  bool send(std::string message) {
    if (!sender_.send(std::move(message))) return false;
    ++sent_;
    return true;
  }
  std::uint64_t sent() const { return sent_; }

 private:
  CommandSender sender_;
  std::uint64_t sent_ = 0;
};

// A number never handed out before in this process. A history that is cleared
// or replaced takes a fresh one, so the screen's rendered-line cache (keyed by
// it) never shows lines of the history it replaced.
inline std::uint64_t new_history_generation() {
  static constinit std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

struct App {
  std::vector<ChatMessage> messages;
  std::uint64_t history_generation = new_history_generation();
  std::string input;
  std::size_t cursor = 0;  // byte index, always on a character boundary
  std::vector<std::string> input_history;
  std::optional<std::size_t> history_index;
  std::vector<SlashCommand> command_suggestions;
  std::optional<std::size_t> command_selection;
  std::vector<std::string> file_suggestions;
  std::optional<std::size_t> file_selection;
  std::vector<std::string> file_cache;
  Instant file_cache_time{};
  bool reverse_search = false;
  std::string search_query;
  std::optional<std::string> search_match;
  std::uint16_t scroll = 0;
  bool busy = false;
  bool should_quit = false;
  bool dirty = true;
  // A child program had the terminal (the shell escape): the loop takes it
  // back and repaints the whole frame.
  bool terminal_lent = false;
  // Something else may have written to the terminal: the loop repaints the
  // whole frame.
  bool repaint = false;
  // The terminal, for a shell escape while it runs: its keyboard is watched
  // (Ctrl+C or Esc cancels), and after a resize or a return from a stop the
  // frame is drawn at once. Set by the event loop, none outside it.
  term::Terminal* terminal = nullptr;
  bool planning_mode = false;
  bool search_grounding = false;
  bool show_tasks = false;
  bool telegram_forwarding = false;
  std::string model_label = "Ready";
  std::string token_info;
  std::string rate_info;
  std::string todo_summary;
  std::string todo_list;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_thinking_tokens = 0;
  std::uint32_t context_tokens = 0;
  std::uint32_t context_limit = 0;
  std::optional<LoopState> loop_state;
  // The newest prompt sent to the model, whatever sent it (typed, a loop, the
  // chat): what /retry sends again. Kept also when its turn or its send
  // failed, as that is the prompt a retry is for. A chat text is sent again as
  // it came; a typed one has its "@" references read anew.
  struct SentPrompt {
    std::string text;
    bool from_chat = false;
  };
  std::optional<SentPrompt> last_prompt;
  std::optional<AgentCommands> agent_commands;
  std::optional<EventReceiver> agent_events;
  std::optional<DoneReceiver> agent_done;
  std::uint64_t agent_answered = 0;  // done signals taken, never more than the messages sent
  // The tool call the worker has announced and not yet reported on.
  std::optional<std::string> agent_tool_running;
  std::shared_ptr<CancelMark> agent_cancel;  // shared with the worker
  // What the model asked for with a "CMD:" line (compacting, starting a
  // loop), with the number of the message whose turn asked: it acts once that
  // message is answered, and a cancel of the message drops it.
  struct HeldModelCommand {
    std::string command;
    std::uint64_t message = 0;
  };
  std::vector<HeldModelCommand> held_model_commands;
  std::optional<Receiver<std::string>> telegram_inbox;
  std::optional<Sender<std::string>> telegram_outbox;
  // Where the Telegram slash commands reach the Bot API (tests use a loopback one).
  std::string telegram_api_origin{TELEGRAM_API_ORIGIN};

  // Something was sent to the model (a prompt, a Telegram message) or the
  // model answered since the history was last cleared or replaced. Only such
  // a history is a conversation worth a session: command echoes, their
  // replies and shell escapes alone would push real ones out of the ten kept.
  bool talked = false;
  // The saved session the history was restored from. Until something is
  // said, that file already holds the conversation and saving it again would
  // only push others out.
  struct RestoredSession {
    std::string id;
  };
  std::optional<RestoredSession> restored_from;

  // Clearing or replacing the history goes through here (Ctrl+L, /clear, /new, resuming a session).
  void replace_messages(std::vector<ChatMessage> m) {
    messages = std::move(m);
    history_generation = new_history_generation();
    restored_from.reset();
    talked = false;
  }
};

// The interface's main loop: redraws when dirty, waits up to 100 ms for a
// terminal event, takes in what the worker and Telegram sent, ends the busy
// state on the worker's done signal and runs a due prompt-loop step. Returns
// when the user quits or a signal asked to quit, or "Draw error: {}" /
// "Event poll error: {}".
Result<void> run_event_loop(term::Terminal& terminal, App& app, Clock& clock = system_clock());

// One key through the key map. True when the loop must end at once (exactly
// Ctrl+C while idle).
bool handle_key(App& app, const term::KeyEvent& key, Clock& clock = system_clock());
// A paste: its text inserted at the cursor in one edit (into the query
// during reverse search); ignored while busy.
void handle_paste(App& app, std::string_view text, Clock& clock = system_clock());
// The steps after the terminal event: every waiting worker event and Telegram
// text, at most one done signal, and the prompt-loop step when idle.
void handle_channels(App& app, Clock& clock = system_clock());
// Ctrl+C or Esc while busy: the interface stops waiting and marks every
// message sent so far as cancelled. The worker's turn ends the network wait
// it is in (a request, a fetch, a post, an MCP call, a push or pull) at once
// and stops before its next request or tool call; whatever it still sends is
// shown as usual. What the model asked for in the cancelled turns and has
// not yet acted is dropped, with a Status line for each. A loop that runs
// right after each completion ends too; one with an interval goes on.
void cancel_busy(App& app);
// Right after a prompt was sent: when a cancelled message's tool call still
// runs (a command runs to its end), the worker takes the prompt only once
// that call has ended (up to its time limit), and a Status line says so.
void note_wait_for_cancelled_call(App& app);

// The prompt loop's step: starts an iteration when one is due (called only
// while not busy).
void prompt_loop_step(App& app, Clock& clock);

}  // namespace tw

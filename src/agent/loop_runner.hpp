// The agent worker thread and the agent turn: the one place that talks to the
// model, runs its tool calls and keeps the conversation.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "agent/undo.hpp"
#include "common/clock.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "config.hpp"
#include "gemini_client.hpp"
#include "gemini_types.hpp"
#include "mcp/client.hpp"
#include "tools/todo.hpp"

namespace tw {

struct AgentState {
  explicit AgentState(GeminiClient c) : client(std::move(c)) {}

  GeminiClient client;
  std::vector<Task> tasks;
  std::uint32_t next_task_id = 1;
  Config config;
  TurnFiles turn_snapshots;
  std::optional<std::vector<FileSnapshot>> undo_batch;
  std::vector<Content> history;
  std::vector<McpClient> mcp_clients;  // dropping them kills the servers
  std::vector<std::string> startup_messages;
  std::uint32_t last_total_tokens = 0;
  bool planning = false;
  bool files_modified = false;
  bool google_search = false;
  ModelMode model_mode = ModelMode::Auto;
  // The number of the message being handled (counted from 1) and the user's
  // cancel mark; no mark means nothing is ever cancelled.
  std::uint64_t message_number = 0;
  std::shared_ptr<const CancelMark> cancel;
};

inline constexpr std::uint32_t MAX_TURN_ROUNDS = 15;
inline constexpr std::uint32_t PLANNING_TURN_ROUNDS = 8;
inline constexpr std::size_t COMPLEX_PROMPT_BYTES = 300;
inline constexpr std::size_t COMPLEX_PROMPT_LINES = 5;
extern const std::string_view PLANNING_PROMPT;

// What a test changes about the worker's surroundings, and the cancel mark
// it shares with the interface.
struct WorkerOptions {
  std::string gemini_origin = std::string(GEMINI_ORIGIN);
  http::Transport* transport = nullptr;  // default transport when null
  Clock* clock = nullptr;                // system clock when null
  std::shared_ptr<const CancelMark> cancel;
};

// The body of the agent_worker thread; returns when `commands` is closed.
void run_agent_worker(CommandReceiver commands, EventSender events, DoneSender done, WorkerOptions options = {});

// One message from the interface: an internal command or a prompt. Sends the
// message's events but not its agent_done.
void handle_agent_message(AgentState& state, const std::string& message, const EventSender& events);

Result<void> run_agent_turn(AgentState& state, const std::string& prompt, const EventSender& events);
// True once the user has cancelled the message being handled. A cancelled
// turn ends the request or network wait it is in at once, and sends no
// further request and runs no further tool call.
bool message_cancelled(const AgentState& state);
bool is_complex_prompt(std::string_view prompt);
// Sends a reply text's "CMD:" lines as Command events of message `message`
// (only while `send_commands`: a cancelled turn's reply asks for nothing) and
// the rest as Text.
void extract_reply_commands(std::string_view text, const EventSender& events, bool send_commands = true,
                            std::uint64_t message = 0);
std::string build_system_text(const AgentState& state);
void compact_conversation(AgentState& state);

enum class ToolCallMode { Turn, FixRound };
std::vector<Part> run_tool_call(AgentState& state, const std::string& name, const Json& args, const EventSender& events,
                                ToolCallMode mode = ToolCallMode::Turn);
// The end of a turn for the files it changed: they become the undo batch,
// each with how the turn left it. A turn that changed none leaves the batch
// of the turn before.
void keep_turn_files_for_undo(AgentState& state);
Json dispatch_tool_call(AgentState& state, const std::string& name, const Json& args);

void advisory_review(AgentState& state, const std::string& prompt, const EventSender& events);
void review_and_fix(AgentState& state, const std::string& prompt, const EventSender& events);

// "3Pro:{} 3F:{} 3L:{} | Pro:{} F:{} L:{}" after pruning the windows.
std::string remaining_requests_line(GeminiClient& client);
std::optional<std::string> budget_warning(GeminiClient& client);

}  // namespace tw

// Saved conversations: one compact JSON file per session in the "sessions"
// folder of the configuration folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "tui/app.hpp"
#include "tui/chat_message.hpp"

namespace tw {

// Fields in the order of the file.
struct Session {
  std::string id;         // "%Y%m%d-%H%M%S", local time
  std::string timestamp;  // "%Y-%m-%d %H:%M:%S", the same instant
  std::string cwd;
  std::vector<ChatMessage> messages;
  std::vector<std::string> input_history;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_thinking_tokens = 0;
  friend bool operator==(const Session&, const Session&) = default;
};

// What the "/resume" listing shows of one file.
struct SessionSummary {
  std::string id;  // the one inside the file; the file's name for one that cannot be read
  std::string timestamp;
  std::string cwd;
  std::size_t message_count = 0;
  std::optional<std::string> unreadable;  // why the file cannot be read
};

// The name of a kind in session files ("User", ..., "ModelInfo").
std::string_view message_kind_name(MessageKind kind);

// <config_dir>/sessions, found anew at every call.
std::string sessions_dir();

// Reads the wall clock once.
Session build_session(const App& app, Clock& clock = system_clock());

// The file's content: one compact JSON object, no final line break.
std::string serialize_session(const Session& session);

// Writes "<id>.json" owner-only, whatever its size, in a sessions folder
// created owner-only (moving the id on by a second while that name is
// taken), and keeps the ten greatest file names, always including the one
// written.
Result<void> save_session(const Session& session);

// Saves the App's history as a session when it holds a conversation
// (App::talked), or when it was restored from a file that has gone since;
// true when a file was written. Error: the save's failure text.
Result<bool> save_conversation(const App& app, Clock& clock = system_clock());

// None when there is no such file; the error says why the file there
// cannot be read.
Result<std::optional<Session>> load_session(const std::string& id);

Result<Session> deserialize_session(std::string_view text);

// The five greatest "*.json" names, greatest first, read or with the reason
// they cannot be.
std::vector<SessionSummary> list_sessions();

// "/resume [id]". The current conversation is saved before another replaces
// it; when that save fails, nothing is restored and the failure is shown.
void resume_command(App& app, const std::optional<std::string>& id, Clock& clock = system_clock());

// Replaces the App's conversation (history, input history, token totals).
void restore_session(App& app, const Session& session);

}  // namespace tw

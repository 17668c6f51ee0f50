#include "tui/session.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <exception>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/local_time.hpp"
#include "common/text.hpp"
#include "config.hpp"

namespace tw {

namespace {

constexpr std::size_t kKeptSessions = 10;
constexpr std::size_t kListedSessions = 5;
constexpr const char* kIdFormat = "%Y%m%d-%H%M%S";
constexpr const char* kTimestampFormat = "%Y-%m-%d %H:%M:%S";

constexpr std::array<std::string_view, 7> kKindNames = {"User",   "Assistant", "ToolCall", "ToolResult",
                                                        "Status", "Error",     "ModelInfo"};

// The part after the last dot; a name that starts with its only dot (".json")
// has none.
bool has_json_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// "*.json" names in dir, greatest first (byte order); none when the folder
// cannot be listed.
std::optional<std::vector<std::string>> json_names_newest_first(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (has_json_extension(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// Keeps the ten greatest names; the file just written always stays, so a
// stray name or a clock set back can never erase the newest conversation.
void apply_retention(const std::string& dir, const std::string& written) {
  auto names = json_names_newest_first(dir);
  if (!names || names->size() <= kKeptSessions) return;
  std::size_t keep = kKeptSessions;
  if (auto it = std::find(names->begin(), names->end(), written); it != names->end()) {
    names->erase(it);
    keep = kKeptSessions - 1;
  }
  for (std::size_t i = keep; i < names->size(); ++i) ::unlink(join_path(dir, (*names)[i]).c_str());
}

// Moves an id of the form "%Y%m%d-%H%M%S" (and the timestamp with it) on by one
// second, as calendar arithmetic on the written fields; false for other ids.
bool advance_one_second(Session& s) {
  const std::string& id = s.id;
  if (id.size() != 15 || id[8] != '-') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i != 8 && (id[i] < '0' || id[i] > '9')) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) { return std::stoi(id.substr(pos, len)); };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(9, 2);
  tm.tm_min = num(11, 2);
  tm.tm_sec = num(13, 2);
  const std::time_t t = ::timegm(&tm) + 1;
  std::tm next{};
  if (!::gmtime_r(&t, &next)) return false;
  char buf[64];
  s.id.assign(buf, std::strftime(buf, sizeof buf, kIdFormat, &next));
  s.timestamp.assign(buf, std::strftime(buf, sizeof buf, kTimestampFormat, &next));
  return true;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

ChatMessage read_message(const json::Node& n) {
  if (!n.is_object()) json::throw_invalid_type(n, "a map with one kind name");
  if (n.members.size() != 1) {
    throw json::ReadError{"invalid length " + std::to_string(n.members.size()) + ", expected a map with one kind name",
                          n.end};
  }
  const auto& [key, value] = n.members.front();
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == key) return ChatMessage{static_cast<MessageKind>(i), json::read_string(value)};
  }
  std::string expected;
  for (auto name : kKindNames) expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
  throw json::ReadError{"unknown variant `" + key + "`, expected one of " + expected, value.end};
}

}  // namespace

std::string_view message_kind_name(MessageKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string sessions_dir() { return join_path(config_dir(), "sessions"); }

Session build_session(const App& app, Clock& clock) {
  const WallTime now = clock.wall_now();
  Session s;
  s.id = format_local_time(now, kIdFormat);
  s.timestamp = format_local_time(now, kTimestampFormat);
  s.cwd = decode_utf8_lossy(current_dir().value_or(""));
  s.messages = app.messages;
  s.input_history = app.input_history;
  s.total_input_tokens = app.total_input_tokens;
  s.total_output_tokens = app.total_output_tokens;
  s.total_thinking_tokens = app.total_thinking_tokens;
  return s;
}

std::string serialize_session(const Session& s) {
  OrderedJson messages = OrderedJson::array();
  for (const ChatMessage& m : s.messages) {
    OrderedJson entry = OrderedJson::object();
    entry[std::string(message_kind_name(m.kind))] = m.text;
    messages.push_back(std::move(entry));
  }
  OrderedJson o = OrderedJson::object();
  o["id"] = s.id;
  o["timestamp"] = s.timestamp;
  o["cwd"] = s.cwd;
  o["messages"] = std::move(messages);
  o["input_history"] = s.input_history;
  o["total_input_tokens"] = s.total_input_tokens;
  o["total_output_tokens"] = s.total_output_tokens;
  o["total_thinking_tokens"] = s.total_thinking_tokens;
  return dump_json(o);
}

Result<void> save_session(const Session& session) {
  const std::string dir = sessions_dir();
  // Conversations are nobody else's business.
  if (const int e = make_dirs(dir, 0700); e != 0)
    return fail("Failed to create sessions dir: " + decode_utf8_lossy(dir) + ": " + os_error_text(e));

  Session s = session;
  std::string name;
  // Never replace another conversation: a taken id moves on by a second
  // (one that cannot is replaced).
  bool keep_existing = true;
  while (true) {
    name = s.id + ".json";
    std::string content;
    try {
      content = serialize_session(s);
    } catch (const std::exception& e) {
      return fail(std::string("Serialize error: ") + e.what());
    }
    auto written =
        replace_file(join_path(dir, name), content, {.access = FileAccess::Private, .keep_existing = keep_existing});
    if (written) break;
    if (written.error().code != EEXIST || !keep_existing) return fail("Write error: " + written.error().text());
    keep_existing = advance_one_second(s);
  }
  apply_retention(dir, name);
  return {};
}

namespace {

// A session file's record; none when nothing is there, else the record or why
// the file cannot be read.
std::optional<Result<Session>> read_session_file(const std::string& path) {
  auto text = read_own_file(path, SESSION_FILE_LIMIT);
  if (!text) return fail(text.error());
  if (!*text) return std::nullopt;
  return deserialize_session(**text);
}

std::string cannot_be_read(const std::string& id, const std::string& why) {
  return "Session '" + id + "' cannot be read: " + why;
}

}  // namespace

Result<std::optional<Session>> load_session(const std::string& id) {
  auto read = read_session_file(join_path(sessions_dir(), id + ".json"));
  if (!read) return std::nullopt;
  if (!*read) return fail(read->error());
  return std::optional<Session>(std::move(**read));
}

Result<Session> deserialize_session(std::string_view text) {
  return json::read(text, [](const json::Node& n) {
    json::Record r(n, "struct Session",
                   {"id", "timestamp", "cwd", "messages", "input_history", "total_input_tokens", "total_output_tokens",
                    "total_thinking_tokens"});
    Session s;
    s.id = r.req("id", json::read_string);
    s.timestamp = r.req("timestamp", json::read_string);
    s.cwd = r.req("cwd", json::read_string);
    s.messages = r.req("messages", [](const json::Node& m) { return json::read_list(m, read_message); });
    s.input_history = r.req("input_history", [](const json::Node& h) { return json::read_list(h, json::read_string); });
    s.total_input_tokens = r.req("total_input_tokens", json::read_u64);
    s.total_output_tokens = r.req("total_output_tokens", json::read_u64);
    s.total_thinking_tokens = r.req("total_thinking_tokens", json::read_u64);
    return s;
  });
}

std::vector<SessionSummary> list_sessions() {
  const std::string dir = sessions_dir();
  auto names = json_names_newest_first(dir);
  std::vector<SessionSummary> out;
  if (!names) return out;
  if (names->size() > kListedSessions) names->resize(kListedSessions);
  for (const std::string& name : *names) {
    auto read = read_session_file(join_path(dir, name));
    if (!read) continue;  // gone since the listing
    const std::string file_id = name.substr(0, name.size() - 5);
    if (!*read)
      out.push_back({file_id, "", "", 0, read->error()});
    else
      out.push_back({(*read)->id, (*read)->timestamp, (*read)->cwd, (*read)->messages.size(), std::nullopt});
  }
  return out;
}

namespace {

// A restored history to which nothing was said is already on disk, unless
// its file has gone meanwhile (pruned by a later save, or removed).
bool needs_saving(const App& app) {
  if (app.talked) return true;
  return app.restored_from && !path_exists(join_path(sessions_dir(), app.restored_from->id + ".json"));
}

}  // namespace

Result<bool> save_conversation(const App& app, Clock& clock) {
  if (!needs_saving(app)) return false;
  if (auto saved = save_session(build_session(app, clock)); !saved) return fail(saved.error());
  return true;
}

namespace {

// Restoring replaces the history on screen: a conversation there is saved
// first, and stays when it cannot be. file_id names the file the session was
// read from (its own "id" field may differ).
void restore_over_current(App& app, const std::string& file_id, const Session& session, Clock& clock) {
  if (auto saved = save_conversation(app, clock); !saved) {
    app.messages.push_back({MessageKind::Error, "Failed to save session: " + saved.error()});
    return;
  }
  restore_session(app, session);
  app.restored_from = App::RestoredSession{file_id};
}

}  // namespace

void resume_command(App& app, const std::optional<std::string>& id, Clock& clock) {
  if (id) {
    auto s = load_session(*id);
    if (!s)
      app.messages.push_back({MessageKind::Error, cannot_be_read(*id, s.error())});
    else if (*s)
      restore_over_current(app, *id, **s, clock);
    else
      app.messages.push_back({MessageKind::Error, "Session '" + *id + "' not found."});
    return;
  }
  const auto summaries = list_sessions();
  if (summaries.empty()) {
    app.messages.push_back({MessageKind::Status, "No saved sessions found."});
    return;
  }
  if (summaries.size() == 1 && !summaries.front().unreadable) {
    // By the id inside the file; a file whose name differs finds nothing.
    if (auto s = load_session(summaries.front().id); s && *s)
      restore_over_current(app, summaries.front().id, **s, clock);
    return;
  }
  // Files that cannot be read are listed with the reason, never skipped.
  std::string text = "Recent sessions:\n\n";
  for (const auto& s : summaries) {
    if (s.unreadable)
      text += "  " + s.id + " | cannot be read: " + *s.unreadable + "\n";
    else
      text += "  " + s.id + " | " + s.timestamp + " | " + s.cwd + " | " + std::to_string(s.message_count) + " msgs\n";
  }
  text += "\nUse /resume <id> to restore a session.";
  app.messages.push_back({MessageKind::Status, std::move(text)});
}

void restore_session(App& app, const Session& session) {
  app.replace_messages(session.messages);
  app.input_history = session.input_history;
  app.total_input_tokens = session.total_input_tokens;
  app.total_output_tokens = session.total_output_tokens;
  app.total_thinking_tokens = session.total_thinking_tokens;
  app.messages.push_back({MessageKind::Status, "Session " + session.id + " restored (" +
                                                   std::to_string(session.messages.size()) +
                                                   " messages). Note: AI context was not restored — it starts fresh."});
}

}  // namespace tw

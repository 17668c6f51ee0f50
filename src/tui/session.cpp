#include "tui/session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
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

// Creates or truncates path and writes content in full, flushed to disk. Only
// a regular file: a FIFO in the way fails instead of blocking.
Result<void> write_synced(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::string(NOT_REGULAR_FILE));
  }
  if (const int err = write_all(fd, content); err != 0) {
    ::close(fd);
    return fail(os_error_text(err));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  if (::close(fd) != 0) return fail(os_error_text(errno));
  return {};
}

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
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

void sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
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

std::string session_too_large(std::size_t bytes) {
  return "too large to resume (" + std::to_string(bytes) + " bytes; the limit is " +
         std::to_string(SESSION_FILE_LIMIT) + ")";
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
  if (const int e = make_dirs(dir); e != 0) return fail("Failed to create sessions dir: " + os_error_text(e));

  // Written beside the final name and renamed into place, so no reader ever
  // sees a torn file; the ".tmp" extension keeps it out of listing and pruning.
  const std::string tmp = join_path(dir, ".session-" + std::to_string(::getpid()) + ".tmp");
  Session s = session;
  std::string name;
  while (true) {
    name = s.id + ".json";
    const std::string target = join_path(dir, name);
    // Never replace another conversation: a taken id moves on by a second.
    if (path_exists(target) && advance_one_second(s)) continue;

    std::string content;
    try {
      content = serialize_session(s);
    } catch (const std::exception& e) {
      return fail(std::string("Serialize error: ") + e.what());
    }
    // What is saved must read back: the reader refuses a larger file.
    if (content.size() > SESSION_FILE_LIMIT) return fail(session_too_large(content.size()));
    if (auto r = write_synced(tmp, content); !r) {
      ::unlink(tmp.c_str());
      return fail("Write error: " + r.error());
    }
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
    int err = errno;
    if (err == EEXIST && advance_one_second(s)) continue;  // taken meanwhile
    // A file system without no-replace renames, or an id that cannot move on.
    if (err == EEXIST || err == EINVAL || err == ENOSYS) {
      if (::rename(tmp.c_str(), target.c_str()) == 0) break;
      err = errno;
    }
    ::unlink(tmp.c_str());
    return fail("Write error: " + os_error_text(err));
  }
  sync_dir(dir);
  apply_retention(dir, name);
  return {};
}

namespace {

// A session file's text; none for a missing, unreadable or oversized file, or
// for anything but a regular file.
std::optional<std::string> read_session_file(const std::string& path) {
  auto text = read_own_file(path, SESSION_FILE_LIMIT);
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

}  // namespace

std::optional<Session> load_session(const std::string& id) {
  const auto text = read_session_file(join_path(sessions_dir(), id + ".json"));
  if (!text) return std::nullopt;
  auto s = deserialize_session(*text);
  if (!s) return std::nullopt;
  return std::move(*s);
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
    const auto text = read_session_file(join_path(dir, name));
    if (!text) continue;
    auto s = deserialize_session(*text);
    if (!s) continue;
    out.push_back({s->id, s->timestamp, s->cwd, s->messages.size()});
  }
  return out;
}

namespace {

bool is_conversation(const ChatMessage& m) { return m.kind == MessageKind::User || m.kind == MessageKind::Assistant; }

std::size_t conversation_entries(const std::vector<ChatMessage>& messages) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), is_conversation));
}

// A restored history to which nothing was said is already on disk, unless
// its file has gone meanwhile (pruned by a later save, or removed).
bool already_saved(const App& app) {
  if (!app.restored_from || conversation_entries(app.messages) != app.restored_from->conversation_entries) return false;
  return path_exists(join_path(sessions_dir(), app.restored_from->id + ".json"));
}

}  // namespace

bool has_conversation(const std::vector<ChatMessage>& messages) {
  return std::any_of(messages.begin(), messages.end(), is_conversation);
}

Result<bool> save_conversation(const App& app, Clock& clock) {
  if (!has_conversation(app.messages) || already_saved(app)) return false;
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
  app.restored_from = App::RestoredSession{file_id, conversation_entries(app.messages)};
}

}  // namespace

void resume_command(App& app, const std::optional<std::string>& id, Clock& clock) {
  if (id) {
    if (auto s = load_session(*id))
      restore_over_current(app, *id, *s, clock);
    else
      app.messages.push_back({MessageKind::Error, "Session '" + *id + "' not found."});
    return;
  }
  const auto summaries = list_sessions();
  if (summaries.empty()) {
    app.messages.push_back({MessageKind::Status, "No saved sessions found."});
    return;
  }
  if (summaries.size() == 1) {
    // By the id inside the file; a file whose name differs finds nothing.
    if (auto s = load_session(summaries.front().id)) restore_over_current(app, summaries.front().id, *s, clock);
    return;
  }
  std::string text = "Recent sessions:\n\n";
  for (const auto& s : summaries) {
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

#include "tui/input.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "tools/file_ops.hpp"
#include "tools/git.hpp"
#include "tui/clipboard.hpp"
#include "tui/commands.hpp"
#include "tui/ui.hpp"

namespace tw {

namespace {

constexpr std::string_view kNotRunning = "Agent is not running. Check GEMINI_API_KEY and restart.";

void add(App& app, MessageKind kind, std::string text) { app.messages.push_back({kind, std::move(text)}); }

// A cursor that an outside change may have left stale is brought back onto
// the text before it is used.
std::size_t safe_cursor(const App& app) { return floor_char_boundary(app.input, std::min(app.cursor, app.input.size())); }

// The cursor steps over what the screen shows as one cell: a cluster
// (next_cluster), taking with it the zero-width ones after it that show
// nothing of their own (a mark or joiner left over, a bidi control). Tabs and
// line breaks are steps of their own.
bool is_step(std::string_view text, std::size_t pos) {
  return text[pos] == '\t' || text[pos] == '\n' || next_cluster(text, pos).width > 0;
}

std::size_t next_step(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  pos = next_cluster(text, pos).end;
  while (pos < text.size() && !is_step(text, pos)) pos = next_cluster(text, pos).end;
  return pos;
}

std::size_t prev_step(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    pos = prev_cluster_start(text, pos);
    if (is_step(text, pos)) break;
  }
  return pos;
}

bool holds_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_unicode_space(next_code_point(text, pos))) return true;
  return false;
}

std::string encode(char32_t ch) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if ((ch >= 0xD800 && ch <= 0xDFFF) || ch > 0x10FFFF) ch = 0xFFFD;
  std::string out;
  append_utf8(out, ch);
  return out;
}

}  // namespace

std::string pasted_text(std::string_view bytes) {
  const std::string text = decode_utf8_lossy(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n' || c == '\t' || !(static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
      out += c;
    }
  }
  return out;
}

// ---- edits -----------------------------------------------------------------

void insert_text(App& app, std::string_view pasted, Clock& clock) {
  const std::size_t at = safe_cursor(app);
  const std::string text = pasted_text(pasted);
  app.input.insert(at, text);
  app.cursor = at + text.size();
  refresh_suggestions(app, clock);
}

void insert_char(App& app, char32_t ch, Clock& clock) {
  const std::size_t at = safe_cursor(app);
  const std::string bytes = encode(ch);
  app.input.insert(at, bytes);
  app.cursor = at + bytes.size();
  refresh_suggestions(app, clock);
}

void delete_back(App& app, Clock& clock) {
  const std::size_t at = safe_cursor(app);
  if (at > 0) {
    const std::size_t start = prev_step(app.input, at);
    app.input.erase(start, at - start);
    app.cursor = start;
  }
  refresh_suggestions(app, clock);
}

void delete_forward(App& app, Clock& clock) {
  const std::size_t at = safe_cursor(app);
  if (at < app.input.size()) app.input.erase(at, next_step(app.input, at) - at);
  app.cursor = at;
  refresh_suggestions(app, clock);
}

void move_left(App& app) { app.cursor = prev_step(app.input, safe_cursor(app)); }
void move_right(App& app) { app.cursor = next_step(app.input, safe_cursor(app)); }
void move_home(App& app) { app.cursor = 0; }
void move_end(App& app) { app.cursor = app.input.size(); }

void cut_to_end(App& app, Clock& clock) {
  app.cursor = safe_cursor(app);
  app.input.resize(app.cursor);
  refresh_suggestions(app, clock);
}

void cut_to_start(App& app, Clock& clock) {
  app.input.erase(0, safe_cursor(app));
  app.cursor = 0;
  refresh_suggestions(app, clock);
}

void cut_word(App& app, Clock& clock) {
  const std::size_t at = safe_cursor(app);
  const std::size_t start = word_start_before_cursor(app.input, at);
  app.input.erase(start, at - start);
  app.cursor = start;
  refresh_suggestions(app, clock);
}

void command_palette(App& app, Clock& clock) {
  app.input = "/";
  app.cursor = 1;
  refresh_suggestions(app, clock);
}

bool insert_line_break(App& app, Clock& clock) {
  if (app.input.empty() || app.input.back() != '\\') return false;
  app.input.back() = '\n';
  app.cursor = app.input.size();
  refresh_suggestions(app, clock);
  return true;
}

std::size_t word_start_before_cursor(std::string_view text, std::size_t cursor) {
  std::size_t pos = floor_char_boundary(text, std::min(cursor, text.size()));
  auto space_before = [&](std::size_t p) {
    std::size_t start = prev_step(text, p);
    return is_unicode_space(next_code_point(text, start));
  };
  while (pos > 0 && space_before(pos)) pos = prev_step(text, pos);
  while (pos > 0 && !space_before(pos)) pos = prev_step(text, pos);
  return pos;
}

// ---- input history ---------------------------------------------------------

void history_up(App& app) {
  if (app.input_history.empty()) return;
  const std::size_t newest = app.input_history.size() - 1;
  std::size_t index = newest;
  if (app.history_index) index = std::min(*app.history_index == 0 ? 0 : *app.history_index - 1, newest);
  app.history_index = index;
  app.input = app.input_history[index];
  app.cursor = app.input.size();
}

void history_down(App& app) {
  if (!app.history_index) return;
  const std::size_t next = *app.history_index + 1;
  if (next < app.input_history.size()) {
    app.history_index = next;
    app.input = app.input_history[next];
    app.cursor = app.input.size();
  } else {
    app.history_index.reset();
    app.input.clear();
    app.cursor = 0;
  }
}

// ---- reverse search --------------------------------------------------------

namespace {

void recompute_search_match(App& app) {
  const std::string query = fold_case(app.search_query);
  app.search_match.reset();
  for (auto it = app.input_history.rbegin(); it != app.input_history.rend(); ++it) {
    if (fold_case(*it).find(query) != std::string::npos) {
      app.search_match = *it;
      return;
    }
  }
}

}  // namespace

void start_reverse_search(App& app) {
  app.reverse_search = true;
  app.search_query.clear();
  app.search_match.reset();
}

void search_insert_char(App& app, char32_t ch) {
  app.search_query += encode(ch);
  recompute_search_match(app);
}

void search_insert_text(App& app, std::string_view pasted) {
  // A query is one line, as typed keys make it: line breaks become spaces.
  std::string text = pasted_text(pasted);
  std::replace(text.begin(), text.end(), '\n', ' ');
  app.search_query += text;
  recompute_search_match(app);
}

void search_delete_back(App& app) {
  if (!app.search_query.empty()) app.search_query.erase(prev_step(app.search_query, app.search_query.size()));
  recompute_search_match(app);
}

void accept_reverse_search(App& app) {
  if (app.search_match) {
    app.input = *app.search_match;
    app.cursor = app.input.size();
  }
  leave_reverse_search(app);
}

void leave_reverse_search(App& app) {
  app.search_query.clear();
  app.search_match.reset();
  app.reverse_search = false;
}

// ---- suggestions -----------------------------------------------------------

namespace {

void clear_command_suggestions(App& app) {
  app.command_suggestions.clear();
  app.command_selection.reset();
}

void clear_file_suggestions(App& app) {
  app.file_suggestions.clear();
  app.file_selection.reset();
}

void keep_selection_in_range(std::optional<std::size_t>& selection, std::size_t rows) {
  if (selection && *selection >= rows) selection.reset();
}

// The text typed after an "@" that starts a word, up to the cursor.
std::optional<std::string_view> file_token(std::string_view input, std::size_t cursor) {
  const std::string_view before = input.substr(0, cursor);
  const std::size_t at = before.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  if (at != 0 && before[at - 1] != ' ') return std::nullopt;
  const std::string_view token = before.substr(at + 1);
  if (token.find(' ') != std::string_view::npos) return std::nullopt;
  return token;
}

}  // namespace

void refresh_suggestions(App& app, Clock& clock) {
  const std::string& input = app.input;
  if (!input.empty() && input.front() == '/' && input.find(' ') == std::string::npos) {
    const std::string typed = to_lower(input);
    app.command_suggestions.clear();
    for (const auto& row : SLASH_COMMANDS)
      if (row.name.starts_with(typed)) app.command_suggestions.push_back({std::string(row.name), std::string(row.description)});
    keep_selection_in_range(app.command_selection, app.command_suggestions.size());
    clear_file_suggestions(app);
    return;
  }
  clear_command_suggestions(app);

  const auto token = file_token(input, safe_cursor(app));
  if (!token) {
    clear_file_suggestions(app);
    return;
  }
  if (app.file_cache.empty() || clock.now() - app.file_cache_time > FILE_CACHE_TTL) refresh_file_cache(app, clock);

  const std::string wanted = fold_case(*token);
  app.file_suggestions.clear();
  for (const auto& path : app.file_cache) {
    if (app.file_suggestions.size() == MAX_FILE_SUGGESTIONS) break;
    if (fold_case(path).find(wanted) != std::string::npos) app.file_suggestions.push_back(path);
  }
  keep_selection_in_range(app.file_selection, app.file_suggestions.size());
}

void refresh_file_cache(App& app, Clock& clock) {
  app.file_cache.clear();
  // -z: names as they are, not quoted with octal escapes for non-ASCII bytes.
  if (const auto run = run_git_untimed({"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
      run && run->success()) {
    // Each name ends in a NUL; one cut off by the output cap is left out.
    // A reference ends at white space, so a name holding some could never be
    // attached: it is not offered.
    std::string_view rest = run->out;
    for (std::size_t end; app.file_cache.size() < MAX_FILE_CACHE && (end = rest.find('\0')) != rest.npos;) {
      std::string name = decode_utf8_lossy(rest.substr(0, end));
      if (!holds_white_space(name)) app.file_cache.push_back(std::move(name));
      rest.remove_prefix(end + 1);
    }
  }
  app.file_cache_time = clock.now();
}

void accept_file_suggestion(App& app) {
  if (app.file_suggestions.empty()) return;
  const std::size_t row =
      app.file_selection && *app.file_selection < app.file_suggestions.size() ? *app.file_selection : 0;
  const std::string path = app.file_suggestions[row];
  const std::size_t end = safe_cursor(app);
  const std::size_t at = std::string_view(app.input).substr(0, end).rfind('@');
  if (at != std::string::npos) {
    app.input = app.input.substr(0, at + 1) + path + " " + app.input.substr(end);
    app.cursor = at + path.size() + 2;
  }
  clear_file_suggestions(app);
}

std::vector<std::string> suggest_commands(std::string_view text) {
  std::vector<std::string> names;
  for (const auto& row : SLASH_COMMANDS)
    if (row.name.starts_with(text)) names.emplace_back(row.name);
  return names;
}

void complete_command(App& app) {
  if (!app.input.starts_with('/')) return;
  const auto names = suggest_commands(app.input);
  if (names.size() != 1) return;
  app.input = names.front();
  app.cursor = app.input.size();
}

}  // namespace tw

// ---- submitting ------------------------------------------------------------

namespace tw {

namespace {

// An unsigned 32-bit decimal: an optional '+', then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct LineRange {
  std::uint32_t first, last;
};

std::optional<LineRange> parse_range(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    const auto a = parse_u32(text);
    if (!a || *a < 1) return std::nullopt;
    return LineRange{*a, *a};
  }
  const auto a = parse_u32(text.substr(0, dash));
  const auto b = parse_u32(text.substr(dash + 1));
  if (!a || !b || *a < 1 || *b < *a) return std::nullopt;
  return LineRange{*a, *b};
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Never blocks on a FIFO swapped in after the check above, and stays bounded
// like the files the tools read whole.
std::optional<std::string> read_text_file(const std::string& path) {
  auto read = read_regular_file(path, SIZE_MAX, MAX_WHOLE_READ_BYTES);
  if (!read || !read->valid_utf8) return std::nullopt;
  return std::move(read->data);
}

std::string block(std::string_view label, std::string_view body) {
  std::string out = "\n\n--- Contents of ";
  out.append(label).append(" ---\n").append(body).append("\n--- End of ").append(label).append(" ---");
  return out;
}

std::string numbered_lines(std::string_view text, LineRange range) {
  const auto lines = split_lines(text);
  std::string out;
  const std::uint64_t last = std::min<std::uint64_t>(range.last, lines.size());
  for (std::uint64_t n = range.first; n <= last; ++n) {
    if (n != range.first) out.push_back('\n');
    std::string number = std::to_string(n);
    if (number.size() < 4) out.append(4 - number.size(), ' ');
    out.append(number).append(" ").append(lines[n - 1]);
  }
  return out;
}

// The block that one "@" word adds, or nothing when it names no file.
std::optional<std::string> reference_block(std::string_view rest) {
  std::string_view path = rest;
  std::optional<LineRange> range;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    path = rest.substr(0, hash);
    range = parse_range(rest.substr(hash + 1));
  }
  const std::string file(path);
  if (!is_regular_file(file)) return std::nullopt;
  const auto text = read_text_file(file);
  if (!text) return "\n\n[Could not read file: " + file + "]";
  if (range) {
    const std::string label =
        file + "#L" + std::to_string(range->first) + "-L" + std::to_string(range->last);
    return block(label, numbered_lines(*text, *range));
  }
  if (text->size() <= MAX_REFERENCE_BYTES) return block(file, *text);
  std::string cut(cut_at_boundary(*text, MAX_REFERENCE_BYTES));
  cut += "...\n(truncated, " + std::to_string(text->size()) + " bytes total)";
  return block(file, cut);
}

}  // namespace

std::string expand_file_references(std::string_view text) {
  std::string message(text);
  for (const std::string_view word : split_whitespace(text)) {
    if (!word.starts_with('@')) continue;
    const std::string_view rest = word.substr(1);
    if (rest.empty() || rest.starts_with('/')) continue;
    if (auto b = reference_block(rest)) message += *b;
  }
  return message;
}

namespace {

// False when the worker has gone: nothing would ever end the wait.
bool put_prompt(App& app, std::string message) {
  if (!app.agent_commands->send(std::move(message))) return false;
  app.busy = true;
  app.talked = true;
  note_wait_for_cancelled_call(app);
  return true;
}

}  // namespace

void send_user_message(App& app, std::string_view text) {
  std::string message = expand_file_references(text);
  if (!app.agent_commands) return;
  app.last_prompt = App::SentPrompt{std::string(text), false};
  if (put_prompt(app, std::move(message)))
    app.model_label = "Connecting...";
  else
    add(app, MessageKind::Error, std::string(kNotRunning));
}

void send_chat_prompt(App& app, std::string text) {
  if (!app.agent_commands) return;
  app.last_prompt = App::SentPrompt{text, true};
  if (put_prompt(app, std::move(text))) return;
  // The person in the chat waits for an answer too.
  add(app, MessageKind::Error, std::string(kNotRunning));
  if (app.telegram_forwarding) forward_to_telegram(app.telegram_outbox, "[error] " + std::string(kNotRunning));
}

namespace {

// What a shell escape shows of the tool's outcome.
std::string shell_output_text(const Json& outcome) {
  auto text_of = [&](const char* key) -> std::string {
    const auto it = outcome.find(key);
    return it != outcome.end() && it->is_string() ? std::string(trim(it->get_ref<const std::string&>())) : "";
  };
  const auto success = outcome.find("success");
  if (success != outcome.end() && success->is_boolean() && success->get<bool>()) return text_of("stdout");
  if (const auto error = outcome.find("error"); error != outcome.end() && error->is_string())
    return "Error: " + error->get<std::string>();
  const std::string out = text_of("stdout");
  const std::string err = text_of("stderr");
  return err.empty() ? out : out + "\n" + err;
}

// Takes the events waiting on the keyboard: true at Ctrl+C or Esc, or when
// the terminal has gone; everything else is dropped. After a resize or a
// return from a stop (the screen was the shell's meanwhile) the whole frame
// is drawn at once, not only when the command ends.
bool cancel_key_pressed(const App& app, term::Terminal& terminal) {
  bool redraw = false;
  for (;;) {
    const auto polled = terminal.poll_event(std::chrono::milliseconds(0));
    if (!polled) return true;
    if (!*polled) break;
    redraw = redraw || std::holds_alternative<term::ResizeEvent>(**polled);
    const auto* key = std::get_if<term::KeyEvent>(&**polled);
    if (key && (key->code == term::KeyCode::Esc || (key->is_char(U'c') && key->only_ctrl()))) return true;
  }
  if (redraw) {
    terminal.invalidate();
    (void)terminal.draw([&](term::Frame& frame) { draw_ui(frame, app); });
  }
  return false;
}

}  // namespace

void run_shell_escape(App& app, std::string_view command) {
  if (command.empty()) {
    add(app, MessageKind::Status, "Usage: !<command> (e.g. !ls -la)");
    return;
  }
  add(app, MessageKind::User, "!" + std::string(command));
  Json args = Json::object();
  args["command"] = std::string(command);
  // The keyboard is read meanwhile: Ctrl+C or Esc ends the command at once,
  // every other key and paste is dropped.
  bool cancelled = false;
  std::optional<ProcessWatch> watch;
  if (app.terminal) {
    watch = ProcessWatch{app.terminal->backend().input_fd(),
                         [&] { return cancelled = cancel_key_pressed(app, *app.terminal); }};
  }
  const Json outcome = tool_run_command(args, Stdio::Null, watch ? &*watch : nullptr);
  // Whatever the command did to the terminal is undone before the next frame.
  app.terminal_lent = true;
  if (cancelled) {
    // What the cancel could not end is named after it.
    std::string text = "Cancelled.";
    const auto error = outcome.is_object() ? outcome.find("error") : outcome.end();
    if (error != outcome.end() && error->is_string()) {
      const auto& message = error->get_ref<const std::string&>();
      if (const auto at = message.find(kStillRunning); at != std::string::npos) text = "Cancelled" + message.substr(at);
    }
    add(app, MessageKind::Status, std::move(text));
  } else if (std::string output = outcome.is_object() ? shell_output_text(outcome) : std::string(); !output.empty()) {
    add(app, MessageKind::ToolResult, std::move(output));
  }
  if (app.agent_commands) {
    app.agent_commands->send("/_context User ran shell command: `" + std::string(command) +
                             "`. Output was included in the conversation.");
  }
}

void submit_input(App& app, Clock& clock) {
  const std::string line(trim(app.input));
  if (line.empty()) return;
  // Only the command itself sees a typed secret; the history keeps the masked line.
  const std::string shown = line.starts_with('/') ? redact_command_line(line) : line;
  app.input_history.push_back(shown);
  app.history_index.reset();
  if (line.starts_with('/')) {
    apply_command_result(app, shown, execute_command(line, app.telegram_api_origin), clock);
  } else if (line.starts_with('!')) {
    run_shell_escape(app, trim(std::string_view(line).substr(1)));
  } else {
    add(app, MessageKind::User, line);
    send_user_message(app, line);
  }
  app.input.clear();
  app.cursor = 0;
  // The pop-ups belonged to the line just sent; leaving them open over an
  // empty input would make Up/Down move a stale selection.
  refresh_suggestions(app, clock);
  app.scroll = 0;
  app.dirty = true;
}

}  // namespace tw

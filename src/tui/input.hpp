// The input line: edits, history, reverse search, the command and "@" file
// pop-ups, and what happens when a line is submitted.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "tui/app.hpp"

namespace tw {

inline constexpr std::size_t MAX_FILE_SUGGESTIONS = 10;
inline constexpr std::size_t MAX_FILE_CACHE = 500;
inline constexpr auto FILE_CACHE_TTL = std::chrono::seconds(10);
// A file included without a line range is cut to this many bytes.
inline constexpr std::size_t MAX_REFERENCE_BYTES = 8000;

// Edits of the input line. Each keeps the cursor on a character boundary; the
// ones that change the text refresh the pop-ups afterwards.
void insert_char(App& app, char32_t ch, Clock& clock = system_clock());
// A paste: its text inserted at the cursor in one edit, the cursor after it.
void insert_text(App& app, std::string_view pasted, Clock& clock = system_clock());
// What a paste inserts: line breaks (CRLF, CR, LF) as "\n", tabs kept, other
// control characters dropped and invalid UTF-8 replaced.
std::string pasted_text(std::string_view bytes);
void delete_back(App& app, Clock& clock = system_clock());
void delete_forward(App& app, Clock& clock = system_clock());
void move_left(App& app);
void move_right(App& app);
void move_home(App& app);
void move_end(App& app);
void cut_to_end(App& app, Clock& clock = system_clock());
void cut_to_start(App& app, Clock& clock = system_clock());
void cut_word(App& app, Clock& clock = system_clock());
void command_palette(App& app, Clock& clock = system_clock());
// Enter on an input ending in '\': turns it into a line break. False (and
// nothing changed) when the input does not end in '\'.
bool insert_line_break(App& app, Clock& clock = system_clock());

// Start of the word before the cursor: back over white space, then back over
// the rest of the word.
std::size_t word_start_before_cursor(std::string_view text, std::size_t cursor);

// Up and Down through the submitted lines.
void history_up(App& app);
void history_down(App& app);

// Reverse search (Ctrl+R) over the submitted lines.
void start_reverse_search(App& app);
void search_insert_char(App& app, char32_t ch);
void search_insert_text(App& app, std::string_view pasted);
void search_delete_back(App& app);
void accept_reverse_search(App& app);
void leave_reverse_search(App& app);

// Recomputes the command and file pop-ups from the input and the cursor.
void refresh_suggestions(App& app, Clock& clock = system_clock());
// Lists the project's files with git; an empty cache when git fails.
void refresh_file_cache(App& app, Clock& clock = system_clock());
// Replaces the "@" token before the cursor by the chosen path and a space.
void accept_file_suggestion(App& app);
// Names of the commands that start with the text, case-sensitively.
std::vector<std::string> suggest_commands(std::string_view text);
// Tab without a pop-up: completes the input when exactly one command fits.
void complete_command(App& app);

// Enter on the input line: a slash command, a "!" shell escape or a prompt.
void submit_input(App& app, Clock& clock = system_clock());
// Sends one prompt to the worker with the files it names by "@" appended.
void send_user_message(App& app, std::string_view text);
// Sends a text from the Telegram chat as a prompt, as it came: its "@" words
// name no files here. A worker that has gone is reported to the chat as well.
void send_chat_prompt(App& app, std::string text);
// The message that send_user_message sends for a prompt.
std::string expand_file_references(std::string_view text);
// Runs a command typed after "!" and shows its output.
void run_shell_escape(App& app, std::string_view command);

}  // namespace tw

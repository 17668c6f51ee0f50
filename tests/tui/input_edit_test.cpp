// Input line edits, history, reverse search and the pop-ups (no git, no shell).
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/text.hpp"
#include "tui/input.hpp"

namespace tw {
namespace {

// Input with a '|' marking the cursor, e.g. "ab|c".
App app_with(std::string marked) {
  // Starts from a default App, so every other field keeps its default and only the text and cursor
  // come from the marked string.
  App app;
  const auto bar = marked.find('|');
  app.cursor = bar;
  // The cursor is taken before the erase. Removing the single bar byte shifts the text after it
  // left by one, so the cursor then sits just before that text: "ab|c" becomes input "abc" with
  // cursor 2.
  app.input = marked.erase(bar, 1);
  return app;
}

// This is the inverse of app_with. It puts '|' back at the cursor's byte offset so a single string
// comparison checks both the text and the cursor. The cursor must not exceed input.size().
std::string marked(const App& app) {
  std::string s = app.input;
  s.insert(app.cursor, "|");
  return s;
}

// Each case builds an App from its marked "before" string, runs one operation and compares the
// marked result. Inputs include multi-byte characters and joined clusters, so a wrong byte step
// shows up as a split character or a misplaced bar.
TEST(InputEdit, EditsKeepCursorOnCharacters) {
  // The lambdas below capture this clock by reference and pass it to the editing calls that take
  // one. The pure cursor moves take no clock.
  FakeClock clock;
  using Op = std::function<void(App&)>;
  struct Case {
    const char* name;
    std::string before;
    Op op;
    std::string after;
  } cases[] = {
      {"insert ascii", "ab|", [&](App& a) { insert_char(a, U'c', clock); }, "abc|"},
      {"insert two-byte mid", "a|b", [&](App& a) { insert_char(a, U'\u00e9', clock); }, "a\u00e9|b"},
      {"insert emoji at start", "|x", [&](App& a) { insert_char(a, U'\U0001F600', clock); }, "\U0001F600|x"},
      {"insert surrogate becomes replacement", "|", [&](App& a) { insert_char(a, char32_t(0xD800), clock); },
       "\uFFFD|"},
      {"backspace removes whole emoji", "a\U0001F600|b", [&](App& a) { delete_back(a, clock); }, "a|b"},
      {"backspace at start", "|ab", [&](App& a) { delete_back(a, clock); }, "|ab"},
      {"delete removes whole char", "a|\u20acb", [&](App& a) { delete_forward(a, clock); }, "a|b"},
      {"delete at end", "ab|", [&](App& a) { delete_forward(a, clock); }, "ab|"},
      {"left over three bytes", "a\u20ac|", [](App& a) { move_left(a); }, "a|\u20ac"},
      {"left at start", "|a", [](App& a) { move_left(a); }, "|a"},
      {"right over four bytes", "|\U0001F600a", [](App& a) { move_right(a); }, "\U0001F600|a"},
      {"right at end", "a|", [](App& a) { move_right(a); }, "a|"},
      // The cursor steps and deletes by screen cells: a ZWJ family, a letter
      // with its accent and a decomposed Hangul syllable are one step each.
      {"left over a family", "\U0001F468\u200D\U0001F469\u200D\U0001F467x|", [](App& a) { move_left(a); move_left(a); },
       "|\U0001F468\u200D\U0001F469\u200D\U0001F467x"},
      {"right over a family", "|\U0001F468\u200D\U0001F469\u200D\U0001F467x", [](App& a) { move_right(a); },
       "\U0001F468\u200D\U0001F469\u200D\U0001F467|x"},
      {"left over an accent", "e\u0301x|", [](App& a) { move_left(a); move_left(a); }, "|e\u0301x"},
      {"right over decomposed Hangul", "|\u1112\u1161\u11ABx", [](App& a) { move_right(a); }, "\u1112\u1161\u11AB|x"},
      {"backspace removes a whole family", "a\U0001F468\u200D\U0001F469\u200D\U0001F467|",
       [&](App& a) { delete_back(a, clock); }, "a|"},
      {"backspace removes letter and accent", "ae\u0301|", [&](App& a) { delete_back(a, clock); }, "a|"},
      {"delete removes letter and accent", "|e\u0301x", [&](App& a) { delete_forward(a, clock); }, "|x"},
      {"a joiner left over goes with its cell", "a\U0001F468\u200D|", [&](App& a) { delete_back(a, clock); }, "a|"},
      {"left past a bidi control", "a\u202Eb|", [](App& a) { move_left(a); move_left(a); }, "|a\u202Eb"},
      {"tabs and line breaks are steps", "a\t\n|", [](App& a) { move_left(a); move_left(a); }, "a|\t\n"},
      {"home", "ab|c", [](App& a) { move_home(a); }, "|abc"},
      {"end", "a|b\u00e9", [](App& a) { move_end(a); }, "ab\u00e9|"},
      {"cut to end", "ab|\u00e9cd", [&](App& a) { cut_to_end(a, clock); }, "ab|"},
      {"cut to start", "a\u00e9|cd", [&](App& a) { cut_to_start(a, clock); }, "|cd"},
      {"cut word with trailing spaces", "one two  |", [&](App& a) { cut_word(a, clock); }, "one |"},
      {"cut word keeps text after cursor", "one two|three", [&](App& a) { cut_word(a, clock); }, "one |three"},
      {"cut word at start", "|one", [&](App& a) { cut_word(a, clock); }, "|one"},
      {"cut word over unicode space", "a\u3000b\u00e9\u00e9|", [&](App& a) { cut_word(a, clock); }, "a\u3000|"},
      {"cut word of only spaces", "   |x", [&](App& a) { cut_word(a, clock); }, "|x"},
      {"cut word keeps an accent on a space", "a \u0301b|", [&](App& a) { cut_word(a, clock); }, "a \u0301|"},
      {"palette replaces input", "hello|", [&](App& a) { command_palette(a, clock); }, "/|"},
      {"line break on backslash", "a|b\\", [&](App& a) { EXPECT_TRUE(insert_line_break(a, clock)); }, "ab\n|"},
      {"no line break without backslash", "a|b", [&](App& a) { EXPECT_FALSE(insert_line_break(a, clock)); },
       "a|b"},
  };
  // SCOPED_TRACE adds the case name to every failure message inside the loop, so a failing row can
  // be identified in the table.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app = app_with(c.before);
    c.op(app);
    EXPECT_EQ(marked(app), c.after);
  }
}

// Both cursor and want are byte offsets into text. The result is where the word ending at the
// cursor begins, skipping any white space just before the cursor first.
TEST(InputEdit, WordStartBeforeCursor) {
  struct Case {
    std::string text;
    std::size_t cursor, want;
  } cases[] = {
      {"", 0, 0},
      {"one two", 7, 4},
      {"one two", 5, 4},            // inside a word
      {"one two", 4, 0},            // right after the space
      {"one\t\ntwo", 8, 5},         // any white space separates
      {"\u00e9t\u00e9 x", 5, 0},    // multi-byte word
      {"a\u00a0b", 4, 3},           // no-break space is white space
      {"  ", 2, 0},
  };
  // The text and cursor are streamed into the failure message because these rows have no names.
  for (const auto& c : cases) EXPECT_EQ(word_start_before_cursor(c.text, c.cursor), c.want) << c.text << " @" << c.cursor;
}

// This is a fuzz test with a fixed seed (7), so the 3000 random edits are the same on every run
// and any failure can be reproduced from the printed step number.
TEST(InputEdit, RandomEditsNeverSplitACharacter) {
  FakeClock clock;
  std::mt19937 rng(7);
  // The zero-width joiner and the combining accent glue onto their neighbours and form
  // multi-character cells. '@' and '/' start the file and command pop-up paths that the editing
  // calls also drive.
  const char32_t chars[] = {U'a', U' ', U'\u00e9', U'\u20ac', U'\U0001F600', U'@', U'/', U'\u200D', U'\u0301'};
  App app;
  // The cache time is set to the fake clock's current time, and this clock is never advanced. The
  // preset cache therefore never counts as stale during the loop.
  app.file_cache = {"x"};  // no git needed for "@" tokens
  app.file_cache_time = clock.now();
  for (int i = 0; i < 3000; ++i) {
    // Cases 0–2 all insert, so insertion gets 3 of the 11 outcomes. This keeps the line from
    // staying empty under the deletes and cuts.
    switch (rng() % 11) {
      case 0: case 1: case 2: insert_char(app, chars[rng() % std::size(chars)], clock); break;
      case 3: delete_back(app, clock); break;
      case 4: delete_forward(app, clock); break;
      case 5: move_left(app); break;
      case 6: move_right(app); break;
      case 7: cut_word(app, clock); break;
      // A cut happens only one time in eight; otherwise the cursor moves home. This way a
      // whole-line cut does not empty the text too often. Case 9 is the same trade for the other
      // end.
      case 8: if (rng() % 8 == 0) cut_to_end(app, clock); else move_home(app); break;
      case 9: if (rng() % 8 == 0) cut_to_start(app, clock); else move_end(app); break;
      case 10: move_left(app); move_left(app); break;
    }
    // These checks run after every step: the cursor stays within the text and never lands inside a
    // multi-byte UTF-8 sequence.
    ASSERT_LE(app.cursor, app.input.size());
    ASSERT_TRUE(is_char_boundary(app.input, app.cursor)) << i;
    // On about half the steps an extra move_left is made, and then the cursor must sit on a cell's
    // first byte.
    if (rng() % 2 == 0) {  // after a move, the cursor is on a cell's edge
      move_left(app);
      if (app.cursor < app.input.size()) {
        // The check steps over the cluster at the cursor and then back to its start. It must land
        // on the cursor again, which only holds if the cursor was already on a cluster start.
        ASSERT_EQ(prev_cluster_start(app.input, next_cluster(app.input, app.cursor).end), app.cursor) << i;
      }
    }
    // Validity of the whole buffer is checked too, since a delete could leave a broken sequence
    // away from the cursor.
    ASSERT_TRUE(is_valid_utf8(app.input));
  }
}

// History is stored oldest first. history_up starts from the last (newest) entry and moves toward
// index 0, placing the cursor at the end of the recalled line.
TEST(InputHistory, UpAndDown) {
  App app;
  history_up(app);  // empty history: nothing
  EXPECT_EQ(app.history_index, std::nullopt);
  EXPECT_EQ(app.input, "");

  // The draft "draft" is replaced by the recalled line at the first history_up, and the draft is
  // not kept anywhere the later steps can bring back.
  app.input_history = {"first", "second \u00e9"};
  app.input = "draft";
  history_up(app);
  EXPECT_EQ(marked(app), "second \u00e9|");
  history_up(app);
  EXPECT_EQ(marked(app), "first|");
  history_up(app);  // stays at the oldest
  // Index 0 is the oldest entry. A further up leaves both the index and the text unchanged.
  EXPECT_EQ(app.history_index, 0u);
  EXPECT_EQ(app.input, "first");

  // Editing a recalled line and stepping on discards the edit.
  insert_char(app, U'!');
  // history_down reloads entry 1 as stored, so the "!" typed into the recalled "first" does not
  // survive.
  history_down(app);
  EXPECT_EQ(marked(app), "second \u00e9|");
  history_down(app);  // past the newest: empty line, the draft is not restored
  EXPECT_EQ(marked(app), "|");
  EXPECT_EQ(app.history_index, std::nullopt);
  history_down(app);  // not browsing: nothing
  EXPECT_EQ(app.input, "");

  // Up, Up, Down, Down returns to an empty line.
  history_up(app);
  history_up(app);
  history_down(app);
  history_down(app);
  EXPECT_EQ(app.input, "");
  EXPECT_EQ(app.history_index, std::nullopt);
}

// The search is case-insensitive and looks from the newest entry backwards. So "FIX" finds "fix
// tests" at index 2 before "Fix parser" at index 0.
TEST(InputHistory, ReverseSearch) {
  App app;
  app.input_history = {"Fix parser", "/help", "fix tests", "\u00c4pfel"};
  app.input = "typed";
  // 5 is the byte length of "typed": the cursor sits at the end of the kept input line.
  app.cursor = 5;
  start_reverse_search(app);
  EXPECT_TRUE(app.reverse_search);
  EXPECT_EQ(app.search_match, std::nullopt);  // nothing looked up yet

  // Each character goes through search_insert_char, and the match is looked up again after every
  // keystroke.
  for (char32_t c : std::u32string_view(U"FIX")) search_insert_char(app, c);
  EXPECT_EQ(app.search_match, "fix tests");
  search_insert_char(app, U' ');
  search_insert_char(app, U'p');
  EXPECT_EQ(app.search_match, "Fix parser");  // typed form, not lower-cased
  // "fix pz" matches no entry, so the match becomes empty rather than keeping the last hit.
  search_insert_char(app, U'z');
  EXPECT_EQ(app.search_match, std::nullopt);
  while (!app.search_query.empty()) search_delete_back(app);
  EXPECT_EQ(app.search_match, "\u00c4pfel");  // empty query: the newest line
  search_delete_back(app);                    // already empty
  EXPECT_EQ(app.search_match, "\u00c4pfel");

  search_insert_char(app, U'\u00e4');  // Unicode lower-casing on both sides
  EXPECT_EQ(app.search_match, "\u00c4pfel");
  search_delete_back(app);
  EXPECT_EQ(app.search_query, "");
  // Backspace takes a whole cell; a paste is one line of the query.
  search_insert_text(app, "x e\u0301");
  search_delete_back(app);
  EXPECT_EQ(app.search_query, "x ");
  search_delete_back(app);
  search_delete_back(app);
  // A line feed becomes one space, and so does a CR LF pair, giving "fix parser " with a single
  // trailing space. That trailing space makes the query miss "Fix parser" until it is deleted.
  search_insert_text(app, "fix\nparser\r\n");
  EXPECT_EQ(app.search_query, "fix parser ");
  EXPECT_EQ(app.search_match, std::nullopt);
  search_delete_back(app);
  EXPECT_EQ(app.search_match, "Fix parser");
  while (!app.search_query.empty()) search_delete_back(app);

  // Leaving keeps the input line.
  leave_reverse_search(app);
  EXPECT_FALSE(app.reverse_search);
  EXPECT_EQ(app.search_match, std::nullopt);
  EXPECT_EQ(app.input, "typed");

  // Accepting a match replaces the input; accepting without one keeps it.
  start_reverse_search(app);
  search_insert_char(app, U'h');
  search_insert_char(app, U'e');
  accept_reverse_search(app);
  EXPECT_EQ(marked(app), "/help|");
  EXPECT_FALSE(app.reverse_search);
  EXPECT_EQ(app.search_query, "");
  start_reverse_search(app);
  // "q" matches no entry, so accepting leaves input as it was and only closes the search.
  search_insert_char(app, U'q');
  accept_reverse_search(app);
  EXPECT_EQ(app.input, "/help");
  EXPECT_FALSE(app.reverse_search);
  EXPECT_EQ(app.search_match, std::nullopt);
}

// Each case starts a search over a one-line history. A query sigma must match a line sigma whether
// either is upper case, medial σ or final ς.
TEST(InputHistory, ReverseSearchMatchesGreekSigmaInEveryForm) {
  struct Case {
    std::string line;
    std::u32string query;
    bool found;
  } cases[] = {
      {"λόγος", U"ΛΌΓΟΣ", true},
      {"ΣΑΣ", U"σας", true},
      // A sigma that ends the query inside a word of the line, and the reverse.
      {"ΟΣΑ", U"ΟΣ", true},
      {"ΟΔΟΣ", U"Σ", true},
      {"ΟΔΟΣ", U"ΣΑ", false},
  };
  // The negative case "ΣΑ" against "ΟΔΟΣ" fails because the line's sigma is its last letter and
  // nothing follows it.
  for (const auto& c : cases) {
    App app;
    app.input_history = {c.line};
    start_reverse_search(app);
    for (char32_t ch : c.query) search_insert_char(app, ch);
    EXPECT_EQ(app.search_match, c.found ? std::optional<std::string>(c.line) : std::nullopt) << c.line;
  }
}

// This collects just the command names from the current pop-up rows so a whole list can be
// compared at once.
std::vector<std::string> names(const App& app) {
  std::vector<std::string> out;
  for (const auto& c : app.command_suggestions) out.push_back(c.name);
  return out;
}

// The pop-up filter ignores case, so "/HE" lists "/help". suggest_commands, which Tab completion
// uses, compares case-sensitively and finds nothing, so complete_command leaves "/HE" as typed.
TEST(InputSuggest, CommandPopup) {
  FakeClock clock;
  App app;
  for (char32_t c : std::u32string_view(U"/HE")) insert_char(app, c, clock);
  EXPECT_EQ(names(app), std::vector<std::string>{"/help"});
  EXPECT_EQ(app.command_suggestions[0].description, "Show available commands");
  EXPECT_TRUE(suggest_commands("/HE").empty());  // Tab compares as typed
  complete_command(app);
  EXPECT_EQ(app.input, "/HE");

  app = App{};
  // The palette replaces the input with "/" alone, which lists all 30 commands.
  command_palette(app, clock);
  EXPECT_EQ(app.command_suggestions.size(), 30u);
  // Selection 20 is out of range for the 4 rows "/m" leaves, so it is cleared. Selection 1 is
  // still valid among the 3 rows after "/mc", so it is kept.
  app.command_selection = 20;
  insert_char(app, U'm', clock);
  EXPECT_EQ(names(app), (std::vector<std::string>{"/model", "/mcp", "/mcp-add", "/mcp-rm"}));
  EXPECT_EQ(app.command_selection, std::nullopt);  // no longer below the row count
  app.command_selection = 1;
  insert_char(app, U'c', clock);
  EXPECT_EQ(app.command_selection, 1u);  // still in range: kept
  // Typing a space after "/mcp" closes the pop-up and clears the selection.
  for (char32_t c : std::u32string_view(U"p ")) insert_char(app, c, clock);
  EXPECT_TRUE(app.command_suggestions.empty());  // a space closes the pop-up
  EXPECT_EQ(app.command_selection, std::nullopt);

  // Tab completes only a single case-sensitive match.
  EXPECT_EQ(suggest_commands("/mcp"), (std::vector<std::string>{"/mcp", "/mcp-add", "/mcp-rm"}));
  // "/vers" has exactly one case-sensitive match, so it completes with the cursor at the end.
  // "/mcp" has three, so it stays as typed.
  app = app_with("/vers|");
  complete_command(app);
  EXPECT_EQ(marked(app), "/version|");
  app = app_with("/mcp|");
  complete_command(app);
  EXPECT_EQ(app.input, "/mcp");
}

// The token is the text between an '@' and the cursor. It must start the line or follow white
// space and contain no space. At most ten cache entries are kept, in cache order, matched without
// regard to case.
TEST(InputSuggest, FileTokens) {
  FakeClock clock;
  const std::vector<std::string> cache = {"README.md",   "src/main.rs", "src/MAP.rs", "src/lib.rs",
                                          "docs/a b.md", "x1",          "x2",         "x3",
                                          "x4",          "x5",          "x6",         "x7",
                                          "el/ΟΣΑ.md",   "el/ΟΔΟΣ"};
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> want;
  } cases[] = {
      {"token after a space, any case", "see @src/ma|", {"src/main.rs", "src/MAP.rs"}},
      {"token at the start", "@read|", {"README.md"}},
      {"empty token keeps the first ten", "@|", {cache.begin(), cache.begin() + 10}},
      {"only text before the cursor counts", "@lib| tail", {"src/lib.rs"}},
      {"'@' inside a word", "mail@src|", {}},
      {"space after the '@'", "@src ma|", {}},
      {"cursor before the '@'", "a |@src", {}},
      {"no match", "@zzz|", {}},
      {"last '@' wins", "@src @doc|", {"docs/a b.md"}},
      {"a sigma ending the token inside a word", "@ΟΣ|", {"el/ΟΣΑ.md", "el/ΟΔΟΣ"}},
      {"a lone sigma finds a final one", "@Σ|", {"el/ΟΣΑ.md", "el/ΟΔΟΣ"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app = app_with(c.before);
    app.file_cache = cache;
    app.file_cache_time = clock.now();
    // Every case starts with a leftover command row and file selection 5. This checks that
    // refresh_suggestions drops the command rows and keeps the selection only when more than five
    // file rows remain.
    app.command_suggestions = {{"/x", "y"}};
    app.file_selection = 5;
    refresh_suggestions(app, clock);
    EXPECT_EQ(app.file_suggestions, c.want);
    EXPECT_TRUE(app.command_suggestions.empty());
    EXPECT_EQ(app.file_selection, c.want.size() > 5 ? std::optional<std::size_t>(5) : std::nullopt);
  }
}

// Accepting replaces the text from the '@' to the cursor with the chosen path plus a space, and
// puts the cursor after that space. Text after the cursor stays.
TEST(InputSuggest, AcceptFileSuggestion) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::size_t> selection;
    std::string after;
  } cases[] = {
      {"first row without selection", "fix @src/ma|", std::nullopt, "fix @src/main.rs |"},
      {"selected row, text after kept", "fix @src/ma| now", 1, "fix @src/\u00e9t\u00e9.rs | now"},
      {"no '@' before the cursor", "plain| @x", 0, "plain| @x"},
      {"stale selection falls back to first row", "@|", 9, "@src/main.rs |"},
  };
  // After each accept, the suggestion list and the selection are both cleared, whatever the case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app = app_with(c.before);
    app.file_suggestions = {"src/main.rs", "src/\u00e9t\u00e9.rs"};
    app.file_selection = c.selection;
    accept_file_suggestion(app);
    EXPECT_EQ(marked(app), c.after);
    EXPECT_TRUE(app.file_suggestions.empty());
    EXPECT_EQ(app.file_selection, std::nullopt);
  }
  // With no suggestions, accepting leaves the line and cursor untouched.
  App empty = app_with("@x|");
  accept_file_suggestion(empty);
  EXPECT_EQ(marked(empty), "@x|");
}

}  // namespace
}  // namespace tw

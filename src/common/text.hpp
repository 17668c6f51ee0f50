// UTF-8 and text helpers shared by every subsystem.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Decodes bytes as UTF-8, replacing each maximal ill-formed subpart with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Largest index <= max that is a character boundary of (valid UTF-8) text.
std::size_t floor_char_boundary(std::string_view text, std::size_t max);
// The longest prefix of at most max bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max);
bool is_char_boundary(std::string_view text, std::size_t index);

// Decodes the code point at text[pos] (valid UTF-8 expected; a bad byte yields
// U+FFFD and advances one byte) and moves pos past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);
// Byte index of the start of the character before pos (pos > 0).
std::size_t prev_char_boundary(std::string_view text, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space (25 code points).
bool is_unicode_space(char32_t cp);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// Pieces between runs of Unicode white space, none empty.
std::vector<std::string_view> split_whitespace(std::string_view text);
// Lines split at "\n" (a "\r" right before it dropped); a final "\n" opens no
// further line, so "" gives no line.
std::vector<std::string_view> split_lines(std::string_view text);

// Full lower-casing: the simple per-code-point mapping plus U+0130 -> "i\u0307"
// and the Final_Sigma rule (a capital sigma that ends a word becomes U+03C2).
std::string to_lower(std::string_view text);
// The form every case-blind match compares, applied to both sides: to_lower,
// then the final sigma U+03C2 as U+03C3, as Unicode case folding has it.
// Lower-casing alone depends on what follows a capital sigma, so "ΟΣ" would
// not be found in "ΟΣΑ".
std::string fold_case(std::string_view text);
// What fold_case makes of one code point other than U+0130 (which folds to
// "i\u0307"); for matchers with their own fast loop.
char32_t fold_code_point(char32_t cp);
bool is_ascii(std::string_view text);

// Display width, as terminals that follow glibc's wcwidth table draw text
// (tmux among them). This is the one width measure of the program: the cell
// buffer, the cursor, wrapping columns and every alignment use it.
//
// Columns of one code point on its own: 0, 1 or 2. 0 means it joins the
// character before it (combining marks, joiners, Hangul vowel and final jamo).
int char_width(char32_t cp);
// Never sent to the terminal: C0 and C1 controls, DEL, and the bidirectional
// formatting controls (marks, embeddings, overrides and isolates: U+061C,
// 200E, 200F, 202A-202E, 2066-2069), which could reorder what the screen shows.
bool is_hidden_control(char32_t cp);

// One screen cell's worth of text at a byte index: a character with the
// zero-width characters after it. A visible, non-space, non-ASCII character
// right after U+200D (zero width joiner) joins the cell too, so an emoji ZWJ
// sequence is one cell of width 2; a joiner with nothing to join is a hidden
// cluster of its own. U+FE0F after an emoji (or a keycap's base) makes it two
// columns wide.
struct Cluster {
  std::size_t end = 0;    // byte index just past it
  int width = 0;          // 0 for a hidden control, or marks with nothing before them
  bool hidden = false;    // a hidden control, to be dropped
  bool disputed = false;  // terminals may draw it at another width (see is_disputed_symbol)
};
Cluster next_cluster(std::string_view text, std::size_t pos);
// Byte index where the cluster holding the byte before pos starts (0 for pos 0).
std::size_t prev_cluster_start(std::string_view text, std::size_t pos);
// True when terminals may draw this cell's text at another width than
// char_width says: more than one code point, or a code point whose width
// differs between terminals' tables (spacing marks, emoji, newer characters),
// or one their tables may not know at all (unassigned code points,
// noncharacters, characters newer than the table), which tmux draws as nothing.
bool is_disputed_symbol(std::string_view symbol);

// Columns of a text, hidden controls dropped. Counting stops once `stop`
// columns are reached, so the result is exact only below it.
std::size_t display_width(std::string_view text, std::size_t stop = SIZE_MAX);
// The longest start of text, in whole clusters, at most `columns` wide.
std::string_view cut_to_width(std::string_view text, std::size_t columns);
// Each tab replaced by spaces up to the next multiple of 4 columns, counted
// from the start of its line. Stops once max_columns columns of a line are
// reached (the rest of the text is left out).
std::string expand_tabs(std::string_view text, std::size_t max_columns = SIZE_MAX);

// "{strerror} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

std::string base64_encode(std::string_view bytes);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace tw

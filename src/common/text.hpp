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
// What the capital sigma U+03A3 whose first byte is text[at] lowers to:
// U+03C2 when a cased letter comes before it and none after it (case-ignorable
// characters such as accents and apostrophes skipped), else U+03C3.
char32_t lower_capital_sigma(std::string_view text, std::size_t at);
bool is_ascii(std::string_view text);

// Terminal display width of one code point (0, 1 or 2) and of a text.
int char_width(char32_t cp);
std::size_t display_width(std::string_view text);

// "{strerror} (os error {n})", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

std::string base64_encode(std::string_view bytes);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace tw

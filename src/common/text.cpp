#include "common/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace tw {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Length of the valid sequence starting at pos, or 0 with `bad` set to the
// length of the maximal ill-formed subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;
  } else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;
  } else if (in(b0, 0xF1, 0xF3)) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[pos + k]);
    const bool ok = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Copy the ASCII run in one go.
    std::size_t run = pos;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.data() + pos, run - pos);
    pos = run;
    if (pos >= bytes.size()) break;
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, pos, bad);
    if (n > 0) {
      out.append(bytes.data() + pos, n);
      pos += n;
    } else {
      append_utf8(out, kReplacement);
      pos += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

bool is_char_boundary(std::string_view text, std::size_t index) {
  if (index == 0 || index >= text.size()) return index <= text.size();
  return (static_cast<unsigned char>(text[index]) & 0xC0) != 0x80;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t max) {
  if (max >= text.size()) return text.size();
  while (max > 0 && !is_char_boundary(text, max)) --max;
  return max;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max) {
  return text.substr(0, floor_char_boundary(text, max));
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t bad = 0;
  const std::size_t n = valid_sequence(s, pos, bad);
  if (n == 0) {
    pos += 1;
    return kReplacement;
  }
  char32_t cp = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += n;
  return cp;
}

std::size_t prev_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  --pos;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_space(next_code_point(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = prev_char_boundary(text, end);
    std::size_t p = start;
    if (!is_unicode_space(next_code_point(text, p))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0, word = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const bool space = is_unicode_space(next_code_point(text, pos));
    if (space && word != std::string_view::npos) {
      out.push_back(text.substr(word, start - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = start;
    }
  }
  if (word != std::string_view::npos) out.push_back(text.substr(word));
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t line_end = end;
    if (nl != std::string_view::npos && line_end > pos && text[line_end - 1] == '\r') --line_end;
    out.push_back(text.substr(pos, line_end - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

namespace {

// Cased code points that are not letters of category Lu, Ll or Lt
// (Other_Lowercase and Other_Uppercase).
constexpr char32_t kOtherCased[][2] = {
    {0x00AA, 0x00AA}, {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345}, {0x037A, 0x037A},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},
    {0x2071, 0x2071}, {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},   {0x24B6, 0x24E9},
    {0x2C7C, 0x2C7D}, {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},
    {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D},
    {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};

// Case_Ignorable code points outside categories Mn, Me, Cf, Lm and Sk (word
// break MidLetter, MidNumLet and Single_Quote).
constexpr char32_t kIgnorablePunctuation[] = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F, 0x05F4, 0x2018, 0x2019,
                                              0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};

bool is_cased(char32_t cp) {
  if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
  for (const auto& r : kOtherCased)
    if (cp >= r[0] && cp <= r[1]) return true;
  return false;
}

bool is_case_ignorable(char32_t cp) {
  for (char32_t p : kIgnorablePunctuation)
    if (cp == p) return true;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// What the capital sigma U+03A3 whose first byte is text[at] lowers to:
// U+03C2 when a cased letter comes before it and none after it (case-ignorable
// characters such as accents and apostrophes skipped), else U+03C3.
char32_t lower_capital_sigma(std::string_view text, std::size_t at) {
  // Before: the nearest code point that is not case-ignorable must be cased.
  bool cased_before = false;
  for (std::size_t pos = at; pos > 0;) {
    const std::size_t start = prev_char_boundary(text, pos);
    std::size_t end = start;
    const char32_t cp = next_code_point(text, end);
    if (end != pos) break;  // not UTF-8
    if (!is_case_ignorable(cp)) {
      cased_before = is_cased(cp);
      break;
    }
    pos = start;
  }
  if (!cased_before) return 0x3C3;
  // After: the same test must fail.
  for (std::size_t pos = at + 2; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    if (!is_case_ignorable(cp)) return is_cased(cp) ? 0x3C3 : 0x3C2;
  }
  return 0x3C2;
}

}  // namespace

namespace {

// Lower-cases text one code point at a time; `map` gives the lower form of a
// non-ASCII code point other than U+0130, which always becomes "i\u0307".
template <typename Map>
std::string lower_each(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
      continue;
    }
    const std::size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == 0x130)
      out.append("i\xCC\x87");
    else
      append_utf8(out, map(cp, at));
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  return lower_each(text, [text](char32_t cp, std::size_t at) {
    if (cp == 0x3A3) return lower_capital_sigma(text, at);
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  });
}

char32_t fold_code_point(char32_t cp) {
  if (cp == 0x3A3 || cp == 0x3C2) return 0x3C3;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

std::string fold_case(std::string_view text) {
  return lower_each(text, [](char32_t cp, std::size_t) { return fold_code_point(cp); });
}

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEmojiPresentation = 0xFE0F;

bool in_range(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

const utf8proc_property_t* property(char32_t cp) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
}

bool is_pictographic(char32_t cp) {
  const auto bc = property(cp)->boundclass;
  return bc == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || bc == UTF8PROC_BOUNDCLASS_E_ZWG;
}

// A base that U+FE0F turns into a two-column emoji: pictographs and the keycap bases.
bool takes_emoji_presentation(char32_t cp) {
  return cp == '#' || cp == '*' || (cp >= '0' && cp <= '9') || is_pictographic(cp);
}

// Wide characters every terminal has drawn two columns wide for a long time.
bool is_settled_wide(char32_t cp) {
  return in_range(cp, 0x1100, 0x115F) || in_range(cp, 0x2E80, 0x3247) || in_range(cp, 0x3250, 0x4DBF) ||
         in_range(cp, 0x4E00, 0xA4CF) || in_range(cp, 0xAC00, 0xD7A3) || in_range(cp, 0xF900, 0xFAFF) ||
         in_range(cp, 0xFE10, 0xFE19) || in_range(cp, 0xFE30, 0xFE6F) || in_range(cp, 0xFF00, 0xFF60) ||
         in_range(cp, 0xFFE0, 0xFFE6) || in_range(cp, 0x20000, 0x2FFFD);
}

// Assigned in utf8proc's Unicode 15.0 but unknown to glibc's 14.0 table, which
// tmux and most terminals follow; the others new in 15.0 are caught below.
constexpr char32_t kNewerThanTerminals[] = {0x0ECE, 0x2B739};

bool is_disputed_code_point(char32_t cp) {
  if (cp < 0x300) return false;
  const auto* p = property(cp);
  // Unknown to terminals' tables (unassigned here too, noncharacters, line and
  // paragraph separators): tmux draws these as nothing and leaves the cursor.
  if (p->category == UTF8PROC_CATEGORY_CN || p->category == UTF8PROC_CATEGORY_ZL ||
      p->category == UTF8PROC_CATEGORY_ZP)
    return true;
  for (const char32_t n : kNewerThanTerminals)
    if (cp == n) return true;
  // Outside the Basic Multilingual Plane: emoji, and scripts newer than many
  // terminals' tables; the CJK ideographs of plane 2 are settled.
  if (cp >= 0x10000) return !in_range(cp, 0x20000, 0x2FFFD);
  if (p->category == UTF8PROC_CATEGORY_MC) return true;  // 0 in some tables, 1 in others
  if (p->boundclass == UTF8PROC_BOUNDCLASS_PREPEND && p->category == UTF8PROC_CATEGORY_CF) return true;
  if (in_range(cp, 0x3248, 0x324F) || in_range(cp, 0x4DC0, 0x4DFF)) return true;
  if (is_pictographic(cp)) return true;
  return char_width(cp) == 2 && !is_settled_wide(cp);
}

}  // namespace

bool is_hidden_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         in_range(cp, 0x202A, 0x202E) || in_range(cp, 0x2066, 0x2069);
}

int char_width(char32_t cp) {
  if (cp < 0x7F) return cp >= 0x20 ? 1 : 0;
  if (is_hidden_control(cp)) return 0;
  // Where utf8proc's table and glibc's wcwidth (which terminals follow) part ways:
  // Hangul vowel and final jamo join the leading consonant before them,
  if (in_range(cp, 0x1160, 0x11FF) || in_range(cp, 0xD7B0, 0xD7FF)) return 0;
  // these two blocks are drawn wide,
  if (in_range(cp, 0x3248, 0x324F) || in_range(cp, 0x4DC0, 0x4DFF)) return 2;
  const auto* p = property(cp);
  // and spacing vowel signs and prepended number marks take a column of their own.
  if (p->category == UTF8PROC_CATEGORY_MC)
    return in_range(cp, 0x302E, 0x302F) || in_range(cp, 0x16FF0, 0x16FF1) ? 2 : 1;  // marks of wide scripts
  if (p->boundclass == UTF8PROC_BOUNDCLASS_PREPEND && p->category == UTF8PROC_CATEGORY_CF) return 1;
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : (w > 2 ? 2 : w);
}

namespace {

// What a joiner may join to the cell before it: a visible character that is
// neither white space nor ASCII (terminals print ASCII as it comes, never
// joined to the cell before it).
bool joins_after_zwj(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const char32_t cp = next_code_point(text, pos);
  return cp >= 0x80 && !is_hidden_control(cp) && !is_unicode_space(cp) && char_width(cp) > 0;
}

}  // namespace

Cluster next_cluster(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    if (b < 0x20 || b == 0x7F) return {pos + 1, 0, true, false};
    // Marks and joiners are never ASCII: printable ASCII before ASCII stands alone.
    if (pos + 1 >= text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80) return {pos + 1, 1, false, false};
  }
  const char32_t base = next_code_point(text, pos);
  if (is_hidden_control(base)) return {pos, 0, true, false};
  // A joiner that joins nothing is never sent: tmux would join the next
  // character it prints, wherever the cursor has gone, to the cell on its left.
  if (base == kZeroWidthJoiner) return {pos, 0, true, false};
  int width = char_width(base);
  if (width == 0) return {pos, 0, false, true};  // a mark with nothing before it
  bool disputed = is_disputed_code_point(base);
  char32_t last = base;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t cp = next_code_point(text, next);
    if (is_hidden_control(cp)) break;
    const int w = char_width(cp);
    if (last == kZeroWidthJoiner) {
      width = std::max(width, w);
    } else if (cp == kZeroWidthJoiner) {
      if (!joins_after_zwj(text, next)) break;  // left out: the next cluster drops it
    } else if (w != 0) {
      break;
    } else if (cp == kEmojiPresentation && takes_emoji_presentation(base)) {
      width = 2;
    }
    disputed = true;
    last = cp;
    pos = next;
  }
  return {pos, width, false, disputed};
}

std::size_t prev_cluster_start(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  if (pos == 0) return 0;
  // Back to a code point that surely starts a cluster: a control, or a
  // character with columns of its own and no joiner before it.
  std::size_t from = prev_char_boundary(text, pos);
  while (from > 0) {
    std::size_t p = from;
    const char32_t cp = next_code_point(text, p);
    if (is_hidden_control(cp)) break;
    const std::size_t before = prev_char_boundary(text, from);
    p = before;
    if (char_width(cp) > 0 && next_code_point(text, p) != kZeroWidthJoiner) break;
    from = before;
  }
  // Then forward to the start of the cluster that holds the byte before pos.
  for (;;) {
    const std::size_t end = next_cluster(text, from).end;
    if (end >= pos) return from;
    from = end;
  }
}

bool is_disputed_symbol(std::string_view symbol) {
  if (symbol.empty()) return false;
  if (static_cast<unsigned char>(symbol[0]) < 0x80) return symbol.size() > 1;
  std::size_t pos = 0;
  const char32_t cp = next_code_point(symbol, pos);
  return pos < symbol.size() || is_disputed_code_point(cp);
}

std::size_t display_width(std::string_view text, std::size_t stop) {
  std::size_t width = 0, pos = 0;
  while (pos < text.size() && width < stop) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80 && (pos + 1 >= text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
      width += (b >= 0x20 && b < 0x7F) ? 1 : 0;
      ++pos;
      continue;
    }
    const Cluster c = next_cluster(text, pos);
    width += static_cast<std::size_t>(c.width);
    pos = c.end;
  }
  return width;
}

std::string_view cut_to_width(std::string_view text, std::size_t columns) {
  std::size_t pos = 0, width = 0;
  while (pos < text.size()) {
    const Cluster c = next_cluster(text, pos);
    width += static_cast<std::size_t>(c.width);
    if (width > columns) break;
    pos = c.end;
  }
  return text.substr(0, pos);
}

std::string expand_tabs(std::string_view text, std::size_t max_columns) {
  constexpr std::size_t kTabStop = 4;
  if (max_columns == SIZE_MAX && text.find('\t') == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t col = 0, pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '\n') {
      out += c;
      col = 0;
      ++pos;
      continue;
    }
    if (col >= max_columns) break;
    if (c == '\t') {
      const std::size_t n = std::min(kTabStop - col % kTabStop, max_columns - col);
      out.append(n, ' ');
      col += n;
      ++pos;
      continue;
    }
    const Cluster cl = next_cluster(text, pos);
    out.append(text.substr(pos, cl.end - pos));
    col += static_cast<std::size_t>(cl.width);
    pos = cl.end;
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace tw

#include "common/text.hpp"

#include <gtest/gtest.h>

#include <wchar.h>

#include <cerrno>
#include <clocale>
#include <tuple>

namespace tw {
namespace {

TEST(Text, LossyDecodingReplacesMaximalSubparts) {
  const std::string bytes("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", 13);
  EXPECT_EQ(decode_utf8_lossy(bytes), "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
  EXPECT_FALSE(is_valid_utf8(bytes));
  // Surrogates, overlongs and a truncated tail.
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), "\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("ok\xE2\x82"), "ok\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("h\xC3\xA9llo \xF0\x9F\x98\x80"), "h\u00e9llo \U0001F600");
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
}

TEST(Text, CutMovesBackToCharacterBoundary) {
  const std::string s = "a\u00e9\u20ac\U0001F600";  // 1 + 2 + 3 + 4 bytes
  struct Case {
    std::size_t max;
    std::string want;
  } cases[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "a\u00e9"}, {5, "a\u00e9"}, {6, "a\u00e9\u20ac"},
      {9, "a\u00e9\u20ac"}, {10, s}, {100, s},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_at_boundary(s, c.max), c.want) << c.max;
}

TEST(Text, WhiteSpaceIsTheUnicodeSet) {
  const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                             0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                             0x3000};
  int count = 0;
  for (char32_t c = 0; c < 0x11000; ++c) count += is_unicode_space(c);
  EXPECT_EQ(count, 25);
  for (char32_t c : spaces) EXPECT_TRUE(is_unicode_space(c)) << static_cast<unsigned>(c);
  EXPECT_FALSE(is_unicode_space(0x200B));  // zero width space is not white space
  EXPECT_FALSE(is_unicode_space(0x1C));

  EXPECT_EQ(trim("\u3000 \t x y \u2029\n"), "x y");
  EXPECT_EQ(trim("\u00a0"), "");
  const auto words = split_whitespace("  a\u2003b\n\nc\u200Bd  ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c\u200Bd");
}

TEST(Text, SplitLines) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"a\rb\r", {"a\rb\r"}},
  };
  for (const auto& c : cases) {
    const auto got = split_lines(c.in);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want) << c.in;
  }
}

TEST(Text, LowerCaseWidthAndErrors) {
  EXPECT_EQ(to_lower("HeLLo \u00c9\u0130"), "hello \u00e9i\u0307");
  // A capital sigma that ends a word (a cased letter before it, none after,
  // case-ignorable marks skipped both ways) becomes the final form.
  const std::pair<std::string, std::string> sigma[] = {
      {"ΛΌΓΟΣ", "λόγος"},
      {"ΣΑΣ", "σας"},
      {"Σ", "σ"},
      {"ΑΣ ΣΑ", "ας σα"},
      {"ΑΣ.", "ας."},
      {"ΑΣΑ", "ασα"},
      {"ΑΣ'Α", "ασ'α"},           // apostrophe is case-ignorable: a letter still follows
      {"Α\u0301Σ", "α\u0301ς"},   // combining accent before it is skipped
      {"ΑΣ\u0301", "ας\u0301"},   // and after it
      {"1Σ", "1σ"},
      {"ªΣ", "ªς"},  // ª is cased without being a capital or small letter
      {"ΑΣΣ", "ασς"},
      {"ΑΣ\nΒ", "ας\nβ"},
  };
  for (const auto& [in, want] : sigma) EXPECT_EQ(to_lower(in), want) << in;
  // Matching folds both sides: every sigma the same, whatever follows it.
  for (const auto& [in, lowered] : sigma) {
    std::string want = lowered;
    for (std::size_t at; (at = want.find("ς")) != std::string::npos;) want.replace(at, 2, "σ");
    EXPECT_EQ(fold_case(in), want) << in;
    EXPECT_EQ(fold_case(lowered), want) << in;
  }
  EXPECT_EQ(fold_case("HeLLo \u00c9\u0130"), "hello \u00e9i\u0307");
  EXPECT_EQ(display_width("ab\u4e2d\u6587"), 6u);
  EXPECT_EQ(display_width("\U0001F600"), 2u);
  EXPECT_EQ(display_width("e\u0301"), 1u);
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Text, WidthsAgreeWithTheTerminalsTable) {
  // glibc's wcwidth is the table tmux and most terminals draw by. Every code
  // point it knows must take the same columns here. It answers -1 for
  // controls and for code points it does not know (unassigned, noncharacters,
  // newer than its Unicode version), which tmux draws as nothing: those must
  // be hidden or disputed, so that the writer blanks their columns and places
  // the cursor after them itself.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  int differ = 0, undisputed = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const int want = ::wcwidth(static_cast<wchar_t>(cp));
    if (want < 0) {
      std::string symbol;
      append_utf8(symbol, cp);
      if (!is_hidden_control(cp) && !is_disputed_symbol(symbol) && ++undisputed <= 10)
        ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(cp) << " is unknown to the terminal";
      continue;
    }
    if (char_width(cp) != want && ++differ <= 10)
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(cp) << ": " << char_width(cp) << " vs " << want;
  }
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(undisputed, 0);
}

TEST(Text, HiddenControlsAreTheControlsAndBidiControls) {
  // C0 (32), DEL, C1 (32) and the 12 Bidi_Control code points.
  const char32_t bidi[] = {0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                           0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_hidden_control(c);
  EXPECT_EQ(count, 32 + 1 + 32 + 12);
  for (char32_t c : bidi) EXPECT_TRUE(is_hidden_control(c)) << std::hex << static_cast<unsigned>(c);
  EXPECT_EQ(display_width("a‎b‏c؜d"), 4u);
}

TEST(Text, ClustersAndTheirWidths) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, int>> cells;  // each visible cluster and its width
  } cases[] = {
      {"ascii", "ab", {{"a", 1}, {"b", 1}}},
      {"combining mark joins", "e\u0301x", {{"e\u0301", 1}, {"x", 1}}},
      {"spacing vowel signs take a column", "\u0939\u093F\u0928\u094D\u0926\u0940",
       {{"\u0939", 1}, {"\u093F", 1}, {"\u0928\u094D", 1}, {"\u0926", 1}, {"\u0940", 1}}},
      {"decomposed Hangul is one syllable", "\u1112\u1161\u11AB\u1100\u1173\u11AF",
       {{"\u1112\u1161\u11AB", 2}, {"\u1100\u1173\u11AF", 2}}},
      {"ZWJ family is one cell", "\U0001F468\u200D\U0001F469\u200D\U0001F467!",
       {{"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2}, {"!", 1}}},
      {"emoji presentation widens", "\u2328\uFE0F\u26A0\uFE0F", {{"\u2328\uFE0F", 2}, {"\u26A0\uFE0F", 2}}},
      {"keycap", "1\uFE0F\u20E3", {{"1\uFE0F\u20E3", 2}}},
      {"text presentation and plain letters stay narrow", "\u26A0\uFE0Ea\uFE0F", {{"\u26A0\uFE0E", 1}, {"a\uFE0F", 1}}},
      {"skin tone is a cell of its own", "\U0001F44D\U0001F3FD", {{"\U0001F44D", 2}, {"\U0001F3FD", 2}}},
      {"Indic ZWJ keeps the base width", "\u0915\u094D\u200D\u0937", {{"\u0915\u094D\u200D\u0937", 1}}},
      {"wide", "\u5B57", {{"\u5B57", 2}}},
      {"bidi and other controls are dropped", "a\u202Eb\u2066c\u2069\td\x1b\u0085e\u200Ff\u061C",
       {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}}},
      {"a mark with nothing before it", "\u0301a", {{"\u0301", 0}, {"a", 1}}},
      // A joiner joins only a visible, non-space, non-ASCII character after it;
      // otherwise it is dropped, never left at the end of a cell.
      {"joiner at the end", "\U0001F468\u200D", {{"\U0001F468", 2}}},
      {"joiner before a space", "a\u200D b\u200D\u3000", {{"a", 1}, {" ", 1}, {"b", 1}, {"\u3000", 2}}},
      {"joiner before ASCII", "\U0001F468\u200Dx", {{"\U0001F468", 2}, {"x", 1}}},
      {"joiner before a control or a mark", "a\u200D\nb\u200D\u0301", {{"a", 1}, {"b", 1}, {"\u0301", 0}}},
      {"joiner first", "\u200D\u5B57\u200D\u200D\u5B57", {{"\u5B57", 2}, {"\u5B57", 2}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, int>> got;
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < c.text.size();) {
      const Cluster cl = next_cluster(c.text, pos);
      if (!cl.hidden) got.emplace_back(c.text.substr(pos, cl.end - pos), cl.width);
      width += std::size_t(cl.width);
      // Stepping back from its end or from inside it finds its start.
      for (std::size_t in = pos + 1; in <= cl.end; ++in)
        EXPECT_EQ(prev_cluster_start(c.text, in), pos) << c.name << " from " << in;
      pos = cl.end;
    }
    EXPECT_EQ(got, c.cells) << c.name;
    EXPECT_EQ(display_width(c.text), width) << c.name;
  }
  EXPECT_EQ(display_width("abcdef", 3), 3u) << "counting stops at the limit";
  EXPECT_EQ(prev_cluster_start("ab", 0), 0u);

  // Cutting to a number of columns keeps whole clusters.
  const std::tuple<std::string, std::size_t, std::string> cuts[] = {
      {"abc", 2, "ab"},
      {"\u5B57\u5B57", 3, "\u5B57"},
      {"e\u0301e\u0301", 1, "e\u0301"},
      {"a\U0001F468\u200D\U0001F469b", 2, "a"},
      {"a\U0001F468\u200D\U0001F469b", 3, "a\U0001F468\u200D\U0001F469"},
      {"abc", 0, ""},
  };
  for (const auto& [text, columns, want] : cuts) EXPECT_EQ(cut_to_width(text, columns), want) << text << " " << columns;

  // Cells a terminal may draw at another width are the ones the writer fences.
  for (const char* s : {"a", "\u5B57", "\u00E9", "\u2500"}) EXPECT_FALSE(is_disputed_symbol(s)) << s;
  for (const char* s : {"\u093F", "e\u0301", "\U0001F600", "\u2328\uFE0F", "\U0001FAE8", "\u4DC0", "\U0001F1FA",
                        // unknown to the terminal's table: unassigned, noncharacters, newer
                        "\u0378", "\uFFFE", "\uFDD0", "\u2FFC", "\u31EF", "\uA7CB", "\U0002A6E0", "\U0002B739"})
    EXPECT_TRUE(is_disputed_symbol(s)) << s;
}

TEST(Text, TabsExpandToFourColumnStops) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"a\tb", SIZE_MAX, "a   b"},
      {"\t", SIZE_MAX, "    "},
      {"abcd\te", SIZE_MAX, "abcd    e"},
      {"\u5B57\tx", SIZE_MAX, "\u5B57  x"},
      {"\U0001F468\u200D\U0001F469\tx", SIZE_MAX, "\U0001F468\u200D\U0001F469  x"},
      {"a\n\tb", SIZE_MAX, "a\n    b"},
      {"no tabs", SIZE_MAX, "no tabs"},
      {"a\tbcdef", 6, "a   bc"},  // cut at the limit
      {"\t\t", 6, "      "},
  };
  for (const auto& [in, max, want] : cases) EXPECT_EQ(expand_tabs(in, max), want) << in;
}

TEST(Text, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64_encode(in), want);
}

}  // namespace
}  // namespace tw

#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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
  EXPECT_EQ(display_width("ab\u4e2d\u6587"), 6u);
  EXPECT_EQ(display_width("\U0001F600"), 2u);
  EXPECT_EQ(display_width("e\u0301"), 1u);
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Text, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(base64_encode(in), want);
}

}  // namespace
}  // namespace tw

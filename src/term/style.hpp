// Styled text: colours, styles, spans and lines, as the drawing code builds them.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tw::term {

struct Color {
  enum class Kind : std::uint8_t { Default, Rgb, White, DarkGray };
  Kind kind = Kind::Default;
  std::uint8_t r = 0, g = 0, b = 0;

  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, r, g, b}; }
  static constexpr Color white() { return {Kind::White, 0, 0, 0}; }      // the terminal's bright white
  static constexpr Color dark_gray() { return {Kind::DarkGray, 0, 0, 0}; }  // the terminal's bright black
  friend constexpr bool operator==(const Color&, const Color&) = default;
};

struct Style {
  Color fg;  // Default: leave the terminal's colour
  Color bg;
  bool bold = false;
  bool italic = false;

  constexpr Style with_fg(Color c) const { Style s = *this; s.fg = c; return s; }
  constexpr Style with_bg(Color c) const { Style s = *this; s.bg = c; return s; }
  constexpr Style with_bold() const { Style s = *this; s.bold = true; return s; }
  constexpr Style with_italic() const { Style s = *this; s.italic = true; return s; }
  friend constexpr bool operator==(const Style&, const Style&) = default;
};

constexpr Style fg(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Style{}.with_fg(Color::rgb(r, g, b)); }

struct Span {
  std::string text;
  Style style;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}
  // The concatenated text without styles (handy in tests).
  std::string text() const {
    std::string out;
    for (const auto& s : spans) out += s.text;
    return out;
  }
  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace tw::term

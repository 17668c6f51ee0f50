// Terminal input events and the decoder that turns raw bytes into them.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tw::term {

enum class KeyCode : std::uint8_t {
  Char, Enter, Tab, BackTab, Backspace, Esc, Left, Right, Up, Down,
  Home, End, PageUp, PageDown, Insert, Delete, F,
};

// Modifier bits, as xterm numbers them (the CSI parameter minus one).
namespace mods {
inline constexpr std::uint8_t NONE = 0, SHIFT = 1, ALT = 2, CONTROL = 4, SUPER = 8, HYPER = 16, META = 32;
}

enum class KeyKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;  // the character for Char, the number for F
  std::uint8_t modifiers = mods::NONE;
  KeyKind kind = KeyKind::Press;

  bool ctrl() const { return modifiers & mods::CONTROL; }
  // Control and nothing else.
  bool only_ctrl() const { return modifiers == mods::CONTROL; }
  bool is_char(char32_t c) const { return code == KeyCode::Char && ch == c; }
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct ResizeEvent {
  std::uint16_t width = 0, height = 0;
  friend bool operator==(const ResizeEvent&, const ResizeEvent&) = default;
};

// Text the terminal delivered as one paste (bracketed paste mode), as the
// bytes came: line breaks and control characters are left to the reader.
struct PasteEvent {
  std::string text;
  friend bool operator==(const PasteEvent&, const PasteEvent&) = default;
};

using Event = std::variant<KeyEvent, ResizeEvent, PasteEvent>;

inline constexpr std::string_view PASTE_START = "\x1b[200~";
inline constexpr std::string_view PASTE_END = "\x1b[201~";

// Turns the bytes read from the terminal into key and paste events. One read
// may carry many keys, and a key may be split across reads: bytes are queued
// until a key is complete. An Esc byte alone cannot be told from the start of
// an escape sequence; after a short quiet gap the reader calls flush(), which
// turns whatever is incomplete into keys (a lone Esc, Alt+[, ...). Everything
// between PASTE_START and PASTE_END is one paste, however many reads it takes;
// a flush inside a paste hands on what has come so far as a paste of its own.
class KeyDecoder {
 public:
  void feed(std::string_view bytes);
  std::optional<Event> next();
  // Bytes wait that may be the start of a longer key, or the paste so far.
  bool has_pending() const { return in_paste_ ? !paste_.empty() : !pending_.empty(); }
  void flush();

 private:
  void decode(bool at_end);
  // Inside a paste: moves pending bytes into it; true when it ended.
  bool take_paste(bool at_end);
  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
  std::deque<Event> ready_;
};

}  // namespace tw::term

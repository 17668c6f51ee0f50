// Terminal input events and the decoder that turns raw bytes into them.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/clock.hpp"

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
// may carry many keys, and a key may be split across reads: bytes are held
// until a key is complete. Bytes that may still be the start of something
// longer wait for a quiet gap, counted from the last read (the reader passes
// the time of each read, and calls expire() when nothing came by deadline()):
// a lone Esc byte, or an unfinished escape sequence, waits ESCAPE_GAP and is
// then the Esc key (Alt and typed keys); the start of a paste marker or of a
// UTF-8 character, which a slow link may split, waits SLOW_GAP. Everything
// between PASTE_START and PASTE_END is one paste, however many reads it
// takes; a paste whose end marker does not come ends after SLOW_GAP without
// input, what came being the paste.
class KeyDecoder {
 public:
  static constexpr std::chrono::milliseconds ESCAPE_GAP{30};
  static constexpr std::chrono::milliseconds SLOW_GAP{1000};

  void feed(std::string_view bytes, Instant now);
  std::optional<Event> next();
  // When what is held is to be taken as it is if nothing more comes; none
  // when nothing is held (no partial key, no paste under way).
  std::optional<Instant> deadline() const;
  // Takes what is held as it is when its deadline has passed by now.
  void expire(Instant now);

 private:
  void decode(bool at_end);
  // Inside a paste: moves pending bytes into it; true when it ended.
  bool take_paste(bool at_end);
  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
  std::deque<Event> ready_;
  Instant last_read_{};
};

}  // namespace tw::term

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
// UTF-8 character, which a slow link may split, waits SLOW_GAP. Once held
// bytes have waited longer than ESCAPE_GAP, a read that does not go on with
// the paste marker they start lets them go as the keys they are (Alt+[).
//
// Everything between PASTE_START and PASTE_END is one paste, however many
// reads it takes. A link that loses a segment can pause a paste for seconds,
// or split a marker after its Esc, so pasted text never turns into keys:
//  * a paste whose end marker does not come ends after SLOW_GAP without
//    input, what came being the paste; what comes within TAIL_GAP after the
//    last of it is more of it (another paste event), up to its end marker,
//    except a read of one key alone, with ESCAPE_GAP of quiet before and
//    after it (SLOW_GAP after a lone Esc, which may be the end marker's
//    start), which is a key typed by a person;
//  * once the first bytes of the start marker have been let go as keys (a
//    lone Esc after its gap, Alt+[), the next read, if it comes within
//    TAIL_GAP (a lost segment takes a second or more) and begins with the
//    rest of the marker, still starts a paste; a read that is only a piece
//    of that rest is held for SLOW_GAP for the next (a stray rest of an end
//    marker is skipped).
// drop_rest() has what is still to come of input read so far dropped instead.
class KeyDecoder {
 public:
  static constexpr std::chrono::milliseconds ESCAPE_GAP{30};
  static constexpr std::chrono::milliseconds SLOW_GAP{1000};
  static constexpr std::chrono::milliseconds TAIL_GAP{5000};

  void feed(std::string_view bytes, Instant now);
  std::optional<Event> next();
  // When what is held is to be taken as it is if nothing more comes; none
  // when nothing is held (no partial key, no paste under way).
  std::optional<Instant> deadline() const;
  // Takes what is held as it is when its deadline has passed by now.
  void expire(Instant now);
  // The rest of a paste under way or cut short by the quiet gap, and a paste
  // whose start marker's first bytes were taken as keys, are read and
  // dropped: they were typed while the keyboard was not the input's (a
  // shell escape's command ran).
  void drop_rest();

 private:
  void decode(bool at_end);
  // Inside a paste: moves pending bytes into it; true when it ended.
  bool take_paste(bool at_end);
  void begin_paste(bool drop, std::string start = {});
  void end_paste();

  std::string pending_;
  bool in_paste_ = false;
  bool paste_dropped_ = false;  // read to its end, but no event
  bool paste_is_rest_ = false;  // the rest of one cut short: no event when empty
  std::string paste_;
  // A paste cut short by the quiet gap: until `last` + TAIL_GAP its rest may
  // come; `carry` is an unfinished character or end marker held from its end.
  struct Tail {
    Instant last;
    bool drop;
    std::string carry;
  };
  std::optional<Tail> tail_;
  bool lone_read_ = false;  // pending_ holds one key read alone during a tail
  // The first `held` bytes of the start marker, let go as keys at `at`;
  // pending_ then holds the pieces of its rest that came since.
  struct Split {
    std::size_t held;
    Instant at;
    bool drop;
  };
  std::optional<Split> split_;
  std::deque<Event> ready_;
  Instant last_read_{};
};

}  // namespace tw::term

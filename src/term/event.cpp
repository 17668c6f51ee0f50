#include "term/event.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace tw::term {

namespace {

constexpr char ESC = '\x1b';

// How one attempt at the start of the bytes went.
struct Step {
  enum { Key, Skip, Incomplete } what;
  std::size_t used = 0;
  KeyEvent key{};
};

Step key(std::size_t used, KeyCode code, std::uint8_t m = mods::NONE, char32_t ch = 0) {
  return {Step::Key, used, KeyEvent{code, ch, m, KeyKind::Press}};
}
Step skip(std::size_t used) { return {Step::Skip, used, {}}; }
Step incomplete() { return {Step::Incomplete, 0, {}}; }

std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;  // not a lead byte
}

// A key that is not an escape sequence: a control byte or one character.
Step plain(std::string_view s, bool at_end) {
  const auto b = static_cast<unsigned char>(s[0]);
  switch (b) {
    case '\r':
    case '\n': return key(1, KeyCode::Enter);
    case '\t': return key(1, KeyCode::Tab);
    case 0x7f:
    case 0x08: return key(1, KeyCode::Backspace);
    case 0x00: return key(1, KeyCode::Char, mods::CONTROL, U' ');
    default: break;
  }
  if (b >= 0x01 && b <= 0x1a) return key(1, KeyCode::Char, mods::CONTROL, char32_t('a' + b - 1));
  if (b >= 0x1c && b <= 0x1f) return key(1, KeyCode::Char, mods::CONTROL, char32_t('4' + b - 0x1c));
  if (b < 0x80) {
    const std::uint8_t m = (b >= 'A' && b <= 'Z') ? mods::SHIFT : mods::NONE;
    return key(1, KeyCode::Char, m, b);
  }
  const std::size_t len = utf8_length(b);
  if (len == 0) return key(1, KeyCode::Char, mods::NONE, U'\uFFFD');
  // Stop early at a byte that cannot continue the character.
  std::size_t have = 1;
  while (have < len && have < s.size()) {
    if ((static_cast<unsigned char>(s[have]) & 0xC0) != 0x80) break;
    ++have;
  }
  if (have < len && have == s.size() && !at_end) return incomplete();
  std::string_view bytes = s.substr(0, have);
  if (have < len || !is_valid_utf8(bytes)) return key(have, KeyCode::Char, mods::NONE, U'\uFFFD');
  std::size_t pos = 0;
  return key(have, KeyCode::Char, mods::NONE, next_code_point(bytes, pos));
}

std::vector<int> numbers(std::string_view params) {
  std::vector<int> out;
  int cur = -1;
  bool in_sub = false;  // only the first of colon-separated sub-parameters counts
  for (char c : params) {
    if (c == ';') {
      out.push_back(cur < 0 ? 1 : cur);
      cur = -1;
      in_sub = false;
    } else if (c == ':') {
      in_sub = true;
    } else if (c >= '0' && c <= '9' && !in_sub) {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      if (cur > 100000) cur = 100000;
    }
  }
  out.push_back(cur < 0 ? 1 : cur);
  return out;
}

std::uint8_t modifier_param(const std::vector<int>& n) {
  if (n.size() < 2 || n[1] < 1) return mods::NONE;
  return std::uint8_t((n[1] - 1) & 0x3f);
}

std::optional<KeyCode> letter_key(char f) {
  switch (f) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    default: return std::nullopt;
  }
}

Step csi(std::string_view s, bool at_end) {
  // s starts with ESC '['.
  std::size_t i = 2;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7e) break;
    if (c < 0x20 || c > 0x3f) return key(2, KeyCode::Char, mods::ALT, U'[');  // not a sequence after all
    ++i;
  }
  if (i >= s.size()) {
    if (!at_end) return incomplete();
    return key(2, KeyCode::Char, mods::ALT, U'[');
  }
  const std::size_t used = i + 1;
  const char final = s[i];
  const std::string_view params = s.substr(2, i - 2);
  // Private forms (mouse, reports) are not keys.
  if (!params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>' || params[0] == '='))
    return skip(used);
  const std::vector<int> n = numbers(params);
  const std::uint8_t m = modifier_param(n);
  if (auto code = letter_key(final)) return key(used, *code, m);
  switch (final) {
    case 'P': return key(used, KeyCode::F, m, 1);
    case 'Q': return key(used, KeyCode::F, m, 2);
    case 'R': return key(used, KeyCode::F, m, 3);
    case 'S': return key(used, KeyCode::F, m, 4);
    case 'Z': return key(used, KeyCode::BackTab, mods::SHIFT | m);
    case '~':
      switch (n[0]) {
        case 1: case 7: return key(used, KeyCode::Home, m);
        case 2: return key(used, KeyCode::Insert, m);
        case 3: return key(used, KeyCode::Delete, m);
        case 4: case 8: return key(used, KeyCode::End, m);
        case 5: return key(used, KeyCode::PageUp, m);
        case 6: return key(used, KeyCode::PageDown, m);
        case 11: case 12: case 13: case 14: case 15: return key(used, KeyCode::F, m, char32_t(n[0] - 10));
        case 17: case 18: case 19: case 20: case 21: return key(used, KeyCode::F, m, char32_t(n[0] - 11));
        case 23: case 24: return key(used, KeyCode::F, m, char32_t(n[0] - 12));
        default: return skip(used);
      }
    case 'u': {
      // A key reported by its code point (CSI code ; modifiers u).
      switch (n[0]) {
        case 13: return key(used, KeyCode::Enter, m);
        case 9: return key(used, KeyCode::Tab, m);
        case 27: return key(used, KeyCode::Esc, m);
        case 127: return key(used, KeyCode::Backspace, m);
        default:
          if (n[0] >= 0x20 && n[0] <= 0x10ffff && !(n[0] >= 0xd800 && n[0] <= 0xdfff))
            return key(used, KeyCode::Char, m, char32_t(n[0]));
          return skip(used);
      }
    }
    default: return skip(used);  // focus reports and the like
  }
}

Step ss3(std::string_view s, bool at_end) {
  if (s.size() < 3) {
    if (!at_end) return incomplete();
    return key(2, KeyCode::Char, mods::ALT | mods::SHIFT, U'O');
  }
  // Only a final byte completes it; anything else (a paste marker, another
  // key) is given back after Alt+Shift+O.
  const auto f = static_cast<unsigned char>(s[2]);
  if (f < 0x40 || f > 0x7e) return key(2, KeyCode::Char, mods::ALT | mods::SHIFT, U'O');
  if (auto code = letter_key(s[2])) return key(3, *code);
  switch (s[2]) {
    case 'P': return key(3, KeyCode::F, mods::NONE, 1);
    case 'Q': return key(3, KeyCode::F, mods::NONE, 2);
    case 'R': return key(3, KeyCode::F, mods::NONE, 3);
    case 'S': return key(3, KeyCode::F, mods::NONE, 4);
    case 'M': return key(3, KeyCode::Enter);
    default: return skip(3);
  }
}

Step one(std::string_view s, bool at_end) {
  if (s[0] != ESC) return plain(s, at_end);
  if (s.size() == 1) return at_end ? key(1, KeyCode::Esc) : incomplete();
  if (s[1] == '[') return csi(s, at_end);
  if (s[1] == 'O') return ss3(s, at_end);
  if (s[1] == ESC) return key(1, KeyCode::Esc);  // two Esc presses in one read
  Step inner = plain(s.substr(1), at_end);
  if (inner.what != Step::Key) return inner;
  inner.used += 1;
  inner.key.modifiers |= mods::ALT;
  return inner;
}

// How long held bytes wait for the rest. A slow link can split a paste
// marker or a character; an Esc and the sequences of keys come whole.
std::chrono::milliseconds quiet_gap(std::string_view held) {
  if (held.size() >= 2 && PASTE_START.starts_with(held)) return KeyDecoder::SLOW_GAP;
  const std::string_view after_alt = held.starts_with(ESC) ? held.substr(1) : held;
  if (!after_alt.empty() && utf8_length(static_cast<unsigned char>(after_alt[0])) > 1) return KeyDecoder::SLOW_GAP;
  return KeyDecoder::ESCAPE_GAP;
}

// True when the bytes are exactly one key. A character cut short is none: a
// terminal sends a typed one whole.
bool one_key(std::string_view bytes) {
  if (bytes.empty()) return false;
  const Step st = one(bytes, bytes[0] == ESC);
  return st.what == Step::Key && st.used == bytes.size();
}

// True when `more` goes on with what `held` began of the marker.
bool continues_marker(std::string_view marker, std::string_view held, std::string_view more) {
  std::string joined(held);
  joined.append(more.substr(0, marker.size()));
  return marker.starts_with(joined) || joined.starts_with(marker);
}

// What a paste cut short ends in that its rest would finish: a start of the
// end marker, or an unfinished UTF-8 character.
std::size_t unfinished_end(std::string_view text) {
  for (std::size_t n = std::min(text.size(), PASTE_END.size() - 1); n > 0; --n)
    if (PASTE_END.starts_with(text.substr(text.size() - n))) return n;
  for (std::size_t n = 1; n <= std::min<std::size_t>(text.size(), 3); ++n) {
    const auto b = static_cast<unsigned char>(text[text.size() - n]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return utf8_length(b) > n ? n : 0;
  }
  return 0;
}

// True when a read goes on with what a cut-short paste ended in.
bool continues_carry(std::string_view carry, std::string_view more) {
  if (carry.empty() || more.empty()) return false;
  if (carry[0] == ESC) return continues_marker(PASTE_END, carry, more);
  return (static_cast<unsigned char>(more[0]) & 0xC0) == 0x80;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, Instant now) {
  const auto quiet = now - last_read_;
  last_read_ = now;
  if (tail_ && !lone_read_ && now - tail_->last > TAIL_GAP) tail_.reset();
  std::optional<Split> split = std::exchange(split_, std::nullopt);
  if (split && now - split->at > TAIL_GAP) split.reset();

  if (in_paste_) {
    pending_.append(bytes);
    decode(false);
    return;
  }
  std::string joined;
  if (split) {
    // The marker's first bytes have acted as keys already; what follows is
    // the paste all the same, or the end of one that was cut short. Its rest
    // may come in pieces: they are held until it is whole.
    const std::string_view start_rest = PASTE_START.substr(split->held);
    const std::string_view end_rest =
        PASTE_END.starts_with(PASTE_START.substr(0, split->held)) ? PASTE_END.substr(split->held) : "";
    joined = pending_;
    joined += bytes;
    if (joined.starts_with(start_rest)) {
      begin_paste(split->drop);
      pending_.assign(joined, start_rest.size());
      decode(false);
      return;
    }
    if (!end_rest.empty() && joined.starts_with(end_rest)) {
      pending_.clear();
      bytes = std::string_view(joined).substr(end_rest.size());
      tail_.reset();
      if (bytes.empty()) return;
    } else if (start_rest.starts_with(joined) || end_rest.starts_with(joined)) {
      pending_ = std::move(joined);
      split_ = split;
      return;
    } else if (!pending_.empty()) {
      decode(true);  // the pieces held were keys after all
    }
  }
  // A read that starts a paste of its own ends the wait for a lost end.
  if (tail_ && !lone_read_ && bytes.starts_with(PASTE_START)) tail_.reset();
  if (tail_) {
    if (!lone_read_ && pending_.empty() && quiet >= ESCAPE_GAP && one_key(bytes) &&
        !continues_carry(tail_->carry, bytes)) {
      // Perhaps a key typed by a person: it is, if nothing follows at once.
      pending_.assign(bytes);
      lone_read_ = true;
      return;
    }
    // More of the paste that was cut short.
    lone_read_ = false;
    std::string start = std::move(tail_->carry);
    start += pending_;
    pending_.assign(bytes);
    begin_paste(tail_->drop, std::move(start));
    paste_is_rest_ = true;
    decode(false);
    return;
  }
  // A held start of the marker that waited past the Esc gap is what it was
  // (Alt+[ typed) unless this read goes on with the marker.
  if (quiet > ESCAPE_GAP && pending_.size() >= 2 && PASTE_START.starts_with(pending_) &&
      !continues_marker(PASTE_START, pending_, bytes))
    decode(true);
  pending_.append(bytes);
  decode(false);
}

std::optional<Event> KeyDecoder::next() {
  if (ready_.empty()) return std::nullopt;
  Event e = std::move(ready_.front());
  ready_.pop_front();
  return e;
}

std::optional<Instant> KeyDecoder::deadline() const {
  if (in_paste_) return last_read_ + SLOW_GAP;
  if (pending_.empty()) return std::nullopt;
  // Pieces of the rest of a marker whose start acted as keys.
  if (split_) return last_read_ + SLOW_GAP;
  // A lone Esc during a paste's tail may be its end marker's start.
  if (lone_read_) return last_read_ + (pending_.size() == 1 && pending_[0] == ESC ? SLOW_GAP : ESCAPE_GAP);
  return last_read_ + quiet_gap(pending_);
}

void KeyDecoder::expire(Instant now) {
  const auto d = deadline();
  if (!d || now < *d) return;
  if (in_paste_) {
    decode(true);
    return;
  }
  const std::size_t held = PASTE_START.starts_with(pending_) ? pending_.size() : 0;
  const bool drop = lone_read_ && tail_ && tail_->drop;
  lone_read_ = false;
  split_.reset();  // pieces held of a marker's rest are keys after all
  decode(true);
  if (held > 0) split_ = Split{held, now, drop};
}

void KeyDecoder::drop_rest() {
  if (in_paste_) paste_dropped_ = true;
  if (tail_) tail_->drop = true;
  if (split_) split_->drop = true;
}

void KeyDecoder::begin_paste(bool drop, std::string start) {
  in_paste_ = true;
  paste_dropped_ = drop;
  paste_is_rest_ = false;
  paste_ = std::move(start);
  tail_.reset();
  lone_read_ = false;
}

void KeyDecoder::end_paste() {
  if (!paste_dropped_ && !(paste_is_rest_ && paste_.empty())) ready_.push_back(PasteEvent{std::move(paste_)});
  paste_.clear();
  in_paste_ = false;
  paste_dropped_ = false;
  paste_is_rest_ = false;
}

bool KeyDecoder::take_paste(bool at_end) {
  // The end marker may have been split across reads: look again at the
  // last bytes taken before.
  const std::size_t from = paste_.size() - std::min(paste_.size(), PASTE_END.size() - 1);
  paste_.append(pending_);
  pending_.clear();
  const std::size_t end = paste_.find(PASTE_END, from);
  if (end != std::string::npos) {
    pending_.assign(paste_, end + PASTE_END.size());  // keys again
    paste_.resize(end);
    end_paste();
    return true;
  }
  if (!at_end) return false;
  // Cut short by the quiet gap: its rest may still come.
  const std::size_t keep = unfinished_end(paste_);
  std::string carry = paste_.substr(paste_.size() - keep);
  paste_.resize(paste_.size() - keep);
  const bool drop = paste_dropped_;
  end_paste();
  tail_ = Tail{last_read_, drop, std::move(carry)};
  return true;
}

void KeyDecoder::decode(bool at_end) {
  std::size_t pos = 0;
  for (;;) {
    if (in_paste_) {
      pending_.erase(0, pos);
      pos = 0;
      if (!take_paste(at_end)) return;
      continue;
    }
    if (pos >= pending_.size()) break;
    const std::string_view rest = std::string_view(pending_).substr(pos);
    if (rest.starts_with(PASTE_START)) {
      begin_paste(false);
      pos += PASTE_START.size();
      continue;
    }
    // The start marker split across reads waits for the rest.
    if (!at_end && PASTE_START.starts_with(rest)) break;
    const Step st = one(rest, at_end);
    if (st.what == Step::Incomplete) break;
    if (st.what == Step::Key) ready_.push_back(st.key);
    pos += st.used;
  }
  pending_.erase(0, pos);
}

}  // namespace tw::term

#include "term/event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tw::term {
namespace {

KeyEvent k(KeyCode code, std::uint8_t m = mods::NONE, char32_t ch = 0) { return KeyEvent{code, ch, m, KeyKind::Press}; }
KeyEvent c(char32_t ch, std::uint8_t m = mods::NONE) { return k(KeyCode::Char, m, ch); }

using std::chrono::milliseconds;

// One read, and how long after the previous one it came; with drop_before,
// the reader has the rest of what came before dropped just before it (a
// shell escape's command ended).
struct Read {
  Read(std::string b, int after = 0, bool drop = false) : bytes(std::move(b)), after_ms(after), drop_before(drop) {}
  Read(const char* b, int after = 0, bool drop = false) : bytes(b), after_ms(after), drop_before(drop) {}
  std::string bytes;
  int after_ms;
  bool drop_before;
};

// Feeds the reads at their times as the terminal reader does: when a gap
// between reads passes the decoder's deadline, it is expired then. After the
// last read the input stays quiet for quiet_ms.
std::vector<Event> decode_all(const std::vector<Read>& reads, int quiet_ms) {
  KeyDecoder d;
  Instant t{};
  std::vector<Event> out;
  auto wait_until = [&](Instant until) {
    for (auto dl = d.deadline(); dl && *dl <= until; dl = d.deadline()) d.expire(*dl);
    while (auto e = d.next()) out.push_back(*e);
  };
  for (const auto& r : reads) {
    t += milliseconds(r.after_ms);
    wait_until(t - milliseconds(1));
    if (r.drop_before) d.drop_rest();
    d.feed(r.bytes, t);
    while (auto e = d.next()) out.push_back(*e);
  }
  wait_until(t + milliseconds(quiet_ms));
  return out;
}

struct Case {
  const char* name;
  std::vector<Read> reads;
  std::vector<Event> keys;
  int quiet_ms = 0;  // how long the input stays quiet after the last read
};

TEST(KeyDecoder, Table) {
  const std::uint8_t C = mods::CONTROL, A = mods::ALT, S = mods::SHIFT;
  const std::vector<Case> cases = {
      {"plain", {"ab"}, {c('a'), c('b')}},
      {"upper case carries shift", {"A"}, {c('A', S)}},
      {"enter tab backspace", {"\r\n\t\x7f\x08"},
       {k(KeyCode::Enter), k(KeyCode::Enter), k(KeyCode::Tab), k(KeyCode::Backspace), k(KeyCode::Backspace)}},
      {"control letters", {"\x01\x03\x04\x0c\x12\x17"}, {c('a', C), c('c', C), c('d', C), c('l', C), c('r', C), c('w', C)}},
      {"control space and digits", {std::string("\0\x1c\x1f", 3)}, {c(' ', C), c('4', C), c('7', C)}},
      {"alt letter", {"\x1b" "x"}, {c('x', A)}},
      {"alt control", {"\x1b\x03"}, {c('c', A | C)}},
      {"arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Right), k(KeyCode::Left)}},
      {"home end letters", {"\x1b[H\x1b[F"}, {k(KeyCode::Home), k(KeyCode::End)}},
      {"csi with modifiers", {"\x1b[1;5A\x1b[1;3D\x1b[1;2H"}, {k(KeyCode::Up, C), k(KeyCode::Left, A), k(KeyCode::Home, S)}},
      {"tilde forms", {"\x1b[1~\x1b[4~\x1b[3~\x1b[5~\x1b[6~\x1b[2~\x1b[7~\x1b[8~"},
       {k(KeyCode::Home), k(KeyCode::End), k(KeyCode::Delete), k(KeyCode::PageUp), k(KeyCode::PageDown),
        k(KeyCode::Insert), k(KeyCode::Home), k(KeyCode::End)}},
      {"tilde with modifier", {"\x1b[3;5~"}, {k(KeyCode::Delete, C)}},
      {"function keys", {"\x1b[15~\x1b[24~\x1b[1;2P"}, {k(KeyCode::F, 0, 5), k(KeyCode::F, 0, 12), k(KeyCode::F, S, 1)}},
      {"back tab", {"\x1b[Z"}, {k(KeyCode::BackTab, S)}},
      {"ss3", {"\x1bOA\x1bOH\x1bOF\x1bOP"}, {k(KeyCode::Up), k(KeyCode::Home), k(KeyCode::End), k(KeyCode::F, 0, 1)}},
      {"utf8 whole", {"é😀"}, {c(U'é'), c(U'😀')}},
      {"utf8 split across reads", {"\xf0\x9f", "\x98", "\x80x"}, {c(U'😀'), c('x')}},
      {"alt utf8 split", {"\x1b\xc3", "\xa9"}, {c(U'é', A)}},
      {"invalid utf8 becomes replacement", {"\xff" "a\xc3(" }, {c(U'\uFFFD'), c('a'), c(U'\uFFFD'), c('(')}},
      {"csi split across reads", {"\x1b[1;", "5C"}, {k(KeyCode::Right, C)}},
      {"lone esc waits for the gap", {"\x1b"}, {k(KeyCode::Esc)}, 2000},
      {"two escs", {"\x1b\x1b"}, {k(KeyCode::Esc), k(KeyCode::Esc)}, 2000},
      {"esc then key later", {"\x1b", "[A"}, {k(KeyCode::Up)}},
      {"unfinished csi after the gap", {"\x1b["}, {c('[', A)}, 2000},
      {"mouse and focus reports are not keys", {"\x1b[<0;3;4M\x1b[I" "a"}, {c('a')}},
      {"many keys in one read", {"hi\x1b[Ax\r"}, {c('h'), c('i'), k(KeyCode::Up), c('x'), k(KeyCode::Enter)}},
      {"a paste is one event between keys", {"x\x1b[200~a\r\nb\tc\x1b[201~y"},
       {c('x'), PasteEvent{"a\r\nb\tc"}, c('y')}},
      {"paste markers split across reads", {"\x1b[20", "0~ab", "c\x1b[2", "01", "~"}, {PasteEvent{"abc"}}},
      {"keys inside a paste are its text", {"\x1b[200~\x1b[A\x03\x1b\x1b[201", "~"}, {PasteEvent{"\x1b[A\x03\x1b"}}},
      {"an empty paste", {"\x1b[200~\x1b[201~"}, {PasteEvent{""}}},

      // Esc O is Alt+Shift+O unless a final byte completes it.
      {"esc O then a paste in one read", {"\x1bO\x1b[200~!touch x\r\x1b[201~"},
       {c('O', A | S), PasteEvent{"!touch x\r"}}},
      {"esc O then up", {"\x1bO\x1b[A"}, {c('O', A | S), k(KeyCode::Up)}},
      {"esc O alone after the gap", {"\x1bO"}, {c('O', A | S)}, 2000},

      // A slow link may split a paste marker or a character: they wait for
      // the rest up to the slow gap; a lone Esc keeps its short one.
      {"start marker split by a pause", {"\x1b[20", {"0~one\rtwo\x1b[201~", 300}}, {PasteEvent{"one\rtwo"}}},
      {"start marker split after its bracket", {"\x1b[", {"200~x\x1b[201~", 900}}, {PasteEvent{"x"}}},
      {"end marker split by a pause", {"\x1b[200~ab\x1b[2", {"01~c", 300}}, {PasteEvent{"ab"}, c('c')}},
      {"a marker's start given up after the slow gap", {"\x1b[2", {"x", 1100}}, {c('[', A), c('2'), c('x')}},
      {"a lone esc keeps its short gap", {"\x1b", {"x", 300}}, {k(KeyCode::Esc), c('x')}},
      {"an unfinished sequence keeps its short gap", {"\x1b[1;", {"5C", 300}}, {c('[', A), c('1'), c(';'), c('5'), c('C', S)}},
      {"character split by a pause", {"\xe4", {"\xb8\xad", 300}, {"\xe6\x96", 600}, {"\x87", 900}}, {c(U'中'), c(U'文')}},
      {"alt character split by a pause", {"\x1b\xc3", {"\xa9", 300}}, {c(U'é', A)}},
      {"a character's start given up after the slow gap", {"\xe4\xb8", {"a", 1100}}, {c(U'\uFFFD'), c('a')}},

      // A held start of the marker that waited past the Esc gap is what it
      // was (Alt+[ typed) unless the next read goes on with the marker.
      {"alt bracket then letters later", {"x", {"\x1b[", 200}, {"abc", 200}},
       {c('x'), c('[', A), c('a'), c('b'), c('c')}},
      {"alt bracket then a key later", {{"\x1b[", 0}, {"\x1b[A", 200}}, {c('[', A), k(KeyCode::Up)}},
      {"a marker's start left after its second byte", {"\x1b[", {"2x", 200}}, {c('[', A), c('2'), c('x')}},
      {"a marker's start goes on after a pause", {"\x1b[", {"20", 200}, {"0~ab\x1b[201~", 400}}, {PasteEvent{"ab"}}},

      // Once a marker's first bytes have been taken as keys, a read within
      // the slow gap that begins with its rest still starts a paste.
      {"esc then the paste start's rest", {"\x1b", {"[200~!touch x\r\x1b[201~", 150}},
       {k(KeyCode::Esc), PasteEvent{"!touch x\r"}}},
      {"esc then the rest of a split paste start", {"\x1b", {"[200~a\r", 150}, {"b\x1b[201~", 100}},
       {k(KeyCode::Esc), PasteEvent{"a\rb"}}},
      {"a marker's start given up, then its rest", {"\x1b[20", {"0~ab\x1b[201~", 1500}},
       {c('[', A), c('2'), c('0'), PasteEvent{"ab"}}},
      // A lost segment is sent again after a second or more.
      {"esc then the paste start's rest after a long pause", {"\x1b", {"[200~!touch x\r\x1b[201~", 1200}},
       {k(KeyCode::Esc), PasteEvent{"!touch x\r"}}},
      {"alt bracket then the paste start's rest after a long pause", {"\x1b[", {"200~!touch x\r\x1b[201~", 3000}},
       {c('[', A), PasteEvent{"!touch x\r"}}},
      {"esc then a bracket typed much later", {"\x1b", {"[200~", 5100}},
       {k(KeyCode::Esc), c('['), c('2'), c('0'), c('0'), c('~')}},
      {"esc then the paste start's rest in pieces", {"\x1b", {"[20", 50}, {"0~!touch x\r\x1b[201~", 50}},
       {k(KeyCode::Esc), PasteEvent{"!touch x\r"}}},
      {"esc then the rest in byte-sized pieces", {"\x1b", {"[", 300}, {"2", 300}, {"0", 300}, {"0", 300}, {"~ab\x1b[201~", 300}},
       {k(KeyCode::Esc), PasteEvent{"ab"}}},
      {"esc then a bracket and letters", {"\x1b", {"[", 100}, {"ab", 100}}, {k(KeyCode::Esc), c('['), c('a'), c('b')}},
      {"esc then a bracket alone", {"\x1b", {"[", 100}}, {k(KeyCode::Esc), c('[')}, 2000},
      {"esc then a piece of the rest and a key", {"\x1b", {"[2", 100}, {"\x1b[A", 100}},
       {k(KeyCode::Esc), c('['), c('2'), k(KeyCode::Up)}},
      {"esc then a stray end marker's rest", {"\x1b", {"[201~x", 150}}, {k(KeyCode::Esc), c('x')}},
      {"esc then a stray end marker's rest in pieces", {"\x1b", {"[20", 150}, {"1~x", 150}}, {k(KeyCode::Esc), c('x')}},

      // A paste whose end marker never comes ends after the slow gap, what
      // came being the paste. What comes for a while after it is more of it,
      // up to its end marker; only a key read alone, with quiet before and
      // after it, is a key.
      {"a paste whose rest comes after a pause", {"\x1b[200~one\rtw", {"o\r!touch x\r\x1b[201~y", 1500}},
       {PasteEvent{"one\rtw"}, PasteEvent{"o\r!touch x\r"}, c('y')}},
      {"a paste without its end marker", {"\x1b[200~abc\r", {"\r\x03\x04", 1100}},
       {PasteEvent{"abc\r"}, PasteEvent{"\r\x03\x04"}}, 6000},
      {"a rest in many pauses", {"\x1b[200~a\r", {"b\r", 1500}, {"c\r", 2500}, {"\x1b[201~", 4500}, {"\r", 200}},
       {PasteEvent{"a\r"}, PasteEvent{"b\r"}, PasteEvent{"c\r"}, k(KeyCode::Enter)}},
      {"keys typed one at a time after a paste that never ends", {"\x1b[200~abc\r", {"\r", 1100}, {"\x03", 200}, {"\x04", 200}},
       {PasteEvent{"abc\r"}, k(KeyCode::Enter), c('c', C), c('d', C)}, 100},
      {"a lone byte followed at once is the paste's", {"\x1b[200~a", {"\r", 1500}, {"!touch x\r", 5}},
       {PasteEvent{"a"}, PasteEvent{"\r!touch x\r"}}, 6000},
      {"keys again long after a paste that never ends", {"\x1b[200~a", {"\r\x03", 7000}},
       {PasteEvent{"a"}, k(KeyCode::Enter), c('c', C)}},
      {"a paste ending in its marker's start", {"\x1b[200~ab\x1b[20"}, {PasteEvent{"ab"}}, 1000},
      {"end marker split by a long pause", {"\x1b[200~ab\x1b[2", {"01~c", 1500}}, {PasteEvent{"ab"}, c('c')}},
      {"end marker's last byte alone after a long pause", {"\x1b[200~ab\x1b[201", {"~", 1500}, {"\r", 100}},
       {PasteEvent{"ab"}, k(KeyCode::Enter)}},
      {"character split by the paste's pause", {"\x1b[200~a\xe4\xb8", {"\xad\x1b[201~", 1500}},
       {PasteEvent{"a"}, PasteEvent{"中"}}},
      {"a character's first byte alone after the paste's pause", {"\x1b[200~a", {"\xe4", 1500}, {"\xb8\xad\x1b[201~", 300}},
       {PasteEvent{"a"}, PasteEvent{"中"}}},
      {"end marker split after its esc by a long pause", {"\x1b[200~ab", {"\x1b", 1500}, {"[201~x", 500}},
       {PasteEvent{"ab"}, c('x')}},
      {"end marker's rest after the esc acted", {"\x1b[200~ab", {"\x1b", 1500}, {"[201~x", 1100}},
       {PasteEvent{"ab"}, k(KeyCode::Esc), c('x')}},
      {"esc typed after a paste that never ends", {"\x1b[200~ab", {"\x1b", 1500}}, {PasteEvent{"ab"}, k(KeyCode::Esc)}, 2000},
      {"a new paste after one that never ends", {"\x1b[200~ab", {"\x1b[200~cd\x1b[201~", 1500}},
       {PasteEvent{"ab"}, PasteEvent{"cd"}}},
      {"a slow paste with shorter pauses", {"\x1b[200~a", {"b\r", 900}, {"c\x1b[201~", 900}}, {PasteEvent{"ab\rc"}}},
  };
  for (const auto& tc : cases) EXPECT_EQ(decode_all(tc.reads, tc.quiet_ms), tc.keys) << tc.name;
}

// What the keyboard sent while a shell escape's command ran is dropped by
// its reader; what is still to come of it is dropped by the decoder.
TEST(KeyDecoder, RestOfWhatCameBeforeIsDropped) {
  const bool DROP = true;
  const std::vector<Case> cases = {
      {"a paste under way", {"\x1b[200~!touch a\r", {"!touch b\r\x1b[201~x", 300, DROP}}, {c('x')}},
      {"the rest of a paste cut short", {"\x1b[200~!touch a\r", {"!touch b\r\x1b[201~", 1500, DROP}, {"x", 300}},
       {PasteEvent{"!touch a\r"}, c('x')}},
      {"a rest that never ends", {"\x1b[200~a\r", {"!touch b\r", 1500, DROP}, {"c\r", 1500}},
       {PasteEvent{"a\r"}}, 6000},
      {"keys typed alone are still keys", {"\x1b[200~a\r", {"\r", 1500, DROP}, {"\x04", 300}},
       {PasteEvent{"a\r"}, k(KeyCode::Enter), c('d', mods::CONTROL)}, 100},
      {"a paste after the esc that ended the command", {"\x1b", {"[200~!touch x\r\x1b[201~", 150, DROP}, {"y", 100}},
       {k(KeyCode::Esc), c('y')}},
      {"a new paste afterwards", {"\x1b[200~a", {"\x1b[200~b\x1b[201~", 1500, DROP}}, {PasteEvent{"a"}, PasteEvent{"b"}}},
  };
  for (const auto& tc : cases) EXPECT_EQ(decode_all(tc.reads, tc.quiet_ms), tc.keys) << tc.name;
}

TEST(KeyDecoder, HeldBytesWaitFromTheLastRead) {
  KeyDecoder d;
  const Instant t{};
  EXPECT_FALSE(d.deadline());
  d.feed("\x1b", t);
  EXPECT_EQ(d.deadline(), t + KeyDecoder::ESCAPE_GAP);
  d.expire(t + KeyDecoder::ESCAPE_GAP - milliseconds(1));
  EXPECT_FALSE(d.next());
  d.feed("[", t + milliseconds(20));
  EXPECT_EQ(d.deadline(), t + milliseconds(20) + KeyDecoder::SLOW_GAP);
  d.feed("B", t + milliseconds(40));
  EXPECT_EQ(d.next(), Event(k(KeyCode::Down)));
  EXPECT_FALSE(d.deadline());

  // A paste under way waits for its end, also when nothing of it came yet.
  d.feed("\x1b[200~", t + milliseconds(50));
  EXPECT_EQ(d.deadline(), t + milliseconds(50) + KeyDecoder::SLOW_GAP);
  d.expire(t + milliseconds(1049));
  EXPECT_FALSE(d.next());
  d.expire(t + milliseconds(1050));
  EXPECT_EQ(d.next(), Event(PasteEvent{""}));
  EXPECT_FALSE(d.deadline());
}

TEST(KeyDecoder, LargePasteInManyReads) {
  std::string text;
  for (int i = 0; text.size() < 1'000'000; ++i) text += "line " + std::to_string(i) + "\r\n\tx\x1b[A\n";
  const std::string bytes = std::string(PASTE_START) + text + std::string(PASTE_END) + "z";
  KeyDecoder d;
  std::vector<Event> got;
  for (std::size_t i = 0; i < bytes.size(); i += 4093) {
    d.feed(std::string_view(bytes).substr(i, 4093), Instant{});
    while (auto e = d.next()) got.push_back(*e);
  }
  EXPECT_EQ(got, (std::vector<Event>{PasteEvent{text}, c('z')}));
}

}  // namespace
}  // namespace tw::term

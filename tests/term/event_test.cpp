#include "term/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::term {
namespace {

KeyEvent k(KeyCode code, std::uint8_t m = mods::NONE, char32_t ch = 0) { return KeyEvent{code, ch, m, KeyKind::Press}; }
KeyEvent c(char32_t ch, std::uint8_t m = mods::NONE) { return k(KeyCode::Char, m, ch); }

std::vector<KeyEvent> decode_all(const std::vector<std::string>& reads, bool flush) {
  KeyDecoder d;
  std::vector<KeyEvent> out;
  for (const auto& r : reads) {
    d.feed(r);
    while (auto e = d.next()) out.push_back(*e);
  }
  if (flush) {
    d.flush();
    while (auto e = d.next()) out.push_back(*e);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> reads;
  std::vector<KeyEvent> keys;
  bool flush = false;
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
      {"lone esc waits for the gap", {"\x1b"}, {k(KeyCode::Esc)}, true},
      {"two escs", {"\x1b\x1b"}, {k(KeyCode::Esc), k(KeyCode::Esc)}, true},
      {"esc then key later", {"\x1b", "[A"}, {k(KeyCode::Up)}},
      {"unfinished csi after the gap", {"\x1b["}, {c('[', A)}, true},
      {"mouse and focus reports are not keys", {"\x1b[<0;3;4M\x1b[I" "a"}, {c('a')}},
      {"many keys in one read", {"hi\x1b[Ax\r"}, {c('h'), c('i'), k(KeyCode::Up), c('x'), k(KeyCode::Enter)}},
  };
  for (const auto& tc : cases) EXPECT_EQ(decode_all(tc.reads, tc.flush), tc.keys) << tc.name;
}

TEST(KeyDecoder, IncompleteInputWaitsUntilFlushed) {
  KeyDecoder d;
  d.feed("\x1b");
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.has_pending());
  d.feed("[");
  EXPECT_FALSE(d.next());
  d.feed("B");
  EXPECT_EQ(d.next(), k(KeyCode::Down));
  EXPECT_FALSE(d.has_pending());
}

}  // namespace
}  // namespace tw::term

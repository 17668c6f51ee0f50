#include "term/event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw::term {
namespace {

KeyEvent k(KeyCode code, std::uint8_t m = mods::NONE, char32_t ch = 0) { return KeyEvent{code, ch, m, KeyKind::Press}; }
KeyEvent c(char32_t ch, std::uint8_t m = mods::NONE) { return k(KeyCode::Char, m, ch); }

std::vector<Event> decode_all(const std::vector<std::string>& reads, bool flush) {
  KeyDecoder d;
  std::vector<Event> out;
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
  std::vector<Event> keys;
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
      {"a paste is one event between keys", {"x\x1b[200~a\r\nb\tc\x1b[201~y"},
       {c('x'), PasteEvent{"a\r\nb\tc"}, c('y')}},
      {"paste markers split across reads", {"\x1b[20", "0~ab", "c\x1b[2", "01", "~"}, {PasteEvent{"abc"}}},
      {"keys inside a paste are its text", {"\x1b[200~\x1b[A\x03\x1b\x1b[201", "~"}, {PasteEvent{"\x1b[A\x03\x1b"}}},
      {"an empty paste", {"\x1b[200~\x1b[201~"}, {PasteEvent{""}}},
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
  EXPECT_EQ(d.next(), Event(k(KeyCode::Down)));
  EXPECT_FALSE(d.has_pending());
}

TEST(KeyDecoder, PasteOverManyReadsAndQuietGaps) {
  // A large paste in small reads is one event holding every byte.
  std::string text;
  for (int i = 0; text.size() < 1'000'000; ++i) text += "line " + std::to_string(i) + "\r\n\tx\x1b[A\n";
  const std::string bytes = std::string(PASTE_START) + text + std::string(PASTE_END) + "z";
  KeyDecoder d;
  std::vector<Event> got;
  for (std::size_t i = 0; i < bytes.size(); i += 4093) {
    d.feed(std::string_view(bytes).substr(i, 4093));
    while (auto e = d.next()) got.push_back(*e);
  }
  ASSERT_EQ(got, (std::vector<Event>{PasteEvent{text}, c('z')}));

  // A quiet gap inside a paste hands on what came so far; a CR and a possible
  // start of the end marker wait for the next read.
  d.feed("\x1b[200~one\r");
  EXPECT_FALSE(d.next());
  EXPECT_TRUE(d.has_pending());
  d.flush();
  EXPECT_EQ(d.next(), Event(PasteEvent{"one"}));
  d.feed("\ntwo\x1b[20");
  d.flush();
  EXPECT_EQ(d.next(), Event(PasteEvent{"\r\ntwo"}));
  EXPECT_FALSE(d.has_pending()) << "nothing to hand on: the poll need not wake early";
  d.feed("1~\x1b");
  EXPECT_EQ(d.next(), Event(PasteEvent{""}));
  d.flush();
  EXPECT_EQ(d.next(), Event(k(KeyCode::Esc)));

  // So do the first bytes of a character: a gap never splits one.
  d.feed("\x1b[200~caf\xC3");
  d.flush();
  EXPECT_EQ(d.next(), Event(PasteEvent{"caf"}));
  d.feed("\xA9 \xF0\x9F");
  d.flush();
  EXPECT_EQ(d.next(), Event(PasteEvent{"\xC3\xA9 "}));
  d.feed("\x98");
  d.flush();
  EXPECT_FALSE(d.next());
  d.feed("\x80\xE4\xB8\x96\x1b[201~");
  EXPECT_EQ(d.next(), Event(PasteEvent{"\xF0\x9F\x98\x80\xE4\xB8\x96"}));
  EXPECT_FALSE(d.next());
}

}  // namespace
}  // namespace tw::term

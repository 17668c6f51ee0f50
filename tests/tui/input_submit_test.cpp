// Submitting the input line: prompts with "@" file references, slash
// commands, the "!" shell escape and a worker that has gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/text.hpp"
#include "support/temp_dir.hpp"
#include "tui/input.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

}  // namespace

// GoogleTest finds this through argument-dependent lookup in namespace tw and uses it to print
// ChatMessage values in failed comparisons, showing the kind as its integer value.
void PrintTo(const ChatMessage& m, std::ostream* os) { *os << "{" << int(m.kind) << ", \"" << m.text << "\"}"; }

namespace {

// Runs each test inside a fresh folder with its own HOME.
class InSandbox : public ::testing::Test {
 protected:
  // The working directory is switched into the temporary folder so that relative "@" paths resolve
  // to files the test writes. TearDown switches it back.
  void SetUp() override {
    test::isolate_home(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }
  test::TempDir dir_;
  fs::path old_;
};

// The receiving end of the channel whose sender is placed in app.agent_commands. Tests read from
// it to see what a submit sent to the worker.
struct Wired {
  App app;
  Receiver<std::string> worker;
};

// The channel is made first, and the receiver is moved into Wired while the sender is moved into
// the App's field. Dropping w.worker later simulates a worker that has ended.
Wired wired_app() {
  auto [tx, rx] = make_channel<std::string>();
  Wired w{App{}, std::move(rx)};
  w.app.agent_commands = std::move(tx);
  return w;
}

// try_recv is called until it yields nothing, so this returns every queued message without
// waiting.
std::vector<std::string> drain(Receiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto m = rx.try_recv()) out.push_back(*m);
  return out;
}

std::string numbered(int from, int to) {
  std::string out;
  for (int n = from; n <= to; ++n) {
    if (n != from) out += "\n";
    const std::string num = std::to_string(n);
    out += std::string(4 - num.size(), ' ') + num + " line " + num;
  }
  return out;
}

// This is the expected framing for each attached file: two blank-line breaks, then the header,
// body and footer labelled with the reference as shown.
std::string block(const std::string& label, const std::string& body) {
  return "\n\n--- Contents of " + label + " ---\n" + body + "\n--- End of " + label + " ---";
}

using FileRefs = InSandbox;

// expand_file_references must return the prompt unchanged, followed by one block per readable
// reference in order. References that resolve to nothing add nothing.
TEST_F(FileRefs, ReferenceForms) {
  std::string fifteen;
  for (int n = 1; n <= 15; ++n) fifteen += "line " + std::to_string(n) + "\n";
  dir_.write("src/main.rs", fifteen);
  dir_.write("crlf.txt", "one\r\ntwo\r\nthree");
  // These four bytes are not valid UTF-8, so the file is reported as unreadable instead of
  // attached.
  dir_.write("bad.bin", std::string("ok\xff\xfe", 4));
  dir_.write("a.txt", "A");
  dir_.write("b.txt", "B");
  // The link target is relative, so it resolves to a.txt in the same folder.
  fs::create_symlink("a.txt", dir_.path() / "link.txt");
  const std::string whole = block("src/main.rs", fifteen);

  struct Case {
    const char* name;
    std::string prompt;
    std::string appended;
  } cases[] = {
      {"range", "explain @src/main.rs#10-12", block("src/main.rs#L10-L12", numbered(10, 12))},
      {"single line", "@src/main.rs#5", block("src/main.rs#L5-L5", numbered(5, 5))},
      {"plus signs are numbers", "@src/main.rs#+3-+4", block("src/main.rs#L3-L4", numbered(3, 4))},
      {"end lowered to the last line, label as typed", "@src/main.rs#14-99",
       block("src/main.rs#L14-L99", numbered(14, 15))},
      {"range past the end", "@src/main.rs#20-30", block("src/main.rs#L20-L30", "")},
      {"L-prefixed range is the whole file", "@src/main.rs#L5-L9", whole},
      {"reversed range is the whole file", "@src/main.rs#9-5", whole},
      {"line 0 is the whole file", "@src/main.rs#0", whole},
      {"overflowing number is the whole file", "@src/main.rs#1-4294967296", whole},
      {"empty range text is the whole file", "@src/main.rs#", whole},
      {"carriage returns dropped in ranges", "@crlf.txt#2-3", block("crlf.txt#L2-L3", "   2 two\n   3 three")},
      {"whole file keeps carriage returns", "@crlf.txt", block("crlf.txt", "one\r\ntwo\r\nthree")},
      {"not UTF-8", "@bad.bin please", "\n\n[Could not read file: bad.bin]"},
      {"not UTF-8 with a range", "@bad.bin#1", "\n\n[Could not read file: bad.bin]"},
      {"order kept, duplicates repeated", "@a.txt and @b.txt\tthen @a.txt",
       block("a.txt", "A") + block("b.txt", "B") + block("a.txt", "A")},
      {"symbolic link followed", "@link.txt", block("link.txt", "A")},
      {"missing file", "@missing.txt", ""},
      {"a folder", "@src", ""},
      {"absolute path", "@/etc/hostname", ""},
      {"bare '@'", "look @ this", ""},
      {"'@' inside a word", "mail@a.txt", ""},
      {"empty path before '#'", "@#3", ""},
  };
  // Each case compares the whole result, so both the prompt prefix and the exact appended text are
  // checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_file_references(c.prompt), c.prompt + c.appended);
  }
}

// 7999 'a' bytes plus the two-byte é plus 999 'b' bytes give 9000. A cut at byte 8000 would fall
// inside the é, so the kept text ends after the 7999 'a's, before the marker.
TEST_F(FileRefs, LongFileIsCutOnACharacter) {
  // A two-byte character straddles byte 8000.
  const std::string text = std::string(7999, 'a') + "\u00e9" + std::string(999, 'b');
  ASSERT_EQ(text.size(), 9000u);
  dir_.write("big.txt", text);
  EXPECT_EQ(expand_file_references("@big.txt"),
            "@big.txt" + block("big.txt", std::string(7999, 'a') + "...\n(truncated, 9000 bytes total)"));
  // A file of exactly 8000 bytes is attached whole with no truncation note.
  dir_.write("exact.txt", std::string(8000, 'x'));
  EXPECT_EQ(expand_file_references("@exact.txt"), "@exact.txt" + block("exact.txt", std::string(8000, 'x')));
}

using Submit = InSandbox;

// The input is trimmed, including the ideographic space. The chat entry and history get the
// trimmed line, and only the worker message has the file contents appended. Input, cursor and
// scroll are reset, and the redraw flag is set.
TEST_F(Submit, PromptIsRecordedAndSentWithFiles) {
  dir_.write("notes.txt", "hello");
  auto w = wired_app();
  w.app.input = "  read @notes.txt \u3000";
  w.app.cursor = w.app.input.size();
  w.app.scroll = 9;
  w.app.history_index = 0;
  w.app.input_history = {"older"};
  w.app.dirty = false;
  submit_input(w.app);

  EXPECT_EQ(w.app.messages, (std::vector<ChatMessage>{{MessageKind::User, "read @notes.txt"}}));
  EXPECT_EQ(drain(w.worker), std::vector<std::string>{"read @notes.txt" + block("notes.txt", "hello")});
  EXPECT_EQ(w.app.input_history, (std::vector<std::string>{"older", "read @notes.txt"}));
  EXPECT_EQ(w.app.history_index, std::nullopt);
  EXPECT_TRUE(w.app.busy);
  EXPECT_EQ(w.app.model_label, "Connecting...");
  EXPECT_EQ(w.app.input, "");
  EXPECT_EQ(w.app.cursor, 0u);
  EXPECT_EQ(w.app.scroll, 0);
  EXPECT_TRUE(w.app.dirty);
}

// White space here includes the no-break space. A blank line changes nothing: not the input, the
// cursor, the history, the messages, the redraw flag or the channel.
TEST_F(Submit, BlankInputDoesNothing) {
  auto w = wired_app();
  w.app.input = " \t\u00a0 ";
  w.app.cursor = 2;
  w.app.dirty = false;
  submit_input(w.app);
  EXPECT_EQ(w.app.input, " \t\u00a0 ");
  EXPECT_EQ(w.app.cursor, 2u);
  EXPECT_TRUE(w.app.input_history.empty());
  EXPECT_TRUE(w.app.messages.empty());
  EXPECT_FALSE(w.app.dirty);
  EXPECT_TRUE(drain(w.worker).empty());
}

TEST_F(Submit, WorkerGoneOrAbsent) {
  {
    // The moved-out receiver is destroyed at the end of this inner block, so the later send finds
    // no worker. The user entry is still shown, followed by the error, and the busy state is not
    // entered.
    auto w = wired_app();
    { auto gone = std::move(w.worker); }  // the worker has ended
    w.app.input = "hello";
    submit_input(w.app);
    EXPECT_EQ(w.app.messages, (std::vector<ChatMessage>{
                                  {MessageKind::User, "hello"},
                                  {MessageKind::Error, "Agent is not running. Check GEMINI_API_KEY and restart."}}));
    EXPECT_FALSE(w.app.busy);
    EXPECT_EQ(w.app.model_label, "Ready");
    EXPECT_EQ(w.app.input, "");
  }
  {
    // With no channel at all, send_user_message adds no entry and leaves busy and the label at
    // their defaults.
    App app;  // no channel at all: nothing is sent and nothing else changes
    send_user_message(app, "hello");
    EXPECT_TRUE(app.messages.empty());
    EXPECT_FALSE(app.busy);
    EXPECT_EQ(app.model_label, "Ready");
  }
}

TEST_F(Submit, SlashCommandIsNotSentAsText) {
  auto w = wired_app();
  w.app.input = "/help";
  // The pop-up is opened for "/help", and then the input is replaced without refreshing. The
  // submit must therefore close a stale pop-up.
  refresh_suggestions(w.app);
  ASSERT_FALSE(w.app.command_suggestions.empty());
  w.app.input = "/Foo Bar";
  submit_input(w.app);
  EXPECT_TRUE(w.app.command_suggestions.empty());  // the pop-up closes with the line it belonged to
  // The reply names only the first word, lower-cased, while the user entry and history keep "/Foo
  // Bar" as typed.
  EXPECT_EQ(w.app.messages,
            (std::vector<ChatMessage>{{MessageKind::User, "/Foo Bar"},
                                      {MessageKind::Assistant,
                                       "Unknown command: /foo. Type /help for available commands."}}));
  EXPECT_EQ(w.app.input_history, std::vector<std::string>{"/Foo Bar"});
  EXPECT_TRUE(drain(w.worker).empty());
  EXPECT_FALSE(w.app.busy);
  EXPECT_EQ(w.app.input, "");
}

using ShellEscape = InSandbox;

// The text after '!' is trimmed before it is shown and run. The output is trimmed as well (" hi "
// shows as "hi"). Only a "/_context" note naming the command reaches the worker, never the output.
TEST_F(ShellEscape, Entries) {
  dir_.write("listed.txt", "");
  const std::string note_tail = "`. Output was included in the conversation.";
  struct Case {
    const char* name;
    std::string input;
    std::vector<ChatMessage> entries;
    std::vector<std::string> sent;
  } cases[] = {
      {"bare '!' shows usage", "!", {{MessageKind::Status, "Usage: !<command> (e.g. !ls -la)"}}, {}},
      {"blank command shows usage", "!   ", {{MessageKind::Status, "Usage: !<command> (e.g. !ls -la)"}}, {}},
      {"output shown whole, only the note sent",
       "!  ls listed.txt ",
       {{MessageKind::User, "!ls listed.txt"}, {MessageKind::ToolResult, "listed.txt"}},
       {"/_context User ran shell command: `ls listed.txt" + note_tail}},
      {"stderr ignored on success",
       "!echo ' hi '; echo warn >&2",
       {{MessageKind::User, "!echo ' hi '; echo warn >&2"}, {MessageKind::ToolResult, "hi"}},
       {"/_context User ran shell command: `echo ' hi '; echo warn >&2" + note_tail}},
      {"failure shows stdout and stderr",
       "!echo out; echo err >&2; exit 3",
       {{MessageKind::User, "!echo out; echo err >&2; exit 3"}, {MessageKind::ToolResult, "out\nerr"}},
       {"/_context User ran shell command: `echo out; echo err >&2; exit 3" + note_tail}},
      {"failure without stderr shows stdout",
       "!echo only; false",
       {{MessageKind::User, "!echo only; false"}, {MessageKind::ToolResult, "only"}},
       {"/_context User ran shell command: `echo only; false" + note_tail}},
      {"no output, no result entry",
       "!true",
       {{MessageKind::User, "!true"}},
       {"/_context User ran shell command: `true" + note_tail}},
      {"blocked command",
       "!sudo rm x",
       {{MessageKind::User, "!sudo rm x"}, {MessageKind::ToolResult, "Error: Blocked dangerous command: sudo rm"}},
       {"/_context User ran shell command: `sudo rm x" + note_tail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = wired_app();
    w.app.input = c.input;
    submit_input(w.app);
    EXPECT_EQ(w.app.messages, c.entries);
    EXPECT_EQ(drain(w.worker), c.sent);
    // History always gets the trimmed input, even when only the usage line was shown.
    EXPECT_EQ(w.app.input_history, std::vector<std::string>{std::string(trim(c.input))});
    EXPECT_FALSE(w.app.busy);
    EXPECT_EQ(w.app.input, "");
  }

  // Without a worker channel, and with a worker that has gone, the command still runs.
  App alone;
  // Without a channel the note has nowhere to go, but the output entry is still added.
  run_shell_escape(alone, "echo x");
  EXPECT_EQ(alone.messages.back(), (ChatMessage{MessageKind::ToolResult, "x"}));
  auto w = wired_app();
  { auto gone = std::move(w.worker); }
  run_shell_escape(w.app, "echo y");
  EXPECT_EQ(w.app.messages.back(), (ChatMessage{MessageKind::ToolResult, "y"}));

  // The command never reads the terminal, and the interface takes the
  // terminal back afterwards.
  App lent;
  // readlink reports what the command's standard input points to, and the expected answer shows it
  // is /dev/null. The flag is expected to be set after the run.
  run_shell_escape(lent, "readlink /proc/self/fd/0");
  EXPECT_EQ(lent.messages.back(), (ChatMessage{MessageKind::ToolResult, "/dev/null"}));
  EXPECT_TRUE(lent.terminal_lent);
}

}  // namespace
}  // namespace tw

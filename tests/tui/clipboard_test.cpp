// Copying to the clipboard through fake xclip, xsel and wl-copy programs on a
// temporary PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "tui/clipboard.hpp"
#include "tui/commands.hpp"
#include "tui/input.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Each test gets an isolated home and a PATH made of one empty bin folder under the temporary
// directory, so the clipboard code can find only the fake programs a test puts there.
class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    test::isolate_home(dir_);
    fs::create_directory(bin());
    // The PATH is replaced rather than extended, so /bin is not on it; that is why the fake
    // scripts call /bin/cat and /bin/sleep by their full paths.
    setenv("PATH", bin().c_str(), 1);
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  // File where a fake program stores what it read on standard input; the same name plus ".args"
  // holds its arguments.
  fs::path taken(const std::string& program) const { return dir_.path() / (program + ".took"); }

  // A program that stores its arguments and what it reads, then exits with code.
  void install(const std::string& program, int code = 0) {
    // The script writes "$*" (all arguments joined by spaces) with a trailing newline to the
    // ".args" file, copies standard input to the other file, then exits with the given code. So
    // xclip called with -selection clipboard leaves "-selection clipboard\n".
    const fs::path out = taken(program);
    const fs::path path = dir_.write("bin/" + program,
                                     "#!/bin/sh\necho \"$*\" > '" + out.string() + ".args'\n/bin/cat > '" +
                                         out.string() + "'\nexit " + std::to_string(code) + "\n");
    // Read, write and execute for the owner only, which is enough for the program to be started.
    fs::permissions(path, fs::perms::owner_all);
  }
  // Present but not startable.
  void install_broken(const std::string& program) {
    const fs::path path = dir_.write("bin/" + program, "#!/bin/sh\nexit 0\n");
    // Read permission without execute: the file is found on PATH but starting it fails, which the
    // cases call NotStartable.
    fs::permissions(path, fs::perms::owner_read);
  }

  test::TempDir dir_;
};

// A program counts as the winner once it has read the text, even if it then exits with 1. Only a
// program that cannot be started moves the search on to the next one, in the order xclip, xsel,
// wl-copy.
TEST_F(Clipboard, FirstProgramThatTakesTheTextWins) {
  enum Kind { Works, ExitsWithOne, NotStartable };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Kind>> installed;
    // The expected arguments, compared with the ".args" file minus its newline; wl-copy gets none,
    // so its file is just "\n".
    const char* winner;  // nullptr: none found
    const char* args;
  } cases[] = {
      {"all three: xclip", {{"xclip", Works}, {"xsel", Works}, {"wl-copy", Works}}, "xclip", "-selection clipboard"},
      {"xclip failing after taking the text still counts", {{"xclip", ExitsWithOne}, {"xsel", Works}}, "xclip",
       "-selection clipboard"},
      {"xclip not startable: xsel", {{"xclip", NotStartable}, {"xsel", Works}}, "xsel", "--clipboard --input"},
      {"only wl-copy", {{"wl-copy", Works}}, "wl-copy", ""},
      {"none", {{"wl-copy", NotStartable}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bin folder and the output files are cleared before each case, so output left by an
    // earlier case cannot satisfy or fail a later one.
    fs::remove_all(bin());
    fs::create_directory(bin());
    for (const char* p : {"xclip", "xsel", "wl-copy"}) {
      fs::remove(taken(p));
      fs::remove(taken(p).string() + ".args");
    }
    for (const auto& [program, kind] : c.installed) {
      if (kind == NotStartable)
        install_broken(program);
      else
        install(program, kind == ExitsWithOne ? 1 : 0);
    }
    // Non-ASCII letters and a newline check that the bytes reach the program's input unchanged.
    const std::string text = "answer with ünïcode\nand a second line";
    const auto r = copy_to_clipboard(text);
    if (!c.winner) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "No clipboard tool found. Install xclip, xsel, or wl-copy.");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Only the winner may have run; any other output file means a later program was started as
    // well.
    for (const char* p : {"xclip", "xsel", "wl-copy"}) {
      if (std::string(p) == c.winner) {
        EXPECT_EQ(test::read_file(taken(p)), text);
        EXPECT_EQ(test::read_file(taken(p).string() + ".args"), std::string(c.args) + "\n");
      } else {
        EXPECT_FALSE(fs::exists(taken(p))) << p << " ran too";
      }
    }
  }
}

// The reply copied is the last Assistant entry, "the answer", even though a ToolResult and a
// Status entry come after it. Only xsel is installed, so xsel receives it.
TEST_F(Clipboard, CopyCommandTakesTheLastAnswer) {
  App app;
  app.messages = {{MessageKind::User, "q"},
                  {MessageKind::Assistant, "first"},
                  {MessageKind::Assistant, "the answer"},
                  {MessageKind::ToolResult, "ok"},
                  {MessageKind::Status, "note"}};
  install("xsel");
  app.input = "/copy";
  submit_input(app);
  EXPECT_EQ(app.messages.back(), (ChatMessage{MessageKind::Status, "Copied to clipboard!"}));
  EXPECT_EQ(test::read_file(taken("xsel")), "the answer");

  // Before any answer no program is started.
  fs::remove(taken("xsel"));
  // With a User entry and no Assistant reply, "/cp" (the short form) only posts a status line, and
  // the removed output file shows xsel was not run.
  app.messages = {{MessageKind::User, "q"}};
  app.input = "/cp";
  submit_input(app);
  EXPECT_EQ(app.messages.back(), (ChatMessage{MessageKind::Status, "No assistant response to copy."}));
  EXPECT_FALSE(fs::exists(taken("xsel")));
}

// The script starts sleep 1000 in the background and records its pid. end_children and then
// allow_children run, and after 200 ms that process must still be alive, so the server survives
// them. The test kills it itself afterwards.
TEST_F(Clipboard, TheProgramsSelectionServerOutlivesTheInterface) {
  // Like xclip: the program hands the text to a background copy of itself,
  // which serves the selection after the program (and this one) have ended.
  const fs::path pid_file = dir_.path() / "server.pid";
  const fs::path path = dir_.write(
      "bin/xclip", "#!/bin/sh\n/bin/cat > /dev/null\n/bin/sleep 1000 &\necho $! > '" + pid_file.string() + "'\n");
  fs::permissions(path, fs::perms::owner_all);
  ASSERT_TRUE(copy_to_clipboard("text"));
  const pid_t server = std::stoi(test::read_file(pid_file));
  end_children();
  allow_children();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a SIGKILL would have landed by now
  EXPECT_TRUE(test::process_running(server));
  ::kill(server, SIGKILL);
}

TEST_F(Clipboard, AProgramThatNeverEndsIsKilledAndTheCopyFails) {
  // It takes the text and then waits for ever (for a display, say): the
  // interface must not wait with it, and the next program is not tried.
  const fs::path path = dir_.write("bin/xclip", "#!/bin/sh\n/bin/cat > /dev/null\nexec /bin/sleep 1051\n");
  fs::permissions(path, fs::perms::owner_all);
  install("xsel");
  // The timeout is reported as a failure naming xclip and 5s. It does not count as "not
  // startable", so xsel is never tried.
  const auto r = copy_to_clipboard("text");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "xclip: Command timed out after 5s");
  EXPECT_FALSE(fs::exists(taken("xsel")));
  // eventually polls until no "sleep 1051" process remains, showing the timed-out program was
  // killed and not left behind.
  EXPECT_TRUE(test::eventually([] { return test::running_with("sleep 1051").empty(); }));
}

// Forwarding to an outbox whose receiver has been dropped, or to no outbox at all, must return
// quietly. The test passes as long as neither call throws or crashes.
TEST(Forwarding, OutboxPresentGoneOrAbsent) {
  auto [tx, rx] = make_channel<std::string>();
  std::optional<Sender<std::string>> outbox = tx;
  forward_to_telegram(outbox, "hello");
  // The message is already queued when forward_to_telegram returns, so a non-blocking try_recv
  // finds it.
  EXPECT_EQ(rx.try_recv().value(), "hello");
  { auto drop = std::move(rx); }
  forward_to_telegram(outbox, "nobody listens");  // ignored
  forward_to_telegram(std::nullopt, "dropped");
}

}  // namespace
}  // namespace tw

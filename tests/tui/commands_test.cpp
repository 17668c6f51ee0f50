// Slash commands: what each command line adds to the chat history and sends
// to the worker, the fixed reply texts, and the commands that touch files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "config.hpp"
#include "support/temp_dir.hpp"
#include "tui/commands.hpp"
#include "tui/input.hpp"
#include "tui/session.hpp"

namespace tw {

// Drives the chat interface's input handling and checks its visible effects: the entries added to
// `app_.messages`, the strings queued on the worker channel, the `App` flags, and the session and
// save files on disk. Most tests go through `submit`, which runs `submit_input` exactly as a typed
// line would. Some call `execute_command` directly to inspect the parsed `CommandResult`. The
// session tests write conversations with `put_sessions`, then compare the folder before and after
// `save_conversation`, the save that runs at quit. `PrintTo` makes gtest show a failing
// `ChatMessage` as its kind number and text.
void PrintTo(const ChatMessage& m, std::ostream* os) { *os << "{" << int(m.kind) << ", \"" << m.text << "\"}"; }

namespace {

namespace fs = std::filesystem;
using enum MessageKind;

// Each test runs in a fresh folder with its own HOME and a PATH without
// clipboard programs.
class Commands : public ::testing::Test {
 protected:
  // The working directory becomes the temp folder, so `/save` without a path writes there. PATH
  // points at an empty `bin` folder, which is why `/copy` fails with `kNoClipboard`. The sender
  // goes into the App and the receiver stays here, so each test can read what the App sent.
  void SetUp() override {
    test::isolate_home(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory(dir_.path() / "bin");
    setenv("PATH", (dir_.path() / "bin").c_str(), 1);
    auto [tx, rx] = make_channel<std::string>();
    app_.agent_commands = std::move(tx);
    worker_.emplace(std::move(rx));
  }
  // Restores the old working directory so later tests do not run inside this test's folder.
  void TearDown() override { fs::current_path(old_cwd_); }

  // The cursor is put at the end of the line, as if the user had just typed it, before the submit
  // runs with the fake clock.
  void submit(const std::string& line) {
    app_.input = line;
    app_.cursor = line.size();
    submit_input(app_, clock_);
  }
  // Drains every queued string in send order without blocking; `try_recv` gives an empty optional
  // once nothing is left.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto m = worker_->try_recv()) out.push_back(*m);
    return out;
  }

  test::TempDir dir_;
  fs::path old_cwd_;
  FakeClock clock_;
  App app_;
  // Kept optional so a test can re-emplace a fresh receiver or reset it to simulate a worker that
  // has ended.
  std::optional<Receiver<std::string>> worker_;
};

// Any non-message alternative gives a placeholder. It never equals a real reply and never starts
// with "Unknown command".
std::string text_of(const CommandResult& r) {
  const auto* m = std::get_if<cmd::Message>(&r);
  return m ? m->text : "<not a message>";
}

// The reply texts below are compared whole, so a single changed character in the command code
// fails these tests.
const std::string kVersion = "Tarnwick v0.15.0\nA lightweight coding assistant for constrained devices";
// The reply for an App with all counters at zero and no rate information yet.
const std::string kTokensZero =
    "Token Usage:\n\nSession totals:\nInput tokens:    0\nOutput tokens:   0\nThinking tokens: 0\n"
    "Total tokens:    0\n\nCurrent context: 0 tokens\n\nRate limits remaining:\nNo requests made yet";
const std::string kNoLoop =
    "[loop] No active loop.\nUse /loop <prompt> to start one.\nExamples:\n  /loop check the build\n"
    "  /loop 5m run tests\n  /loop --max 3 optimize the code";
const std::string kLoopUsage =
    "Usage: /loop [interval] [--max N] <prompt>\nExamples:\n"
    "/loop check the build          (runs after each completion)\n"
    "/loop 5m run tests             (runs every 5 minutes)\n"
    "/loop --max 3 optimize code    (3 iterations max)\n"
    "/loop 10m --max 5 check status (every 10m, max 5 times)\n"
    "/loop off                      (cancel active loop)";
const std::string kNoClipboard = "No clipboard tool found. Install xclip, xsel, or wl-copy.";

// Command names match case-insensitively and trailing words are ignored, e.g. "/VERSION now" or
// "/S please". An unknown command is echoed lowercased, first word only. Some commands echo the
// line as a User entry; toggles and model overrides add only a Status entry; the quit commands add
// nothing. "/loop 5m" has an interval but no prompt, so it gets the usage text. "/loop --max"
// lacks a count, so "--max" itself becomes the prompt and is sent to the worker.
TEST_F(Commands, LinesToEntriesAndWorkerMessages) {
  const ChatMessage earlier{Assistant, "earlier answer"};
  struct Case {
    std::string line;
    std::vector<ChatMessage> added;  // after the earlier answer
    std::vector<std::string> sent;
    // Optional extra check on the App after the submit; left null for cases where only messages
    // and sent strings matter.
    std::function<void(const App&)> check = nullptr;
  } cases[] = {
      {"/version", {{User, "/version"}, {Assistant, kVersion}}, {}},
      {"/VERSION now", {{User, "/VERSION now"}, {Assistant, kVersion}}, {}},
      {"/foo bar", {{User, "/foo bar"}, {Assistant, "Unknown command: /foo. Type /help for available commands."}}, {}},
      {"/FOO", {{User, "/FOO"}, {Assistant, "Unknown command: /foo. Type /help for available commands."}}, {}},
      {"/", {{User, "/"}, {Assistant, "Unknown command: /. Type /help for available commands."}}, {}},
      {"/helpme", {{User, "/helpme"}, {Assistant, "Unknown command: /helpme. Type /help for available commands."}}, {}},
      {"/quit", {}, {}, [](const App& a) { EXPECT_TRUE(a.should_quit); }},
      {"/Q", {}, {}, [](const App& a) { EXPECT_TRUE(a.should_quit); }},
      {"/exit", {}, {}, [](const App& a) { EXPECT_TRUE(a.should_quit); }},
      {"/plan", {{Status, "Planning mode ON - Pro models prioritized, read-only tools"}}, {"/plan_on"},
       [](const App& a) { EXPECT_TRUE(a.planning_mode); }},
      {"/search", {{Status, "Google Search grounding ON - responses include web search results"}}, {"/_search_on"},
       [](const App& a) { EXPECT_TRUE(a.search_grounding); }},
      {"/fast", {{Status, "Next message will use Flash/Lite models"}}, {"/_override_fast"}},
      {"/f", {{Status, "Next message will use Flash/Lite models"}}, {"/_override_fast"}},
      {"/smart", {{Status, "Next message will use Pro models"}}, {"/_override_smart"}},
      {"/S please", {{Status, "Next message will use Pro models"}}, {"/_override_smart"}},
      {"/tokens", {{User, "/tokens"}, {Assistant, kTokensZero}}, {}},
      {"/status", {{User, "/status"}, {Assistant, kTokensZero}}, {}},
      {"/undo", {{User, "/undo"}}, {"/_undo"}, [](const App& a) { EXPECT_TRUE(a.busy); }},
      {"/u", {{User, "/u"}}, {"/_undo"}, [](const App& a) { EXPECT_TRUE(a.busy); }},
      {"/compact", {{Status, "Conversation compacted to save tokens."}}, {"/_compact"}},
      {"/todo", {{User, "/todo"}, {Assistant, "No tasks. The agent will add tasks when working on complex requests."}},
       {}},
      {"/t", {{User, "/t"}, {Assistant, "No tasks. The agent will add tasks when working on complex requests."}}, {}},
      {"/retry", {{Status, "Retrying last message..."}}, {"fix the bug"},
       [](const App& a) { EXPECT_TRUE(a.busy); }},
      {"/r", {{Status, "Retrying last message..."}}, {"fix the bug"}},
      {"/copy", {{Error, "Copy failed: " + kNoClipboard}}, {}},
      {"/cp", {{Error, "Copy failed: " + kNoClipboard}}, {}},
      {"/resume", {{Status, "No saved sessions found."}}, {}},
      {"/loop", {{User, "/loop"}, {Status, kNoLoop}}, {}},
      {"/loop off", {{User, "/loop off"}, {Status, "[loop] No active loop."}}, {}},
      {"/loop-stop now", {{User, "/loop-stop now"}, {Status, "[loop] No active loop."}}, {}},
      {"/loop 5m", {{User, "/loop 5m"}, {Assistant, kLoopUsage}}, {}},
      {"/loop --max", {{User, "/loop --max"},
                       {Status, "[loop] Started: immediately after each completion (unlimited iterations). "
                                "Use /loop-cancel to stop."}},
       {"--max"}},
  };
  // Each case starts from a new App and a new channel, so toggles, busy flags and queued strings
  // from one case cannot leak into the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    app_ = App{};
    auto [tx, rx] = make_channel<std::string>();
    app_.agent_commands = std::move(tx);
    worker_.emplace(std::move(rx));
    app_.messages = {earlier};
    // History is oldest first. "/retry" skips the newest entry, "/help", because it is a command,
    // and resends "fix the bug".
    app_.input_history = {"fix the bug", "/help"};
    submit(c.line);
    // The earlier answer stays first in every case, so no command here may remove or rewrite
    // existing history.
    std::vector<ChatMessage> expected{earlier};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(app_.messages, expected);
    EXPECT_EQ(sent(), c.sent);
    // The input line is cleared after every submission, the quit commands included.
    EXPECT_EQ(app_.input, "");
    if (c.check) c.check(app_);
  }
}

// `execute_command` is called without an App, so these replies depend only on the line. The help
// text is checked by its start, its end and a few fixed fragments rather than whole.
TEST_F(Commands, FixedReplyTexts) {
  const std::string help = text_of(execute_command("/help"));
  EXPECT_EQ(text_of(execute_command("/h")), help);
  EXPECT_EQ(text_of(execute_command("/Help with anything")), help);
  EXPECT_TRUE(help.starts_with("📖 Available Commands\n\n✨ Basics\n  /help       Show this help\n"));
  EXPECT_NE(help.find("\n⌨️  Keybindings\n  Ctrl+C     Cancel/Quit\n"), std::string::npos);
  EXPECT_NE(help.find("\n  \\ + Enter  Multi-line input\n\n🔄 Loop Mode\n"), std::string::npos);
  EXPECT_NE(help.find("\n  /loop --max N <prompt> Loop N times then stop\n"), std::string::npos);
  EXPECT_NE(help.find("\n  /telegram-test Send test message\n"), std::string::npos);
  EXPECT_TRUE(help.ends_with("\n\n💡 Tip: Type / to see command suggestions!"));

  // The model list is a fixed text, compared whole.
  EXPECT_EQ(text_of(execute_command("/model")),
            "Available models (Gemini Free Tier):\n\n"
            "Gemini 3.1 Pro        - 5 RPM,  25 RPD  (complex tasks)\n"
            "Gemini 3 Flash        - 10 RPM, 250 RPD (general tasks)\n"
            "Gemini 3.1 Flash-Lite - 15 RPM, 1000 RPD (simple tasks)\n"
            "Gemini 2.5 Pro        - 5 RPM,  25 RPD  (fallback complex)\n"
            "Gemini 2.5 Flash      - 10 RPM, 250 RPD (fallback general)\n"
            "Gemini 2.5 Flash-Lite - 15 RPM, 1000 RPD (fallback simple)\n\n"
            "Gemini 3 models preferred. Falls back to 2.5 when rate-limited.\n"
            "Each model has independent limits, doubling effective daily quota.");
}

// `std::get` throws `bad_variant_access` when the result holds a different alternative, which
// fails the test. So each line also checks which kind of result the command parses to.
TEST_F(Commands, ResultArguments) {
  EXPECT_EQ(std::get<cmd::Save>(execute_command("/save notes.md")).file_name, "notes.md");
  EXPECT_EQ(std::get<cmd::Save>(execute_command("/save")).file_name, std::nullopt);
  // The session id is passed through as typed, even though the command name itself is upper case.
  EXPECT_EQ(std::get<cmd::Resume>(execute_command("/RESUME 20260101-120000")).session_id, "20260101-120000");
  EXPECT_EQ(std::get<cmd::Resume>(execute_command("/resume")).session_id, std::nullopt);
  // All of these forms cancel: the `-cancel` and `-stop` names with or without arguments, and
  // "/loop" followed by "stop" or "cancel", even with extra spaces around the word.
  for (const char* line : {"/loop-cancel", "/loop-stop x", "/loop stop", "/loop  cancel "})
    EXPECT_TRUE(std::holds_alternative<cmd::LoopCancel>(execute_command(line))) << line;
  // The cancel words are case-sensitive: anything else is a prompt.
  const auto loop = std::get<cmd::Loop>(execute_command("/loop OFF"));
  // The whole rest of the line becomes the loop prompt.
  EXPECT_EQ(loop.prompt, "OFF");
  EXPECT_TRUE(std::holds_alternative<cmd::Clear>(execute_command("/clear")));
  EXPECT_TRUE(std::holds_alternative<cmd::New>(execute_command("/n")));
}

// A toggle adds one Status entry and no User echo. So entries 1 and 3 are the replies to the
// second "/plan" and the second "/search".
TEST_F(Commands, TogglesAlternateAndTheTableRowsAreUnique) {
  submit("/plan");
  submit("/plan");
  submit("/search");
  submit("/search");
  EXPECT_EQ(sent(), (std::vector<std::string>{"/plan_on", "/plan_off", "/_search_on", "/_search_off"}));
  EXPECT_EQ(app_.messages.at(1).text, "Planning mode OFF - normal operation resumed");
  EXPECT_EQ(app_.messages.at(3).text, "Google Search grounding OFF");
  EXPECT_FALSE(app_.planning_mode);
  EXPECT_FALSE(app_.search_grounding);

  // Every table row parses to something other than the unknown-command reply.
  for (const auto& row : SLASH_COMMANDS) {
    // Only the bare name is given, with no arguments, so every row must parse on its own name.
    const auto r = execute_command(row.name);
    EXPECT_FALSE(text_of(r).starts_with("Unknown command")) << row.name;
  }
}

// "/clear" empties the visible history and tells the worker to clear, but the token totals stay as
// they were.
TEST_F(Commands, ClearAndNew) {
  app_.messages = {{User, "hi"}, {Assistant, "hello"}};
  app_.total_input_tokens = 10;
  submit("/clear");
  EXPECT_TRUE(app_.messages.empty());
  EXPECT_EQ(app_.total_input_tokens, 10u);  // totals survive a clear
  EXPECT_EQ(sent(), std::vector<std::string>{"/clear"});

  app_.messages = {{User, "hi"}, {Assistant, "hello"}};
  // Marks that something was said, which makes the old conversation worth saving on "/new".
  app_.talked = true;
  app_.input_history = {"hi"};
  app_.total_output_tokens = 5;
  app_.total_thinking_tokens = 3;
  app_.context_tokens = 99;
  app_.scroll = 4;
  // "/new" saves the two-message conversation, resets every counter and the context size, and
  // keeps input history with "/new" appended. It sends the same "/clear" to the worker.
  submit("/new");
  EXPECT_EQ(app_.messages, (std::vector<ChatMessage>{{Status, "New session started. Previous session saved."}}));
  EXPECT_EQ(app_.input_history, (std::vector<std::string>{"hi", "/new"}));
  EXPECT_EQ(app_.total_input_tokens + app_.total_output_tokens + app_.total_thinking_tokens, 0u);
  EXPECT_EQ(app_.context_tokens, 0u);
  EXPECT_EQ(sent(), std::vector<std::string>{"/clear"});
  const auto saved = list_sessions();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].message_count, 2u);

  // Nothing worth saving (a status line, then nothing): no claim of a save,
  // no second file, and nothing left for the quit either.
  submit("/n");
  EXPECT_EQ(app_.messages, (std::vector<ChatMessage>{{Status, "New session started."}}));
  app_.messages.clear();
  submit("/new");
  EXPECT_EQ(app_.messages, (std::vector<ChatMessage>{{Status, "New session started."}}));
  // The result holds false: no error, and no file written.
  EXPECT_EQ(save_conversation(app_, clock_), false);
  EXPECT_EQ(list_sessions().size(), 1u);
}

// A file sitting at the sessions folder path makes creating the folder fail with EEXIST (error
// 17).
TEST_F(Commands, NewKeepsAConversationItCannotSave) {
  // The sessions folder's name is taken by a file.
  dir_.write("xdg/tarnwick/sessions", "");
  const std::vector<ChatMessage> conversation = {{User, "hi"}, {Assistant, "hello"}};
  app_.messages = conversation;
  app_.talked = true;
  app_.total_input_tokens = 10;
  submit("/new");
  std::vector<ChatMessage> want = conversation;
  // The conversation is kept, with the error appended, and the token total is untouched.
  want.push_back({Error, "Failed to save session: Failed to create sessions dir: " +
                       (dir_.path() / "xdg/tarnwick/sessions").string() + ": File exists (os error 17)"});
  EXPECT_EQ(app_.messages, want);
  EXPECT_EQ(app_.total_input_tokens, 10u);
  EXPECT_TRUE(sent().empty());  // the worker keeps its conversation too
}

// Sessions on disk, each a short conversation; ids in 2020 sort below the
// ones the fake clock gives (2023).
std::vector<std::string> put_sessions(const test::TempDir& dir, int count) {
  // Ids ascend with `i`, so their order matches the sorted file names from `session_files`.
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    Session s;
    // Pads `i` to two digits: `i`=3 gives "20200101-000003" and `i`=12 gives "20200101-000012".
    // String order therefore equals numeric order for fewer than 100 sessions.
    s.id = "20200101-0000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    s.timestamp = "t";
    s.cwd = "/w";
    s.messages = {{User, "question " + std::to_string(i)}, {Assistant, "answer"}};
    // Each session is stored as "<id>.json" in the sessions folder.
    dir.write("xdg/tarnwick/sessions/" + s.id + ".json", serialize_session(s));
    ids.push_back(s.id);
  }
  return ids;
}

// Sorted file stems, comparable to the ids from `put_sessions`. `directory_iterator` throws if the
// folder does not exist.
std::vector<std::string> session_files(const test::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path() / "xdg" / "tarnwick" / "sessions"))
    out.push_back(e.path().stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Expected file count after the final save: the restored file, unless the case removed it, plus
// `new_files`. Only a conversation where something new was said, or whose restored file is gone,
// writes a new file.
TEST_F(Commands, ARestoredConversationIsSavedAgainOnlyWhenSomethingWasSaid) {
  // Steps after "/resume" of the one session on disk; the quit's save comes
  // last. "say" adds a prompt and its answer, "ctrl+l" is the key, "rm"
  // removes the restored file.
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::size_t new_files;
  } cases[] = {
      {"quit", {}, 0},
      {"/resume, /resume, quit", {"/resume", "/resume"}, 0},
      {"/resume <id>", {"/resume 20200101-000000"}, 0},
      {"/new", {"/new"}, 0},
      {"/new, /new, /resume", {"/new", "/new", "/resume"}, 0},
      {"a status line only", {"/plan"}, 0},
      {"commands and a shell escape only", {"/help", "/config", "!true"}, 0},
      {"something said", {"say"}, 1},
      {"something said, then /new and /resume", {"say", "/new", "/resume"}, 1},
      // The restored file was pruned or removed: the history is saved again
      // rather than lost.
      {"restored file gone", {"rm"}, 1},
      {"/clear, then as much said", {"/clear", "say"}, 1},
      {"ctrl+l, then as much said", {"ctrl+l", "say"}, 1},
      {"/new, then as much said", {"/new", "say"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with exactly one session on disk, whatever the previous case wrote.
    fs::remove_all(dir_.path() / "xdg" / "tarnwick" / "sessions");
    const auto before = put_sessions(dir_, 1);
    // Each case begins from an empty conversation, so "/resume" has nothing of its own to save.
    app_.replace_messages({});
    submit("/resume");
    // With one session on disk, a bare "/resume" loads that one.
    ASSERT_EQ(app_.messages.front(), (ChatMessage{User, "question 0"}));
    for (const auto& step : c.steps) {
      if (step == "say") {
        // "more" is not a command, so it is a prompt sent to the worker. That sets busy, which is
        // cleared by hand so the later steps run as if the turn had ended.
        submit("more");  // a prompt to the model
        app_.busy = false;
      } else if (step == "ctrl+l") {
        handle_key(app_, term::KeyEvent{term::KeyCode::Char, U'l', term::mods::CONTROL}, clock_);
      } else if (step == "rm") {
        fs::remove(dir_.path() / "xdg" / "tarnwick" / "sessions" / (before[0] + ".json"));
      } else {
        submit(step);
      }
    }
    // The final save must not fail in any case; its true or false value is judged by the file
    // count below.
    ASSERT_TRUE(save_conversation(app_, clock_).has_value());
    // Only a case with the "rm" step loses the restored file, so the expected count drops by one.
    const bool removed = std::count(c.steps.begin(), c.steps.end(), "rm") > 0;
    EXPECT_EQ(session_files(dir_).size(), (removed ? 0u : 1u) + c.new_files);
  }
}

// Ten sessions are on disk, and saving the unsaved conversation prunes the oldest, ids[0], which
// is the very session being resumed. The restored conversation must still load, and the quit must
// write it back.
TEST_F(Commands, ResumingTheOldestOfTenOverAnUnsavedConversationLosesNeither) {
  const auto ids = put_sessions(dir_, 10);
  app_.messages = {{User, "unsaved question"}, {Assistant, "unsaved answer"}};
  app_.talked = true;
  // Saving the current conversation prunes the very file being restored.
  submit("/resume " + ids[0]);
  ASSERT_EQ(app_.messages.front(), (ChatMessage{User, "question 0"}));
  auto files = session_files(dir_);
  // The restored file is gone from disk at this point, though its messages are on screen.
  EXPECT_EQ(std::count(files.begin(), files.end(), ids[0]), 0);

  // The quit saves it again, so both conversations are on disk.
  ASSERT_EQ(save_conversation(app_, clock_), true);
  std::vector<std::string> firsts;
  for (const auto& id : session_files(dir_)) {
    // Both the outer result and the value inside it must be present before the messages are read.
    const auto s = load_session(id);
    ASSERT_TRUE(s && *s);
    firsts.push_back((*s)->messages.front().text);
  }
  EXPECT_EQ(firsts.size(), 10u);
  EXPECT_EQ(std::count(firsts.begin(), firsts.end(), "question 0"), 1);
  EXPECT_EQ(std::count(firsts.begin(), firsts.end(), "unsaved question"), 1);
}

// Nothing new is said between the resumes, so none of them saves anything and nothing gets pruned.
TEST_F(Commands, ResumingOverAndOverKeepsTheTenConversations) {
  // Ten sessions, "/resume <id>" four times, then the quit: every file stays.
  const auto ids = put_sessions(dir_, 10);
  for (int i = 6; i < 10; ++i) submit("/resume " + ids[i]);
  ASSERT_EQ(app_.messages.front(), (ChatMessage{User, "question 9"}));
  // The quit finds nothing new to save either, so the folder ends exactly as `put_sessions` left
  // it.
  ASSERT_EQ(save_conversation(app_, clock_), false);
  EXPECT_EQ(session_files(dir_), ids);
}

// "/save" echoes the line, then replies with the absolute path of the file it wrote in the current
// directory.
TEST_F(Commands, SaveReportsTheFileOrTheFailure) {
  app_.messages = {{User, "hi"}, {Assistant, "hello"}};
  submit("/save notes.md");
  EXPECT_EQ(app_.messages.at(2), (ChatMessage{User, "/save notes.md"}));
  // The current directory is the temp folder set in SetUp.
  const std::string path = (fs::current_path() / "notes.md").string();
  EXPECT_EQ(app_.messages.at(3), (ChatMessage{Assistant, "Conversation saved to " + path}));
  EXPECT_TRUE(fs::exists(path));

  // Without a name, the file is named with the "twk-conversation-" prefix; only that prefix is
  // checked.
  submit("/save");
  ASSERT_EQ(app_.messages.back().kind, Assistant);
  EXPECT_TRUE(app_.messages.back().text.starts_with("Conversation saved to " + fs::current_path().string() +
                                                    "/twk-conversation-"));

  // A name holding ".." or a separator is rejected with an Error entry instead of a reply.
  submit("/save ../x.md");
  EXPECT_EQ(app_.messages.back(), (ChatMessage{Error, "Save failed: Filename cannot contain path separators or '..'"}));
}

// A shell escape went to the shell, not to the model: "/retry" after a failed
// prompt and a look around with "!" sends the prompt again.
TEST_F(Commands, RetrySkipsShellEscapes) {
  // Going back from the newest entry, "/retry" passes "!ls -l", "/help" and "!git status" to reach
  // "fix the bug".
  app_.input_history = {"fix the bug", "!git status", "/help", "!ls -l"};
  submit("/retry");
  EXPECT_EQ(sent(), std::vector<std::string>{"fix the bug"});

  app_ = App{};
  auto [tx, rx] = make_channel<std::string>();
  app_.agent_commands = std::move(tx);
  worker_.emplace(std::move(rx));
  // The history holds only a shell escape and a command, so there is no prompt to retry.
  app_.input_history = {"!make", "/help"};
  submit("/retry");
  EXPECT_EQ(app_.messages, (std::vector<ChatMessage>{{Status, "No previous message to retry."}}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(Commands, RetryAndUndoWithoutAWorker) {
  // The channel is live here; the history simply holds no prompt.
  app_.input_history = {"/help"};
  submit("/retry");
  EXPECT_EQ(app_.messages, (std::vector<ChatMessage>{{Status, "No previous message to retry."}}));
  EXPECT_TRUE(sent().empty());

  // A worker that has ended: the retried prompt reports it, and "/undo"
  // leaves the interface idle instead of waiting for a done signal that never comes.
  app_.messages.clear();
  app_.input_history = {"first", "second", "/version"};
  // Dropping the receiver leaves the App's sender attached to a closed channel.
  worker_.reset();
  submit("/retry");
  submit("/undo");
  // The retry shows its status line, then the error. "/undo" still echoes the line, but the App
  // must not wait.
  EXPECT_EQ(app_.messages, (std::vector<ChatMessage>{{Status, "Retrying last message..."},
                                                     {Error, "Agent is not running. Check GEMINI_API_KEY and restart."},
                                                     {User, "/undo"}}));
  EXPECT_FALSE(app_.busy);
  // With no sender at all, "/u" must also leave the App idle.
  app_.agent_commands.reset();
  submit("/u");
  EXPECT_FALSE(app_.busy);
}

TEST_F(Commands, TokensAndTodoShowTheState) {
  app_.total_input_tokens = 1200;
  app_.total_output_tokens = 300;
  app_.total_thinking_tokens = 45;
  app_.context_tokens = 800;
  app_.rate_info = "Pro: 4/5";
  // The total is input plus output only: 1200 + 300 = 1500; the 45 thinking tokens are not added.
  // `rate_info` replaces "No requests made yet".
  EXPECT_EQ(token_usage_text(app_),
            "Token Usage:\n\nSession totals:\nInput tokens:    1200\nOutput tokens:   300\nThinking tokens: 45\n"
            "Total tokens:    1500\n\nCurrent context: 800 tokens\n\nRate limits remaining:\nPro: 4/5");
  app_.todo_list = "1. [ ] write tests";
  submit("/todo");
  EXPECT_EQ(app_.messages.back(), (ChatMessage{Assistant, "1. [ ] write tests"}));
}

TEST_F(Commands, ConfigRepliesReloadTheGaugeScale) {
  // Starts from a limit of 1 so the value read from the config after the reply is easy to see.
  app_.context_limit = 1;
  submit("/config set compact_threshold 50000");
  EXPECT_EQ(app_.messages.back(), (ChatMessage{Assistant, "Auto-compact threshold set to 50000"}));
  EXPECT_EQ(app_.context_limit, 50000u);
  // The upper-case command name reloads the limit as well.
  submit("/CONFIG set compact_threshold 60000");
  EXPECT_EQ(app_.context_limit, 60000u);
  // A command other than "/config" must leave the limit as it was.
  app_.context_limit = 1;
  submit("/version");
  EXPECT_EQ(app_.context_limit, 1u);
}

}  // namespace
}  // namespace tw

/*
 * Drives App, the terminal interface's state, through its handlers without a real worker or
 * terminal. handle_channels takes agent events, done signals and chat texts; handle_key and
 * handle_paste take input; run_event_loop ties them to a TestBackend. Wired owns the far end of
 * every channel plus a FakeClock, so a test sends what a worker would, ticks, then drains what the
 * App sent and forwarded. Each message sent is numbered. Model commands carry the number of the
 * turn that asked, and the shared cancel mark holds the number of the cancelled message.
 */
#include "tui/app.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "term/test_backend.hpp"
#include "term/tty.hpp"
#include "tui/commands.hpp"
#include "tui/input.hpp"
#include "tui/ui.hpp"

namespace tw {

// Lets gtest print a ChatMessage in failure output as its kind's number and its text.
void PrintTo(const ChatMessage& m, std::ostream* os) { *os << "{" << int(m.kind) << ", \"" << m.text << "\"}"; }

namespace {

using term::KeyCode;
using term::KeyEvent;
namespace mods = term::mods;

// An App wired to channels that the test holds the other ends of.
struct Wired {
  App app;
  // Receives every string the App sends to the worker, prompts and internal commands alike.
  Receiver<std::string> commands;
  // Feeds agent events into app.agent_events, as the worker would.
  EventSender events;
  // Sends the done signal that ends a turn; a turn is answered by one signal per message sent.
  DoneSender done;
  // Set only when built with telegram; forwarded() checks whether outbox was set.
  Sender<std::string> inbox;
  Receiver<std::string> outbox;
  // Passed to every handler, so time moves only through advance, and loop deadlines can be
  // compared exactly.
  FakeClock clock;

  // The cancel mark starts at 0. After Esc it holds the number of the cancelled message, as a
  // later test checks.
  explicit Wired(bool telegram = false) {
    auto [ctx, crx] = make_channel<std::string>();
    auto [etx, erx] = make_channel<AgentEvent>();
    auto [dtx, drx] = make_channel<Signal>();
    app.agent_commands = std::move(ctx);
    app.agent_events = std::move(erx);
    app.agent_done = std::move(drx);
    app.agent_cancel = std::make_shared<CancelMark>(0);
    commands = std::move(crx);
    events = std::move(etx);
    done = std::move(dtx);
    app.context_limit = 160000;
    if (telegram) {
      auto [itx, irx] = make_channel<std::string>();
      auto [otx, orx] = make_channel<std::string>();
      app.telegram_inbox = std::move(irx);
      app.telegram_outbox = std::move(otx);
      // Forwarding starts on; a test that needs it off clears it after construction.
      app.telegram_forwarding = true;
      inbox = std::move(itx);
      outbox = std::move(orx);
    }
  }
  // Drains without blocking, so each call returns only what was sent since the previous call.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto m = commands.try_recv()) out.push_back(*m);
    return out;
  }
  std::vector<std::string> forwarded() {
    std::vector<std::string> out;
    if (!outbox) return out;
    while (auto m = outbox.try_recv()) out.push_back(*m);
    return out;
  }
  // One pass over the worker and chat channels, as each iteration of the event loop makes.
  void tick() { handle_channels(app, clock); }
  void submit(const std::string& line) {
    app.input = line;
    // cursor counts bytes, so this puts it after the last byte even of multi-byte text.
    app.cursor = line.size();
    // Goes through the Enter key, not a direct send, so commands, shell escapes and @file reading
    // act as they do when typed.
    handle_key(app, KeyEvent{KeyCode::Enter, 0, term::mods::NONE, term::KeyKind::Press}, clock);
  }
};

// A key press that carries no character, for named keys such as Enter or Esc.
KeyEvent key(KeyCode c, std::uint8_t m = mods::NONE) { return KeyEvent{c, 0, m, term::KeyKind::Press}; }
KeyEvent ch(char32_t c, std::uint8_t m = mods::NONE) { return KeyEvent{KeyCode::Char, c, m, term::KeyKind::Press}; }
KeyEvent ctrl(char32_t c) { return ch(c, mods::CONTROL); }

using Entries = std::vector<ChatMessage>;
ChatMessage entry(MessageKind k, std::string t) { return {k, std::move(t)}; }

// Each event goes into a fresh App and is handled in one tick. The table gives the entries it
// leaves and the lines forwarded to the chat.
TEST(AgentEvents, EachEventBecomesEntriesOrLabels) {
  struct Case {
    const char* name;
    AgentEvent ev;
    Entries entries;
    std::vector<std::string> forwarded;
  };
  // Tool call arguments print as key=value in key order, and other arguments as compact JSON. A
  // result shows its path plus a nonzero duration in ms. WARN becomes a warning entry and is
  // forwarded; ERROR becomes an error entry that is not forwarded; RATE only updates a label and
  // needs its colon. A status is forwarded as an error only with the TurnError outcome, where the
  // leading "Error: " is dropped. "/help" is not a command the model may run.
  const std::vector<Case> cases = {
      {"text", event::Text{"hello"}, {entry(MessageKind::Assistant, "hello")}, {"hello"}},
      {"tool call members in key order", event::ToolCall{"write_file", Json{{"path", "a.txt"}, {"content", "x"}}},
       {entry(MessageKind::ToolCall, "write_file(content=x, path=a.txt)")}, {"[tool] write_file"}},
      {"tool call with non-object arguments", event::ToolCall{"odd", Json::array({1, "a"})},
       {entry(MessageKind::ToolCall, "odd([1,\"a\"])")}, {"[tool] odd"}},
      {"tool result with duration", event::ToolResult{"edit_file", Json{{"path", "a.txt"}}, 12},
       {entry(MessageKind::ToolResult, "[edit_file] a.txt (12ms)")}, {}},
      {"tool result without duration", event::ToolResult{"edit_file", Json{{"path", "a.txt"}}, 0},
       {entry(MessageKind::ToolResult, "[edit_file] a.txt")}, {}},
      {"warning", event::Status{"WARN:low budget"}, {entry(MessageKind::Error, "⚠️ low budget")}, {"[warn] low budget"}},
      {"the turn's error", event::Status{"Error: API request failed: status code 503", event::Outcome::TurnError},
       {entry(MessageKind::Status, "Error: API request failed: status code 503")},
       {"[error] API request failed: status code 503"}},
      {"a reply that said nothing", event::Status{"No answer (finish reason: SAFETY)", event::Outcome::NoAnswer},
       {entry(MessageKind::Status, "No answer (finish reason: SAFETY)")}, {"[warn] No answer (finish reason: SAFETY)"}},
      {"a status that only starts like the turn's error", event::Status{"Error: the rest of a line"},
       {entry(MessageKind::Status, "Error: the rest of a line")}, {}},
      {"a start-up failure is a warning, told once",
       event::Status{"WARN:Error: GEMINI_API_KEY not set. Set it with: export GEMINI_API_KEY=your_key"},
       {entry(MessageKind::Error, "⚠️ Error: GEMINI_API_KEY not set. Set it with: export GEMINI_API_KEY=your_key")},
       {"[warn] Error: GEMINI_API_KEY not set. Set it with: export GEMINI_API_KEY=your_key"}},
      {"error", event::Status{"ERROR:boom"}, {entry(MessageKind::Error, "❌ boom")}, {}},
      {"rate line stays out of the history", event::Status{"RATE:Pro 5/5"}, {}, {}},
      {"short status is ordinary", event::Status{"RATE"}, {entry(MessageKind::Status, "RATE")}, {}},
      {"plain status", event::Status{"MCP server x failed"}, {entry(MessageKind::Status, "MCP server x failed")}, {}},
      {"model", event::Model{"Gemini 3 Flash"}, {}, {}},
      {"todo", event::Todo{"1/2 done", "[x] a\n[ ] b"}, {}, {}},
      {"model asked for a command it may not run", event::Command{"/help"}, {}, {}},
  };
  // Each case runs with forwarding off and on. When it is off, nothing reaches the outbox even
  // though the channel exists.
  for (bool forwarding : {false, true}) {
    for (const auto& c : cases) {
      Wired w(true);
      w.app.telegram_forwarding = forwarding;
      // Set so the checks can tell whether the event reset the scroll to the newest lines and
      // asked for a redraw.
      w.app.scroll = 4;
      w.app.dirty = false;
      w.events.send(c.ev);
      w.tick();
      EXPECT_EQ(w.app.messages, c.entries) << c.name;
      EXPECT_EQ(w.forwarded(), forwarding ? c.forwarded : std::vector<std::string>{}) << c.name;
      // Only a new entry scrolls back to the newest lines and redraws.
      EXPECT_EQ(w.app.scroll, c.entries.empty() ? 4 : 0) << c.name;
      EXPECT_EQ(w.app.dirty, !c.entries.empty()) << c.name;
      // No event sends anything back to the worker, not even a command the model asked for.
      EXPECT_TRUE(w.sent().empty()) << c.name;
    }
  }
}

TEST(AgentEvents, LabelsAndTotals) {
  Wired w;
  w.events.send(event::Model{"Gemini 3 Flash"});
  // The Usage fields are input, output, context and thinking tokens, in that order, going by the
  // totals checked below. Input is 100 + 200 = 300, output 20 + 30 = 50 and thinking 10 + 5 = 15,
  // while the context count is the latest value, 260, not a sum.
  w.events.send(event::Usage{100, 20, 130, 10});
  w.events.send(event::Usage{200, 30, 260, 5});
  w.events.send(event::Status{"RATE:Pro 4/5"});
  w.events.send(event::Todo{"1/2", "list"});
  w.tick();
  EXPECT_EQ(w.app.model_label, "Gemini 3 Flash");
  EXPECT_EQ(w.app.total_input_tokens, 300u);
  EXPECT_EQ(w.app.total_output_tokens, 50u);
  EXPECT_EQ(w.app.total_thinking_tokens, 15u);
  EXPECT_EQ(w.app.context_tokens, 260u);
  // The label shows the running totals and the latest context size.
  EXPECT_EQ(w.app.token_info, "In:300 Out:50 Ctx:260");
  EXPECT_EQ(w.app.rate_info, "Pro 4/5");
  EXPECT_EQ(w.app.todo_summary, "1/2");
  EXPECT_EQ(w.app.todo_list, "list");
}

TEST(AgentEvents, LongTextsAreCutForTelegramByCharacters) {
  // The chat limit counts characters, not bytes. 2000 ASCII characters go whole, while 2001
  // two-byte characters become 1997 of them plus "...", 2000 characters in all.
  const std::string exact(2000, 'a');
  std::string longer;
  for (int i = 0; i < 2001; ++i) longer += "é";
  Wired w(true);
  w.events.send(event::Text{exact});
  w.events.send(event::Text{longer});
  w.tick();
  const auto out = w.forwarded();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], exact);
  std::string want;
  for (int i = 0; i < 1997; ++i) want += "é";
  EXPECT_EQ(out[1], want + "...");
  // Only the forwarded copy is cut; the history entry keeps the whole text.
  EXPECT_EQ(w.app.messages[1].text, longer);

  // A refusal can carry the service's whole reason.
  w.events.send(event::Status{"Error: API request failed: status code 400: " + longer, event::Outcome::TurnError});
  w.tick();
  const std::string head = "[error] API request failed: status code 400: ";
  std::string cut = head;
  // The prefix is ASCII, so its byte size is its character count; the fill brings the total to
  // 1997 characters before the "...".
  for (std::size_t i = head.size(); i < 1997; ++i) cut += "é";
  EXPECT_EQ(w.forwarded(), std::vector<std::string>{cut + "..."});
  EXPECT_EQ(w.app.messages.back().text, "Error: API request failed: status code 400: " + longer);
}

// What the model asks for acts once the turn that asked has ended: the
// compaction is sent then, and the loop's first iteration comes an interval
// after that end.
TEST(AgentEvents, ModelCommandsActOnceTheirTurnHasEnded) {
  // The test relies on execute_command parsing "/compact"; without that the held commands could
  // not act, so the test is skipped.
  if (!std::holds_alternative<cmd::Compact>(execute_command("/compact"))) GTEST_SKIP() << "needs the command parser";
  Wired w;
  // Each message the App sends takes the next number, and each Command event carries the number of
  // the turn that asked, here 1.
  send_user_message(w.app, "run the tests every five minutes");  // message 1
  // The upper-case name is still taken as the compaction.
  w.events.send(event::Command{"/COMPACT", 1});
  w.events.send(event::Command{"/loop 5m run tests", 1});
  w.events.send(event::Command{"/help", 1});
  // While turn 1 runs its commands are held: only the prompt has gone out, and no loop exists yet.
  w.tick();
  EXPECT_EQ(w.sent(), std::vector<std::string>{"run the tests every five minutes"});
  EXPECT_FALSE(w.app.loop_state);

  w.clock.advance(std::chrono::seconds(7));
  w.done.send(Signal{});
  w.tick();
  // At the turn's done, the compaction goes out as the internal "/_compact", which is message 2.
  // The loop is armed 300 s after this end, and the refused "/help" does nothing.
  EXPECT_EQ(w.sent(), std::vector<std::string>{"/_compact"});
  ASSERT_TRUE(w.app.loop_state);
  EXPECT_EQ(w.app.loop_state->prompt, "run tests");
  EXPECT_EQ(w.app.loop_state->interval_secs, 300u);
  EXPECT_EQ(w.app.loop_state->runs, 0u);
  EXPECT_EQ(w.app.loop_state->next_run, w.clock.now() + std::chrono::seconds(300));
  EXPECT_TRUE(w.app.busy);  // until the compaction is done
  w.clock.advance(std::chrono::seconds(1));
  w.done.send(Signal{});
  w.tick();
  EXPECT_FALSE(w.app.busy);
  // The compaction's done re-arms the loop from its own end: one second later, next_run is again
  // now + 300 s.
  EXPECT_EQ(w.app.loop_state->next_run, w.clock.now() + std::chrono::seconds(300));
  // None of the model's commands left an entry.
  EXPECT_TRUE(w.app.messages.empty());

  // A done signal taken before the command it follows: the command acts at once.
  send_user_message(w.app, "check once a minute");  // message 3
  // Turn 3 has ended before its command arrives, so the loop starts at once, 60 s from now.
  w.done.send(Signal{});
  w.tick();
  w.events.send(event::Command{"/loop 1m check", 3});
  w.tick();
  ASSERT_TRUE(w.app.loop_state);
  EXPECT_EQ(w.app.loop_state->prompt, "check");
  EXPECT_EQ(w.app.loop_state->next_run, w.clock.now() + std::chrono::seconds(60));

  // A stop starts nothing: it acts at once, and also ends a loop its turn asked for before it.
  send_user_message(w.app, "that is enough");  // message 4
  // Both commands come from turn 4 while it still runs.
  w.events.send(event::Command{"/loop 5s again", 4});
  w.events.send(event::Command{"/loop-stop", 4});
  w.tick();
  // The stop acts without waiting and drops the loop held before it, so turn 4's done starts
  // nothing.
  EXPECT_FALSE(w.app.loop_state);
  w.done.send(Signal{});
  w.tick();
  EXPECT_FALSE(w.app.loop_state);
  EXPECT_TRUE(w.app.messages.empty());
}

// Nothing a cancelled turn asked for acts after the Stop: what it asked for
// and has not yet acted is dropped, and a line says so.
TEST(Cancel, WhatTheCancelledTurnAskedForIsDropped) {
  const ChatMessage cancelled = entry(MessageKind::Status, "Cancelled.");
  const ChatMessage loop_dropped =
      entry(MessageKind::Status, "[loop] Dropped: the turn that asked for it was cancelled.");
  const ChatMessage compact_dropped =
      entry(MessageKind::Status, "Compaction dropped: the turn that asked for it was cancelled.");
  const ChatMessage stop_dropped =
      entry(MessageKind::Status, "[loop] Stop dropped: the turn that asked for it was cancelled.");
  struct Case {
    std::string name;
    std::vector<std::string> commands;
    bool taken_before_the_cancel;  // else the worker sent them before it and the interface takes them after
    // A loop already exists, so a stop would have something to end.
    bool loop_running;
    Entries entries;  // after the prompt's tool call
  } cases[] = {
      {"a loop, Esc during the tool call", {"/loop 3s write the file --max 1"}, true, false,
       {cancelled, loop_dropped}},
      {"a loop and a compaction", {"/compact", "/loop write the file"}, true, false,
       {cancelled, compact_dropped, loop_dropped}},
      {"a loop taken after the cancel", {"/loop 1s keep writing the file"}, false, false, {cancelled, loop_dropped}},
      {"a stop taken after the cancel", {"/loop-stop"}, false, true, {cancelled, stop_dropped}},
      {"a command it may not run", {"/help"}, true, false, {cancelled}},
  };
  for (const auto& c : cases) {
    Wired w;
    // A loop asked for earlier and due in an hour, so the ticks below never reach it.
    if (c.loop_running) w.app.loop_state = LoopState{w.clock.now() + std::chrono::hours(1), 60, "p", 0, 1};
    const auto loop_before = w.app.loop_state.has_value();
    // This is message 1: the number every command below carries and the one that Esc cancels.
    send_user_message(w.app, "write the file in a loop");
    for (const std::string& command : c.commands) w.events.send(event::Command{command, 1});
    // The tool call stands for work still in flight when Esc comes.
    w.events.send(event::ToolCall{"run_command", Json{{"command", "sleep 3"}}});
    // Ticking here makes the App take the commands while turn 1 runs. Otherwise they are first
    // taken in the tick after Esc, as if they had crossed the cancel.
    if (c.taken_before_the_cancel) w.tick();
    // Clearing leaves only what Esc and the following tick add.
    w.app.messages.clear();
    handle_key(w.app, key(KeyCode::Esc), w.clock);
    w.tick();
    // Tool call entries appear only when the events were taken before Esc, so they are removed to
    // make the cases compare alike.
    w.app.messages.erase(std::remove_if(w.app.messages.begin(), w.app.messages.end(),
                                        [](const ChatMessage& m) { return m.kind == MessageKind::ToolCall; }),
                         w.app.messages.end());
    EXPECT_EQ(w.app.messages, c.entries) << c.name;
    // Long after the cancelled turn has ended, nothing more was sent.
    w.done.send(Signal{});
    // Fifteen seconds of ticks pass every interval these cases ask for, while the loop already
    // running is due only in an hour.
    for (int i = 0; i < 3; ++i) {
      w.clock.advance(std::chrono::seconds(5));
      w.tick();
    }
    EXPECT_EQ(w.sent(), std::vector<std::string>{"write the file in a loop"}) << c.name;
    // A loop that ran before is left running, and no loop is created.
    EXPECT_EQ(w.app.loop_state.has_value(), loop_before) << c.name;
    // Nothing stays held for a later turn.
    EXPECT_TRUE(w.app.held_model_commands.empty()) << c.name;
  }

  // A loop asked for by an earlier turn that ended has run: a cancelled
  // iteration leaves it running, and the next message's commands act.
  Wired w;
  send_user_message(w.app, "check now and then");
  w.events.send(event::Command{"/loop 5m check", 1});
  w.done.send(Signal{});
  w.tick();
  ASSERT_TRUE(w.app.loop_state);
  // The loop's interval passes, so its first iteration sends its prompt.
  w.clock.advance(std::chrono::seconds(300));
  w.tick();
  EXPECT_EQ(w.sent(), (std::vector<std::string>{"check now and then", "check"}));
  // Esc cancels that iteration. The loop came from a turn that ended, so it stays, with its one
  // run counted.
  handle_key(w.app, key(KeyCode::Esc), w.clock);
  EXPECT_EQ(w.app.messages.back(), cancelled);
  ASSERT_TRUE(w.app.loop_state);
  EXPECT_EQ(w.app.loop_state->runs, 1u);
}

// A TELEGRAM_ERR: text becomes an error entry. The first plain text goes as a prompt; one that
// arrives while that prompt runs is sent as context with a fixed prefix.
TEST(TelegramInbox, TextsBecomePromptsOrContext) {
  Wired w(true);
  w.inbox.send("TELEGRAM_ERR:status code 401");
  w.inbox.send("first");
  w.inbox.send("second");
  w.tick();
  EXPECT_EQ(w.app.messages, (Entries{entry(MessageKind::Error, "❌ Telegram error: status code 401"),
                                     entry(MessageKind::Status, "[Telegram] first"),
                                     entry(MessageKind::Status, "[Telegram] second")}));
  EXPECT_EQ(w.sent(), (std::vector<std::string>{"first", "/_context [Telegram from user]: second"}));
  EXPECT_TRUE(w.app.busy);
  EXPECT_EQ(w.app.model_label, "Ready");

  // Without a worker channel a text is only shown.
  Wired lone(true);
  // With no command channel the App has nowhere to send, so the text only becomes an entry, and
  // nothing waits.
  lone.app.agent_commands.reset();
  lone.inbox.send("hi");
  lone.tick();
  EXPECT_FALSE(lone.app.busy);
  EXPECT_EQ(lone.app.messages.size(), 1u);

  // A worker that has stopped never answers, so the prompt must not leave the
  // interface busy; the chat hears why nothing comes.
  Wired stopped(true);
  { Receiver<std::string> gone = std::move(stopped.commands); }
  // The block above dropped the receiver, so the App's send fails as it would after the worker
  // stops.
  stopped.inbox.send("hi");
  stopped.tick();
  EXPECT_FALSE(stopped.app.busy);
  EXPECT_EQ(stopped.app.messages,
            (Entries{entry(MessageKind::Status, "[Telegram] hi"),
                     entry(MessageKind::Error, "Agent is not running. Check GEMINI_API_KEY and restart.")}));
  EXPECT_EQ(stopped.forwarded(),
            std::vector<std::string>{"[error] Agent is not running. Check GEMINI_API_KEY and restart."});
}

// "/retry" sends again the newest prompt that went to the model, whatever
// sent it, and never an older one: a chat prompt is not in the input history.
TEST(Retry, SendsTheNewestPromptWhateverSentIt) {
  // The temporary directory becomes the working directory so that "@notes.txt" resolves inside it;
  // the old directory is restored at the end.
  test::TempDir dir;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  dir.write("notes.txt", "first draft");
  using Step = std::function<void(Wired&)>;
  // Each Step changes what the App sees, and the loop below ticks after every step.
  auto typed = [](std::string text) -> Step { return [text](Wired& w) { w.submit(text); }; };
  auto from_chat = [](std::string text) -> Step { return [text](Wired& w) { w.inbox.send(text); }; };
  const Step answered = [](Wired& w) { w.done.send(Signal{}); };
  // A turn that failed: its error status, then its done.
  const Step failed = [](Wired& w) {
    w.events.send(event::Status{"Error: API request failed: status code 503", event::Outcome::TurnError});
    w.done.send(Signal{});
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string resent;
  };
  // Loop flags such as --max are not part of the resent prompt. A chat text is resent as it came.
  // A typed prompt's @file references are read again, so the new file content appears.
  const std::vector<Case> cases = {
      {"a typed prompt", {typed("fix the bug"), failed}, "fix the bug"},
      {"a chat prompt after an answered typed one", {typed("fix the bug"), answered, from_chat("deploy it"), failed},
       "deploy it"},
      {"a typed prompt after a chat one", {from_chat("deploy it"), answered, typed("fix the bug"), failed},
       "fix the bug"},
      {"a chat text while busy went along as context",
       {typed("fix the bug"), from_chat("and the docs"), failed, answered},
       "fix the bug"},
      {"a loop's prompt", {typed("fix the bug"), answered, typed("/loop --max 1 check the build"), failed},
       "check the build"},
      {"commands and shell escapes since", {from_chat("deploy it"), failed, typed("!true"), typed("/help")},
       "deploy it"},
      {"a retried chat prompt stays the newest", {from_chat("deploy it"), failed, typed("/retry"), failed},
       "deploy it"},
      {"lines of a resumed history come after what this run sent",
       {from_chat("deploy it"), failed, [](Wired& w) { w.app.input_history = {"an older prompt"}; }},
       "deploy it"},
      {"a chat text goes as it came", {from_chat("read @notes.txt"), failed}, "read @notes.txt"},
      {"a typed prompt's files are read anew",
       {typed("read @notes.txt"), failed, [&dir](Wired&) { dir.write("notes.txt", "second draft"); }},
       "read @notes.txt\n\n--- Contents of notes.txt ---\nsecond draft\n--- End of notes.txt ---"},
  };
  for (const auto& c : cases) {
    Wired w(true);
    for (const auto& step : c.steps) {
      step(w);
      w.tick();
    }
    // Every sequence must end idle, because a busy App ignores the Enter of "/retry".
    ASSERT_FALSE(w.app.busy) << c.name;
    (void)w.sent();
    w.submit("/retry");
    EXPECT_EQ(w.sent(), std::vector<std::string>{c.resent}) << c.name;
    EXPECT_EQ(w.app.messages.back(), entry(MessageKind::Status, "Retrying last message...")) << c.name;
    EXPECT_TRUE(w.app.busy) << c.name;
  }
  std::filesystem::current_path(old_cwd);
}

// Only a history that reached the model is a conversation worth a session
// (commands and shell escapes alone would push real ones out of the ten kept).
TEST(Conversation, OnlyWhatReachesTheModelMakesOne) {
  using Step = std::function<void(Wired&)>;
  auto line = [](std::string text) -> Step { return [text](Wired& w) { w.submit(text); }; };
  auto from_chat = [](std::string text) -> Step { return [text](Wired& w) { w.inbox.send(text); }; };
  auto worker_sends = [](AgentEvent ev) -> Step { return [ev](Wired& w) { w.events.send(ev); }; };
  // Typing is ignored while busy, so this lets a following typed "/clear" act.
  const Step idle = [](Wired& w) { w.app.busy = false; };
  // Ctrl+L acts even while busy.
  const Step clear_screen = [](Wired& w) { handle_key(w.app, ctrl(U'l'), w.clock); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool talked;
  };
  // Ctrl+L and /clear end a conversation. A chat text sent only as context still starts one. A
  // Text event whose second field is false, the way the /undo report is sent, does not start one.
  const std::vector<Case> cases = {
      {"a command", {line("/help")}, false},
      {"several commands", {line("/model"), line("/version"), line("/plan")}, false},
      {"a shell escape", {line("!true")}, false},
      {"a status from the worker", {worker_sends(event::Status{"MCP server 'x' failed to start: gone"})}, false},
      {"a prompt", {line("hello")}, true},
      {"a Telegram message", {from_chat("hello from the chat")}, true},
      {"a Telegram message while busy", {line("hello"), clear_screen, from_chat("and this")}, true},
      {"the model's answer", {worker_sends(event::Text{"late answer"})}, true},
      {"the model's tool call", {worker_sends(event::ToolCall{"read_file", Json{{"path", "a"}}})}, true},
      {"/undo and its report",
       {line("/undo"), worker_sends(event::Text{"Reverted 1 file(s):\n  - notes.txt", false})},
       false},
      {"a prompt, then Ctrl+L", {line("hello"), idle, clear_screen}, false},
      {"a prompt, then /clear", {line("hello"), idle, line("/clear")}, false},
  };
  for (const auto& c : cases) {
    Wired w(true);
    for (const auto& step : c.steps) {
      step(w);
      w.tick();
    }
    EXPECT_EQ(w.app.talked, c.talked) << c.name;
  }
}

// Two done signals are queued. One tick takes only the first, which ends the wait and re-arms the
// loop 60 s from now.
TEST(DoneSignal, EndsBusyOncePerTick) {
  Wired w;
  w.app.busy = true;
  w.app.model_label = "Gemini 3 Flash";
  w.app.loop_state = LoopState{w.clock.now() + std::chrono::hours(24), 60, "p", 0, 1};
  w.done.send(Signal{});
  w.done.send(Signal{});
  w.tick();
  EXPECT_FALSE(w.app.busy);
  EXPECT_EQ(w.app.model_label, "Ready");
  EXPECT_EQ(w.app.loop_state->next_run, w.clock.now() + std::chrono::seconds(60));
  // The second signal waits for the next tick.
  w.app.busy = true;
  // busy was set again by hand, so only the second signal can clear it.
  w.tick();
  EXPECT_FALSE(w.app.busy);
}

// An interval at the largest uint64 value must still give a next run later than now, which a
// wrapped sum would not.
TEST(DoneSignal, HugeLoopIntervalsDoNotOverflow) {
  Wired w;
  w.app.loop_state = LoopState{w.clock.now(), std::numeric_limits<std::uint64_t>::max(), "p", 0, 1};
  w.done.send(Signal{});
  w.tick();
  EXPECT_GT(w.app.loop_state->next_run, w.clock.now());
}

TEST(Cancel, EscWhileBusyStopsWaitingButLaterEventsStillShow) {
  Wired w;
  w.app.busy = true;
  w.app.model_label = "Connecting...";
  // Esc returns false because it does not quit, and it ends the wait at once.
  EXPECT_FALSE(handle_key(w.app, key(KeyCode::Esc), w.clock));
  EXPECT_FALSE(w.app.busy);
  EXPECT_EQ(w.app.messages, (Entries{entry(MessageKind::Status, "Cancelled.")}));
  w.events.send(event::Model{"Gemini 3 Flash"});
  w.events.send(event::Text{"late answer"});
  w.done.send(Signal{});
  w.tick();
  // Events of the cancelled turn still arrive and are shown.
  EXPECT_EQ(w.app.messages.back(), entry(MessageKind::Assistant, "late answer"));
  EXPECT_EQ(w.app.model_label, "Ready");
  EXPECT_TRUE(w.sent().empty());  // the worker learns of a cancel through the shared mark, not a message
}

// Esc during p2, then p3 at once: p2's turn ends first and must not end the wait for p3.
TEST(Cancel, ALateDoneOfACancelledTurnLeavesTheNextPromptBusy) {
  Wired w;
  // A TestBackend terminal lets the header be drawn and read back.
  auto terminal = term::Terminal::create(std::make_unique<term::TestBackend>(80, 24));
  ASSERT_TRUE(terminal);
  auto header = [&] {
    EXPECT_TRUE(terminal->draw([&](term::Frame& f) { draw_ui(f, w.app, WallTime{}); }).has_value());
    // Row 1 of the drawn screen holds the state label.
    return terminal->screen().lines().at(1);
  };
  w.submit("p2");
  EXPECT_TRUE(w.app.busy);
  EXPECT_FALSE(handle_key(w.app, key(KeyCode::Esc), w.clock));
  EXPECT_EQ(w.app.agent_cancel->load(), 1u);  // p2 is the first message
  EXPECT_NE(header().find("Ready"), std::string::npos);
  // Esc left the App idle, so p3 is sent at once as message 2.
  w.submit("p3");
  EXPECT_EQ(w.sent(), (std::vector<std::string>{"p2", "p3"}));
  EXPECT_TRUE(w.app.busy);

  w.events.send(event::Text{"late part of p2"});
  w.done.send(Signal{});
  w.tick();
  // The done belongs to p2. p3 is still outstanding, so the App stays busy and the header shows
  // Thinking.
  EXPECT_TRUE(w.app.busy);
  EXPECT_EQ(w.app.model_label, "Connecting...");
  EXPECT_EQ(header().find("Ready"), std::string::npos);
  EXPECT_NE(header().find("Thinking"), std::string::npos);
  EXPECT_EQ(w.app.messages.back(), entry(MessageKind::Assistant, "late part of p2"));  // shown: it happened
  handle_key(w.app, ch('x'), w.clock);
  EXPECT_EQ(w.app.input, "");  // the input stays closed while p3 runs

  // This done answers p3, the last message sent, so the wait ends.
  w.done.send(Signal{});
  w.tick();
  EXPECT_FALSE(w.app.busy);
  EXPECT_EQ(w.app.model_label, "Ready");
  EXPECT_NE(header().find("Ready"), std::string::npos);
  EXPECT_EQ(w.app.agent_cancel->load(), 1u);  // p3 was never cancelled
}

// A cancelled turn's tool call runs to its end before the worker takes the
// next prompt; a prompt sent meanwhile says what it waits for.
// A cancelled turn ends at once, and its done signal re-arms the loop. One
// that runs right after each completion would start again before any key
// could stop it or quit; one with an interval leaves time for "/loop-cancel".
TEST(Cancel, AStopEndsALoopThatRunsRightAfterEachCompletion) {
  struct Case {
    const char* line;
    bool loop_left;
    Entries last;                  // once the cancelled turn has ended and five minutes have passed
    std::vector<std::string> sent;  // meanwhile
  } cases[] = {
      {"/loop check the build", false,
       {entry(MessageKind::Status, "Cancelled."), entry(MessageKind::Status, "[loop] Cancelled.")}, {}},
      {"/loop 5m check the build", true,
       {entry(MessageKind::Status, "Cancelled."), entry(MessageKind::Status, "[loop] Iteration 2")},
       {"check the build"}},
  };
  for (const auto& c : cases) {
    Wired w;
    // Each line starts a loop whose first iteration sends its prompt at once.
    w.submit(c.line);
    ASSERT_EQ(w.sent(), std::vector<std::string>{"check the build"}) << c.line;
    // Esc cancels that first iteration; its done then either re-arms the loop or ends it.
    handle_key(w.app, key(KeyCode::Esc), w.clock);
    w.done.send(Signal{});
    w.tick();
    w.clock.advance(std::chrono::minutes(5));
    w.tick();
    // When the loop is left, its second iteration has made the App busy, so the Ctrl+C below
    // cancels instead of quitting.
    EXPECT_EQ(w.app.loop_state.has_value(), c.loop_left) << c.line;
    ASSERT_GE(w.app.messages.size(), 2u) << c.line;
    EXPECT_EQ(Entries(w.app.messages.end() - 2, w.app.messages.end()), c.last) << c.line;
    EXPECT_EQ(w.sent(), c.sent) << c.line;
    // Idle again, Ctrl+C quits.
    EXPECT_EQ(handle_key(w.app, ctrl(U'c'), w.clock), !c.loop_left) << c.line;
  }
}

// The note appears when a prompt follows Esc while the cancelled turn has a tool call without a
// result. A finished call, or a turn with no call, gives no note.
TEST(Cancel, APromptBehindACancelledToolCallSaysWhatItWaitsFor) {
  const ChatMessage waiting = entry(MessageKind::Status, "Waiting for the cancelled run_command call to end...");
  struct Case {
    std::string name;
    std::vector<AgentEvent> before_cancel;
    bool from_telegram;
    bool note;
  } cases[] = {
      {"the call still runs", {event::ToolCall{"run_command", Json::object()}}, false, true},
      {"from the chat", {event::ToolCall{"run_command", Json::object()}}, true, true},
      {"the call has ended",
       {event::ToolCall{"run_command", Json::object()}, event::ToolResult{"run_command", Json::object(), 5}}, false,
       false},
      {"no call", {event::Text{"thinking"}}, false, false},
  };
  for (const auto& c : cases) {
    Wired w(c.from_telegram);
    w.submit("first");
    // Events taken before Esc tell the App whether a call is still running.
    for (const AgentEvent& e : c.before_cancel) w.events.send(e);
    w.tick();
    handle_key(w.app, key(KeyCode::Esc), w.clock);
    if (c.from_telegram) {
      w.inbox.send("second");
      w.tick();
    } else {
      w.submit("second");
    }
    // The second prompt is sent at once either way; only the note differs.
    EXPECT_EQ(w.sent(), (std::vector<std::string>{"first", "second"})) << c.name;
    EXPECT_TRUE(w.app.busy) << c.name;
    EXPECT_EQ(w.app.messages.back() == waiting, c.note) << c.name;
  }
  // Once every earlier message is answered, nothing is waited for.
  Wired w;
  w.submit("first");
  w.events.send(event::ToolCall{"run_command", Json::object()});
  // Turn 1's done arrives, so the second prompt has nothing to wait behind.
  w.done.send(Signal{});
  w.tick();
  w.submit("second");
  EXPECT_NE(w.app.messages.back(), waiting);
}

TEST(DoneSignal, WaitEndsWhenEveryMessageSentIsAnswered) {
  // A command's done that arrives after the next prompt was sent.
  Wired w;
  // "/plan" goes to the worker as "/plan_on" and needs its own done, so two messages are
  // outstanding.
  w.submit("/plan");
  w.submit("hi");
  EXPECT_EQ(w.sent(), (std::vector<std::string>{"/plan_on", "hi"}));
  w.done.send(Signal{});
  // One done for two messages leaves the App busy.
  w.tick();
  EXPECT_TRUE(w.app.busy);
  w.done.send(Signal{});
  w.tick();
  EXPECT_FALSE(w.app.busy);

  // A worker that ended answers nothing more: the wait ends without a signal.
  Wired gone;
  gone.submit("/plan");
  gone.submit("hi");
  gone.done.send(Signal{});
  { DoneSender last = std::move(gone.done); }
  // The block above dropped the sender after one last signal, closing the done channel.
  gone.tick();
  EXPECT_TRUE(gone.app.busy);
  // The first tick took the queued done; only this one sees the closed channel and ends the wait.
  gone.tick();
  EXPECT_FALSE(gone.app.busy);
  EXPECT_EQ(gone.app.model_label, "Ready");

  // The start-up done of a worker that answers no message is not counted for a later prompt.
  Wired early;
  // A done with no message sent, as a worker gives at start-up, must not be counted toward "hi".
  early.done.send(Signal{});
  early.tick();
  early.submit("hi");
  early.tick();
  EXPECT_TRUE(early.app.busy);
  early.done.send(Signal{});
  early.tick();
  EXPECT_FALSE(early.app.busy);
}

// Applies keys to an App and checks a few fields afterwards.
struct KeyCase {
  const char* name;
  std::function<void(App&)> setup;
  std::vector<KeyEvent> keys;
  std::function<void(const App&)> check;
  // The expected return of the last handle_key called; the key loop stops at the first key that
  // quits.
  bool quits = false;
};

TEST(KeyMap, Table) {
  // Three suggestion rows for the pop-up cases.
  const std::vector<SlashCommand> rows = {{"/help", "h"}, {"/mcp", "m"}, {"/model", "mo"}};
  // Ctrl+C quits when idle, even with text in the input, and cancels when busy. In reverse search
  // it only leaves the search unless the modifiers are exactly Control. Ctrl+D quits only on empty
  // input, through should_quit. Up with no selection wraps to the last row and Down from the last
  // row to the first; with two file rows, two Downs return to row 0.
  const std::vector<KeyCase> cases = {
      {"ctrl+c idle quits at once", [](App&) {}, {ctrl('c')}, [](const App&) {}, true},
      {"ctrl+c busy cancels", [](App& a) { a.busy = true; }, {ctrl('c')},
       [](const App& a) { EXPECT_FALSE(a.busy); EXPECT_EQ(a.messages.back().text, "Cancelled."); }},
      {"ctrl+l clears history even while busy", [](App& a) { a.busy = true; a.messages = {{MessageKind::User, "x"}}; a.scroll = 9; },
       {ctrl('l')}, [](const App& a) { EXPECT_TRUE(a.messages.empty()); EXPECT_EQ(a.scroll, 0); EXPECT_TRUE(a.busy); }},
      {"busy ignores typing and scrolls", [](App& a) { a.busy = true; a.scroll = 65534; },
       {ch('x'), key(KeyCode::Enter), key(KeyCode::PageUp)},
       [](const App& a) { EXPECT_EQ(a.input, ""); EXPECT_EQ(a.scroll, 65535); }},
      {"page down stops at zero", [](App& a) { a.scroll = 1; }, {key(KeyCode::PageDown)},
       [](const App& a) { EXPECT_EQ(a.scroll, 0); }},
      {"typing with shift and alt inserts", [](App&) {}, {ch('A', mods::SHIFT), ch(U'é'), ch('b', mods::ALT)},
       [](const App& a) { EXPECT_EQ(a.input, "Aéb"); EXPECT_EQ(a.cursor, 4u); }},
      {"other control keys are ignored", [](App& a) { a.input = "ab"; a.cursor = 2; }, {ctrl('z'), ctrl('c')},
       [](const App& a) { EXPECT_EQ(a.input, "ab"); }, true},
      {"ctrl+d on empty input quits at the end of the tick", [](App&) {}, {ctrl('d')},
       [](const App& a) { EXPECT_TRUE(a.should_quit); }},
      {"ctrl+d with text does nothing", [](App& a) { a.input = "x"; a.cursor = 1; }, {ctrl('d')},
       [](const App& a) { EXPECT_FALSE(a.should_quit); EXPECT_EQ(a.input, "x"); }},
      {"ctrl+a, ctrl+e, ctrl+k", [](App& a) { a.input = "hello"; a.cursor = 5; },
       {ctrl('a'), key(KeyCode::Right), key(KeyCode::Right), ctrl('k')},
       [](const App& a) { EXPECT_EQ(a.input, "he"); EXPECT_EQ(a.cursor, 2u); }},
      {"ctrl+alt+l clears like ctrl+l", [](App& a) { a.messages = {{MessageKind::User, "x"}}; },
       {ch('l', mods::CONTROL | mods::ALT)}, [](const App& a) { EXPECT_TRUE(a.messages.empty()); }},
      {"ctrl+t toggles the task pop-up", [](App&) {}, {ctrl('t')}, [](const App& a) { EXPECT_TRUE(a.show_tasks); }},
      {"ctrl+p opens the palette", [](App&) {}, {ctrl('p')},
       [](const App& a) { EXPECT_EQ(a.input, "/"); EXPECT_EQ(a.cursor, 1u); EXPECT_EQ(a.command_suggestions.size(), 30u); }},
      {"up wraps to the last row, down wraps to the first", [&](App& a) { a.command_suggestions = rows; },
       {key(KeyCode::Up)}, [](const App& a) { EXPECT_EQ(a.command_selection, 2u); }},
      {"down from the last row", [&](App& a) { a.command_suggestions = rows; a.command_selection = 2; },
       {key(KeyCode::Down)}, [](const App& a) { EXPECT_EQ(a.command_selection, 0u); }},
      {"file rows move when there are no command rows", [](App& a) { a.file_suggestions = {"a", "b"}; a.file_selection = 0; },
       {key(KeyCode::Down), key(KeyCode::Down)}, [](const App& a) { EXPECT_EQ(a.file_selection, 0u); }},
      {"enter takes the selected command without running it",
       [&](App& a) { a.input = "/m"; a.cursor = 2; a.command_suggestions = rows; a.command_selection = 1; },
       {key(KeyCode::Enter)},
       [](const App& a) {
         EXPECT_EQ(a.input, "/mcp");
         EXPECT_EQ(a.cursor, 4u);
         EXPECT_TRUE(a.command_suggestions.empty());
         EXPECT_FALSE(a.command_selection);
         EXPECT_TRUE(a.messages.empty());
       }},
      {"tab without a selection takes the first row", [&](App& a) { a.input = "/"; a.cursor = 1; a.command_suggestions = rows; },
       {key(KeyCode::Tab)}, [](const App& a) { EXPECT_EQ(a.input, "/help"); }},
      {"esc closes both pop-ups", [&](App& a) { a.command_suggestions = rows; a.command_selection = 1; a.file_suggestions = {"x"}; },
       {key(KeyCode::Esc)},
       [](const App& a) { EXPECT_TRUE(a.command_suggestions.empty()); EXPECT_TRUE(a.file_suggestions.empty()); EXPECT_FALSE(a.command_selection); }},
      {"enter after a backslash breaks the line", [](App& a) { a.input = "a\\"; a.cursor = 2; }, {key(KeyCode::Enter)},
       [](const App& a) { EXPECT_EQ(a.input, "a\n"); EXPECT_TRUE(a.messages.empty()); }},
      {"reverse search types into its query", [](App& a) { a.input_history = {"fix parser", "make"}; },
       {ctrl('r'), ch('f'), ch('i'), ctrl('r')},
       [](const App& a) { EXPECT_TRUE(a.reverse_search); EXPECT_EQ(a.search_query, "fi"); EXPECT_EQ(a.search_match, "fix parser"); }},
      {"reverse search enter takes the match", [](App& a) { a.input_history = {"fix parser"}; },
       {ctrl('r'), ch('p'), key(KeyCode::Enter)},
       [](const App& a) { EXPECT_FALSE(a.reverse_search); EXPECT_EQ(a.input, "fix parser"); EXPECT_EQ(a.cursor, 10u); }},
      {"ctrl+alt+c only leaves reverse search", [](App& a) { a.input = "keep"; }, {ctrl('r'), ch('c', mods::CONTROL | mods::ALT)},
       [](const App& a) { EXPECT_FALSE(a.reverse_search); EXPECT_EQ(a.input, "keep"); }},
      {"exactly ctrl+c in reverse search quits", [](App&) {}, {ctrl('r'), ctrl('c')}, [](const App&) {}, true},
      {"history up and down", [](App& a) { a.input_history = {"one", "two"}; },
       {key(KeyCode::Up), key(KeyCode::Up), key(KeyCode::Down)}, [](const App& a) { EXPECT_EQ(a.input, "two"); }},
  };
  test::TempDir dir;
  // Cursors count bytes: "Aéb" ends at 1 + 2 + 1 = 4, and "fix parser" at 10. Ctrl+A moves to 0,
  // two Rights to 2, and Ctrl+K cuts the rest, leaving "he". History Up from the empty line gives
  // the newest entry, "two", Up again gives "one", and Down gives "two".
  for (const auto& c : cases) {
    Wired w;
    c.setup(w.app);
    bool quit = false;
    for (const auto& k : c.keys) {
      // Every key, even an ignored one, must ask for a redraw.
      w.app.dirty = false;
      quit = handle_key(w.app, k, w.clock);
      EXPECT_TRUE(w.app.dirty) << c.name;
      if (quit) break;
    }
    EXPECT_EQ(quit, c.quits) << c.name;
    // Names the case in any failure raised inside check.
    SCOPED_TRACE(c.name);
    c.check(w.app);
  }
}

// Keys typed one by one, then Enter, send the text as a prompt, add a user entry and empty the
// input.
TEST(KeyMap, EnterSendsAPromptToTheWorker) {
  Wired w;
  for (char32_t c : std::u32string(U"hi there")) handle_key(w.app, ch(c), w.clock);
  handle_key(w.app, key(KeyCode::Enter), w.clock);
  EXPECT_EQ(w.sent(), std::vector<std::string>{"hi there"});
  EXPECT_TRUE(w.app.busy);
  EXPECT_EQ(w.app.messages, (Entries{entry(MessageKind::User, "hi there")}));
  EXPECT_EQ(w.app.input, "");
}

// CR and CRLF become LF and tabs stay. Other control characters are dropped, and an invalid byte
// becomes the replacement character. No pasted line runs, even one that looks like a shell escape
// or a command.
TEST(Paste, InsertedInOneEditAndNeverRun) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t cursor;
    std::string pasted;
    std::string want;
  } cases[] = {
      {"line breaks become LF", "", 0, "first\r!touch PASTED\r\n/clear\n", "first\n!touch PASTED\n/clear\n"},
      {"at the cursor, tabs kept", "ab", 1, "X\tY", "aX\tYb"},
      {"controls and bad bytes", "", 0, "a\x1b[A\x03" "b\xff", "a[Ab\uFFFD"},
  };
  for (const auto& c : cases) {
    Wired w;
    w.app.messages = {entry(MessageKind::Status, "kept")};
    w.app.input = c.input;
    w.app.cursor = c.cursor;
    handle_paste(w.app, c.pasted, w.clock);
    EXPECT_EQ(w.app.input, c.want) << c.name;
    // The cursor moves past the inserted bytes: the new length minus the old.
    EXPECT_EQ(w.app.cursor, c.cursor + c.want.size() - c.input.size()) << c.name;
    EXPECT_TRUE(w.sent().empty()) << c.name;
    // The existing entry is still the only one, so no line was sent or shown.
    EXPECT_EQ(w.app.messages.size(), 1u) << c.name;
    EXPECT_FALSE(w.app.busy) << c.name;
  }

  // A tab in a paste does not take a pop-up row; a pasted "/" opens the pop-up only.
  Wired w;
  for (char32_t c : std::u32string(U"/he")) handle_key(w.app, ch(c), w.clock);
  // Down selects the first pop-up row, so a Tab key here would take that row.
  handle_key(w.app, key(KeyCode::Down), w.clock);
  ASSERT_EQ(w.app.command_selection, 0u);
  // The pasted tab goes into the text instead, and the pop-up closes.
  handle_paste(w.app, "\tlp", w.clock);
  EXPECT_EQ(w.app.input, "/he\tlp");
  EXPECT_TRUE(w.app.command_suggestions.empty());

  // While busy a paste is ignored, as typed keys are; in reverse search it
  // goes to the query.
  Wired busy;
  busy.app.busy = true;
  handle_paste(busy.app, "text\n", busy.clock);
  EXPECT_EQ(busy.app.input, "");
  Wired search;
  search.app.input_history = {"fix tests", "other"};
  handle_key(search.app, ctrl('r'), search.clock);
  // In the query the CR becomes a space, so "fix " still matches "fix tests".
  handle_paste(search.app, "fix\r", search.clock);
  EXPECT_EQ(search.app.search_query, "fix ");  // a query is one line
  EXPECT_EQ(search.app.search_match, "fix tests");
  // An empty paste changes nothing.
  handle_paste(search.app, "", search.clock);
  EXPECT_EQ(search.app.input, "");
}

// The whole loop over a test terminal.
struct LoopFixture {
  Wired w;
  // Non-owning: the Terminal owns the backend, and this pointer is kept to queue events and read
  // writes. It stays valid because moving the unique_ptr does not move the backend object.
  term::TestBackend* backend;
  std::optional<term::Terminal> terminal;
  LoopFixture(std::uint16_t width = 80, std::uint16_t height = 24) {
    auto b = std::make_unique<term::TestBackend>(width, height);
    backend = b.get();
    terminal.emplace(std::move(*term::Terminal::create(std::move(b))));
  }
  // Runs until a key quits or the loop fails.
  Result<void> run() { return run_event_loop(*terminal, w.app, w.clock); }
};

TEST(EventLoop, DrawsWhenDirtyQuitsOnCtrlD) {
  LoopFixture f;
  f.backend->push_event(ch('x'));
  f.backend->push_event(key(KeyCode::Backspace));
  f.backend->push_event(term::ResizeEvent{60, 20});
  f.backend->push_event(ctrl('d'));
  ASSERT_TRUE(f.run());
  // First frame, two keys, the resize and Ctrl+D each redraw once.
  EXPECT_EQ(f.backend->writes().size(), 4u);
  // The resize changes the screen's area.
  EXPECT_EQ(f.terminal->screen().area(), (term::Rect{0, 0, 60, 20}));
  EXPECT_TRUE(f.w.app.should_quit);
}

TEST(EventLoop, APasteIsOneEditAndOneFrame) {
  LoopFixture f;
  // The paste arrives as one event, so one frame follows it. The Ctrl+C after it quits, as it does
  // when idle.
  f.backend->push_event(term::PasteEvent{"one\rtwo\r"});
  f.backend->push_event(ctrl('c'));
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.w.app.input, "one\ntwo\n");
  EXPECT_TRUE(f.w.sent().empty());
  EXPECT_EQ(f.backend->writes().size(), 2u);  // the first frame and the one after the paste
  // Row 21 of the 24-row screen shows the input's last line, "two", with its marker.
  EXPECT_NE(f.backend->lines()[21].find("[2L] two"), std::string::npos) << f.backend->lines()[21];
}

TEST(EventLoop, DrawAndPollFailuresEndTheLoopWithTheirText) {
  LoopFixture f;
  // The first draw fails, so the loop ends before reading any event, with the backend's text under
  // a prefix.
  f.backend->fail_next_write("Broken pipe (os error 32)");
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Draw error: Broken pipe (os error 32)");

  // A backend whose every poll fails.
  struct FailingPoll : term::TestBackend {
    FailingPoll() : TestBackend(10, 5) {}
    Result<std::optional<term::Event>> poll_event(std::chrono::milliseconds) override {
      return fail("Bad file descriptor (os error 9)");
    }
  };
  auto t = term::Terminal::create(std::make_unique<FailingPoll>());
  Wired w;
  r = run_event_loop(*t, w.app, w.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Event poll error: Bad file descriptor (os error 9)");
}

TEST(EventLoop, ShellEscapeTakesTheTerminalBackAndRepaintsEverything) {
  LoopFixture f;
  for (char32_t c : std::u32string(U"!printf hi")) f.backend->push_event(ch(c));
  f.backend->push_event(key(KeyCode::Enter));
  // Ctrl+D is queued to arrive only after the shell command hands the terminal back.
  f.backend->push_after_reclaim(ctrl('d'));
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.backend->reclaims(), 1);
  // The frame after the command (the last one: Ctrl+D quits without drawing)
  // clears the screen and sends every cell again; the one before did not.
  const auto& writes = f.backend->writes();
  ASSERT_GE(writes.size(), 3u);
  EXPECT_NE(writes.back().find("\x1b[2J"), std::string::npos);
  EXPECT_NE(writes.back().find("Tarnwick"), std::string::npos);
  EXPECT_EQ(writes[writes.size() - 2].find("\x1b[2J"), std::string::npos);
}

TEST(EventLoop, AWorkerRepaintDrawsTheWholeFrameWithoutTakingTheTerminal) {
  LoopFixture f;
  // The Repaint event is queued before the loop starts, so it is taken along with the first key.
  f.w.events.send(event::Repaint{});
  f.backend->push_event(ch('x'));
  f.backend->push_event(ctrl('c'));
  ASSERT_TRUE(f.run());
  // The first frame, then the one after 'x' and the repaint: whole again,
  // with the keys typed meanwhile kept.
  const auto& writes = f.backend->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_NE(writes[1].find("\x1b[2J"), std::string::npos);
  EXPECT_NE(writes[1].find("Tarnwick"), std::string::npos);
  EXPECT_EQ(f.backend->reclaims(), 0);
  EXPECT_EQ(f.w.app.input, "x");
}

TEST(EventLoop, CtrlCOrEscEndsAShellEscapeAndOtherInputIsDropped) {
  // Both cancel keys must end the running command well before its 30 s are up.
  for (const term::KeyEvent& cancel : {ctrl('c'), key(KeyCode::Esc)}) {
    LoopFixture f;
    for (char32_t c : std::u32string(U"!sleep 30")) f.backend->push_event(ch(c));
    f.backend->push_event(key(KeyCode::Enter));
    // Typed and pasted while the command runs.
    f.backend->push_event(ch('x'));
    f.backend->push_event(term::PasteEvent{"!touch pasted\r"});
    f.backend->push_event(cancel);
    f.backend->push_after_reclaim(ctrl('d'));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.run());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "waited for the command";
    const auto& m = f.w.app.messages;
    // Only the command line and the cancel note remain: the 'x' and the pasted escape were
    // dropped, not run.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], (ChatMessage{MessageKind::User, "!sleep 30"}));
    EXPECT_EQ(m[1], (ChatMessage{MessageKind::Status, "Cancelled."}));
    EXPECT_EQ(f.w.app.input, "");
    EXPECT_EQ(f.backend->reclaims(), 1);
  }
}

TEST(EventLoop, AShellEscapeDrawsTheWholeFrameWhenTheScreenChangesMeanwhile) {
  // A resize, or a return from a stop that gave the shell the screen: the
  // frame comes at once, at the new size, not only once the command ends.
  LoopFixture f;
  for (char32_t c : std::u32string(U"!sleep 1")) f.backend->push_event(ch(c));
  f.backend->push_event(key(KeyCode::Enter));
  // The resize arrives while the command sleeps.
  f.backend->push_event(term::ResizeEvent{60, 20});
  f.backend->push_after_reclaim(ctrl('d'));
  ASSERT_TRUE(f.run());
  // Before the frame after the command (the last), one drawn while it ran.
  const auto& writes = f.backend->writes();
  ASSERT_GE(writes.size(), 3u);
  const std::string& during = writes[writes.size() - 2];
  EXPECT_NE(during.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(during.find("!sleep 1"), std::string::npos);
  EXPECT_EQ(f.terminal->screen().area(), (term::Rect{0, 0, 60, 20}));
}

TEST(EventLoop, AQuitRequestEndsTheLoopBeforeItDraws) {
  LoopFixture f;
  f.backend->push_event(ch('x'));
  // A pending quit request ends the loop at its first check, before the first frame and before 'x'
  // is taken.
  term::request_quit(SIGTERM);
  const auto r = f.run();
  // Cleared so that later tests do not quit at once.
  term::clear_quit_request();
  ASSERT_TRUE(r);
  EXPECT_TRUE(f.backend->writes().empty());
  EXPECT_EQ(f.w.app.input, "");
}

TEST(EventLoop, IdleTicksDrawNothingAndBusyTicksRedraw) {
  LoopFixture f;
  // Ticks alone do not clear dirty, and an idle tick does not set it.
  f.w.app.dirty = true;
  // Handle ticks by hand: no events, nothing from the worker.
  for (int i = 0; i < 5; ++i) f.w.tick();
  EXPECT_TRUE(f.w.app.dirty);  // only the initial frame is owed
  f.w.app.dirty = false;
  for (int i = 0; i < 5; ++i) f.w.tick();
  EXPECT_FALSE(f.w.app.dirty);
  // A busy tick asks for a frame even with nothing received.
  f.w.app.busy = true;
  f.w.tick();
  EXPECT_TRUE(f.w.app.dirty);
}

}  // namespace
}  // namespace tw

// The prompt loop: its arguments, its texts and its timeline on a fake clock.
#include <gtest/gtest.h>

#include <limits>

#include "support/temp_dir.hpp"
#include "tui/app.hpp"
#include "tui/commands.hpp"
#include "tui/input.hpp"
#include "tui/prompt_loop.hpp"

namespace tw {

void PrintTo(const ChatMessage& m, std::ostream* os) { *os << "{" << int(m.kind) << ", \"" << m.text << "\"}"; }

namespace {

using enum MessageKind;
using std::chrono::seconds;
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(LoopArgs, Parsing) {
  struct Case {
    const char* text;
    LoopArgs want;
  } cases[] = {
      {"check the build", {0, 0, "check the build"}},
      {"5m run tests", {300, 0, "run tests"}},
      {"90s x", {90, 0, "x"}},
      {"2h x", {7200, 0, "x"}},
      {"+5s x", {5, 0, "x"}},
      {"0m x", {0, 0, "0m x"}},
      {"5 x", {0, 0, "5 x"}},
      {"m x", {0, 0, "m x"}},
      {"5M x", {0, 0, "5M x"}},
      {"-5m x", {0, 0, "-5m x"}},
      {"x 5m", {0, 0, "x 5m"}},
      {"--max 3 optimize code", {0, 3, "optimize code"}},
      {"10m --max 5 check status", {600, 5, "check status"}},
      {"-n 2 x -n +4", {0, 4, "x"}},
      {"--max 3 x --max 0", {0, 0, "x"}},
      {"--max", {0, 0, "--max"}},
      {"--max x 2", {0, 0, "--max x 2"}},
      {"--max -n 2 x", {0, 2, "--max x"}},
      {"--max 4294967296 x", {0, 0, "--max 4294967296 x"}},
      {"--max 4294967295 x", {0, 4294967295u, "x"}},
      {"  a \t b\n c ", {0, 0, "a b c"}},
      {"5m", {300, 0, ""}},
      {"", {0, 0, ""}},
      // Huge counts of minutes and hours stop at the largest interval instead of wrapping.
      {"5124095576030432h x", {kU64Max, 0, "x"}},
      {"307445734561825861m x", {kU64Max, 0, "x"}},
      {"18446744073709551615s x", {kU64Max, 0, "x"}},
      {"18446744073709551616s x", {0, 0, "18446744073709551616s x"}},
  };
  for (const auto& c : cases) {
    const LoopArgs got = parse_loop_args(c.text);
    EXPECT_EQ(got.interval_secs, c.want.interval_secs) << c.text;
    EXPECT_EQ(got.max_runs, c.want.max_runs) << c.text;
    EXPECT_EQ(got.prompt, c.want.prompt) << c.text;
  }
}

TEST(LoopArgs, InstantAfterSaturates) {
  const Instant t = Instant{} + std::chrono::hours(24);
  EXPECT_EQ(instant_after(t, 300), t + seconds(300));
  EXPECT_EQ(instant_after(t, kU64Max), Instant::max());
  EXPECT_EQ(instant_after(Instant::max(), 1), Instant::max());
}

// A wired interface whose worker the test plays: it takes the sent prompts
// and answers with done signals.
class Timeline : public ::testing::Test {
 protected:
  void SetUp() override {
    test::isolate_home(home_);  // a model's command that slipped through must not touch real settings
    auto [tx, rx] = make_channel<std::string>();
    auto [done_tx, done_rx] = make_channel<Signal>();
    auto [events_tx, events_rx] = make_channel<AgentEvent>();
    app_.agent_commands = std::move(tx);
    app_.agent_done = std::move(done_rx);
    app_.agent_events = std::move(events_rx);
    worker_.emplace(std::move(rx));
    done_.emplace(std::move(done_tx));
    events_.emplace(std::move(events_tx));
  }

  void submit(const std::string& line) {
    app_.input = line;
    submit_input(app_, clock_);
  }
  // The channel steps of one tick: events, at most one done signal (which
  // re-arms the loop), then the loop step while idle.
  void tick() { handle_channels(app_, clock_); }
  void answer() {
    done_->send(Signal{});
    tick();
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto m = worker_->try_recv()) out.push_back(*m);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& m : app_.messages)
      if (m.kind == Status) out.push_back(m.text);
    return out;
  }

  test::TempDir home_;
  FakeClock clock_;
  App app_;
  std::optional<Receiver<std::string>> worker_;
  std::optional<Sender<Signal>> done_;
  std::optional<Sender<AgentEvent>> events_;
};

TEST_F(Timeline, MaxThreeSendsThreeTimesThenCompletes) {
  submit("/loop --max 3 optimize code");
  EXPECT_EQ(app_.messages.at(0), (ChatMessage{User, "/loop --max 3 optimize code"}));
  EXPECT_EQ(app_.messages.size(), 2u);  // no User entry for the prompt itself
  EXPECT_TRUE(app_.busy);
  EXPECT_EQ(sent(), std::vector<std::string>{"optimize code"});
  tick();  // still busy: nothing starts
  EXPECT_TRUE(sent().empty());
  answer();
  answer();
  EXPECT_EQ(sent(), (std::vector<std::string>{"optimize code", "optimize code"}));
  answer();
  EXPECT_FALSE(app_.loop_state);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(statuses(), (std::vector<std::string>{
                            "[loop] Started: immediately after each completion (3 iterations). Use /loop-cancel to stop.",
                            "[loop] Iteration 2/3", "[loop] Iteration 3/3", "[loop] Completed all 3 iterations"}));
  EXPECT_FALSE(app_.busy);
}

TEST_F(Timeline, IntervalIsReArmedAfterEachAnswer) {
  submit("/loop 5m run tests");
  EXPECT_EQ(statuses().at(0), "[loop] Started: every 5m (unlimited iterations). Use /loop-cancel to stop.");
  clock_.advance(seconds(1000));
  answer();  // the wait starts at the answer, not at the start
  EXPECT_EQ(sent(), std::vector<std::string>{"run tests"});
  clock_.advance(seconds(299));
  tick();
  EXPECT_TRUE(sent().empty());
  clock_.advance(seconds(1));
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"run tests"});
  EXPECT_EQ(statuses().back(), "[loop] Iteration 2");

  // A prompt typed meanwhile delays the next iteration: its answer re-arms the wait.
  clock_.advance(seconds(10));
  answer();
  clock_.advance(seconds(200));
  submit("something else");
  clock_.advance(seconds(200));
  answer();
  EXPECT_EQ(sent(), std::vector<std::string>{"something else"});
  clock_.advance(seconds(299));
  tick();
  EXPECT_TRUE(sent().empty());
  clock_.advance(seconds(1));
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"run tests"});
  EXPECT_EQ(app_.loop_state->runs, 3u);
}

TEST_F(Timeline, HugeIntervalWaitsForeverWithoutOverflow) {
  submit("/loop 5124095576030432h x");
  EXPECT_EQ(app_.loop_state->interval_secs, kU64Max);
  answer();
  EXPECT_EQ(app_.loop_state->next_run, Instant::max());
  clock_.advance(std::chrono::hours(24 * 365 * 100));
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"x"});  // only the first iteration
}

TEST_F(Timeline, FailedSendLeavesTheLoopWaiting) {
  worker_.reset();
  submit("/loop check the build");
  EXPECT_EQ(app_.messages.back(), (ChatMessage{Error, "Agent is not running. Check GEMINI_API_KEY and restart."}));
  EXPECT_FALSE(app_.busy);
  ASSERT_TRUE(app_.loop_state);
  EXPECT_EQ(app_.loop_state->runs, 1u);
  const std::size_t shown = app_.messages.size();
  clock_.advance(seconds(86399));
  tick();
  EXPECT_EQ(app_.messages.size(), shown);  // no done signal will come; the loop holds for a day
  clock_.advance(seconds(1));
  tick();
  EXPECT_EQ(statuses().back(), "[loop] Iteration 2");
  EXPECT_EQ(app_.messages.back().kind, Error);
}

TEST_F(Timeline, StatusAndCancel) {
  submit("/loop 300s --max 4 watch \"it\"");
  submit("/loop");
  EXPECT_EQ(app_.messages.back(),
            (ChatMessage{Status, "[loop] Active\nPrompt: \"watch \"it\"\"\nInterval: every 300s\nMax: 4\nRun so far: 1"}));
  submit("/loop do it again");  // replaces the active loop
  submit("/loop");
  EXPECT_EQ(app_.messages.back(),
            (ChatMessage{Status, "[loop] Active\nPrompt: \"do it again\"\nInterval: immediately after completion\n"
                                 "Max: unlimited\nRun so far: 1"}));
  submit("/loop cancel");
  EXPECT_EQ(app_.messages.back(), (ChatMessage{Status, "[loop] Cancelled."}));
  EXPECT_FALSE(app_.loop_state);
  const std::size_t shown = app_.messages.size();
  answer();
  EXPECT_EQ(app_.messages.size(), shown);
  EXPECT_EQ(sent(), (std::vector<std::string>{"watch \"it\"", "do it again"}));
}

TEST_F(Timeline, ModelStartsAndStopsALoop) {
  submit("why is the build red?");
  sent();
  const std::size_t shown = app_.messages.size();
  // Asked for during the turn (message 1): no message, and the loop starts
  // only with the turn's answer, its first iteration an interval later.
  events_->send(event::Command{"/LOOP 5m run tests", 1});
  tick();
  EXPECT_FALSE(app_.loop_state);
  clock_.advance(seconds(30));
  answer();
  ASSERT_TRUE(app_.loop_state);
  EXPECT_EQ(app_.loop_state->runs, 0u);
  EXPECT_EQ(app_.loop_state->interval_secs, 300u);
  EXPECT_EQ(app_.messages.size(), shown);
  EXPECT_TRUE(sent().empty());
  clock_.advance(seconds(300));
  tick();
  EXPECT_EQ(sent(), std::vector<std::string>{"run tests"});
  EXPECT_EQ(statuses().back(), "[loop] Iteration 1");
  EXPECT_EQ(app_.messages.back().kind, Status);  // no User entry for an iteration

  // Only the loop and compaction commands go through; a bare "/loop" or anything else leaves no trace.
  const std::size_t before = app_.messages.size();
  for (const char* command : {"/loop", "/help", "/config set temperature 2", "/compact", "/loop-stop"})
    events_->send(event::Command{command, 2});
  tick();
  EXPECT_FALSE(app_.loop_state);  // a stop acts at once
  EXPECT_TRUE(sent().empty());
  answer();
  EXPECT_EQ(app_.messages.size(), before);
  EXPECT_EQ(sent(), std::vector<std::string>{"/_compact"});
}

TEST_F(Timeline, StartTexts) {
  struct Case {
    const char* line;
    const char* interval;
    const char* runs;
  } cases[] = {
      {"/loop 90s x", "every 90s", "unlimited iterations"},
      {"/loop 119s x", "every 119s", "unlimited iterations"},
      {"/loop 120s x", "every 2m", "unlimited iterations"},
      {"/loop 3599s x", "every 59m", "unlimited iterations"},
      {"/loop 3600s x", "every 1h", "unlimited iterations"},
      {"/loop 7200s -n 1 x", "every 2h", "1 iterations"},
  };
  for (const auto& c : cases) {
    app_.messages.clear();
    submit(c.line);
    EXPECT_EQ(statuses().at(0),
              std::string("[loop] Started: ") + c.interval + " (" + c.runs + "). Use /loop-cancel to stop.");
  }
}

}  // namespace
}  // namespace tw

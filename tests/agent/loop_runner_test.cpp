/*
 * Tests for the agent worker. Each test runs run_agent_worker on its own thread against a local
 * fake of the generateContent endpoint and sends it messages over a channel. It flattens the
 * AgentEvents that come back into strings with describe, then checks those strings, the request
 * bodies the fake recorded, and the files in a temporary git repository. Worker::ask sends one
 * message and waits for that message's done signal before draining its events, so each list is
 * complete. Timing for cancels comes from three places: the AfterReply transport hook,
 * ScriptedGemini's request hook (with HeldReply to stall a reply), and HookedClock. Some tests
 * call handle_agent_message, advisory_review or compact_conversation directly on an AgentState.
 */
#include "agent/loop_runner.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "gemini_turns.hpp"
#include "support/fake_server.hpp"
#include "support/gemini_turn_rules.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

// A Gemini API that answers each generateContent with the next scripted
// reply, and refuses, as the live API does, one whose conversation breaks the
// function-turn rules (without using up a scripted reply).
struct ScriptedGemini {
  // One recorded request: the model name captured from the URL, the parsed body, and the refusal
  // text when the fake rejected the request for breaking the function-turn rules.
  struct Seen {
    std::string model;
    Json body;
    std::optional<std::string> refusal;  // the API's message when it was refused
  };
  // Guarded by mu: the handler runs on the server's threads while the test pushes replies and
  // reads requests.
  test::FakeServer fake;
  std::mutex mu;
  // Scripted (status, body) pairs, used front first, one per accepted request.
  std::deque<std::pair<int, std::string>> replies;
  // Every request that arrived, including refused ones, in arrival order, so an index here is the
  // n passed to on_request.
  std::vector<Seen> seen;
  std::string fallback;  // served when the script has run out
  // Runs while request number n (from 0) is outstanding, before it is answered.
  std::function<void(std::size_t n)> on_request;

  // The route's capture group holds the text between "models/" and ":generateContent", so
  // matches[1] is the model name recorded in Seen.
  ScriptedGemini() {
    fake.server.Post(R"(/v1beta/models/([^/:]+):generateContent)",
                     [this](const httplib::Request& req, httplib::Response& res) {
                       // The lock covers parsing, recording and taking a reply, but it is dropped
                       // before the hook so that a hook that blocks (see HeldReply) does not stop
                       // push, hook or requests from other threads.
                       std::unique_lock l(mu);
                       Json body = Json::parse(req.body);
                       // A refused request is recorded and answered with 400 but takes no scripted
                       // reply, so the script stays lined up with the requests the fake accepts.
                       if (auto refusal = test::api_refusal(body)) {
                         seen.push_back({req.matches[1], std::move(body), refusal});
                         res.status = 400;
                         res.set_content(test::invalid_argument_body(*refusal), "application/json");
                         return;
                       }
                       seen.push_back({req.matches[1], std::move(body), std::nullopt});
                       // n counts refused requests too, and it counts from the fake's start, not
                       // from the current Worker's start.
                       const std::size_t n = seen.size() - 1;
                       std::pair<int, std::string> r{200, fallback};
                       if (!replies.empty()) {
                         r = replies.front();
                         replies.pop_front();
                       }
                       // The hook is copied while still locked, so a concurrent hook(nullptr)
                       // cannot swap it out mid-call.
                       auto hook = on_request;
                       l.unlock();
                       // The hook runs before the status and body are set, so the client sees
                       // nothing until the hook returns; that is how a reply is held back.
                       if (hook) hook(n);
                       res.status = r.first;
                       res.set_content(r.second, "application/json");
                     });
    fake.start();
  }
  // Replaces the hook under the lock; it applies from the next request that reaches the copy step.
  void hook(std::function<void(std::size_t n)> f) {
    std::lock_guard l(mu);
    on_request = std::move(f);
  }
  void push(std::string body, int status = 200) {
    std::lock_guard l(mu);
    replies.emplace_back(status, std::move(body));
  }
  // Returns a copy, so callers can iterate while server threads keep appending.
  std::vector<Seen> requests() {
    std::lock_guard l(mu);
    return seen;
  }
};

// Builds a one-candidate model reply with fixed usage numbers; the total of 15 is why the expected
// event lists say "Usage:15".
std::string reply_with_parts(const Json& parts) {
  Json r = {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", parts}}}}})},
            {"usageMetadata",
             {{"promptTokenCount", 10}, {"candidatesTokenCount", 5}, {"totalTokenCount", 15}, {"thoughtsTokenCount", 1}}}};
  return r.dump();
}
std::string text_reply(const std::string& text) { return reply_with_parts(Json::array({{{"text", text}}})); }
std::string call_reply(const std::string& name, const Json& args) {
  return reply_with_parts(Json::array({{{"functionCall", {{"name", name}, {"args", args}}}}}));
}

// Turns each event kind into a "Kind:detail" string so tests can compare whole turns as plain
// vectors; Repaint carries no detail.
std::string describe(const AgentEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Text>) return "Text:" + v.text;
        if constexpr (std::is_same_v<T, event::ToolCall>) return "ToolCall:" + v.name;
        if constexpr (std::is_same_v<T, event::ToolResult>) return "ToolResult:" + v.name;
        if constexpr (std::is_same_v<T, event::Model>) return "Model:" + v.name;
        if constexpr (std::is_same_v<T, event::Usage>) return "Usage:" + std::to_string(v.total);
        // A Status is split three ways by its outcome, so a turn error, a no-answer status and a
        // plain status can be told apart in the expectations.
        if constexpr (std::is_same_v<T, event::Status>) {
          // The marks that send a status to the chat too are part of what is checked.
          if (v.outcome == event::Outcome::TurnError) return "TurnError:" + v.text;
          if (v.outcome == event::Outcome::NoAnswer) return "NoAnswer:" + v.text;
          return "Status:" + v.text;
        }
        if constexpr (std::is_same_v<T, event::Todo>) return "Todo:" + v.summary;
        if constexpr (std::is_same_v<T, event::Command>) return "Command:" + v.command;
        if constexpr (std::is_same_v<T, event::Repaint>) return "Repaint";
      },
      e);
}

// The worker on its own thread, with test-owned channel ends and cancel mark.
struct Worker {
  // The test's end of the command channel; destroying it is what the destructor uses to let the
  // worker stop.
  CommandSender commands;
  EventReceiver events;
  DoneReceiver done;
  // Shared with the worker. The tests store message numbers in it: store(1) cancels the first
  // message, and store(3) skips queued messages 2 and 3 while message 4 still runs. The initial 0
  // cancels nothing.
  std::shared_ptr<CancelMark> cancel = std::make_shared<CancelMark>(0);
  std::thread thread;

  // Makes the three channels, keeps the test's ends, and moves the worker's ends into the thread.
  // The clock is held by pointer, so it must outlive this Worker. In HookedClock's test it is
  // declared before the Worker for that reason.
  Worker(const std::string& origin, Clock& clock, http::Transport* transport = nullptr) {
    auto [ctx, crx] = make_channel<std::string>();
    auto [etx, erx] = make_channel<AgentEvent>();
    auto [dtx, drx] = make_channel<Signal>();
    commands = std::move(ctx);
    events = std::move(erx);
    done = std::move(drx);
    WorkerOptions options;
    options.gemini_origin = origin;
    options.clock = &clock;
    options.transport = transport;
    options.cancel = cancel;
    thread = std::thread(run_agent_worker, std::move(crx), std::move(etx), std::move(dtx), options);
  }
  // The command sender is destroyed before the join, so the worker receives no more commands and
  // the join can return.
  ~Worker() {
    { CommandSender gone = std::move(commands); }
    if (thread.joinable()) thread.join();
  }
  // Sends one message and returns its events once its done signal arrived.
  std::vector<std::string> ask(const std::string& message) {
    EXPECT_TRUE(commands.send(message));
    EXPECT_TRUE(done.recv_timeout(60s).has_value()) << "no done for " << message;
    std::vector<std::string> out;
    while (auto e = events.try_recv()) out.push_back(describe(*e));
    EXPECT_EQ(done.try_recv().error(), RecvError::Empty) << "more than one done";
    return out;
  }
};

// The real transport, with a hook that runs once exchange number n (from 0)
// has returned: a cancel there comes after the reply arrived and before the
// worker acts on it.
struct AfterReply : http::Transport {
  // The hook gets the index of the exchange, counting every send through this transport from 0,
  // retries included.
  std::function<void(std::size_t n)> hook;
  std::size_t count = 0;
  // The real exchange finishes first and the hook runs after it, so a cancel set in the hook lands
  // between the reply's arrival and the worker's handling of it.
  http::Result send(const http::Request& request) override {
    auto result = http::default_transport().send(request);
    if (hook) hook(count);
    ++count;
    return result;
  }
};

// Each test gets a fresh git repository inside a temporary directory, a fake clock, and a fake API
// that is already listening.
class AgentWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = test::enter_git_repo(dir_);
    // A key has to be set for the worker to start; the value also shows up masked as "***" in the
    // 400 case of SilentAndRefusedRepliesSayWhy.
    setenv("GEMINI_API_KEY", "test-key", 1);
  }
  // Members are destroyed in reverse order, so the fake server stops before the clock and the
  // directory go. Workers are test locals and end before all of them.
  test::TempDir dir_;
  std::filesystem::path repo_;
  FakeClock clock_;
  ScriptedGemini gemini_;
};

// Collects the declared function names of every tools entry that has functionDeclarations, in
// order, skipping entries of any other kind.
std::vector<std::string> tool_names(const Json& body) {
  std::vector<std::string> names;
  for (const auto& entry : body["tools"])
    if (entry.contains("functionDeclarations"))
      for (const auto& d : entry["functionDeclarations"]) names.push_back(d["name"]);
  return names;
}

// Four scripted replies: read, edit, the final answer, and "APPROVED" for the review that follows
// a turn that wrote. The rate line works out as three requests from a 250 daily budget leaving
// 247, and the one reviewer request leaving 999 of 1000.
TEST_F(AgentWorkerTest, ReadEditAnswerThenUndo) {
  test::sh_ok("printf 'alpha\\nbeta\\n' > notes.txt && git add notes.txt && git commit -qm init");
  gemini_.push(call_reply("read_file", {{"path", "notes.txt"}}));
  gemini_.push(call_reply("edit_file", {{"path", "notes.txt"}, {"old_string", "beta"}, {"new_string", "gamma"}}));
  gemini_.push(text_reply("Done: beta is now gamma."));
  gemini_.push(text_reply("APPROVED"));  // the review after the edit

  Worker w(gemini_.fake.origin(), clock_);
  const auto events = w.ask("change beta to gamma in notes.txt");
  const std::vector<std::string> want = {
      "Model:Gemini 3 Flash", "Usage:15", "ToolCall:read_file", "ToolResult:read_file",
      "Model:Gemini 3 Flash", "Usage:15", "ToolCall:edit_file", "ToolResult:edit_file",
      "Model:Gemini 3 Flash", "Usage:15", "Text:Done: beta is now gamma.",
      "Status:RATE:3Pro:25 3F:247 3L:999 | Pro:25 F:250 L:1000"};
  EXPECT_EQ(events, want);
  EXPECT_EQ(test::read_file("notes.txt"), "alpha\ngamma\n");

  const auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].model, "gemini-3.1-flash-lite-preview");  // the reviewer
  // Tool results go back as a user entry after the model's call.
  const Json& contents = reqs[1].body["contents"];
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[2]["role"], "user");
  EXPECT_EQ(contents[2]["parts"][0]["functionResponse"]["name"], "read_file");

  // "/_undo" is handled by the worker without a request. It reverts the files written by the last
  // turn and lists them by absolute path under the repository.
  const auto undo = w.ask("/_undo");
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_EQ(undo[0], "Text:Reverted 1 file(s):\n  - " + (repo_ / "notes.txt").string());
  EXPECT_EQ(test::read_file("notes.txt"), "alpha\nbeta\n");
  // The batch is used up, so a second undo finds nothing.
  EXPECT_EQ(w.ask("/_undo"), std::vector<std::string>{"Status:Nothing to undo."});
}

// A turn that wrote and then failed is the turn /undo takes back, not the one before.
TEST_F(AgentWorkerTest, UndoTakesBackTheTurnThatFailedAfterWriting) {
  // The files are left uncommitted. Turn one writes a.txt and is approved. Turn two writes b.txt,
  // and then its second request gets a 400, so that turn ends in an error after writing.
  test::sh_ok("printf 'a before\\n' > a.txt && printf 'b before\\n' > b.txt");
  gemini_.push(call_reply("write_file", {{"path", "a.txt"}, {"content", "a by turn one\n"}}));
  gemini_.push(text_reply("wrote a"));
  gemini_.push(text_reply("APPROVED"));
  gemini_.push(call_reply("write_file", {{"path", "b.txt"}, {"content", "b by turn two\n"}}));
  gemini_.push(R"({"error":{"code":400,"message":"Bad request","status":"INVALID_ARGUMENT"}})", 400);
  Worker w(gemini_.fake.origin(), clock_);
  w.ask("write a");
  w.ask("write b");
  EXPECT_EQ(test::read_file("b.txt"), "b by turn two\n");

  const auto undo = w.ask("/_undo");
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_EQ(undo[0], "Text:Reverted 1 file(s):\n  - " + (repo_ / "b.txt").string());
  EXPECT_EQ(test::read_file("b.txt"), "b before\n");
  EXPECT_EQ(test::read_file("a.txt"), "a by turn one\n");
}

TEST_F(AgentWorkerTest, UndoKeepsBinaryOriginalsAndRemovesOnlyNewFiles) {
  // The explicit length keeps the embedded zero byte, which a plain C-string constructor would cut
  // off.
  const std::string binary("\x89PNG\r\n\x1a\n\xff\x00\xfe", 11);
  // The shell creates the file, and its content is then replaced with the binary bytes written in
  // binary mode.
  test::sh_ok("printf 'x' > keep.bin");
  { std::ofstream(repo_ / "keep.bin", std::ios::binary) << binary; }
  // One reply with two calls in the same round: keep.bin existed before the turn, new.txt did not.
  gemini_.push(reply_with_parts(Json::array({
      {{"functionCall", {{"name", "write_file"}, {"args", {{"path", "keep.bin"}, {"content", "text now"}}}}}},
      {{"functionCall", {{"name", "write_file"}, {"args", {{"path", "new.txt"}, {"content", "fresh"}}}}}},
  })));
  gemini_.push(text_reply("written"));
  gemini_.push(text_reply("APPROVED"));
  Worker w(gemini_.fake.origin(), clock_);
  w.ask("write two files");
  EXPECT_EQ(test::read_file(repo_ / "keep.bin"), "text now");
  const auto undo = w.ask("/_undo");
  ASSERT_EQ(undo.size(), 1u);
  // Two files are reverted: keep.bin gets back its exact bytes, and new.txt is deleted because
  // there was nothing before it.
  EXPECT_TRUE(undo[0].starts_with("Text:Reverted 2 file(s):\n")) << undo[0];
  EXPECT_EQ(test::read_file(repo_ / "keep.bin"), binary);
  EXPECT_FALSE(std::filesystem::exists(repo_ / "new.txt"));
}

TEST_F(AgentWorkerTest, RoundLimitsAndPlanningTools) {
  // Every request without a scripted reply gets another list_directory call, so the model never
  // stops on its own. The 15 requests and 15 calls show where normal mode's round limit ends the
  // turn, and no review request follows.
  gemini_.fallback = call_reply("list_directory", {{"path", "."}});
  Worker w(gemini_.fake.origin(), clock_);
  const auto normal = w.ask("keep listing");
  EXPECT_EQ(gemini_.requests().size(), 15u);
  EXPECT_EQ(std::count(normal.begin(), normal.end(), "ToolCall:list_directory"), 15);
  EXPECT_EQ(normal.back().rfind("Status:RATE:", 0), 0u);

  // In planning mode the same endless script stops after 8 requests, and the offered tools shrink
  // to exactly the ten names listed, in that order.
  w.ask("/plan_on");
  const auto before = gemini_.requests().size();
  w.ask("keep listing in plan mode");
  const auto reqs = gemini_.requests();
  EXPECT_EQ(reqs.size() - before, 8u);
  const std::vector<std::string> planning = {"read_file", "list_directory", "grep_search", "find_files", "git_status",
                                             "git_diff",  "git_log",        "read_image",  "web_fetch",  "todo_update"};
  EXPECT_EQ(tool_names(reqs.back().body), planning);
  // Planning prefers Pro for the first request of the turn, and the system text leads with the plan prompt.
  EXPECT_EQ(reqs[before].model, "gemini-3.1-pro-preview");
  const std::string system = reqs[before].body["system_instruction"]["parts"][0]["text"];
  EXPECT_TRUE(system.starts_with("You are in PLANNING MODE.")) << system.substr(0, 40);
}

TEST_F(AgentWorkerTest, RateLimitFallsBackThenExhaustionIsReported) {
  // The first request gets a 429, so the worker reports a switch to the next model and retries
  // there. In the rate line, the first model's budget stays at 250 and the fallback model's budget
  // drops to 999.
  gemini_.push("{}", 429);
  gemini_.push(text_reply("from the next model"));
  Worker w(gemini_.fake.origin(), clock_);
  const auto events = w.ask("hello");
  const std::vector<std::string> want = {"Model:Gemini 3 Flash", "Model:Gemini 3.1 Flash-Lite", "Usage:15",
                                         "Text:from the next model",
                                         "Status:RATE:3Pro:25 3F:250 3L:999 | Pro:25 F:250 L:1000"};
  EXPECT_EQ(events, want);
}

// Replies the live API sends that once ended the turn or poisoned the history.
TEST_F(AgentWorkerTest, RepliesWithoutPartsOrArgsCompleteTheTurn) {
  // Four replies: no parts at all with MAX_TOKENS, an empty parts list with STOP, a call with no
  // args, and then a text. Each of the first two ends its prompt's turn with a NoAnswer status.
  gemini_.push(R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})");
  gemini_.push(R"({"candidates":[{"content":{"role":"model","parts":[]},"finishReason":"STOP"}]})");
  gemini_.push(R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"git_status"}}]}}]})");
  gemini_.push(text_reply("clean"));
  Worker w(gemini_.fake.origin(), clock_);
  // Drops the trailing rate line, whose numbers change from prompt to prompt, so only the turn's
  // own events are compared.
  auto without_rate = [](std::vector<std::string> events) {
    std::erase_if(events, [](const std::string& e) { return e.starts_with("Status:RATE:"); });
    return events;
  };
  EXPECT_EQ(without_rate(w.ask("one")),
            (std::vector<std::string>{"Model:Gemini 3 Flash", "NoAnswer:No answer (finish reason: MAX_TOKENS)"}));
  EXPECT_EQ(without_rate(w.ask("two")),
            (std::vector<std::string>{"Model:Gemini 3 Flash", "NoAnswer:No answer (finish reason: STOP)"}));
  EXPECT_EQ(without_rate(w.ask("status?")),
            (std::vector<std::string>{"Model:Gemini 3 Flash", "ToolCall:git_status", "ToolResult:git_status",
                                      "Model:Gemini 3 Flash", "Usage:15", "Text:clean"}));

  const auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // No request may carry a content whose parts are empty, which is what an empty reply would add
  // if it were kept.
  for (const auto& r : reqs)
    for (const Json& content : r.body["contents"]) EXPECT_FALSE(content["parts"].empty()) << r.body.dump();
  // The two prompts that got no answer left the conversation.
  const Json& last = reqs[3].body["contents"];
  ASSERT_EQ(last.size(), 3u);  // the prompt, the call, its result
  EXPECT_EQ(last[0]["parts"][0]["text"], "status?");
  // The call that arrived without args is stored with an empty args object.
  EXPECT_EQ(last[1], Json::parse(R"({"parts":[{"functionCall":{"args":{},"name":"git_status"}}],"role":"model"})"));
  EXPECT_EQ(last[2]["parts"][0]["functionResponse"]["name"], "git_status");
}

// Each case is one prompt with one reply. Together they cover a blocked prompt, a stop with no
// content, blank text, an empty candidate list, two malformed-call messages and a 400. The long
// malformed message is cut at 300 characters with "...", while the short one loses only its
// surrounding spaces.
TEST_F(AgentWorkerTest, SilentAndRefusedRepliesSayWhy) {
  // The API's reason for a malformed call quotes the call: it is cut short.
  const std::string malformed = "Malformed function call: print(default_api.write_file(content='" +
                                std::string(400, 'x') + "'))";
  struct Case {
    int status;
    std::string body;
    std::vector<std::string> events;  // without the RATE line
  } cases[] = {
      {200, R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"usageMetadata":{"totalTokenCount":9}})",
       {"Model:Gemini 3 Flash", "Usage:9", "NoAnswer:No answer: prompt blocked (PROHIBITED_CONTENT)"}},
      {200, R"({"candidates":[{"finishReason":"SAFETY","index":0}]})",
       {"Model:Gemini 3 Flash", "NoAnswer:No answer (finish reason: SAFETY)"}},
      {200, R"({"candidates":[{"content":{"role":"model","parts":[{"text":"\n "}]},"finishReason":"RECITATION"}]})",
       {"Model:Gemini 3 Flash", "NoAnswer:No answer (finish reason: RECITATION)"}},
      // Nothing says why: nothing is added.
      {200, R"({"candidates":[]})", {"Model:Gemini 3 Flash"}},
      {200, Json{{"candidates", {{{"finishReason", "MALFORMED_FUNCTION_CALL"}, {"finishMessage", malformed}}}}}.dump(),
       {"Model:Gemini 3 Flash",
        "NoAnswer:No answer (finish reason: MALFORMED_FUNCTION_CALL): " + malformed.substr(0, 300) + "..."}},
      {200,
       R"({"candidates":[{"finishReason":"MALFORMED_FUNCTION_CALL","finishMessage":" Malformed function call: x "}]})",
       {"Model:Gemini 3 Flash", "NoAnswer:No answer (finish reason: MALFORMED_FUNCTION_CALL): Malformed function call: x"}},
      // The API's reason for a bad request reaches the user; the key does not.
      {400, R"({"error":{"code":400,"message":"API key not valid: test-key","status":"INVALID_ARGUMENT"}})",
       {"Model:Gemini 3 Flash", "TurnError:Error: API request failed: status code 400: API key not valid: ***"}},
  };
  // A single Worker serves all the cases, so any prompt that stayed in the conversation would show
  // up in the final request.
  Worker w(gemini_.fake.origin(), clock_);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    gemini_.push(cases[i].body, cases[i].status);
    auto events = w.ask("prompt " + std::to_string(i));
    std::erase_if(events, [](const std::string& e) { return e.starts_with("Status:RATE:"); });
    EXPECT_EQ(events, cases[i].events) << cases[i].body;
  }
  // None of these prompts got an answer: each went out once and left the
  // conversation again.
  const Json contents = gemini_.requests().back().body["contents"];
  // There are seven cases, numbered 0 to 6; only the last prompt is in the last request, so each
  // earlier unanswered prompt was removed.
  ASSERT_EQ(contents.size(), 1u) << contents.dump();
  EXPECT_EQ(contents[0]["parts"][0]["text"], "prompt 6");
}

TEST_F(AgentWorkerTest, EveryModelExhaustedGivesErrorZerosAndWarning) {
  // Calls the turn handler directly on an AgentState. Every model's day log is filled with its
  // full daily quota, stamped now, so no model has any request left.
  AgentState state(GeminiClient("k", gemini_.fake.origin(), http::default_transport(), clock_));
  for (std::size_t i = 0; i < MODEL_COUNT; ++i)
    state.client.limiters[i].day_requests.assign(MODEL_TABLE[i].rpd, clock_.now());
  auto [tx, rx] = make_channel<AgentEvent>();
  handle_agent_message(state, "hello", tx);
  std::vector<std::string> events;
  while (auto e = rx.try_recv()) events.push_back(describe(*e));
  const std::vector<std::string> want = {
      "TurnError:Error: All models exhausted for today. Try again tomorrow, or check /status for limits.",
      "Status:RATE:3Pro:0 3F:0 3L:0 | Pro:0 F:0 L:0",
      "Status:WARN:All Pro and Flash models exhausted for today. Only Flash-Lite available."};
  EXPECT_EQ(events, want);
  // With every budget at zero, the turn ends before any request reaches the fake.
  EXPECT_TRUE(gemini_.requests().empty());
}

// left(model, remaining) replaces that model's day log with rpd - remaining entries, so calling it
// again resets the count rather than adding to it.
TEST(AgentBudget, Warnings) {
  FakeClock clock;
  GeminiClient client("k", "http://unused", http::default_transport(), clock);
  auto left = [&](std::size_t model, std::uint32_t remaining) {
    client.limiters[model].day_requests.assign(MODEL_TABLE[model].rpd - remaining, clock.now());
  };
  EXPECT_EQ(budget_warning(client), std::nullopt);
  left(0, 5), left(3, 5);
  // Five left on each of models 0 and 3 gives no warning, while two and three (five in all) gives
  // the low-Pro warning.
  EXPECT_EQ(budget_warning(client), std::nullopt);
  left(0, 2), left(3, 3);
  EXPECT_EQ(budget_warning(client), "Low Pro budget: 5 requests left. Use /fast to save Pro for complex tasks.");
  // With models 0 and 3 empty and model 1 at seven, the 257 adds a model that was never touched,
  // at 250, to those seven, matching the F:250 seen in the rate lines.
  left(0, 0), left(3, 0), left(1, 7);
  EXPECT_EQ(budget_warning(client), "Pro models exhausted. 257 Flash requests remaining.");
}

// The review answers NEEDS_WORK, so one fix round follows. Its reply carries text plus a
// write_file call, and that call runs without a further request, leaving four requests in all.
TEST_F(AgentWorkerTest, NeedsWorkAfterFlashTurnRunsOneFixRound) {
  test::sh_ok("printf 'one\\n' > a.txt && git add a.txt && git commit -qm init");
  gemini_.push(call_reply("write_file", {{"path", "a.txt"}, {"content", "two\n"}}));
  gemini_.push(text_reply("wrote it"));
  gemini_.push(text_reply("NEEDS_WORK: add a third line"));
  gemini_.push(reply_with_parts(Json::array({{{"text", "fixing"}},
                                             {{"functionCall",
                                               {{"name", "write_file"},
                                                {"args", {{"path", "a.txt"}, {"content", "two\nthree\n"}}}}}}})));
  Worker w(gemini_.fake.origin(), clock_);
  const auto events = w.ask("write two");
  const auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 4u);  // the fix round's calls run without a further request
  // The review request's last entry includes the turn's git diff in a fenced block.
  const std::string review = reqs[2].body["contents"].back()["parts"][0]["text"];
  EXPECT_NE(review.find("Git diff:\n```\ndiff --git"), std::string::npos) << review;
  const std::string fix = reqs[3].body["contents"].back()["parts"][0]["text"];
  EXPECT_EQ(fix, "A code review found issues with your recent changes. Please fix them now:\n\nadd a third "
                 "line\n\nOriginal task: write two");
  EXPECT_EQ(test::read_file("a.txt"), "two\nthree\n");
  EXPECT_NE(std::find(events.begin(), events.end(), "Text:fixing"), events.end());
  // Undo restores the turn's own snapshot, not the fix round's write.
  w.ask("/_undo");
  EXPECT_EQ(test::read_file("a.txt"), "one\n");
}

// A picture the model reads goes to it as a picture, in the turn and in the
// fix round alike; its Base64 never stands in a response as text.
TEST_F(AgentWorkerTest, APictureGoesAsAPictureInTheTurnAndTheFixRound) {
  test::sh_ok("printf 'one\\n' > a.txt && git add a.txt && git commit -qm init");
  const std::string png = "\x89PNG\r\n\x1a\n";
  // printf's octal escapes write the same bytes that `png` holds, so the inlineData can be
  // compared with base64_encode(png).
  test::sh_ok("printf '\\211PNG\\r\\n\\032\\n' > pic.png");
  // Three turn requests, the review, and the fix round's read_image, followed by the "go on"
  // prompt, make the six requests.
  gemini_.push(call_reply("write_file", {{"path", "a.txt"}, {"content", "two\n"}}));
  gemini_.push(call_reply("read_image", {{"path", "pic.png"}}));
  gemini_.push(text_reply("wrote it and looked"));
  gemini_.push(text_reply("NEEDS_WORK: look at the picture again"));
  gemini_.push(call_reply("read_image", {{"path", "pic.png"}}));
  Worker w(gemini_.fake.origin(), clock_);
  w.ask("write two and look");
  gemini_.push(text_reply("fine"));
  w.ask("go on");

  const auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 6u);
  std::size_t pictures = 0, answers = 0;
  for (const Json& content : reqs.back().body["contents"]) {
    const Json& parts = content["parts"];
    // Each read_image answer must be followed directly by an inlineData part, and the answer
    // itself must not contain the picture.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i].contains("functionResponse") || parts[i]["functionResponse"]["name"] != "read_image") continue;
      ++answers;
      EXPECT_FALSE(parts[i]["functionResponse"]["response"].contains("inline_data")) << content.dump();
      ASSERT_LT(i + 1, parts.size()) << content.dump();
      EXPECT_EQ(parts[i + 1]["inlineData"], (Json{{"data", base64_encode(png)}, {"mimeType", "image/png"}}));
      pictures += parts[i + 1].contains("inlineData");
    }
  }
  EXPECT_EQ(answers, 2u);
  EXPECT_EQ(pictures, 2u);
}

// The fix request gets a 500 and the next prompt gets "hello". Five requests means the fix request
// was not sent a second time.
TEST_F(AgentWorkerTest, AFixRequestThatGotNoAnswerIsNotCarriedIntoTheNextPrompt) {
  test::sh_ok("printf 'one\\n' > a.txt && git add a.txt && git commit -qm init");
  gemini_.push(call_reply("write_file", {{"path", "a.txt"}, {"content", "two\n"}}));
  gemini_.push(text_reply("wrote it"));
  gemini_.push(text_reply("NEEDS_WORK: add a third line"));
  gemini_.push(R"({"error":{"code":500,"message":"Internal error","status":"INTERNAL"}})", 500);
  gemini_.push(text_reply("hello"));
  Worker w(gemini_.fake.origin(), clock_);
  w.ask("write two");
  w.ask("say hello");
  const auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  const std::string next = reqs[4].body["contents"].dump();
  // The fix prompt that got no answer is not in the next prompt's conversation, and "say hello" is
  // the last entry.
  EXPECT_EQ(next.find("Please fix them now"), std::string::npos) << next;
  EXPECT_EQ(reqs[4].body["contents"].back()["parts"][0]["text"], "say hello");
}

// Internal commands match only the exact message. A leading or trailing space, or a bare
// "/_context", makes the message an ordinary prompt: it sends one request and ends with the rate
// line. A real command sends no request and produces no rate line.
TEST_F(AgentWorkerTest, InternalCommandsMatchWholeMessages) {
  Worker w(gemini_.fake.origin(), clock_);
  gemini_.fallback = text_reply("answer");
  struct Case {
    std::string message;
    bool prompt;
  } cases[] = {
      {"/clear", false},          {" /clear", true},         {"/clear ", true},        {"/plan_off", false},
      {"/_search_on", false},     {"/_search_off", false},   {"/_override_fast", false}, {"/_compact", false},
      {"/_context", true},        {"/_context note", false}, {"/_todo", false},
  };
  for (const auto& c : cases) {
    const auto before = gemini_.requests().size();
    const auto events = w.ask(c.message);
    EXPECT_EQ(gemini_.requests().size() - before, c.prompt ? 1u : 0u) << c.message;
    EXPECT_EQ(!events.empty() && events.back().starts_with("Status:RATE:"), c.prompt) << c.message;
  }
  // "/_context " appends without a request; the next prompt carries it.
  w.ask("/clear");
  // "/_context " with a trailing space adds a context entry whose text is only the prefix, and the
  // entry with text gets the prefix as well; neither sends a request.
  w.ask("/_context ");
  w.ask("/_context build is green");
  w.ask("next");
  const Json contents = gemini_.requests().back().body["contents"];
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0]["parts"][0]["text"], "[System context] ");
  EXPECT_EQ(contents[1]["parts"][0]["text"], "[System context] build is green");
  // After "/clear" the task list is empty, and "/_todo" shows it formatted.
  EXPECT_EQ(w.ask("/_todo"), std::vector<std::string>{"Text:" + format_task_list({})});
}

// Every model content's calls are answered, in order, by the content right after it.
void expect_calls_answered(const Json& contents) {
  auto names = [](const Json& content, const char* kind) {
    std::vector<std::string> out;
    for (const auto& part : content["parts"])
      if (part.contains(kind)) out.push_back(part[kind]["name"]);
    return out;
  };
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto calls = names(contents[i], "functionCall");
    if (calls.empty()) continue;
    ASSERT_LT(i + 1, contents.size()) << "unanswered calls at the end";
    EXPECT_EQ(names(contents[i + 1], "functionResponse"), calls) << "content " << i;
  }
}

TEST_F(AgentWorkerTest, CancelAsTheReplyArrivesRunsNoCallAndSendsNoFurtherRequest) {
  // One reply with text and two calls. The cancel lands after that reply has arrived, so the text
  // is shown but neither call runs. No second request is sent, and the reviewer's budget stays at
  // 1000.
  gemini_.push(reply_with_parts(Json::array({
      {{"text", "Writing it now."}},
      {{"functionCall", {{"name", "write_file"}, {"args", {{"path", "a.txt"}, {"content", "x"}}}}}},
      {{"functionCall", {{"name", "run_command"}, {"args", {{"command", "touch ran.txt"}}}}}},
  })));
  gemini_.fallback = text_reply("hello back");
  AfterReply transport;
  Worker w(gemini_.fake.origin(), clock_, &transport);
  // The Worker is captured by reference; the hook only fires inside ask, while w is still alive.
  transport.hook = [&](std::size_t n) {
    if (n == 0) w.cancel->store(1);  // Esc just as the first prompt's reply came in
  };
  const std::vector<std::string> want = {"Model:Gemini 3 Flash", "Usage:15", "Text:Writing it now.",
                                         "Status:RATE:3Pro:25 3F:249 3L:1000 | Pro:25 F:250 L:1000"};
  EXPECT_EQ(w.ask("write a.txt"), want);
  EXPECT_FALSE(std::filesystem::exists(repo_ / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(repo_ / "ran.txt"));
  EXPECT_EQ(gemini_.requests().size(), 1u);

  // The next prompt is not cancelled, and its conversation answers both calls.
  const auto next = w.ask("hello");
  EXPECT_NE(std::find(next.begin(), next.end(), "Text:hello back"), next.end());
  const auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& contents = reqs[1].body["contents"];
  // The next conversation holds the prompt, the model's two calls, one entry answering both with
  // the cancel error, and "hello", so the function-turn rules hold.
  ASSERT_EQ(contents.size(), 4u);
  expect_calls_answered(contents);
  for (const auto& part : contents[2]["parts"])
    EXPECT_EQ(part["functionResponse"]["response"], (Json{{"error", "Cancelled by the user"}}));
  EXPECT_EQ(contents[3]["parts"][0]["text"], "hello");
}

// A reply the fake holds back (for a minute at most) until the test lets it
// go; the server's thread waits on its own copy of `released`.
struct HeldReply {
  // Declared before `released` so the promise exists when get_future runs during member
  // initialization.
  std::promise<void> release_;
  std::shared_future<void> released = release_.get_future().share();
  // set_value may be called only once, so release() and the destructor are guarded by this flag;
  // the destructor frees a server thread still waiting when an assertion ends the test early.
  bool done = false;
  void release() {
    if (!std::exchange(done, true)) release_.set_value();
  }
  ~HeldReply() { release(); }
};

// Each part of a content as "text:...", "call:name" or "response:name".
std::vector<std::string> part_kinds(const Json& contents) {
  std::vector<std::string> out;
  for (const Json& content : contents)
    for (const Json& part : content["parts"]) {
      if (part.contains("functionCall")) out.push_back("call:" + part["functionCall"]["name"].get<std::string>());
      else if (part.contains("functionResponse"))
        out.push_back("response:" + part["functionResponse"]["name"].get<std::string>());
      else out.push_back("text:" + part.value("text", std::string()).substr(0, 30));
    }
  return out;
}

// Esc while any request of the turn is out (a round, the review, the fix)
// ends that exchange at once, not when the slow reply would come: the turn
// ends as a cancel, with no retry, no error and nothing more in the
// conversation, and the next prompt is answered straight away.
TEST_F(AgentWorkerTest, CancelWhileARequestIsOutEndsItAtOnce) {
  // Each case starts from the committed a.txt, so a write from the case before does not change
  // this case's diff or review.
  test::sh_ok("printf 'one\n' > a.txt && git add a.txt && git commit -qm init");
  const std::string write = call_reply("write_file", {{"path", "a.txt"}, {"content", "two\n"}});
  struct Case {
    std::string name;
    std::vector<std::string> script;  // replies before the held one
    std::vector<std::string> events;  // of the cancelled prompt, without the RATE line
    std::vector<std::string> next;    // the next prompt's conversation
  } cases[] = {
      {"the round's request", {}, {"Model:Gemini 3 Flash"}, {"text:hello"}},
      {"the review request",
       {write, text_reply("wrote it")},
       {"Model:Gemini 3 Flash", "Usage:15", "ToolCall:write_file", "ToolResult:write_file", "Model:Gemini 3 Flash",
        "Usage:15", "Text:wrote it"},
       {"text:write two", "call:write_file", "response:write_file", "text:wrote it", "text:hello"}},
      {"the fix request",
       {write, text_reply("wrote it"), text_reply("NEEDS_WORK: add a third line")},
       {"Model:Gemini 3 Flash", "Usage:15", "ToolCall:write_file", "ToolResult:write_file", "Model:Gemini 3 Flash",
        "Usage:15", "Text:wrote it", "Model:Gemini 3 Flash"},
       {"text:write two", "call:write_file", "response:write_file", "text:wrote it", "text:Code review for task: write tw",
        "text:NEEDS_WORK: add a third line", "text:hello"}},
  };
  for (const auto& c : cases) {
    test::sh_ok("git checkout -q -- a.txt");
    const std::size_t first = gemini_.requests().size();
    // The held request is the first one after the script. Since the fake's n counts from its
    // start, the case's first request number is added.
    const std::size_t held_at = first + c.script.size();
    for (const std::string& reply : c.script) gemini_.push(reply);
    // The held request gets "too late", which must never reach the conversation; any later request
    // gets the fallback.
    gemini_.push(text_reply("too late"));
    gemini_.fallback = text_reply("hello back");
    Worker w(gemini_.fake.origin(), clock_);
    HeldReply held;
    // Sets the cancel, then blocks the server thread up to a minute on its own copy of the future.
    // The Worker reference is used only while w is in scope, because the hook is cleared before
    // the iteration ends.
    gemini_.hook([&w, held_at, released = held.released](std::size_t n) {
      if (n != held_at) return;
      w.cancel->store(1);
      released.wait_for(60s);
    });
    const auto start = std::chrono::steady_clock::now();
    auto events = w.ask("write two");
    // The reply is held for a minute; the cancel must not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    std::erase_if(events, [](const std::string& e) { return e.starts_with("Status:RATE:"); });
    EXPECT_EQ(events, c.events) << c.name;
    // Only the script's requests and the held request went out: no retry and no further round.
    EXPECT_EQ(gemini_.requests().size() - first, c.script.size() + 1) << c.name;

    const auto next = w.ask("hello");
    EXPECT_NE(std::find(next.begin(), next.end(), "Text:hello back"), next.end()) << c.name;
    const auto reqs = gemini_.requests();
    ASSERT_EQ(reqs.size() - first, c.script.size() + 2) << c.name;
    // In the fix case the review prompt and its NEEDS_WORK verdict stay in the next conversation,
    // while the fix prompt that was cancelled does not.
    EXPECT_EQ(part_kinds(reqs.back().body["contents"]), c.next) << c.name;
    held.release();
    gemini_.hook(nullptr);
  }
}

// The advisory review's request ends at the cancel too, and the review then
// says nothing: the user stopped it, no rate limit skipped it.
TEST_F(AgentWorkerTest, ACancelledAdvisoryReviewEndsAtOnceAndQuietly) {
  // message_number 1 with the mark set to 1 means the review belongs to a cancelled message once
  // the hook stores the mark.
  AgentState state(GeminiClient("k", gemini_.fake.origin(), http::default_transport(), clock_));
  auto mark = std::make_shared<CancelMark>(0);
  state.cancel = mark;
  state.message_number = 1;
  state.history = {Content{"user", {text_part("refactor a.txt")}}, Content{"model", {text_part("done")}}};
  HeldReply held;
  gemini_.hook([mark, released = held.released](std::size_t) {
    mark->store(1);
    released.wait_for(60s);
  });
  auto [tx, rx] = make_channel<AgentEvent>();
  const auto start = std::chrono::steady_clock::now();
  advisory_review(state, "refactor a.txt", tx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::vector<std::string> events;
  while (auto e = rx.try_recv()) events.push_back(describe(*e));
  EXPECT_EQ(events, std::vector<std::string>{"Status:Reviewing changes..."});
  // The two entries from before are all that is left, because the review prompt got no answer.
  EXPECT_EQ(state.history.size(), 2u);  // the unanswered review prompt went again
  held.release();
  gemini_.hook(nullptr);
}

// Two rounds, each writing a file. The cancel comes after the second reply, so the first write has
// run and the second call never does; there are no further rounds and no review.
TEST_F(AgentWorkerTest, CancelAfterARoundKeepsWhatRanAndSkipsTheReview) {
  test::sh_ok("printf 'one\\n' > a.txt && git add a.txt && git commit -qm init");
  gemini_.push(call_reply("write_file", {{"path", "a.txt"}, {"content", "two\n"}}));
  gemini_.push(call_reply("write_file", {{"path", "b.txt"}, {"content", "new\n"}}));
  gemini_.fallback = text_reply("ok");
  AfterReply transport;
  Worker w(gemini_.fake.origin(), clock_, &transport);
  transport.hook = [&](std::size_t n) {
    if (n == 1) w.cancel->store(1);
  };
  const auto events = w.ask("write both");
  EXPECT_EQ(std::count(events.begin(), events.end(), "ToolCall:write_file"), 1);
  EXPECT_EQ(test::read_file("a.txt"), "two\n");
  EXPECT_FALSE(std::filesystem::exists(repo_ / "b.txt"));
  EXPECT_EQ(gemini_.requests().size(), 2u);  // no further round and no review

  // The write that ran can be undone, and the model learns which call ran.
  const auto undo = w.ask("/_undo");
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_TRUE(undo[0].starts_with("Text:Reverted 1 file(s):")) << undo[0];
  EXPECT_EQ(test::read_file("a.txt"), "one\n");
  w.ask("next");
  const Json contents = gemini_.requests().back().body["contents"];
  // The prompt, call, and answer of the first round, then the second call with its cancel answer,
  // then "next": six entries, with every call answered.
  ASSERT_EQ(contents.size(), 6u);
  expect_calls_answered(contents);
  EXPECT_FALSE(contents[2]["parts"][0]["functionResponse"]["response"].contains("error"));
  EXPECT_EQ(contents[4]["parts"][0]["functionResponse"]["response"]["error"], "Cancelled by the user");
}

TEST_F(AgentWorkerTest, ACancelCoversOnlyTheMessagesSentBeforeIt) {
  test::sh_ok("printf 'one\\n' > a.txt && git add a.txt && git commit -qm init");
  gemini_.push(call_reply("write_file", {{"path", "a.txt"}, {"content", "two\n"}}));
  gemini_.push(text_reply("written"));
  gemini_.push(text_reply("APPROVED"));
  gemini_.fallback = text_reply("fine");
  Worker w(gemini_.fake.origin(), clock_);
  // The worker numbers each message it receives, and this one is message 1.
  w.ask("write a.txt");  // message 1
  const auto before = gemini_.requests().size();
  // An undo and a prompt still queued behind a turn (messages 2 and 3) were cancelled.
  w.cancel->store(3);
  EXPECT_TRUE(w.ask("/_undo").empty());
  EXPECT_EQ(test::read_file("a.txt"), "two\n");
  const auto skipped = w.ask("never mind");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_TRUE(skipped[0].starts_with("Status:RATE:")) << skipped[0];
  EXPECT_EQ(gemini_.requests().size(), before);
  // What is sent after the cancel runs: the batch is still there to undo, and
  // the cancelled prompt never reaches the model.
  EXPECT_EQ(w.ask("/_undo").size(), 1u);
  EXPECT_EQ(test::read_file("a.txt"), "one\n");
  w.ask("next");
  EXPECT_EQ(gemini_.requests().back().body["contents"].dump().find("never mind"), std::string::npos);
}

// Virtual time that lets a test act while the worker sleeps.
struct HookedClock : FakeClock {
  std::function<void()> on_sleep;
  void sleep_for(Duration d) override {
    if (on_sleep) on_sleep();
    FakeClock::sleep_for(d);
  }
};

// A prompt the model never answered leaves the conversation, whatever ended
// its turn: a cancel, a blocked prompt, a failed request, a reply with nothing
// in it. The next request holds only the answered conversation and the new
// prompt, and the same prompt sent again ("/retry") goes out once.
TEST_F(AgentWorkerTest, UnansweredPromptsLeaveTheConversation) {
  const std::string api_error = R"({"error":{"code":400,"message":"Invalid value at 'contents'","status":"INVALID_ARGUMENT"}})";
  struct Case {
    std::string name;
    // Called after the first prompt, so "list the files" is message 1, the prompt under test is
    // message 2, and store(2) cancels just that prompt.
    std::function<void(Worker&, HookedClock&)> arrange;  // scripts the second prompt's replies
    std::vector<std::string> events;                   // of the second prompt, without the RATE line
    std::size_t requests;                              // the second prompt's
  } cases[] = {
      {"cancelled while a slow 503 is out",
       [&](Worker& w, HookedClock&) {
         gemini_.push("{}", 503);
         gemini_.hook([&](std::size_t n) {
           // n == 1 means the second request since the fake started, which only fits because this
           // case runs first.
           if (n == 1) w.cancel->store(2);
         });
       },
       {"Model:Gemini 3 Flash"},
       1},
      {"cancelled during the rate-limit wait",
       [&](Worker& w, HookedClock& clock) {
         // Five 429s use up every model in turn, and then the worker waits; the cancel is set when
         // that wait begins.
         for (int i = 0; i < 5; ++i) gemini_.push("{}", 429);
         clock.on_sleep = [&] { w.cancel->store(2); };
       },
       {"Model:Gemini 3 Flash", "Model:Gemini 3.1 Flash-Lite", "Model:Gemini 2.5 Pro", "Model:Gemini 2.5 Flash",
        "Model:Gemini 2.5 Flash-Lite", "Status:All models rate-limited, waiting 2s before retry..."},
       5},
      {"blocked",
       [&](Worker&, HookedClock&) { gemini_.push(R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})"); },
       {"Model:Gemini 3 Flash", "NoAnswer:No answer: prompt blocked (PROHIBITED_CONTENT)"},
       1},
      {"refused with 400",
       [&](Worker&, HookedClock&) { gemini_.push(api_error, 400); },
       {"Model:Gemini 3 Flash", "TurnError:Error: API request failed: status code 400: Invalid value at 'contents'"},
       1},
      {"500 after its retry",
       [&](Worker&, HookedClock&) {
         // One retry after a 500, and then the turn ends in an error, for two requests.
         gemini_.push("{}", 500);
         gemini_.push("{}", 500);
       },
       {"Model:Gemini 3 Flash", "Status:Network error, retrying...",
        "TurnError:Error: API request failed: status code 500. Check your network connection and try again"},
       2},
      {"a reply that cannot be read",
       [&](Worker&, HookedClock&) { gemini_.push(R"({"candidates":[{"content":)"); },
       {"Model:Gemini 3 Flash", "TurnError:Error: Failed to parse response: Failed to read JSON: "
                                "EOF while parsing a value at line 1 column 26"},
       1},
      {"stopped for safety",
       [&](Worker&, HookedClock&) { gemini_.push(R"({"candidates":[{"finishReason":"SAFETY","index":0}]})"); },
       {"Model:Gemini 3 Flash", "NoAnswer:No answer (finish reason: SAFETY)"},
       1},
      {"stopped at the token limit",
       [&](Worker&, HookedClock&) {
         gemini_.push(R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})");
       },
       {"Model:Gemini 3 Flash", "NoAnswer:No answer (finish reason: MAX_TOKENS)"},
       1},
      {"blank text",
       [&](Worker&, HookedClock&) {
         gemini_.push(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"\n "}]},"finishReason":"RECITATION"}]})");
       },
       {"Model:Gemini 3 Flash", "NoAnswer:No answer (finish reason: RECITATION)"},
       1},
  };
  // Parts without text are shown as their JSON, so a stray call or answer would show up in the
  // comparison.
  auto texts = [](const Json& contents) {
    std::vector<std::string> out;
    for (const Json& content : contents)
      for (const Json& part : content["parts"]) out.push_back(part.value("text", part.dump()));
    return out;
  };
  for (const auto& c : cases) {
    // Clears a hook left from the case before, and the new HookedClock starts with no on_sleep.
    gemini_.hook(nullptr);
    const std::size_t before = gemini_.requests().size();
    HookedClock clock;
    Worker w(gemini_.fake.origin(), clock);
    gemini_.push(text_reply("notes.txt and todo.txt"));
    w.ask("list the files");
    c.arrange(w, clock);
    auto events = w.ask("delete notes.txt");
    std::erase_if(events, [](const std::string& e) { return e.starts_with("Status:RATE:"); });
    EXPECT_EQ(events, c.events) << c.name;
    // Cleared so that a later sleep in this case does not cancel another message.
    clock.on_sleep = nullptr;

    gemini_.push(text_reply("two files"));
    w.ask("what is in the folder?");
    EXPECT_EQ(texts(gemini_.requests().back().body["contents"]),
              (std::vector<std::string>{"list the files", "notes.txt and todo.txt", "what is in the folder?"}))
        << c.name;
    gemini_.push(text_reply("deleted"));
    w.ask("delete notes.txt");
    EXPECT_EQ(texts(gemini_.requests().back().body["contents"]),
              (std::vector<std::string>{"list the files", "notes.txt and todo.txt", "what is in the folder?",
                                        "two files", "delete notes.txt"}))
        << c.name;
    // Besides the case's own requests, three more were made: the first prompt, the folder
    // question, and the prompt sent again.
    EXPECT_EQ(gemini_.requests().size() - before, c.requests + 3) << c.name;
  }
}

// A turn the model answered in part keeps what it has when a later request
// fails; context that arrived meanwhile is added after the turn and kept.
TEST_F(AgentWorkerTest, AFailedTurnKeepsWhatTheModelSaidAndLaterContext) {
  const std::string refusal = R"({"error":{"code":400,"message":"Bad request","status":"INVALID_ARGUMENT"}})";
  Worker w(gemini_.fake.origin(), clock_);
  // The turn's first request is answered with a call that runs; its second request is refused, so
  // the prompt, the call, and the answer stay.
  gemini_.push(call_reply("git_status", Json::object()));
  gemini_.push(refusal, 400);
  w.ask("what changed?");
  // This prompt is refused outright, so it leaves the conversation while the context added after
  // it stays.
  gemini_.push(refusal, 400);
  w.ask("and now?");
  w.ask("/_context [Telegram from user]: look in docs/");
  gemini_.push(text_reply("ok"));
  w.ask("go on");
  const Json contents = gemini_.requests().back().body["contents"];
  ASSERT_EQ(contents.size(), 5u) << contents.dump();
  EXPECT_EQ(contents[0]["parts"][0]["text"], "what changed?");
  EXPECT_EQ(contents[1]["parts"][0]["functionCall"]["name"], "git_status");
  EXPECT_EQ(contents[2]["parts"][0]["functionResponse"]["name"], "git_status");
  EXPECT_EQ(contents[3]["parts"][0]["text"], "[System context] [Telegram from user]: look in docs/");
  EXPECT_EQ(contents[4]["parts"][0]["text"], "go on");
}

// A reply whose token count is above the compaction threshold, so that the
// next prompt's first round compacts.
std::string long_context_reply(const std::string& text) {
  Json r = Json::parse(text_reply(text));
  r["usageMetadata"]["totalTokenCount"] = 500000;
  return r.dump();
}

// Conversations that compaction once cut between a call and its answers,
// after which the API refused every request for good. Each is compacted and
// the user goes on: no request breaks the function-turn rules (the fake
// refuses any that does), the kept part still holds a call with its answers,
// and the next prompt is answered.
TEST_F(AgentWorkerTest, CompactedConversationsKeepTheTurnRules) {
  test::sh_ok("printf 'one\\n' > a.txt && git add a.txt && git commit -qm init");
  const std::string git_status = call_reply("git_status", Json::object());
  // One prompt, with the replies its turn gets.
  auto turn = [&](Worker& w, std::initializer_list<std::string> replies, const std::string& prompt) {
    for (const std::string& r : replies) gemini_.push(r);
    return w.ask(prompt);
  };
  struct Case {
    std::string name;
    std::function<void(Worker&)> talk;  // compacts, or leaves the next prompt to compact
  } cases[] = {
      {"one turn that used a tool, then two plain turns",
       [&](Worker& w) {
         turn(w, {git_status, text_reply("clean")}, "what changed?");
         turn(w, {text_reply("fine")}, "anything else?");
         turn(w, {text_reply("nothing")}, "and now?");
         w.ask("/_compact");
       }},
      {"two turns that each used a tool",
       [&](Worker& w) {
         turn(w, {git_status, text_reply("clean")}, "what changed?");
         turn(w, {git_status, text_reply("still clean")}, "and now?");
         w.ask("/_compact");
       }},
      {"a two-round tool turn, then a plain turn",
       [&](Worker& w) {
         turn(w, {git_status, git_status, text_reply("clean twice")}, "what changed, twice?");
         turn(w, {text_reply("nothing")}, "and now?");
         w.ask("/_compact");
       }},
      {"the model's own CMD: /compact",
       [&](Worker& w) {
         turn(w, {git_status, text_reply("clean")}, "what changed?");
         const auto events = turn(w, {git_status, text_reply("Still clean.\nCMD: /compact")}, "and now?");
         EXPECT_NE(std::find(events.begin(), events.end(), "Command:/compact"), events.end());
         // The reply's "CMD:" line only produces a Command event; compaction runs once the
         // interface sends "/_compact".
         w.ask("/_compact");  // what the interface sends once that turn has ended
       }},
      {"an automatic compaction after a turn stopped while its command ran",
       [&](Worker& w) {
         gemini_.push(call_reply("run_command", {{"command", "sleep 2"}}));
         // Sent on the channels directly, because ask would wait for the done signal and the
         // cancel has to arrive while the command is still running.
         ASSERT_TRUE(w.commands.send("wait a little"));
         for (auto e = w.events.recv_timeout(60s); e; e = w.events.recv_timeout(60s))
           if (describe(*e) == "ToolCall:run_command") break;
         // The first message is the one running, so storing 1 cancels it.
         w.cancel->store(1);  // Esc while the command runs
         ASSERT_TRUE(w.done.recv_timeout(60s).has_value());
         while (w.events.try_recv()) {
         }
         turn(w, {text_reply("fine")}, "anything else?");
         turn(w, {long_context_reply("nothing")}, "and now?");
       }},
      {"a fix round, then two plain turns",
       [&](Worker& w) {
         gemini_.push(call_reply("write_file", {{"path", "a.txt"}, {"content", "two\n"}}));
         gemini_.push(text_reply("wrote it"));
         gemini_.push(text_reply("NEEDS_WORK: add a third line"));
         gemini_.push(reply_with_parts(Json::array(
             {{{"text", "fixing"}},
              {{"functionCall", {{"name", "write_file"}, {"args", {{"path", "a.txt"}, {"content", "two\nthree\n"}}}}}}})));
         w.ask("write two");
         EXPECT_EQ(test::read_file("a.txt"), "two\nthree\n");
         turn(w, {text_reply("fine")}, "anything else?");
         turn(w, {long_context_reply("nothing")}, "and now?");
       }},
  };
  for (const auto& c : cases) {
    const std::size_t before = gemini_.requests().size();
    {
      // The refused requests of the case before may have left replies in the queue; the fake's
      // mutex is taken because its server threads share the queue.
      std::lock_guard l(gemini_.mu);
      gemini_.replies.clear();  // what a refused case left unused
    }
    {
      // The Worker is scoped so that its thread is joined before the recorded requests are read.
      Worker w(gemini_.fake.origin(), clock_);
      c.talk(w);
      gemini_.push(text_reply("still with you"));
      const auto events = w.ask("go on");
      EXPECT_NE(std::find(events.begin(), events.end(), "Text:still with you"), events.end()) << c.name;
    }
    const auto reqs = gemini_.requests();
    for (std::size_t i = before; i < reqs.size(); ++i)
      EXPECT_FALSE(reqs[i].refusal) << c.name << ", request " << i - before << ": " << *reqs[i].refusal;
    const Json& sent = reqs.back().body["contents"];
    ASSERT_GE(sent.size(), 2u) << c.name;
    // Entry 0 is kept, and entry 1 is the compaction summary.
    EXPECT_TRUE(sent[1]["parts"][0].value("text", "").starts_with("[Previous conversation compacted."))
        << c.name << ": " << sent.dump();
    const bool kept_a_call = std::any_of(sent.begin(), sent.end(), [](const Json& content) {
      const Json& parts = content["parts"];
      return std::any_of(parts.begin(), parts.end(), [](const Json& p) { return p.contains("functionCall"); });
    });
    EXPECT_TRUE(kept_a_call) << c.name << ": " << sent.dump();
  }
}

// A turn that ended half way (an error between the model's calls and their
// answers) leaves calls without answers. The next message mends them once,
// in the worker's own conversation, and no request carries them unanswered.
TEST_F(AgentWorkerTest, CallsLeftWithoutAnswersAreMendedOnce) {
  // The history ends with a model call that has no answer, as when a turn stopped between a call
  // and its answer.
  AgentState state(GeminiClient("k", gemini_.fake.origin(), http::default_transport(), clock_));
  state.history = {Content{"user", {text_part("list the files")}},
                   Content{"model", {Part{FunctionCall{"list_directory", {{"path", "."}}}, std::nullopt}}}};
  auto [tx, rx] = make_channel<AgentEvent>();
  handle_agent_message(state, "/_context [Telegram from user]: hurry", tx);
  // The context message adds an answer carrying UNANSWERED_CALL_ERROR right after the call, and
  // then the context entry itself.
  ASSERT_EQ(state.history.size(), 4u);
  EXPECT_EQ(state.history[2].parts[0].function_response()->response,
            (Json{{"error", std::string(UNANSWERED_CALL_ERROR)}}));
  gemini_.push(text_reply("done"));
  handle_agent_message(state, "go on", tx);
  const auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].refusal) << *reqs[0].refusal;
  // The prompt, call, mended answer, context, and "go on" make five entries: nothing is added
  // twice, and the fake accepts the request.
  EXPECT_EQ(reqs[0].body["contents"].size(), 5u);
}

// The fake refuses what the live API refuses, with its status and words, and
// keeps its scripted reply for the next request it accepts.
TEST_F(AgentWorkerTest, TheFakeRefusesWhatTheApiRefuses) {
  const Json prompt = {{"role", "user"}, {"parts", {{{"text", "hi"}}}}};
  const Json said = {{"role", "model"}, {"parts", {{{"text", "ok"}}}}};
  auto calls = [](int n) {
    Json parts = Json::array();
    for (int i = 0; i < n; ++i) parts.push_back({{"functionCall", {{"name", "git_status"}, {"args", Json::object()}}}});
    return Json{{"role", "model"}, {"parts", parts}};
  };
  auto answers = [](int n) {
    Json parts = Json::array();
    for (int i = 0; i < n; ++i) parts.push_back({{"functionResponse", {{"name", "git_status"}, {"response", {{"ok", 1}}}}}});
    return Json{{"role", "user"}, {"parts", parts}};
  };
  // An inlineData part beside the answer keeps the conversation valid.
  Json answer_and_image = answers(1);
  answer_and_image["parts"].push_back({{"inlineData", {{"mimeType", "image/png"}, {"data", "AAA="}}}});
  auto answered_with = [&](Json value) {
    Json a = answers(1);
    a["parts"][0]["functionResponse"]["response"] = std::move(value);
    return a;
  };
  struct Case {
    std::string name;
    Json contents;
    std::string_view refusal;  // empty: accepted
  } cases[] = {
      {"starts with a call", {calls(1), answers(1)}, test::CALL_TURN_PLACE},
      {"a call after the model's text", {prompt, said, calls(1), answers(1)}, test::CALL_TURN_PLACE},
      {"answers after a prompt", {prompt, answers(1), said}, test::RESPONSE_TURN_PLACE},
      {"answers after the model's text", {prompt, said, answers(1)}, test::RESPONSE_TURN_PLACE},
      {"fewer answers than calls", {prompt, calls(2), answers(1)}, test::RESPONSE_COUNT},
      {"more answers than calls", {prompt, calls(1), answers(2)}, test::RESPONSE_COUNT},
      {"a prompt after unanswered calls", {prompt, calls(1), prompt}, test::RESPONSE_COUNT},
      {"calls at the end", {prompt, calls(1)}, test::RESPONSE_COUNT},
      {"sound, an image beside the answer", {prompt, calls(1), answer_and_image, said, prompt}, ""},
      {"an answer that is a list",
       {prompt, calls(1), answered_with({1, 2})},
       "Invalid JSON payload received. Unknown name \"response\" at 'contents[2].parts[0].function_response': Proto "
       "field is not repeating, cannot start list."},
      {"an answer that is text",
       {prompt, calls(1), answered_with("ok")},
       "Invalid value at 'contents[2].parts[0].function_response.response' "
       "(type.googleapis.com/google.protobuf.Struct), \"ok\""},
  };
  httplib::Client client(gemini_.fake.origin());
  // Each case pushes one reply. An accepted request gets it back, while a refused one gets a 400
  // with the exact message and leaves the reply queued.
  for (const auto& c : cases) {
    gemini_.push(text_reply("answered"));
    auto res = client.Post("/v1beta/models/gemini-3-flash-preview:generateContent?key=k",
                           Json{{"contents", c.contents}}.dump(), "application/json");
    ASSERT_TRUE(res) << c.name;
    if (c.refusal.empty()) {
      EXPECT_EQ(res->status, 200) << c.name;
      EXPECT_EQ(res->body, text_reply("answered")) << c.name;
      continue;
    }
    EXPECT_EQ(res->status, 400) << c.name;
    EXPECT_EQ(Json::parse(res->body),
              (Json{{"error", {{"code", 400}, {"message", std::string(c.refusal)}, {"status", "INVALID_ARGUMENT"}}}}))
        << c.name;
  }
  // Every refusal left its scripted reply in place.
  EXPECT_EQ(gemini_.replies.size(), std::size(cases) - 1);
}

// Once cancelled, a turn's late reply is shown but asks for nothing: its
// "CMD:" lines send no Command, and no further request follows.
TEST_F(AgentWorkerTest, ACancelledTurnsLateReplySendsNoCommand) {
  gemini_.push(text_reply("Starting a loop.\nCMD: /loop 3s keep writing the file\nCMD: /compact"));
  AfterReply transport;
  Worker w(gemini_.fake.origin(), clock_, &transport);
  // The hook ignores n, so the cancel falls after the only exchange there is.
  transport.hook = [&](std::size_t) { w.cancel->store(1); };
  const std::vector<std::string> want = {"Model:Gemini 3 Flash", "Usage:15", "Text:Starting a loop.",
                                         "Status:RATE:3Pro:25 3F:249 3L:1000 | Pro:25 F:250 L:1000"};
  // The late reply's text is shown without its "CMD:" lines, and neither line becomes a Command
  // event.
  EXPECT_EQ(w.ask("write the file in a loop"), want);
  EXPECT_EQ(gemini_.requests().size(), 1u);
}

// A cloned repository can hold an instruction file that is a FIFO or a link
// to /dev/zero, and any settings file can be one: the worker neither hangs
// nor fills memory, and still answers.
TEST_F(AgentWorkerTest, SpecialInstructionFilesNeitherHangNorFillMemory) {
  // The settings file and the MCP settings are FIFOs, and the config directory's AGENTS.md points
  // at /dev/zero, for both cases.
  std::filesystem::create_directories(config_dir());
  ASSERT_EQ(::mkfifo(config_file_path().c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(mcp_config_path().c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", join_path(config_dir(), "AGENTS.md"));
  const struct {
    const char* agents;
    const char* claude;
  } cases[] = {{"fifo", "zero"}, {"zero", "fifo"}};
  for (const auto& c : cases) {
    for (const auto& [name, kind] : {std::pair{"AGENTS.md", c.agents}, std::pair{"CLAUDE.md", c.claude}}) {
      // The name is removed before it is created again, so the second case can swap the two files'
      // kinds.
      std::filesystem::remove(name);
      if (std::string_view(kind) == "fifo")
        ASSERT_EQ(::mkfifo(name, 0600), 0);
      else
        std::filesystem::create_symlink("/dev/zero", name);
    }
    gemini_.push(text_reply("still here"));
    Worker w(gemini_.fake.origin(), clock_);
    const auto events = w.ask("hello");
    EXPECT_NE(std::find(events.begin(), events.end(), "Text:still here"), events.end()) << c.agents;
    const std::string system = gemini_.requests().back().body["system_instruction"]["parts"][0]["text"];
    // Neither special file adds a project-instructions section to the system text.
    EXPECT_EQ(system.find("## Project Instructions"), std::string::npos);
  }
  struct rusage usage {};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  // ru_maxrss is in kilobytes here, so the limit is 512 MiB for the whole test process.
  EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "peak KiB";  // unbounded reads would take gigabytes
}

TEST_F(AgentWorkerTest, ACommandStoppedForTheTerminalRepaintsTheScreen) {
  // It may have written to the terminal before it was stopped (ssh's
  // host-key question); a command that only failed repaints nothing.
  gemini_.push(reply_with_parts(Json::array({
      {{"functionCall", {{"name", "run_command"}, {"args", {{"command", "kill -TTOU 0; sleep 30"}}}}}},
      {{"functionCall", {{"name", "run_command"}, {"args", {{"command", "exit 3"}}}}}},
  })));
  gemini_.push(text_reply("It needed the terminal."));
  // Any request after the two scripted ones is answered with "APPROVED".
  gemini_.fallback = text_reply("APPROVED");
  Worker w(gemini_.fake.origin(), clock_);
  const auto events = w.ask("run it");
  const auto stopped = std::find(events.begin(), events.end(), "ToolResult:run_command");
  ASSERT_NE(stopped, events.end());
  ASSERT_NE(stopped + 1, events.end());
  // The event right after the first run_command result must be the Repaint, and only one Repaint
  // appears.
  EXPECT_EQ(stopped[1], "Repaint");
  EXPECT_EQ(std::count(events.begin(), events.end(), "Repaint"), 1);
}

McpConfig fake_mcp_servers() {
  // An absolute path is used when it exists; otherwise the name is left to the PATH lookup.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  McpConfig config;
  // A server whose command does not exist, to check that one failed start does not stop the other.
  config.servers.push_back({"ghost", "tarnwick-no-such-server", {}, {}});
  config.servers.push_back({"fake", python, {TARNWICK_SOURCE_DIR "/tests/mcp/fake_mcp_server.py"}, {}});
  return config;
}

TEST_F(AgentWorkerTest, McpServersStartTheirToolsAreOfferedAndCalled) {
  ASSERT_TRUE(save_mcp_config(fake_mcp_servers()));
  gemini_.push(reply_with_parts(Json::array({
      {{"functionCall", {{"name", "mcp_fake_echo"}, {"args", {{"text", "hi"}}}}}},
      {{"functionCall", {{"name", "mcp_other_echo"}, {"args", Json::object()}}}},
  })));
  gemini_.push(text_reply("echoed"));
  Worker w(gemini_.fake.origin(), clock_);
  // A server may have written to the terminal: the screen is drawn anew. The
  // start-up failure comes before anything a message causes.
  auto repaint = w.events.recv_timeout(60s);
  ASSERT_TRUE(repaint);
  EXPECT_EQ(describe(*repaint), "Repaint");
  auto first = w.events.recv_timeout(60s);
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first),
            "Status:MCP server 'ghost' failed to start: Failed to start MCP server 'ghost': No such file or directory "
            "(os error 2)");

  const auto events = w.ask("echo hi");
  EXPECT_EQ(std::count(events.begin(), events.end(), "ToolResult:mcp_fake_echo"), 1);
  const auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const Json& body = reqs[0].body;
  // The built-in tools come first and then one entry with the five tools of the server that
  // started. Server tools use parametersJsonSchema with "$schema" removed, while built-in tools
  // use parameters.
  ASSERT_EQ(body["tools"].size(), 2u);
  const Json& mcp = body["tools"][1]["functionDeclarations"];
  ASSERT_EQ(mcp.size(), 5u);
  EXPECT_EQ(mcp[0]["name"], "mcp_fake_echo");
  EXPECT_FALSE(mcp[0]["parametersJsonSchema"].contains("$schema"));
  EXPECT_FALSE(mcp[0].contains("parameters"));
  EXPECT_TRUE(body["tools"][0]["functionDeclarations"][0].contains("parameters"));
  const std::string system = body["system_instruction"]["parts"][0]["text"];
  EXPECT_NE(system.find("\n\n## Available MCP servers\n- fake (tools: echo, bare, quiet, stringy, last)\n"),
            std::string::npos);

  const Json& answers = reqs[1].body["contents"][2]["parts"];
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["functionResponse"]["response"]["arguments"], (Json{{"text", "hi"}}));
  // The echo tool returns its arguments. A name for a server that is not configured gets an
  // "Unknown tool" error as its answer.
  EXPECT_EQ(answers[1]["functionResponse"]["response"]["error"], "Unknown tool: mcp_other_echo");
}

// A server that answers with a list or a text instead of an object: the API
// would refuse that answer, and every later request that carries it. It goes
// back as the object's "output", and the user goes on talking.
TEST_F(AgentWorkerTest, AServersAnswerThatIsNotAnObjectGoesBackAsItsOutput) {
  McpConfig config = fake_mcp_servers();
  // Only the working server is kept, so no failed-start status is mixed into the events.
  config.servers.erase(config.servers.begin());  // only the server that starts
  ASSERT_TRUE(save_mcp_config(config));
  gemini_.push(reply_with_parts(Json::array({
      {{"functionCall", {{"name", "mcp_fake_list_result"}, {"args", Json::object()}}}},
      {{"functionCall", {{"name", "mcp_fake_text_result"}, {"args", Json::object()}}}},
  })));
  gemini_.push(text_reply("got both"));
  Worker w(gemini_.fake.origin(), clock_);
  const auto first = w.ask("call both");
  EXPECT_NE(std::find(first.begin(), first.end(), "Text:got both"), first.end());
  gemini_.push(text_reply("still here"));
  const auto next = w.ask("and now?");
  EXPECT_NE(std::find(next.begin(), next.end(), "Text:still here"), next.end());

  const auto reqs = gemini_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // None of the three requests was refused, including the third, which carries both answers.
  for (const auto& r : reqs) EXPECT_FALSE(r.refusal) << *r.refusal;
  const Json& answers = reqs[2].body["contents"][2]["parts"];
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["functionResponse"]["response"], (Json{{"output", {"first", "second"}}}));
  EXPECT_EQ(answers[1]["functionResponse"]["response"], (Json{{"output", "just text"}}));
}

TEST(AgentWorkerStart, NoKeyWarnsOnceThenEnds) {
  test::TempDir dir;
  // The home directory is isolated, so this worker reads only the settings saved below and not the
  // user's own.
  test::isolate_home(dir);
  unsetenv("GEMINI_API_KEY");
  // Servers that started are stopped again and their failures never shown.
  ASSERT_TRUE(save_mcp_config(fake_mcp_servers()));
  auto [ctx, crx] = make_channel<std::string>();
  auto [etx, erx] = make_channel<AgentEvent>();
  auto [dtx, drx] = make_channel<Signal>();
  std::thread t(run_agent_worker, std::move(crx), std::move(etx), std::move(dtx), WorkerOptions{});
  // Without a key the worker returns before it reads any command, so the join does not wait for
  // the channel to close.
  t.join();  // ends by itself
  auto repaint = erx.try_recv();
  ASSERT_TRUE(repaint);
  EXPECT_EQ(describe(*repaint), "Repaint");
  auto e = erx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(describe(*e), "Status:WARN:Error: GEMINI_API_KEY not set. Set it with: export GEMINI_API_KEY=your_key");
  EXPECT_EQ(erx.try_recv().error(), RecvError::Disconnected);
  // Exactly one done signal is sent, and then the channel reports Disconnected.
  EXPECT_TRUE(drx.try_recv());
  EXPECT_EQ(drx.try_recv().error(), RecvError::Disconnected);
  // The worker's receiver is gone, so send fails.
  EXPECT_FALSE(ctx.send("hello"));
}

TEST(AgentTurnPieces, ComplexPrompts) {
  struct Case {
    std::string prompt;
    bool complex;
  } cases[] = {
      {"please fix bug in parser", true},   {"REFACTOR this", true},        {"explain all of it", true},
      {"why is this slow?", false},         {std::string(300, 'a'), false}, {std::string(301, 'a'), true},
      {"1\n2\n3\n4\n5", false},             {"1\n2\n3\n4\n5\n", false},     {"1\n2\n3\n4\n5\n6", true},
      {"how do I install it", false},       {"create an install script", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_complex_prompt(c.prompt), c.complex) << c.prompt;
}

TEST(AgentTurnPieces, ReplyCommands) {
  auto [tx, rx] = make_channel<AgentEvent>();
  auto run = [&](std::string_view text) {
    extract_reply_commands(text, tx);
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) out.push_back(describe(*e));
    return out;
  };
  EXPECT_EQ(run("CMD: /compact"), std::vector<std::string>{"Command:/compact"});
  EXPECT_EQ(run("CMD: compact"), std::vector<std::string>{"Text:CMD: compact"});
  // A "CMD:" line, even with leading spaces and with or without a space after the colon, becomes a
  // Command event that comes before the Text. The remaining lines are joined with "\n" and their
  // "\r" is dropped.
  EXPECT_EQ(run("a\r\n  CMD:/loop 5m check\r\nb\n"), (std::vector<std::string>{"Command:/loop 5m check", "Text:a\nb"}));
  EXPECT_EQ(run("x\r\ny\n"), std::vector<std::string>{"Text:x\ny"});
  // Text that is only blank sends no event.
  EXPECT_EQ(run(" \n "), std::vector<std::string>{});
}

Content text_entry(const std::string& role, const std::string& text) { return Content{role, {text_part(text)}}; }

TEST(AgentTurnPieces, Compaction) {
  FakeClock clock;
  AgentState state(GeminiClient("k", "http://unused", http::default_transport(), clock));
  for (int i = 0; i < 7; ++i) state.history.push_back(text_entry("user", "message number " + std::to_string(i)));
  state.last_total_tokens = 99;
  // Seven entries are too few to compact, so both the history and the token count stay as they
  // were.
  compact_conversation(state);
  EXPECT_EQ(state.history.size(), 7u);
  EXPECT_EQ(state.last_total_tokens, 99u);

  state.history[0] = text_entry("user", "ok\nsecond line");
  state.history[1] = Content{"model",
                             {Part{FunctionCall{"read_file", {{"path", "./src/a.cpp"}}}, std::nullopt},
                              Part{FunctionCall{"edit_file", {{"path", "src/a.cpp"}}}, std::nullopt},
                              Part{FunctionCall{"read_file", {{"path", "/abs/b"}}}, std::nullopt}}};
  // With eight entries, compaction keeps entry 0, puts the summary at 1, and keeps the last six: 1
  // + 1 + 6 = 8, so only the old entry 1 is summarised.
  state.history.push_back(text_entry("model", std::string(100, 'x') + "\nmore"));
  compact_conversation(state);
  ASSERT_EQ(state.history.size(), 8u);
  // Entry 1 held only calls, so the summary lists their paths. "./src/a.cpp" and "src/a.cpp"
  // become one entry, and "/abs/b" stays as it is.
  EXPECT_EQ(*state.history[1].parts[0].text(),
            "[Previous conversation compacted.\nFiles involved: src/a.cpp, /abs/b\nContinue from the recent context below.]");
  EXPECT_EQ(*state.history[0].parts[0].text(), "ok\nsecond line");
  EXPECT_EQ(*state.history[7].parts[0].text(), std::string(100, 'x') + "\nmore");
}

// The kept part never starts with answers whose call was summarised away.
TEST(AgentTurnPieces, CompactionKeepsCallsWithTheirAnswers) {
  const Content call_turn{"model", {Part{FunctionCall{"read_file", {{"path", "notes.txt"}}}, std::nullopt}}};
  const Content answers{"user", {function_response_part("read_file", {{"content", "x"}})}};
  struct Case {
    std::string name;
    std::vector<Content> history;
    // These entries are named by their first part, and text entries are named by their text.
    std::vector<std::string> kept;  // the entries after entry 0 and the summary, by their first part
    std::string summary;
  } cases[] = {
      {"the cut falls on answers: their call is kept with them",
       {text_entry("user", "read the notes"), call_turn, answers, text_entry("model", "they say x"),
        text_entry("user", "second prompt"), text_entry("model", "second answer"), text_entry("user", "third prompt"),
        text_entry("model", "third answer")},
       {"call", "answer", "they say x", "second prompt", "second answer", "third prompt", "third answer"},
       "[Previous conversation compacted.\nTopics discussed:\n- read the notes\nContinue from the recent context "
       "below.]"},
      {"answers with no call before them go into the summary",
       {text_entry("user", "read the notes"), text_entry("user", "an older summary"), answers, answers,
        text_entry("model", "they say x"), text_entry("user", "second prompt"), text_entry("model", "second answer"),
        text_entry("user", "third prompt")},
       {"they say x", "second prompt", "second answer", "third prompt"},
       "[Previous conversation compacted.\nTopics discussed:\n- read the notes\n- an older summary\nContinue from "
       "the recent context below.]"},
  };
  // A first part with neither text nor a call is taken to be an answer.
  auto first_part = [](const Content& c) -> std::string {
    if (const std::string* t = c.parts[0].text()) return *t;
    return c.parts[0].function_call() ? "call" : "answer";
  };
  for (const auto& c : cases) {
    FakeClock clock;
    AgentState state(GeminiClient("k", "http://unused", http::default_transport(), clock));
    state.history = c.history;
    compact_conversation(state);
    ASSERT_GE(state.history.size(), 2u) << c.name;
    EXPECT_EQ(*state.history[0].parts[0].text(), "read the notes") << c.name;
    EXPECT_EQ(*state.history[1].parts[0].text(), c.summary) << c.name;
    std::vector<std::string> kept;
    std::size_t text_bytes = 0;
    for (std::size_t i = 2; i < state.history.size(); ++i) kept.push_back(first_part(state.history[i]));
    for (const Content& entry : state.history)
      if (const std::string* t = entry.parts[0].text()) text_bytes += t->size();
    EXPECT_EQ(kept, c.kept) << c.name;
    // After compaction the token count is an estimate: the byte count of every entry's first text
    // part divided by 4.
    EXPECT_EQ(state.last_total_tokens, text_bytes / 4) << c.name;
  }
}

TEST(AgentTurnPieces, SystemTextWithTasks) {
  FakeClock clock;
  AgentState state(GeminiClient("k", "http://unused", http::default_transport(), clock));
  state.config.system_prompt = "BASE";
  // "[>]" marks the task in progress and "[ ]" the pending one. The list goes right after the base
  // prompt, with no blank line between them.
  state.tasks = {{"write tests", 1, TaskStatus::InProgress}, {"ship", 2, TaskStatus::Pending}};
  EXPECT_EQ(build_system_text(state),
            "BASE\n## Current Task List\n[>] #1: write tests\n[ ] #2: ship\n\nUpdate task status as you make "
            "progress. Mark tasks [x] when done.\n");
}

}  // namespace
}  // namespace tw

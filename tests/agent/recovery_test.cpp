/*
 * Drives request_with_recovery through a scripted transport and a fake clock, then checks which
 * model each attempt used, which events were sent, how long the clock slept and what came back.
 * Harness joins one GeminiClient to a ScriptedTransport, whose queued steps answer requests in
 * order and may reach into the client's rate limiters to fill their windows. Every case builds a
 * fresh Harness, so limiter windows, recorded sleeps and queued events never carry over between
 * cases. Events are read only after the run returns, by draining the receiver.
 */
#include "agent/recovery.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace tw {
namespace {

using namespace std::chrono_literals;

// A successful reply with one candidate whose single part is the text "done".
const std::string OK_BODY = R"({"candidates":[{"content":{"role":"model","parts":[{"text":"done"}]}}]})";

// Answers each request with the next scripted step; a step may also change
// the client's windows, as time passing elsewhere would.
struct ScriptedTransport : http::Transport {
  using Step = std::function<http::Result()>;
  // Consumed front to back, one step per request.
  std::deque<Step> steps;
  std::vector<std::string> models;  // model id of every request
  // If a test sets neither steps nor fallback, the first request calls an empty function.
  Step fallback;                    // once the script is used up

  http::Result send(const http::Request& r) override {
    // Adding 8 skips "/models/" itself, so ".../models/gemini-3-flash-preview:generate" records
    // "gemini-3-flash-preview", the text up to the next colon.
    auto start = r.url.find("/models/") + 8;
    models.push_back(r.url.substr(start, r.url.find(':', start) - start));
    // The request is recorded before the step runs, so models counts every attempt, including ones
    // the step makes fail.
    Step s = fallback;
    if (!steps.empty()) {
      s = std::move(steps.front());
      steps.pop_front();
    }
    return s();
  }
};

// A 200 reply whose body is OK_BODY.
http::Result ok() {
  http::Response res;
  res.head.status = 200;
  res.body = OK_BODY;
  return res;
}
// A head-stage refusal that carries the HTTP status both in its text and in the status field, so
// the code under test can class it by number.
http::Result status(long code) {
  http::Error e;
  e.text = "status code " + std::to_string(code);
  e.stage = http::Stage::Head;
  e.cause = http::Cause::Refused;
  e.status = code;
  return std::unexpected(e);
}

struct Harness {
  FakeClock clock;
  ScriptedTransport transport;
  // Built over the scripted transport and the fake clock, so no request leaves the process and no
  // wait takes real time.
  GeminiClient client{"KEY", "http://fake", transport, clock};
  std::vector<Content> history{Content{"user", {text_part("hi")}}};
  EventSender sender;
  EventReceiver receiver;
  // Left empty unless a test sets it.
  std::function<bool()> cancelled;

  Harness() {
    auto [s, r] = make_channel<AgentEvent>();
    sender = std::move(s);
    receiver = std::move(r);
  }

  Result<GenerateResponse> run(GeminiModel first, bool pro_first = false) {
    // A round over the harness history with "sys" as its system text.
    RoundRequest round{history, "sys", 0.7f, 4096, std::nullopt};
    return request_with_recovery(client, round, first, pro_first, sender, cancelled);
  }
  // Every event as "Status: text" or "Model: name".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto e = receiver.try_recv()) {
      if (auto* s = std::get_if<event::Status>(&*e)) out.push_back("Status: " + s->text);
      if (auto* m = std::get_if<event::Model>(&*e)) out.push_back("Model: " + m->name);
    }
    return out;
  }
  std::vector<Duration> sleeps() { return clock.sleeps(); }
  // A step that fills a model's minute window so that `wait` remains, then refuses.
  ScriptedTransport::Step full_minute_then_429(GeminiModel m, Duration wait) {
    return [this, m, wait] {
      RateLimiter& l = client.limiter(m);
      // Puts rpm timestamps at now − (60 s − wait) into the minute window, so the window stays
      // full and its oldest entry leaves after exactly `wait`. For example, a wait of 15.9 s dates
      // every entry 44.1 s back.
      l.minute_requests.assign(l.rpm, clock.now() - (Duration(60s) - wait));
      return status(429);
    };
  }
};

http::Result transport_failure(http::Cause cause, http::Stage stage, std::string text) {
  http::Error e;
  e.text = std::move(text);
  e.stage = stage;
  e.cause = cause;
  // The two flags are derived from the cause, so they always agree with it.
  e.timed_out = cause == http::Cause::TimedOut;
  e.too_big = cause == http::Cause::TooBig;
  return std::unexpected(e);
}
http::Result reply_body(std::string body) {
  http::Response res;
  res.head.status = 200;
  res.body = std::move(body);
  return res;
}
// A body the reader gives up on at line 1, column `column`.
http::Result unreadable_at_column(std::size_t column) {
  // The prefix {"candidates": is 14 characters long, and column − 15 spaces follow it, so the
  // stray "x" sits at `column`. For column 503, 488 spaces put the "x" at column 503.
  return reply_body(R"({"candidates":)" + std::string(column - 15, ' ') + "x");
}

// Each failure's class shows in what recovery does next: a rate failure falls
// back to the next model, a network failure is retried once on the same model,
// any other ends the round at once with its text. Numbers inside a text
// (a reader's position, an OS error, the API's wording) never count.
TEST(Recovery, FailuresAreClassedByTheirKind) {
  using C = RequestErrorClass;
  using http::Cause;
  using http::Stage;
  // When cls is Rate or Network, text is ignored.
  struct Case {
    std::string name;
    std::function<http::Result()> step;
    RequestErrorClass cls;
    std::string text;  // the text an other failure ends the round with (empty: not checked)
  } cases[] = {
      {"429", [] { return status(429); }, C::Rate, ""},
      {"503", [] { return status(503); }, C::Rate, ""},
      {"500", [] { return status(500); }, C::Network, ""},
      {"502", [] { return status(502); }, C::Network, ""},
      {"504", [] { return status(504); }, C::Network, ""},
      {"404", [] { return status(404); }, C::Other, "API request failed: status code 404"},
      {"400 whose reason names a quota",
       [] {
         auto r = status(400);
         // The body's message holds status-like numbers and rate words, but the case still expects
         // Other, so only the status field decides.
         r.error().body = R"({"error":{"message":"quota 429 rate 503: connection reset, timed out"}})";
         return r;
       },
       C::Other, "API request failed: status code 400: quota 429 rate 503: connection reset, timed out"},
      {"connect", [] { return transport_failure(Cause::Connect, Stage::Connect, "Connection Failed: Connect error"); },
       C::Network, ""},
      {"time-out before the reply",
       [] { return transport_failure(Cause::TimedOut, Stage::Head, "Network Error: timed out reading response"); },
       C::Network, ""},
      {"time-out in the body",
       [] { return transport_failure(Cause::TimedOut, Stage::Body, "timed out reading response"); }, C::Network, ""},
      {"broken in the body",
       [] {
         return transport_failure(Cause::Broken, Stage::Body,
                                  "Network Error: the connection closed before the end of the body");
       },
       C::Network, ""},
      {"broken send",
       [] {
         return transport_failure(Cause::Broken, Stage::Head,
                                  "Network Error: failed to send the request: Broken pipe (os error 32)");
       },
       C::Network, ""},
      {"name resolution",
       [] { return transport_failure(Cause::Dns, Stage::Connect, "Dns Failed: could not resolve the host name"); },
       C::Other, "API request failed: Dns Failed: could not resolve the host name"},
      {"not http",
       [] { return transport_failure(Cause::Protocol, Stage::Head, "Bad Status: malformed status line"); }, C::Other,
       "API request failed: Bad Status: malformed status line"},
      {"too big",
       [] { return transport_failure(Cause::TooBig, Stage::Body, std::string(http::TOO_BIG_TEXT)); }, C::Other,
       "Failed to parse response: response too big (over 32 MiB)"},
      // Ended by the user's cancel: never tried again, whatever stage it reached.
      {"cancelled before the reply",
       [] { return transport_failure(Cause::Cancelled, Stage::Head, std::string(http::CANCELLED_TEXT)); }, C::Other,
       "API request failed: Request cancelled"},
      {"cancelled in the body",
       [] { return transport_failure(Cause::Cancelled, Stage::Body, std::string(http::CANCELLED_TEXT)); }, C::Other,
       "Failed to parse response: Failed to read JSON: Request cancelled"},
      // Parse failures whose position reads like a status code.
      {"column 503", [] { return unreadable_at_column(503); }, C::Other,
       "Failed to parse response: Failed to read JSON: expected value at line 1 column 503"},
      {"column 504", [] { return unreadable_at_column(504); }, C::Other,
       "Failed to parse response: Failed to read JSON: expected value at line 1 column 504"},
      {"column 429", [] { return unreadable_at_column(429); }, C::Other,
       "Failed to parse response: Failed to read JSON: expected value at line 1 column 429"},
      // The API's error object counts by its code, not its words.
      {"api error 503", [] { return reply_body(R"({"error":{"code":503,"message":"overloaded"}})"); }, C::Rate, ""},
      {"api error 500", [] { return reply_body(R"({"error":{"code":500,"message":"internal"}})"); }, C::Network, ""},
      {"api error 400 naming a quota",
       [] { return reply_body(R"({"error":{"code":400,"message":"quota 429, high demand, rate"}})"); }, C::Other,
       "API error: quota 429, high demand, rate"},
      {"api error without a code",
       [] { return reply_body(R"({"error":{"message":"You exceeded your current quota"}})"); }, C::Other,
       "API error: You exceeded your current quota"},
  };
  // Fallback answers ok, so a Rate or Network case succeeds on its second request. The checks then
  // tell a fallback from a retry only by the events and the request count.
  for (const auto& c : cases) {
    Harness h;
    h.transport.steps = {c.step};
    h.transport.fallback = ok;
    auto r = h.run(GeminiModel::Gemini3Flash);
    const auto events = h.events();
    switch (c.cls) {
      case C::Rate:
        EXPECT_TRUE(r) << c.name;
        // Rate: Gemini 3 Flash is dropped for Gemini 3.1 Flash-Lite at once, with one Model event
        // and no Status.
        EXPECT_EQ(events, std::vector<std::string>{"Model: Gemini 3.1 Flash-Lite"}) << c.name;
        break;
      case C::Network:
        EXPECT_TRUE(r) << c.name;
        EXPECT_EQ(events, std::vector<std::string>{"Status: Network error, retrying..."}) << c.name;
        // Network: the retry goes to the same model, two requests in all.
        EXPECT_EQ(h.transport.models.size(), 2u) << c.name;
        break;
      case C::Other:
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
        EXPECT_TRUE(events.empty()) << c.name;
        EXPECT_EQ(h.transport.models.size(), 1u) << c.name;
        // Other: one request, no events and no sleep.
        EXPECT_TRUE(h.sleeps().empty()) << c.name;
        break;
    }
  }
}

// The cases draw the line: waits of 1 s through 15.9 s are slept out on the same model, while 16 s
// and 900 ms switch to Flash-Lite without sleeping. The status text shows whole seconds, so 15.9 s
// reads "15s".
TEST(Recovery, ShortRateWaitsStayOnTheModelLongerOnesFallBack) {
  struct Case {
    Duration wait;
    std::vector<std::string> events;
    std::vector<Duration> sleeps;
    std::vector<std::string> models;
  } cases[] = {
      {15'900ms, {"Status: Rate limited, waiting 15s..."}, {15'900ms}, {"gemini-3-flash-preview", "gemini-3-flash-preview"}},
      {1s, {"Status: Rate limited, waiting 1s..."}, {1s}, {"gemini-3-flash-preview", "gemini-3-flash-preview"}},
      {16s, {"Model: Gemini 3.1 Flash-Lite"}, {}, {"gemini-3-flash-preview", "gemini-3.1-flash-lite-preview"}},
      {900ms, {"Model: Gemini 3.1 Flash-Lite"}, {}, {"gemini-3-flash-preview", "gemini-3.1-flash-lite-preview"}},
  };
  for (const auto& c : cases) {
    Harness h;
    // The first step fills Flash's minute window so that `wait` remains, then refuses with 429.
    // The second step answers ok.
    h.transport.steps = {h.full_minute_then_429(GeminiModel::Gemini3Flash, c.wait), ok};
    auto r = h.run(GeminiModel::Gemini3Flash);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(h.events(), c.events) << c.wait.count();
    EXPECT_EQ(h.sleeps(), c.sleeps) << c.wait.count();
    EXPECT_EQ(h.transport.models, c.models) << c.wait.count();
  }
}

TEST(Recovery, DayLimitFallsBackAtOnceAndSkipsBusyModels) {
  Harness h;
  // The step fills the Pro limiter's day window and the Flash limiter's minute window, then
  // refuses. Selection must skip both and land on Flash-Lite with no sleep.
  h.transport.steps = {[&] {
                         // The day is used up for this model, and the next one is busy this minute.
                         h.client.limiter(GeminiModel::Gemini31Pro).day_requests.assign(25, h.clock.now());
                         h.client.limiter(GeminiModel::Gemini3Flash).minute_requests.assign(10, h.clock.now());
                         return status(429);
                       },
                       ok};
  auto r = h.run(GeminiModel::Gemini31Pro, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.events(), std::vector<std::string>{"Model: Gemini 3.1 Flash-Lite"});
  EXPECT_TRUE(h.sleeps().empty());
}

// Every request is refused. Each pass starts on Gemini 3 Flash and walks four fallbacks. The six
// backoff waits double from 2 s to 64 s, and after them the run gives up, for 7 × 5 = 35 requests.
TEST(Recovery, FallbacksThenDoublingBackoffUntilGivingUp) {
  Harness h;
  h.transport.fallback = [] { return status(429); };
  auto r = h.run(GeminiModel::Gemini3Flash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "API request failed: status code 429. All models exhausted \u2014 try again later or check /status");
  EXPECT_EQ(h.sleeps(), (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 64s}));

  const std::vector<std::string> chain = {"Model: Gemini 3.1 Flash-Lite", "Model: Gemini 2.5 Pro",
                                          "Model: Gemini 2.5 Flash", "Model: Gemini 2.5 Flash-Lite"};
  std::vector<std::string> expected = chain;
  for (int backoff : {2, 4, 8, 16, 32, 64}) {
    expected.push_back("Status: All models rate-limited, waiting " + std::to_string(backoff) + "s before retry...");
    // Each backoff selects a model again, which announces Gemini 3 Flash before the chain repeats.
    expected.push_back("Model: Gemini 3 Flash");  // select_model, Flash first again
    expected.insert(expected.end(), chain.begin(), chain.end());
  }
  EXPECT_EQ(h.events(), expected);
  EXPECT_EQ(h.transport.models.size(), 35u);
}

TEST(Recovery, BackoffEndsWhenNoModelIsLeftForToday) {
  Harness h;
  h.transport.steps = {[&] {
    // Fills every model's day window to its rpd, so after the 503 no model can take another
    // request today.
    for (std::size_t i = 0; i < MODEL_COUNT; ++i) h.client.limiters[i].day_requests.assign(MODEL_TABLE[i].rpd, h.clock.now());
    return status(503);
  }};
  auto r = h.run(GeminiModel::Gemini25FlashLite);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "All models exhausted for today. Check /status.");
  // The first backoff is announced, then the run ends because nothing can be selected.
  EXPECT_EQ(h.events(), std::vector<std::string>{"Status: All models rate-limited, waiting 2s before retry..."});
}

TEST(Recovery, BackoffPicksAgainInTheRoundsOrder) {
  Harness h;
  // Gemini 2.5 Flash-Lite has no fallback after it, so its 429 goes straight to backoff, and
  // pro_first makes the new pick Gemini 3.1 Pro.
  h.transport.steps = {[] { return status(429); }, ok};
  auto r = h.run(GeminiModel::Gemini25FlashLite, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.events(), (std::vector<std::string>{"Status: All models rate-limited, waiting 2s before retry...",
                                                  "Model: Gemini 3.1 Pro"}));
  EXPECT_EQ(h.transport.models.back(), "gemini-3.1-pro-preview");
}

// A rate wait and a network retry draw on one shared flag: a network failure right after a rate
// wait is not retried, and a rate failure right after a network retry falls back instead of
// waiting.
TEST(Recovery, NetworkRetryOnceAndTheSharedRetryFlag) {
  struct Case {
    std::string name;
    std::vector<std::function<http::Result(Harness&)>> steps;
    std::string error;  // empty: success
    std::vector<std::string> events;
  } cases[] = {
      {"retry succeeds", {[](Harness&) { return status(500); }, [](Harness&) { return ok(); }}, "",
       {"Status: Network error, retrying..."}},
      {"second failure gives up",
       {[](Harness&) { return status(502); }, [](Harness&) { return status(504); }},
       "API request failed: status code 504. Check your network connection and try again",
       {"Status: Network error, retrying..."}},
      {"network right after a rate wait gives up",
       {[](Harness& h) { return h.full_minute_then_429(GeminiModel::Gemini3Flash, 5s)(); },
        [](Harness&) { return status(500); }},
       "API request failed: status code 500. Check your network connection and try again",
       {"Status: Rate limited, waiting 5s..."}},
      {"rate right after a network retry falls back",
       {[](Harness&) { return status(500); },
        [](Harness& h) { return h.full_minute_then_429(GeminiModel::Gemini3Flash, 5s)(); },
        [](Harness&) { return ok(); }},
       "",
       {"Status: Network error, retrying...", "Model: Gemini 3.1 Flash-Lite"}},
      {"other failures end at once", {[](Harness&) { return status(404); }}, "API request failed: status code 404", {}},
  };
  for (const auto& c : cases) {
    Harness h;
    // Each step captures the case's Harness by reference, so a step can reach its client's
    // limiters when it runs.
    for (const auto& s : c.steps) h.transport.steps.push_back([&h, s] { return s(h); });
    auto r = h.run(GeminiModel::Gemini3Flash);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(h.events(), c.events) << c.name;
    // The request count equals the number of scripted steps, so no case makes an attempt beyond
    // its script.
    EXPECT_EQ(h.transport.models.size(), c.steps.size()) << c.name;
  }
}

// A cancelled turn makes no further attempt and does not sit out a wait.
TEST(Recovery, CancelEndsRetriesAndWaits) {
  {
    Harness h;
    bool cancel = false;
    h.cancelled = [&] { return cancel; };
    // The step sets the flag while the request is out. The 429 then comes back bare, with no
    // fallback and no events, although the fallback would answer ok.
    h.transport.steps = {[&] {
      cancel = true;  // pressed while the request was out
      return status(429);
    }};
    h.transport.fallback = ok;
    auto r = h.run(GeminiModel::Gemini3Flash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "API request failed: status code 429");
    EXPECT_EQ(h.transport.models.size(), 1u);
    EXPECT_TRUE(h.events().empty());
  }
  {
    Harness h;
    const Instant start = h.clock.now();
    // Turns true once the fake clock has moved 1 s, which only happens through sleeps.
    h.cancelled = [&] { return h.clock.now() - start >= 1s; };
    h.transport.fallback = [] { return status(429); };
    auto r = h.run(GeminiModel::Gemini3Flash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "API request failed: status code 429");
    // The fallbacks ran, then the first backoff wait of 2 s ended after 1 s.
    EXPECT_EQ(h.transport.models.size(), 5u);
    Duration slept{};
    for (Duration d : h.sleeps()) slept += d;
    EXPECT_EQ(slept, 1s);
  }
}

}  // namespace
}  // namespace tw

#include "agent/recovery.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace tw {
namespace {

using namespace std::chrono_literals;

const std::string OK_BODY = R"({"candidates":[{"content":{"role":"model","parts":[{"text":"done"}]}}]})";

// Answers each request with the next scripted step; a step may also change
// the client's windows, as time passing elsewhere would.
struct ScriptedTransport : http::Transport {
  using Step = std::function<http::Result()>;
  std::deque<Step> steps;
  std::vector<std::string> models;  // model id of every request
  Step fallback;                    // once the script is used up

  http::Result send(const http::Request& r) override {
    auto start = r.url.find("/models/") + 8;
    models.push_back(r.url.substr(start, r.url.find(':', start) - start));
    Step s = fallback;
    if (!steps.empty()) {
      s = std::move(steps.front());
      steps.pop_front();
    }
    return s();
  }
};

http::Result ok() {
  http::Response res;
  res.head.status = 200;
  res.body = OK_BODY;
  return res;
}
http::Result status(long code) {
  http::Error e;
  e.text = "status code " + std::to_string(code);
  e.stage = http::Stage::Head;
  e.status = code;
  return std::unexpected(e);
}

struct Harness {
  FakeClock clock;
  ScriptedTransport transport;
  GeminiClient client{"KEY", "http://fake", transport, clock};
  std::vector<Content> history{Content{"user", {text_part("hi")}}};
  EventSender sender;
  EventReceiver receiver;
  std::function<bool()> cancelled;

  Harness() {
    auto [s, r] = make_channel<AgentEvent>();
    sender = std::move(s);
    receiver = std::move(r);
  }

  Result<GenerateResponse> run(GeminiModel first, bool pro_first = false) {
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
      l.minute_requests.assign(l.rpm, clock.now() - (Duration(60s) - wait));
      return status(429);
    };
  }
};

TEST(Recovery, ClassesByMarker) {
  struct Case {
    std::string text;
    RequestErrorClass cls;
  } cases[] = {
      {"API request failed: status code 429", RequestErrorClass::Rate},
      {"API request failed: status code 503", RequestErrorClass::Rate},
      {"API error: The model is experiencing high demand", RequestErrorClass::Rate},
      {"API request failed: status code 500", RequestErrorClass::Network},
      {"API request failed: status code 502", RequestErrorClass::Network},
      {"API request failed: status code 504", RequestErrorClass::Network},
      {"API request failed: Network Error: the connection broke off: Connection reset by peer (os error 104)",
       RequestErrorClass::Network},
      {"Failed to parse response: timed out reading response", RequestErrorClass::Network},
      {"a timeout and a quota", RequestErrorClass::Rate},  // rate markers first
      {"API request failed: status code 404", RequestErrorClass::Other},
      // A refusal's own message is not sorted: only its code counts.
      {"API request failed: status code 400: quota of 503 requests, rate 429", RequestErrorClass::Other},
      {"API request failed: status code 400: connection timed out", RequestErrorClass::Other},
      {"API request failed: status code 404: The model was not found", RequestErrorClass::Other},
      {"API request failed: status code 429", RequestErrorClass::Rate},
      {"API error: Rate exceeded", RequestErrorClass::Other},  // case-sensitive
      {"Failed to parse response: Failed to read JSON: expected value at line 1 column 1", RequestErrorClass::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_request_error(c.text), c.cls) << c.text;
}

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
    expected.push_back("Model: Gemini 3 Flash");  // select_model, Flash first again
    expected.insert(expected.end(), chain.begin(), chain.end());
  }
  EXPECT_EQ(h.events(), expected);
  EXPECT_EQ(h.transport.models.size(), 35u);
}

TEST(Recovery, BackoffEndsWhenNoModelIsLeftForToday) {
  Harness h;
  h.transport.steps = {[&] {
    for (std::size_t i = 0; i < MODEL_COUNT; ++i) h.client.limiters[i].day_requests.assign(MODEL_TABLE[i].rpd, h.clock.now());
    return status(503);
  }};
  auto r = h.run(GeminiModel::Gemini25FlashLite);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "All models exhausted for today. Check /status.");
  EXPECT_EQ(h.events(), std::vector<std::string>{"Status: All models rate-limited, waiting 2s before retry..."});
}

TEST(Recovery, BackoffPicksAgainInTheRoundsOrder) {
  Harness h;
  h.transport.steps = {[] { return status(429); }, ok};
  auto r = h.run(GeminiModel::Gemini25FlashLite, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(h.events(), (std::vector<std::string>{"Status: All models rate-limited, waiting 2s before retry...",
                                                  "Model: Gemini 3.1 Pro"}));
  EXPECT_EQ(h.transport.models.back(), "gemini-3.1-pro-preview");
}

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
    for (const auto& s : c.steps) h.transport.steps.push_back([&h, s] { return s(h); });
    auto r = h.run(GeminiModel::Gemini3Flash);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(h.events(), c.events) << c.name;
    EXPECT_EQ(h.transport.models.size(), c.steps.size()) << c.name;
  }
}

// A cancelled turn makes no further attempt and does not sit out a wait.
TEST(Recovery, CancelEndsRetriesAndWaits) {
  {
    Harness h;
    bool cancel = false;
    h.cancelled = [&] { return cancel; };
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

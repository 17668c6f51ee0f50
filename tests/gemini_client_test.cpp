/*
 * Checks the Gemini client against a fake clock and loopback servers: first the per-model minute
 * and day windows and how they steer model choice and waiting, then the whole generate_content
 * exchange. FakeGemini stands in for the API. It records each request and refuses conversations
 * the turn rules reject, while RawServer instances send exact byte sequences no real server would.
 * Each test builds its own client, so window state never carries from one test to the next. The
 * failure tables pin the exact error text and the class classify_request_error gives it, and check
 * that neither the key nor the server's host reaches that text.
 */
#include "gemini_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/recovery.hpp"
#include "gemini_turns.hpp"
#include "support/fake_server.hpp"
#include "support/gemini_turn_rules.hpp"
#include "support/raw_server.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Sent as the key parameter and searched for in every error text below, where it may only appear
// as ***.
const std::string KEY = "AIzaTestKey0123456789";

// Replaces the whole list rather than adding to it, so entries left by earlier fills or by real
// requests are gone afterwards.
void fill(std::vector<Instant>& list, std::size_t n, Instant at) { list.assign(n, at); }

// ---- windows and model choice ----

TEST(RateWindows, PruneAtTheExactAge) {
  FakeClock clock;
  GeminiClient c("k", "http://unused", http::default_transport(), clock);
  const Instant now = clock.now();
  // limiter hands back a reference, so the test edits the client's own windows.
  RateLimiter& l = c.limiter(GeminiModel::Gemini3Flash);
  // An entry exactly as old as the cutoff is dropped: 60s for the minute window, 86400s for the
  // day window. One millisecond or one second younger stays, and a future entry is kept too.
  l.minute_requests = {now - 60s, now - 59'999ms, now + 1s};
  l.day_requests = {now - 86400s, now - 86399s, now - 60s};
  prune_rate_windows(l, now);
  EXPECT_EQ(l.minute_requests, (std::vector<Instant>{now - 59'999ms, now + 1s}));
  EXPECT_EQ(l.day_requests, (std::vector<Instant>{now - 86399s, now - 60s}));
}

TEST(RateWindows, SelectModelAndTimeUntilSlot) {
  FakeClock clock;
  GeminiClient c("k", "http://unused", http::default_transport(), clock);
  // With empty windows, passing true picks Gemini31Pro and false picks Gemini3Flash.
  EXPECT_EQ(select_model(c, true), GeminiModel::Gemini31Pro);
  EXPECT_EQ(select_model(c, false), GeminiModel::Gemini3Flash);

  const Instant t0 = clock.now();
  fill(c.limiter(GeminiModel::Gemini31Pro).minute_requests, 5, t0);
  fill(c.limiter(GeminiModel::Gemini31Pro).day_requests, 5, t0);
  // Five entries fill the Pro minute window, so true falls back to Flash; the oldest entry leaves
  // at t0 + 60s, hence exactly 60s to wait.
  EXPECT_EQ(select_model(c, true), GeminiModel::Gemini3Flash);
  EXPECT_EQ(time_until_slot(c, GeminiModel::Gemini31Pro), Duration(60s));
  clock.advance(60s);
  // After 60s the minute entries are exactly 60s old and pruned, and five day entries are still
  // under the day limit, so Pro is chosen again.
  EXPECT_EQ(select_model(c, true), GeminiModel::Gemini31Pro);

  fill(c.limiter(GeminiModel::Gemini3Flash).minute_requests, 10, clock.now() - 45'500ms);
  // Ten entries fill the Flash minute window; they age out 60s - 45.5s = 14.5s from now.
  EXPECT_EQ(time_until_slot(c, GeminiModel::Gemini3Flash), Duration(14'500ms));
  fill(c.limiter(GeminiModel::Gemini3Flash).minute_requests, 9, clock.now());
  // Nine entries leave one free slot, so there is no wait even though every entry is brand new.
  EXPECT_EQ(time_until_slot(c, GeminiModel::Gemini3Flash), Duration::zero());

  fill(c.limiter(GeminiModel::Gemini25Pro).day_requests, 25, clock.now());
  c.limiter(GeminiModel::Gemini25Pro).minute_requests.clear();
  // A full day window with an empty minute window gives nullopt, because no wait inside the minute
  // window would free a slot.
  EXPECT_EQ(time_until_slot(c, GeminiModel::Gemini25Pro), std::nullopt);

  // Fills every model's day window to its table limit, leaving select_model nothing to pick either
  // way.
  for (std::size_t i = 0; i < MODEL_COUNT; ++i) fill(c.limiters[i].day_requests, MODEL_TABLE[i].rpd, clock.now());
  EXPECT_EQ(select_model(c, true), std::nullopt);
  EXPECT_EQ(select_model(c, false), std::nullopt);
}

// ---- the exchange against a loopback server ----

struct FakeGemini {
  // Handlers run on server threads, so the recorded fields are written under mu and the request
  // count is atomic.
  test::FakeServer fake;
  std::mutex mu;
  // status and reply answer every request that passes the turn-rule check; tests change them
  // between calls.
  int status = 200;
  std::string reply = R"({"candidates":[{"content":{"role":"model","parts":[{"text":"hello"}]}}]})";
  std::atomic<int> requests{0};
  // The last request's path, key query parameter, Content-Type header and body.
  std::string last_path, last_key, last_type, last_body;

  FakeGemini() {
    // The model route takes any single path segment after models/, so the :generateContent suffix
    // is part of the match.
    fake.server.Post(R"(/v1beta/models/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu);
      ++requests;
      last_path = req.path;
      last_key = req.get_param_value("key");
      last_type = req.get_header_value("Content-Type");
      last_body = req.body;
      // A conversation the live API refuses is refused here too.
      if (auto refusal = test::api_refusal(Json::parse(req.body, nullptr, false))) {
        res.status = 400;
        res.set_content(test::invalid_argument_body(*refusal), "application/json");
        return;
      }
      res.status = status;
      res.set_content(reply, "application/json");
    });
    // Served under a path prefix: a client whose origin ends in /slow-head reaches this route,
    // which stalls 1.5s before any header, well past ShortTimeout's 400ms.
    fake.server.Post("/slow-head/v1beta/models/(.*)", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("{}", "application/json");
    });
    fake.server.Post("/slow-body/v1beta/models/(.*)", [](const httplib::Request&, httplib::Response& res) {
      // Sends headers and the 14-byte start of a JSON object, then stalls 1.5s on the next pull,
      // so the time-out strikes while the body is being read.
      res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("{\"candidates\":", 14);
          return true;
        }
        std::this_thread::sleep_for(1500ms);
        sink.done();
        return true;
      });
    });
    // Started only after every route is registered.
    fake.start();
  }
  std::string origin() const { return fake.origin(); }
};

// The real transport with a short time-out, so slow replies fail quickly.
struct ShortTimeout : http::Transport {
  // Overrides only the time-out, on a copy, so the caller's request is untouched; that time-out
  // runs on real time, not on the FakeClock.
  http::Result send(const http::Request& r) override {
    http::Request copy = r;
    copy.timeout = 400ms;
    return http::default_transport().send(copy);
  }
};

// One user turn "hi" under system text "sys", temperature 0.7, no tools and 4096 output tokens;
// the model argument lets the body match the model it is sent to.
GenerateRequest sample_request(GeminiModel m = GeminiModel::Gemini3Flash) {
  return build_generate_request("sys", {Content{"user", {text_part("hi")}}}, 0.7f, std::nullopt, m, 4096);
}

TEST(GenerateContent, SuccessPostsTheBodyAndCountsTheRequest) {
  FakeGemini api;
  FakeClock clock;
  GeminiClient c(KEY, api.origin(), http::default_transport(), clock);
  auto req = sample_request();
  auto r = generate_content(c, GeminiModel::Gemini3Flash, req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(collect_candidate_parts(*r).texts, std::vector<std::string>{"hello"});
  // The model id and the :generateContent method make up the last path segment, and the key
  // travels as the key query parameter.
  EXPECT_EQ(api.last_path, "/v1beta/models/gemini-3-flash-preview:generateContent");
  EXPECT_EQ(api.last_key, KEY);
  EXPECT_EQ(api.last_type, "application/json");
  // The body on the wire is byte for byte write_generate_request of the same request, since this
  // one needs no mending.
  EXPECT_EQ(api.last_body, write_generate_request(req));
  auto& l = c.limiter(GeminiModel::Gemini3Flash);
  // A success records one timestamp, at the fake clock's now, in both windows; with the window
  // empty beforehand, nothing was slept.
  EXPECT_EQ(l.minute_requests, std::vector<Instant>{clock.now()});
  EXPECT_EQ(l.day_requests, std::vector<Instant>{clock.now()});
  EXPECT_TRUE(clock.sleeps().empty());
}

// Whatever left the conversation out of the API's shape, the request goes out
// mended; the caller's request is left as it was.
TEST(GenerateContent, AConversationOutOfShapeGoesOutMended) {
  FakeGemini api;
  FakeClock clock;
  GeminiClient c(KEY, api.origin(), http::default_transport(), clock);
  // The model's list_directory call has no answer before the next user prompt.
  auto req = build_generate_request(
      "sys",
      {Content{"user", {text_part("list the files")}},
       Content{"model", {Part{FunctionCall{"list_directory", {{"path", "."}}}, std::nullopt}}},
       Content{"user", {text_part("go on")}}},
      0.7f, std::nullopt, GeminiModel::Gemini3Flash, 4096);
  auto r = generate_content(c, GeminiModel::Gemini3Flash, req);
  ASSERT_TRUE(r) << r.error().text;
  const Json sent = Json::parse(api.last_body)["contents"];
  ASSERT_EQ(sent.size(), 4u) << sent.dump();
  // The mender inserts an answer at index 2 carrying UNANSWERED_CALL_ERROR, which pushes the
  // prompt to index 3.
  EXPECT_EQ(sent[2]["parts"][0]["functionResponse"]["response"]["error"], std::string(UNANSWERED_CALL_ERROR));
  EXPECT_EQ(sent[3]["parts"][0]["text"], "go on");
  // generate_content mends its own copy, so the caller still holds three contents.
  EXPECT_EQ(req.contents.size(), 3u);
}

TEST(GenerateContent, FailuresAndTheirClasses) {
  FakeGemini api;
  FakeClock clock;
  GeminiClient c(KEY, api.origin(), http::default_transport(), clock);
  struct Case {
    int status;
    std::string body;
    // For a non-rate failure, a message in the error body follows the code after ": "; an empty
    // message or a body that is not JSON leaves the code alone.
    std::string error;
    RequestErrorClass cls;
  } cases[] = {
      {429, "{}", "API request failed: status code 429", RequestErrorClass::Rate},
      {500, "{}", "API request failed: status code 500", RequestErrorClass::Network},
      {503, "{}", "API request failed: status code 503", RequestErrorClass::Rate},
      {400, "{}", "API request failed: status code 400", RequestErrorClass::Other},
      // A bad request says why; the reason never changes how the failure is sorted.
      {400,
       R"({"error":{"code":400,"message":"Multiple tools are supported only when they are all search tools.",)"
       R"("status":"INVALID_ARGUMENT"}})",
       "API request failed: status code 400: Multiple tools are supported only when they are all search tools.",
       RequestErrorClass::Other},
      {400, R"({"error":{"message":"API key not valid: AIzaTestKey0123456789"}})",
       "API request failed: status code 400: API key not valid: ***", RequestErrorClass::Other},
      {403, R"({"error":{"message":"quota 429 rate 503: connection reset, timed out, 500"}})",
       "API request failed: status code 403: quota 429 rate 503: connection reset, timed out, 500",
       RequestErrorClass::Other},
      {404, R"({"error":{"message":""}})", "API request failed: status code 404", RequestErrorClass::Other},
      {400, "<html>Bad Request</html>", "API request failed: status code 400", RequestErrorClass::Other},
      // Rate limits and server trouble are sorted by their code alone; their bodies stay unread.
      {429, R"({"error":{"message":"not read"}})", "API request failed: status code 429", RequestErrorClass::Rate},
      {503, R"({"error":{"message":"not read"}})", "API request failed: status code 503", RequestErrorClass::Rate},
      {200, "not json", "Failed to parse response: Failed to read JSON: expected ident at line 1 column 2",
       RequestErrorClass::Other},
      {200, R"({"candidates":[{"content":{"parts":[{"code":1}]}}]})",
       "Failed to parse response: Failed to read JSON: data did not match any variant of untagged enum Part at "
       "line 1 column 46",
       RequestErrorClass::Other},
      {200, R"({"error":{"code":400,"message":"Bad thing","status":"INVALID_ARGUMENT"}})", "API error: Bad thing",
       RequestErrorClass::Other},
      // The API's error object is sorted by its code; its words never count.
      {200, R"({"error":{"code":429,"status":"RESOURCE_EXHAUSTED"}})", "API error: RESOURCE_EXHAUSTED",
       RequestErrorClass::Rate},
      {200, R"({"error":{"message":"You exceeded your current quota"}})", "API error: You exceeded your current quota",
       RequestErrorClass::Other},
      {200, R"({"error":{}})", "API error: Unknown API error", RequestErrorClass::Other},
      // A reply that echoes the key never carries it further.
      {200, R"({"error":{"message":"API key AIzaTestKey0123456789 not valid"}})", "API error: API key *** not valid",
       RequestErrorClass::Other},
      {200, R"({"candidates":"AIzaTestKey0123456789"})",
       "Failed to parse response: Failed to read JSON: invalid type: string \"***\", expected a sequence at line 1 "
       "column 37",
       RequestErrorClass::Other},
  };
  // One client serves every case; only the server's status and reply change from round to round.
  for (const auto& k : cases) {
    api.status = k.status;
    api.reply = k.body;
    auto r = generate_content(c, GeminiModel::Gemini25Flash, sample_request(GeminiModel::Gemini25Flash));
    ASSERT_FALSE(r) << k.body;
    EXPECT_EQ(r.error().text, k.error);
    // Status 429 and 503 sort as Rate, 500 as Network and other 4xx as Other; with status 200 an
    // error object's numeric code decides and its words do not.
    EXPECT_EQ(classify_request_error(r.error()), k.cls) << r.error().text;
    // Neither the key nor the loopback host may appear, whatever the reply echoes.
    EXPECT_EQ(r.error().text.find(KEY), std::string::npos);
    EXPECT_EQ(r.error().text.find("127.0.0.1"), std::string::npos);
  }
  // Every case reached the server exactly once, so none was stopped by the windows or retried.
  EXPECT_EQ(api.requests.load(), int(std::size(cases)));
  // Failed requests are not recorded, so a run of failures never fills a window.
  EXPECT_TRUE(c.limiter(GeminiModel::Gemini25Flash).minute_requests.empty());
  EXPECT_TRUE(c.limiter(GeminiModel::Gemini25Flash).day_requests.empty());
}

TEST(GenerateContent, TransportFailures) {
  FakeGemini api;
  FakeClock clock;
  ShortTimeout short_timeout;
  // Answers with a single line that is not an HTTP status line.
  test::RawServer not_http("SSH-2.0-OpenSSH_9.2\r\n", "127.0.0.1");
  // Sends nothing, so the client sees the connection close without a reply.
  test::RawServer hang_up("", "127.0.0.1");
  // Promises 100 body bytes but sends only 14 before the connection ends.
  test::RawServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"candidates\":", "127.0.0.1");
  struct Case {
    std::string origin;
    std::string error;
    RequestErrorClass cls;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(test::unused_port()),
       "API request failed: Connection Failed: Connect error: Connection refused (os error 111)",
       RequestErrorClass::Network},
      {api.origin() + "/slow-head", "API request failed: Network Error: timed out reading response",
       RequestErrorClass::Network},
      {api.origin() + "/slow-body", "Failed to parse response: timed out reading response", RequestErrorClass::Network},
      {not_http.origin(), "API request failed: Bad Status: malformed status line", RequestErrorClass::Other},
      {hang_up.origin(), "API request failed: Network Error: the connection closed without a reply",
       RequestErrorClass::Network},
      {short_body.origin(),
       "Failed to parse response: Failed to read JSON: Network Error: the connection closed before the end of the "
       "body",
       RequestErrorClass::Network},
  };
  for (const auto& k : cases) {
    // A fresh client per case, since each needs its own origin; all share the 400ms transport.
    GeminiClient c(KEY, k.origin, short_timeout, clock);
    auto r = generate_content(c, GeminiModel::Gemini3Flash, sample_request());
    ASSERT_FALSE(r) << k.origin;
    EXPECT_EQ(r.error().text, k.error);
    // Refused connects, time-outs and cut-short replies sort as Network, even when they surface as
    // a parse failure; an unreadable status line sorts as Other.
    EXPECT_EQ(classify_request_error(r.error()), k.cls) << k.error;
    // No transport failure counts against the day window.
    EXPECT_TRUE(c.limiter(GeminiModel::Gemini3Flash).day_requests.empty());
  }
}

TEST(GenerateContent, ReplyBodyIsCappedAt32MiB) {
  FakeGemini api;
  FakeClock clock;
  GeminiClient c(KEY, api.origin(), http::default_transport(), clock);
  const std::string head = R"({"candidates":[{"content":{"parts":[{"text":")", tail = R"("}]}}]})";
  // 32 << 20 = 33,554,432 bytes.
  const std::size_t cap = std::size_t(32) << 20;
  // The filler is sized so that head + filler + tail is exactly cap bytes, which still reads.
  api.reply = head + std::string(cap - head.size() - tail.size(), 'x') + tail;
  auto at_cap = generate_content(c, GeminiModel::Gemini3Flash, sample_request());
  ASSERT_TRUE(at_cap) << at_cap.error().text;
  EXPECT_EQ(collect_candidate_parts(*at_cap).texts[0].size(), cap - head.size() - tail.size());

  // One more filler byte makes the body cap + 1 bytes; it is refused and sorted as Other, not as a
  // network failure.
  api.reply = head + std::string(cap - head.size() - tail.size() + 1, 'x') + tail;
  auto over = generate_content(c, GeminiModel::Gemini3Flash, sample_request());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, "Failed to parse response: response too big (over 32 MiB)");
  EXPECT_EQ(classify_request_error(over.error()), RequestErrorClass::Other);
}

TEST(GenerateContent, WindowsDecideBeforeSending) {
  FakeGemini api;
  FakeClock clock;
  GeminiClient c(KEY, api.origin(), http::default_transport(), clock);

  // 25 entries an hour old fill the 2.5 Pro day window, which no wait can clear, so the call fails
  // at once without reaching the server.
  fill(c.limiter(GeminiModel::Gemini25Pro).day_requests, 25, clock.now() - 3600s);
  auto full = generate_content(c, GeminiModel::Gemini25Pro, sample_request(GeminiModel::Gemini25Pro));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text, "Gemini 2.5 Pro daily limit exhausted");
  EXPECT_EQ(classify_request_error(full.error()), RequestErrorClass::Other);
  EXPECT_EQ(api.requests.load(), 0);

  // A full minute window is waited out (exactly) before sending; under a second is not.
  fill(c.limiter(GeminiModel::Gemini3Flash).minute_requests, 10, clock.now() - 59'600ms);
  // The ten entries age out in 400ms, under a second, so nothing is slept and the request goes
  // out.
  ASSERT_TRUE(generate_content(c, GeminiModel::Gemini3Flash, sample_request()));
  EXPECT_TRUE(clock.sleeps().empty());

  // Here they age out in 60s - 50.25s = 9.75s, slept as one recorded sleep before sending.
  fill(c.limiter(GeminiModel::Gemini3Flash).minute_requests, 10, clock.now() - 50'250ms);
  ASSERT_TRUE(generate_content(c, GeminiModel::Gemini3Flash, sample_request()));
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{Duration(9'750ms)});
  EXPECT_EQ(api.requests.load(), 2);

  // A cancel ends that wait, and then nothing is sent.
  fill(c.limiter(GeminiModel::Gemini3Flash).minute_requests, 10, clock.now() - 30s);
  const Instant start = clock.now();
  auto cancelled = generate_content(c, GeminiModel::Gemini3Flash, sample_request(),
                                    [&] { return clock.now() - start >= 2s; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().cause, http::Cause::Cancelled);
  EXPECT_EQ(classify_request_error(cancelled.error()), RequestErrorClass::Other);
  // The wait stops at exactly 2s, so the predicate is checked as the fake clock advances rather
  // than after the whole 30s.
  EXPECT_EQ(clock.now() - start, 2s);
  // Still two: the cancelled call never reached the server.
  EXPECT_EQ(api.requests.load(), 2);
}

TEST(GenerateContent, EmptyKeyIsSentAsIs) {
  FakeGemini api;
  // The reply stays the default candidates body, which holds no error message, so the text ends at
  // the status code.
  api.status = 400;
  FakeClock clock;
  GeminiClient c("", api.origin(), http::default_transport(), clock);
  auto r = generate_content(c, GeminiModel::Gemini3Flash, sample_request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "API request failed: status code 400");
  // An empty key is not refused up front; the request carries an empty key parameter.
  EXPECT_EQ(api.last_key, "");
}

}  // namespace
}  // namespace tw

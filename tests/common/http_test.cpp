/*
 * Checks how http::send reports results and failures against local test servers. Most tests start
 * a FakeServer, register handlers and then call start() to get the origin URL the requests use;
 * RawServer and SilentServer stand in for peers that send fixed bytes or nothing. Each failure is
 * checked for its text, its stage (Connect, Head or Body) and its cause. Secret masking is tested
 * on its own, and a name-lookup cancel runs only as root in a network namespace.
 */
#include "common/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "support/fake_server.hpp"
#include "support/networks.hpp"
#include "support/raw_server.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;

// The ten-second time-out makes a test that would hang fail instead of blocking the suite.
http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  r.timeout = 10s;
  return r;
}

// One server covers a plain GET with a head hook, a large POST and a gzip-encoded reply.
TEST(Http, GetAndPostReachTheServerAsSent) {
  // Proxy variables must be ignored.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  // Both spellings point at a local address; if send honoured either one, the requests below would
  // not reach the fake server.
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  FakeServer fake;
  // seen_expect starts as "unset" so the POST check can tell whether an Expect header ever
  // arrived.
  std::string seen_expect = "unset", seen_type, seen_body, seen_agent;
  fake.server.Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    seen_agent = req.get_header_value("User-Agent");
    res.set_header("X-Extra", "yes");
    // The mixed-case media type shows that header values reach the caller unchanged, while names
    // are matched without regard to case.
    res.set_content("hello", "Text/Plain; charset=utf-8");
  });
  fake.server.Post("/api", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Expect")) seen_expect = req.get_header_value("Expect");
    seen_type = req.get_header_value("Content-Type");
    seen_body = req.body;
    res.set_content("{}", "application/json");
  });
  fake.server.Get("/gz", [](const httplib::Request&, httplib::Response& res) {
    static const char gz[] =
        "\x1f\x8b\x08\x00\x76\x01\x20\x6b\x02\xff\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50\x28\xcf\x2f\xca\x49"
        "\x01\x00\x6b\x7d\xe8\xb7\x10\x00\x00\x00";
    res.set_header("Content-Encoding", "gzip");
    // sizeof counts the literal's terminating zero, so one byte is dropped to send only the
    // compressed data.
    res.set_content(std::string(gz, sizeof gz - 1), "text/plain");
  });
  const std::string origin = fake.start();

  auto r = get(origin + "/page");
  r.headers = {{"User-Agent", "Probe/1.0"}};
  std::string hook_type;
  r.on_head = [&](const http::Head& h) {
    hook_type = h.header("content-type").value_or("");
    // Returning true lets the exchange go on to read the body.
    return true;
  };
  auto got = http::send(r);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->head.status, 200);
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(hook_type, "Text/Plain; charset=utf-8");
  EXPECT_EQ(got->head.header("x-extra"), "yes");
  EXPECT_EQ(got->head.header("X-Missing"), std::nullopt);
  EXPECT_EQ(seen_agent, "Probe/1.0");

  http::Request post;
  post.method = "POST";
  post.url = origin + "/api";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = "{\"a\":\"" + std::string(5000, 'x') + "\"}";  // large enough for curl to want 100-continue
  auto p = http::send(post);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->body, "{}");
  // Still "unset": send adds no Expect header, even for a 5000-byte body.
  EXPECT_EQ(seen_expect, "unset");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body, post.body);

  auto z = http::send(get(origin + "/gz"));
  ASSERT_TRUE(z) << z.error().text;
  // The expected text shows that send undoes the gzip Content-Encoding before returning the body.
  EXPECT_EQ(z->body, "hello gzip world");
}

// A 429 is a failure at the head stage, and the endless chunked body is never read.
TEST(Http, RefusedStatusIsReportedWithoutReadingTheBody) {
  FakeServer fake;
  // The body never ends: reading it would run into the time-out.
  fake.server.Get("/denied", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      std::this_thread::sleep_for(50ms);
      return sink.is_writable();
    });
  });
  const std::string origin = fake.start();
  auto r = get(origin + "/denied");
  r.timeout = 3s;
  bool hook_called = false;
  // The assignment sets the flag and returns true, so a call would be seen and would not stop the
  // exchange.
  r.on_head = [&](const http::Head&) { return hook_called = true; };
  auto got = http::send(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "status code 429");
  EXPECT_EQ(got.error().status, 429);
  EXPECT_EQ(got.error().cause, http::Cause::Refused);
  EXPECT_EQ(got.error().stage, http::Stage::Head);
  EXPECT_FALSE(got.error().timed_out);
  // The head hook is not called for a refused status.
  EXPECT_FALSE(hook_called);
}

// read_error_body picks the statuses whose body is kept. 400 and 404 are kept with the secret
// masked. 429 and 500 are excluded by the predicate. /big and /endless are dropped because they
// are too long or unfinished.
TEST(Http, RefusalBodyIsReadOnlyWhereAskedAndBounded) {
  FakeServer fake;
  fake.server.Post(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content(R"({"error":{"message":"why: key=SECRET"}})", "application/json");
  });
  fake.server.Post("/big", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(std::string(70000, 'x'), "text/plain");
  });
  fake.server.Post("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write("x", 1);
      std::this_thread::sleep_for(50ms);
      return sink.is_writable();
    });
  });
  const std::string origin = fake.start();
  struct Case {
    std::string path;
    std::optional<std::string> body;
  } cases[] = {
      {"/status/400", R"({"error":{"message":"why: key=***"}})"},
      {"/status/404", R"({"error":{"message":"why: key=***"}})"},
      {"/status/429", std::nullopt},  // not asked for: the exchange ends at the head
      {"/status/500", std::nullopt},
      {"/big", std::nullopt},      // past the bound
      {"/endless", std::nullopt},  // not whole within the time-out
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = "POST";
    r.url = origin + c.path;
    r.timeout = 1s;
    r.secrets = {"SECRET"};
    // Keeps bodies for 4xx except 429; for example 404 gives true and 500 gives false.
    r.read_error_body = [](long status) { return status >= 400 && status < 500 && status != 429; };
    auto got = http::send(r);
    ASSERT_FALSE(got) << c.path;
    // Even when the body is kept, the text is only the status code, and the body goes in its own
    // field.
    EXPECT_EQ(got.error().text, "status code " + std::to_string(*got.error().status)) << c.path;
    EXPECT_EQ(got.error().stage, http::Stage::Head) << c.path;
    EXPECT_EQ(got.error().body, c.body) << c.path;
  }
}

// Each peer sends something that is not a valid HTTP status line, either directly or after a
// redirect from the fake server. Every case gives the same Protocol failure at the head stage.
TEST(Http, ReplyThatIsNotHttpIsABadStatus) {
  test::RawServer garbage("hello there\r\n\r\n", "127.0.0.1");
  test::RawServer ssh("SSH-2.0-OpenSSH_9.2\r\n", "127.0.0.1");
  test::RawServer bad_line("HTTP/1.1 abc\r\n\r\n", "127.0.0.1");
  FakeServer fake;
  fake.server.Get("/to-garbage", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(garbage.origin() + "/x");
  });
  const std::string origin = fake.start();
  for (const std::string& url : {garbage.origin() + "/", ssh.origin() + "/", bad_line.origin() + "/",
                                 origin + "/to-garbage"}) {
    auto got = http::send(get(url));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().text, "Bad Status: malformed status line") << url;
    EXPECT_EQ(got.error().stage, http::Stage::Head) << url;
    EXPECT_EQ(got.error().cause, http::Cause::Protocol) << url;
  }
}

// Covers a refused connection, an unsupported scheme, a TLS handshake against plain HTTP,
// time-outs before and during the body, and peers that hang up.
TEST(Http, TransportFailuresNameTheirKindAndStage) {
  // A port with no listener, so the connect is refused.
  const int port = test::unused_port();
  auto refused = http::send(get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Connection Failed: Connect error: Connection refused (os error 111)");
  EXPECT_EQ(refused.error().stage, http::Stage::Connect);
  EXPECT_EQ(refused.error().cause, http::Cause::Connect);

  auto bad_scheme = http::send(get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad_scheme);
  EXPECT_EQ(bad_scheme.error().stage, http::Stage::Connect);
  EXPECT_EQ(bad_scheme.error().text, "Network Error: unsupported URL scheme");
  EXPECT_EQ(bad_scheme.error().cause, http::Cause::Other);

  FakeServer fake;
  fake.server.Get("/slow-head", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("late", "text/plain");
  });
  fake.server.Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
    // The first call sends "start" so the head and some body arrive. The next call sleeps past the
    // 400 ms time-out, so the failure falls in the body stage.
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("start", 5);
        return true;
      }
      std::this_thread::sleep_for(1500ms);
      sink.done();
      return true;
    });
  });
  const std::string origin = fake.start();
  auto r = get(origin + "/slow-head");
  // Only r gets the short time-out; the TLS probe below builds its own request with the default
  // ten seconds.
  r.timeout = 400ms;
  // Speaking TLS to a plain HTTP server fails in the handshake.
  auto tls = http::send(get("https://127.0.0.1:" + std::to_string(fake.port()) + "/slow-head"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text, "Connection Failed: TLS error: handshake failed");
  EXPECT_EQ(tls.error().stage, http::Stage::Connect);
  EXPECT_EQ(tls.error().cause, http::Cause::Connect);

  auto head = http::send(r);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().text, "Network Error: timed out reading response");
  EXPECT_EQ(head.error().stage, http::Stage::Head);
  EXPECT_TRUE(head.error().timed_out);
  EXPECT_EQ(head.error().cause, http::Cause::TimedOut);

  r.url = origin + "/slow-body";
  auto body = http::send(r);
  ASSERT_FALSE(body);
  // Body-stage time-outs carry no "Network Error: " prefix, unlike the head-stage text above.
  EXPECT_EQ(body.error().text, "timed out reading response");
  EXPECT_EQ(body.error().stage, http::Stage::Body);
  EXPECT_TRUE(body.error().timed_out);
  EXPECT_EQ(body.error().cause, http::Cause::TimedOut);

  // A peer that hangs up: before any reply, and in the middle of the body.
  test::RawServer hang_up("", "127.0.0.1");
  // The head promises 10 bytes but only 3 follow before the peer closes.
  test::RawServer short_body("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "127.0.0.1");
  auto nothing = http::send(get(hang_up.origin() + "/"));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().stage, http::Stage::Head);
  EXPECT_EQ(nothing.error().cause, http::Cause::Broken);
  auto cut = http::send(get(short_body.origin() + "/"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text, "Network Error: the connection closed before the end of the body");
  EXPECT_EQ(cut.error().stage, http::Stage::Body);
  EXPECT_EQ(cut.error().cause, http::Cause::Broken);
}

// /hop/n redirects to /hop/(n-1), so /hop/5 lands after five redirects and /hop/6 needs one too
// many.
TEST(Http, RedirectsAreFollowedUpToFiveAndOnlyToHttp) {
  FakeServer fake;
  fake.server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("landed", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
      // The redirect's own body is discarded; only the final reply's body is returned.
      res.set_content("redirect body", "text/plain");
    }
  });
  fake.server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file");
  });
  fake.server.Post("/post-redirect", [](const httplib::Request&, httplib::Response& res) {
    // /hop is registered only for GET, so reaching "landed" shows the POST was re-sent as a GET
    // after the 303.
    res.set_redirect("/hop/0", 303);
  });
  const std::string origin = fake.start();

  auto five = http::send(get(origin + "/hop/5"));
  ASSERT_TRUE(five) << five.error().text;
  EXPECT_EQ(five->body, "landed");

  auto six = http::send(get(origin + "/hop/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error().text, "Too Many Redirects");
  EXPECT_EQ(six.error().cause, http::Cause::Protocol);

  auto ftp = http::send(get(origin + "/to-ftp"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().text, "Bad Header: redirect to an unsupported URL scheme");
  EXPECT_EQ(ftp.error().cause, http::Cause::Protocol);

  http::Request post;
  post.method = "POST";
  post.url = origin + "/post-redirect";
  post.body = "{}";
  auto p = http::send(post);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->body, "landed");
}

// Cases cover a body exactly at the cap, one byte over, zero with a zero cap, and 70000 against
// 65536.
TEST(Http, BodyCapAndHeadHook) {
  FakeServer fake;
  fake.server.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "text/plain");
  });
  const std::string origin = fake.start();
  struct Case {
    std::size_t size, cap;
    bool ok;
  } cases[] = {{100, 100, true}, {101, 100, false}, {0, 0, true}, {70000, 65536, false}};
  for (const auto& c : cases) {
    auto r = get(origin + "/bytes/" + std::to_string(c.size));
    r.max_body_bytes = c.cap;
    auto got = http::send(r);
    ASSERT_EQ(got.has_value(), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(got->body.size(), c.size);
    } else {
      EXPECT_EQ(got.error().text, "response too big for into_string");
      EXPECT_TRUE(got.error().too_big);
      EXPECT_EQ(got.error().cause, http::Cause::TooBig);
      EXPECT_EQ(got.error().stage, http::Stage::Body);
    }
  }

  auto r = get(origin + "/bytes/5000");
  // The hook returns false when the type is text/plain, so this reply stops at the head and send
  // still succeeds.
  r.on_head = [](const http::Head& h) { return h.header("Content-Type") != "text/plain"; };
  auto stopped = http::send(r);
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_TRUE(stopped->stopped_at_head);
  EXPECT_EQ(stopped->head.status, 200);
  // Stopping at the head leaves the body empty, and the result is flagged as stopped rather than
  // failed.
  EXPECT_TRUE(stopped->body.empty());
}

// A cancel ends the exchange wherever it waits, soon after it comes and long
// before the time-out, as a failure of its own kind; a cancel that never
// comes leaves the exchange as it was.
TEST(Http, ACancelEndsTheExchangeWhereverItWaits) {
  // SilentServer accepts connections but never replies, so only the cancel or the time-out can end
  // these exchanges.
  test::SilentServer silent("127.0.0.1");
  FakeServer fake;
  fake.server.Get("/endless-body", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) sink.write("start", 5);
      std::this_thread::sleep_for(50ms);
      return sink.is_writable();
    });
  });
  const std::string origin = fake.start();
  const std::string silent_url = silent.origin() + "/";
  const std::string silent_tls_url = "https" + silent.origin().substr(4) + "/";
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds cancel_after;  // negative: never
    std::chrono::milliseconds timeout;
    http::Cause cause;
    http::Stage stage;
  } cases[] = {
      {"before it is sent", silent_url, 0ms, 30s, http::Cause::Cancelled, http::Stage::Connect},
      {"in the TLS handshake", silent_tls_url, 300ms, 30s, http::Cause::Cancelled, http::Stage::Connect},
      {"waiting for the reply", silent_url, 300ms, 30s, http::Cause::Cancelled, http::Stage::Head},
      {"reading the body", origin + "/endless-body", 300ms, 30s, http::Cause::Cancelled, http::Stage::Body},
      {"never: the time-out still ends it", silent_url, -1ms, 400ms, http::Cause::TimedOut, http::Stage::Head},
  };
  for (const auto& c : cases) {
    auto r = get(c.url);
    r.timeout = c.timeout;
    r.secrets = {"SECRET"};
    const auto start = std::chrono::steady_clock::now();
    // A negative cancel_after never cancels. 0ms cancels on the first poll, before anything is
    // sent. Otherwise the poll turns true once that much time has passed since start.
    r.cancelled = [&] { return c.cancel_after >= 0ms && std::chrono::steady_clock::now() - start >= c.cancel_after; };
    auto got = http::send(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().cause, c.cause) << c.name << ": " << got.error().text;
    EXPECT_EQ(got.error().stage, c.stage) << c.name;
    if (c.cause == http::Cause::Cancelled) {
      EXPECT_EQ(got.error().text, http::CANCELLED_TEXT) << c.name;
      EXPECT_FALSE(got.error().timed_out) << c.name;
      // Cancelled cases must end within two seconds of the cancel, far short of their 30 s
      // time-out.
      EXPECT_LT(took, c.cancel_after + 2s) << c.name;  // "at once", with room for a busy machine
    }
  }
}

// A name server that never answers holds a lookup for the resolver's whole
// time-out (10 s here); a cancel must not wait for it.
TEST(Http, ACancelEndsAStalledNameLookup) {
  // Creating the namespace requires root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The helper returns an empty string on success and a reason to skip otherwise.
  if (const std::string why = test::enter_network_with_a_silent_name_server(); !why.empty()) GTEST_SKIP() << why;
  auto r = get("http://stalled.example.org/");
  r.timeout = 60s;
  const auto start = std::chrono::steady_clock::now();
  r.cancelled = [&] { return std::chrono::steady_clock::now() - start >= 300ms; };
  auto got = http::send(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cause, http::Cause::Cancelled) << got.error().text;
  EXPECT_EQ(got.error().stage, http::Stage::Connect);
  // Three seconds is well under the ten-second resolver time-out, so the lookup itself was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Http, SecretsAreMasked) {
  // Each occurrence is replaced on its own, so "KEYKEY" turns into six asterisks.
  EXPECT_EQ(http::mask_secrets("a KEY b KEYKEY", {"KEY", ""}), "a *** b ******");
  EXPECT_EQ(http::mask_secrets("nothing", {}), "nothing");
  // A secret that is part of the mask itself does not loop.
  EXPECT_EQ(http::mask_secrets("x*y", {"*"}), "x***y");
}

}  // namespace
}  // namespace tw

/*
 * Tests strip_html's text extraction and web_fetch. web_fetch checks a {"url": ...} argument,
 * fetches over HTTP and returns either the content, content type, truncation flag and url, or an
 * error object. FakeSite serves fixed routes from a loopback httplib server, so redirects, content
 * types, size limits and body decoding are checked end to end. Raw and silent servers cover
 * malformed replies, refused connections and cancellation through tool_web_fetch's stop predicate.
 */
#include "tools/web.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_server.hpp"
#include "support/raw_server.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

// Each tag becomes a single space, runs of white space collapse, and the ends are trimmed. Script
// and style bodies are dropped up to an exact closing tag, with case ignored in the tag name, and
// an unclosed one drops the rest of the input. A '<' that never closes also ends the text,
// entities stay as written, and other UTF-8 passes through.
TEST(StripHtml, Cases) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"x<b>y</b>z", "x y z"},
      {"<p>word</p>", "word"},
      {"a  \t\n\n b", "a b"},
      {"a\xC2\xA0\xE3\x80\x80" "b", "a b"},  // Unicode white space
      {"before<script>if (a < b) { x(); }</script>after", "beforeafter"},
      {"A<SCRIPT type=x>code</Script>B", "AB"},
      {"a<styles>hidden</styles>still hidden</style>b", "ab"},
      {"a<style>x</style >still skipped", "a"},
      {"a<script>never closed", "a"},
      {"1 < 2 and more", "1"},
      {"a > b", "a b"},
      {"<!-- note --> text <!DOCTYPE html>", "text"},
      {"&amp; &lt;kept&gt;", "&amp; &lt;kept&gt;"},
      {"  <div>\n  Hello,\n  <span>world</span>!\n</div>  ", "Hello, world !"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"<scrip>t", "t"},
      {"<", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html(c.html), c.text) << c.html;
}

// Non-object arguments and non-string urls both count as missing. The scheme test is
// case-sensitive. The loopback test matches words anywhere in the text, even in a query string.
TEST(WebFetch, ArgumentAndUrlChecks) {
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {nullptr, "Missing 'url' argument"},
      {Json::array({"http://example.com"}), "Missing 'url' argument"},
      {{{"url", 5}}, "Missing 'url' argument"},
      {{{"url", "HTTP://example.com"}}, "URL must start with http:// or https://"},
      {{{"url", "ftp://example.com/f"}}, "URL must start with http:// or https://"},
      {{{"url", "file:///etc/passwd"}}, "URL must start with http:// or https://"},
      {{{"url", "example.com"}}, "URL must start with http:// or https://"},
      {{{"url", "http://localhost:8080/"}}, "Cannot fetch localhost URLs"},
      {{{"url", "https://example.com/?next=localhost"}}, "Cannot fetch localhost URLs"},
      {{{"url", "http://127.0.0.1/"}}, "Cannot fetch localhost URLs"},
      {{{"url", "http://0.0.0.0:1/"}}, "Cannot fetch localhost URLs"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_fetch(c.args), Json({{"error", c.error}})) << c.args;
}

// Handlers run on the server's thread; /text stores the request's User-Agent in agent, which is
// read after all the fetches. origin is what start returns, and every case's url is built from it.
struct FakeSite {
  test::FakeServer fake{"127.0.0.2"};
  std::string agent;
  std::string origin;

  FakeSite() {
    auto& s = fake.server;
    s.Get("/text", [this](const httplib::Request& req, httplib::Response& res) {
      agent = req.get_header_value("User-Agent");
      res.set_content("plain  text\n", "text/plain; charset=utf-8");
    });
    s.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"a\": \"<b>\"}", "Application/JSON; Charset=UTF-8");
    });
    s.Get("/html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html><style>p{}</style><p>Hi <b>there</b></p></html>", "Text/HTML");
    });
    s.Get("/latin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("caf\xE9", "text/plain");
    });
    // An endless body: reading it would never finish.
    s.Get("/image", [](const httplib::Request&, httplib::Response& res) {
      // Each chunk waits 20 ms, and the provider goes on while the sink is writable. The expected
      // error shows the fetch rejects the type without waiting for a body that never ends.
      res.set_chunked_content_provider("Image/PNG", [](std::size_t, httplib::DataSink& sink) {
        sink.write("\x89PNG", 4);
        std::this_thread::sleep_for(20ms);
        return sink.is_writable();
      });
    });
    // The number in the path sets the body size, so the limits can be probed byte by byte.
    s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'b'), "text/plain");
    });
    s.Get("/straddle", [](const httplib::Request&, httplib::Response& res) {
      // 19999 ASCII bytes, then a two-byte character, so a cut at 20000 bytes would split that
      // character.
      res.set_content(std::string(19999, 'a') + "\xC3\xA9", "text/plain");
    });
    // Each step redirects to n - 1 until 0 answers, so /hop/n takes n redirects.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0)
        res.set_content("arrived", "text/plain");
      else
        res.set_redirect("/hop/" + std::to_string(n - 1));
    });
    // Redirects to a non-HTTP scheme, which the fetch must refuse.
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    origin = fake.start();
  }
};

Json fetch(const std::string& url) { return web_fetch(Json{{"url", url}}); }

// The shape of a successful result; truncated is false unless given.
Json page(const std::string& url, const std::string& content, const std::string& type, bool truncated = false) {
  return Json{{"content", content}, {"content_type", type}, {"truncated", truncated}, {"url", url}};
}

// Content types come back as sent, and only an HTML type is stripped. A byte that is not valid
// UTF-8 becomes the replacement character. Five redirects are followed and six fail, and a success
// reports the requested url, not the last hop.
TEST(WebFetch, AgainstALoopbackSite) {
  FakeSite site;
  const std::string& o = site.origin;
  struct Case {
    std::string path;
    Json expected;
  } cases[] = {
      {"/text", page(o + "/text", "plain  text\n", "text/plain; charset=utf-8")},
      {"/json", page(o + "/json", "{\"a\": \"<b>\"}", "Application/JSON; Charset=UTF-8")},
      {"/html", page(o + "/html", "Hi there", "Text/HTML")},
      {"/latin", page(o + "/latin", "caf\xEF\xBF\xBD", "text/plain")},
      {"/image", Json{{"error", "Cannot process content type: Image/PNG"}, {"url", o + "/image"}}},
      {"/missing", Json{{"error", "Failed to fetch " + o + "/missing: status code 404"}}},
      {"/hop/5", page(o + "/hop/5", "arrived", "text/plain")},
      {"/hop/6", Json{{"error", "Failed to fetch " + o + "/hop/6: Too Many Redirects"}}},
      {"/to-file",
       Json{{"error", "Failed to fetch " + o + "/to-file: Bad Header: redirect to an unsupported URL scheme"}}},
      {"/bytes/20000", page(o + "/bytes/20000", std::string(20000, 'b'), "text/plain")},
      {"/bytes/20001", page(o + "/bytes/20001", std::string(20000, 'b'), "text/plain", true)},
      {"/straddle", page(o + "/straddle", std::string(19999, 'a'), "text/plain", true)},
      {"/bytes/10485760", page(o + "/bytes/10485760", std::string(20000, 'b'), "text/plain", true)},
      {"/bytes/10485761", Json{{"error", "Failed to read response: response too big for into_string"}}},
  };
  // Content stops at 20000 bytes, backing off to the last whole character, and sets truncated. A
  // body of 10485760 bytes (10 × 1024 × 1024) is still read, but one more byte fails with a read
  // error that names no url. A rejected type's error carries the url.
  for (const auto& c : cases) EXPECT_EQ(fetch(o + c.path), c.expected) << c.path;
  // Every request carries the same fixed User-Agent.
  EXPECT_EQ(site.agent, "Tarnwick/0.15.0 (coding-assistant)");
}

// Without a Content-Type header the body counts as plain text, so its tag is not stripped.
TEST(WebFetch, MissingContentTypeIsPlainText) {
  test::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n<b>x");
  const std::string url = raw.origin() + "/bare";
  EXPECT_EQ(fetch(url), page(url, "<b>x", "text/plain"));
}

TEST(WebFetch, NetworkFailuresAndOtherLoopbackForms) {
  // unused_port gives a port with no listener, so the connect is refused; the expected text
  // includes the system's error.
  const std::string refused = "http://127.0.0.2:" + std::to_string(test::unused_port()) + "/";
  Json got = fetch(refused);
  ASSERT_TRUE(got.contains("error"));
  EXPECT_EQ(got["error"], "Failed to fetch " + refused + ": Connection Failed: Connect error: Connection refused (os error 111)");

  // A server that does not speak HTTP.
  test::RawServer ssh("SSH-2.0-OpenSSH_9.2\r\n");
  // The raw server's first line is not an HTTP status line, so the fetch fails on parsing it.
  const std::string not_http = ssh.origin() + "/";
  EXPECT_EQ(fetch(not_http), (Json{{"error", "Failed to fetch " + not_http + ": Bad Status: malformed status line"}}));

  // The refused-host test looks only at the text given.
  test::FakeServer v4;
  v4.server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  v4.start();
  // The host check compares text exactly, so an upper-case host passes it and is fetched from the
  // listening server.
  const std::string upper = "http://LOCALHOST:" + std::to_string(v4.port()) + "/";
  EXPECT_EQ(fetch(upper), page(upper, "ok", "text/plain"));
}

// Esc while a page is on its way (a server that has stalled): the fetch
// ends at once, not at its 60 s limit.
TEST(WebFetch, ACancelEndsTheFetchInFlight) {
  test::SilentServer silent;
  const auto start = std::chrono::steady_clock::now();
  // The predicate turns true 300 ms after the start; the fetch must check it while it waits for
  // the stalled server.
  const Json got = tool_web_fetch(Json{{"url", silent.origin() + "/slow"}},
                                  [&] { return std::chrono::steady_clock::now() - start >= 300ms; });
  EXPECT_EQ(got, (Json{{"error", "Cancelled by the user"}}));
  // The bound is far below the fetch's own limit, so passing it means the cancel took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace tw

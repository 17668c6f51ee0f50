// One HTTP/1.1 client for the Gemini API, web fetching and the Telegram bridge.
//
// Every request gets a fresh connection, follows up to 5 redirects (http and
// https only), accepts gzip, has a 30 s connect time-out and an overall
// time-out per call, and uses no proxy. A reply with status 400 or above is a
// failure ("status code N"); its body is read only where the caller asks for
// the service's reason. Failure texts are fixed
// phrases: they never quote the request URL, and every secret the caller names
// is masked in them as a second guard.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The final reply's status line and headers (redirect heads are not kept).
struct Head {
  long status = 0;
  Headers headers;
  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  Headers headers;
  std::string body;  // sent only with POST
  std::chrono::milliseconds timeout{30000};  // the whole exchange, body included
  // Longest body kept; a longer one fails with "response too big for into_string".
  std::size_t max_body_bytes = SIZE_MAX;
  // Called once with the final head before any body byte is kept; returning
  // false ends the exchange there without reading the body.
  std::function<bool(const Head&)> on_head;
  // Refused replies (status >= 400) whose body is wanted for the service's
  // reason; at most max_error_body_bytes of it are read. Others end at the head.
  std::function<bool(long status)> read_error_body;
  std::size_t max_error_body_bytes = 65536;
  // Texts (keys, tokens) that must never appear in a returned text.
  std::vector<std::string> secrets;
  // Asked before the request goes out and then at least every
  // CANCEL_CHECK_INTERVAL while the exchange waits; once it answers true the
  // exchange ends at once with Cause::Cancelled. Without it nothing is asked.
  std::function<bool()> cancelled;
};

// How long an exchange that can be cancelled waits on the network before it
// asks again: the cancel is a plain flag that nothing wakes the exchange for.
inline constexpr std::chrono::milliseconds CANCEL_CHECK_INTERVAL{50};

struct Response {
  Head head;
  std::string body;
  bool stopped_at_head = false;  // on_head declined the body
};

// Where the exchange broke off; callers word body failures differently.
enum class Stage : std::uint8_t {
  Connect,  // no connection was made (name resolution, refused, TLS, bad URL)
  Head,     // connected, but no acceptable reply head (status >= 400 included)
  Body,     // the head arrived; reading the body failed
};

// What kind of failure it was. Callers that treat failures differently go by
// this, never by the words or numbers of the text.
enum class Cause : std::uint8_t {
  Refused,   // a reply with status >= 400 (`status`)
  Dns,       // the host name did not resolve
  Connect,   // no connection or TLS session was made
  TimedOut,  // the time-out ran out, at any stage
  Broken,    // the connection broke off, or closed before the reply was whole
  Protocol,  // the reply was not acceptable HTTP (status line, redirects, encoding)
  TooBig,    // the body passed max_body_bytes
  Cancelled, // the request's cancel ended it; no reply will be taken
  Other,     // the request could not be made (URL, scheme, set-up) or failed otherwise
};

struct Error {
  std::string text;  // URL-free, secrets masked
  Stage stage = Stage::Connect;
  Cause cause = Cause::Other;
  bool timed_out = false;
  std::optional<long> status;  // set for a reply with status >= 400
  bool too_big = false;        // the body passed max_body_bytes
  // A refused reply's whole body, when read_error_body asked for it and it
  // arrived within its bound and the time-out (secrets masked).
  std::optional<std::string> body;
};

using Result = std::expected<Response, Error>;

// The exact text a body-size failure carries.
inline constexpr std::string_view TOO_BIG_TEXT = "response too big for into_string";
// The plain time-out text of a body that did not arrive in time.
inline constexpr std::string_view BODY_TIMEOUT_TEXT = "timed out reading response";
// The text of an exchange its cancel ended.
inline constexpr std::string_view CANCELLED_TEXT = "Request cancelled";

// Pluggable so clients can be pointed at fakes in tests.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result send(const Request& request) = 0;
};

// The libcurl transport; a process-wide instance that is never destroyed.
Transport& default_transport();

// Sends through the default transport.
Result send(const Request& request);

// Replaces every occurrence of each non-empty secret by "***".
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace tw::http

/*
 * Wraps http::send for the bridge's Bot API calls. post_json, get_text and get_bytes each build
 * one http::Request, list the bot token as a secret of that request, and pass it to exchange.
 * exchange turns an http error into a CallFailure and a success into the reply's body text. When
 * read_refusals is set, the body of a 4xx reply is kept, up to 64 KiB, so that callers can read
 * the service's reason for refusing.
 */
#include "telegram/transport.hpp"

#include "common/http.hpp"

namespace tw::telegram {
namespace {

void read_refusal_bodies(http::Request& r) {
  // Only 4xx bodies are kept, at most 65536 bytes. A 5xx reply keeps none.
  r.read_error_body = [](long status) { return status >= 400 && status < 500; };
  r.max_error_body_bytes = 65536;
}

// Copies the http error's text, whether it failed at the Body stage, the timeout flag, the status,
// the error body, and whether its cause was Cancelled. On success, only the body remains.
CallResult exchange(http::Request request) {
  auto got = http::send(request);
  if (!got) {
    const http::Error& e = got.error();
    return std::unexpected(CallFailure{e.text, e.stage == http::Stage::Body, e.timed_out, e.status, e.body,
                                       e.cause == http::Cause::Cancelled});
  }
  return std::move(got->body);
}

}  // namespace

CallResult post_json(const std::string& url, const Json& body, std::chrono::seconds timeout,
                     const std::string& token, bool read_refusals, const std::function<bool()>& cancelled) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = dump_json(body);
  r.timeout = timeout;
  r.secrets = {token};
  r.cancelled = cancelled;
  if (read_refusals) read_refusal_bodies(r);
  return exchange(std::move(r));
}

CallResult get_text(const std::string& url, std::chrono::seconds timeout, const std::string& token,
                    bool read_refusals) {
  http::Request r;
  r.url = url;
  r.timeout = timeout;
  r.secrets = {token};
  if (read_refusals) read_refusal_bodies(r);
  return exchange(std::move(r));
}

// The body is capped at max_bytes, and refusal bodies are not read. Every failure, including an
// oversized body, becomes none.
std::optional<std::string> get_bytes(const std::string& url, std::chrono::seconds timeout, std::size_t max_bytes,
                                     const std::string& token) {
  http::Request r;
  r.url = url;
  r.timeout = timeout;
  r.secrets = {token};
  r.max_body_bytes = max_bytes;
  auto got = exchange(std::move(r));
  if (!got) return std::nullopt;
  return std::move(*got);
}

}  // namespace tw::telegram

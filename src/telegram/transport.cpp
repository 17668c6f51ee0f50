#include "telegram/transport.hpp"

#include "common/http.hpp"

namespace tw::telegram {
namespace {

CallResult exchange(http::Request request) {
  auto got = http::send(request);
  if (!got) {
    const http::Error& e = got.error();
    return std::unexpected(CallFailure{e.text, e.stage == http::Stage::Body, e.timed_out, e.body});
  }
  return std::move(got->body);
}

}  // namespace

CallResult post_json(const std::string& url, const Json& body, std::chrono::seconds timeout,
                     const std::string& token, long read_refusal_status) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = dump_json(body);
  r.timeout = timeout;
  r.secrets = {token};
  if (read_refusal_status != 0) {
    r.read_error_body = [read_refusal_status](long status) { return status == read_refusal_status; };
    r.max_error_body_bytes = 65536;
  }
  return exchange(std::move(r));
}

CallResult get_text(const std::string& url, std::chrono::seconds timeout, const std::string& token) {
  http::Request r;
  r.url = url;
  r.timeout = timeout;
  r.secrets = {token};
  return exchange(std::move(r));
}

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

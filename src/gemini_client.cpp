/*
 * Sends one generateContent request per call and keeps, for each model, the instants of its
 * successful requests so that the per-minute and per-day limits from MODEL_TABLE are honoured.
 * Each availability check prunes expired instants first, so is_model_available, select_model and
 * time_until_slot work on current windows. generate_content asks time_until_slot, may wait, mends
 * the function turns when needed, and sends through the client's transport. It records an instant
 * only after a reply parses without an error object. Every error text it returns has the API key
 * masked out.
 */
#include "gemini_client.hpp"

#include <algorithm>

#include "gemini_turns.hpp"

namespace tw {

namespace {

// The API's own reason in a refusal body, when it has one.
std::optional<std::string> refusal_message(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto parsed = parse_generate_response(*body);
  // A body that does not parse, or that parses without a non-empty error message, gives none, so
  // the caller's text stays as it was.
  if (!parsed || !parsed->error || !parsed->error->message || parsed->error->message->empty()) return std::nullopt;
  return parsed->error->message;
}

void drop_older(std::vector<Instant>& list, Instant now, Duration window) {
  // An instant that is not before now is kept because now > t fails. With the 60 s window, t = 10
  // s is dropped at now = 70 s but kept at now = 69 s.
  std::erase_if(list, [&](Instant t) { return now > t && now - t >= window; });
}

}  // namespace

void prune_rate_windows(RateLimiter& limiter, Instant now) {
  drop_older(limiter.minute_requests, now, MINUTE_WINDOW);
  drop_older(limiter.day_requests, now, DAY_WINDOW);
}

GeminiClient::GeminiClient(std::string key, std::string origin, http::Transport& transport, Clock& clock)
    : api_key(std::move(key)), origin_(std::move(origin)), transport_(&transport), clock_(&clock) {
  // Limits are copied from MODEL_TABLE by index, so limiters[i] belongs to the model whose enum
  // value is i.
  for (std::size_t i = 0; i < MODEL_COUNT; ++i) {
    limiters[i].rpm = MODEL_TABLE[i].rpm;
    limiters[i].rpd = MODEL_TABLE[i].rpd;
  }
}

bool is_model_available(GeminiClient& client, GeminiModel model) {
  RateLimiter& l = client.limiter(model);
  prune_rate_windows(l, client.clock().now());
  // Both windows must have room. With rpm 5, five instants within the last minute make the model
  // unavailable even when the day window has space.
  return l.minute_requests.size() < l.rpm && l.day_requests.size() < l.rpd;
}

std::optional<GeminiModel> select_model(GeminiClient& client, bool pro_first) {
  // Each candidate's windows are pruned as it is checked; none is returned when every model is at
  // a limit.
  for (GeminiModel m : pro_first ? PRO_FIRST_ORDER : FLASH_FIRST_ORDER)
    if (is_model_available(client, m)) return m;
  return std::nullopt;
}

std::optional<Duration> time_until_slot(GeminiClient& client, GeminiModel model) {
  RateLimiter& l = client.limiter(model);
  const Instant now = client.clock().now();
  prune_rate_windows(l, now);
  // A full day window gives none rather than a wait, even though its oldest instant will expire
  // later.
  if (l.day_requests.size() >= l.rpd) return std::nullopt;
  if (l.minute_requests.size() < l.rpm) return Duration::zero();
  // The oldest minute instant frees the next slot, because instants are appended in time order. If
  // the oldest is 40 s old, the wait is 20 s.
  const Duration wait = Duration(MINUTE_WINDOW) - (now - l.minute_requests.front());
  // Clamped at zero, because a negative wait would make no sense to the caller.
  return std::max(wait, Duration::zero());
}

std::expected<GenerateResponse, GenerateError> generate_content(GeminiClient& client, GeminiModel model,
                                                                const GenerateRequest& request,
                                                                const std::function<bool()>& cancelled) {
  using Kind = GenerateError::Kind;
  const ModelSpec& spec = model_spec(model);
  // Every failure text goes through mask_secrets with this list, because the key is part of the
  // request URL.
  const std::vector<std::string> secrets{client.api_key};
  auto failure = [&](Kind kind, std::string text, http::Cause cause = http::Cause::Other,
                     std::optional<long> code = std::nullopt) {
    return std::unexpected(GenerateError{http::mask_secrets(std::move(text), secrets), kind, cause, code});
  };

  auto slot = time_until_slot(client, model);
  // Nothing is sent when the day window is full, so this failure uses up no request.
  if (!slot) return failure(Kind::DailyLimit, std::string(spec.display_name) + " daily limit exhausted");
  // Waits under a second are not worth a sleep: the request goes out at once.
  if (*slot >= std::chrono::seconds(1) && !wait_unless_cancelled(client.clock(), *slot, cancelled))
    return failure(Kind::Http, "API request failed: " + std::string(http::CANCELLED_TEXT), http::Cause::Cancelled);

  // Whatever left the conversation out of shape, the API would refuse it
  // now and every time after: it goes out mended. A sound one is not copied.
  std::optional<GenerateRequest> mended;
  // The request is copied only when it needs mending, and the caller's request is never changed.
  if (!keeps_function_turns(request.contents)) {
    mended = request;
    mend_function_turns(mended->contents);
  }

  http::Request req;
  req.method = "POST";
  // The key travels as a query parameter, which is why it is also given to the transport as a
  // secret.
  req.url = client.origin() + "/v1beta/models/" + std::string(spec.api_id) + ":generateContent?key=" + client.api_key;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = write_generate_request(mended ? *mended : request);
  req.timeout = GENERATE_TIMEOUT;
  req.max_body_bytes = MAX_REPLY_BYTES;
  // A bad request (a refused key, a tool mix the model won't take) says why in
  // its body; rate limits and server trouble need no reason.
  req.read_error_body = [](long status) { return status >= 400 && status < 500 && status != 429; };
  req.max_error_body_bytes = MAX_REFUSAL_BYTES;
  req.secrets = secrets;
  req.cancelled = cancelled;

  auto reply = client.transport().send(req);
  if (!reply) {
    const http::Error& e = reply.error();
    std::string text;
    // An oversized body is reported by its size. A failure at the body stage is reported as a read
    // failure, unless it timed out, in which case the transport's text stands alone.
    if (e.too_big)
      text = "Failed to parse response: response too big (over 32 MiB)";
    else if (e.stage == http::Stage::Body)
      text = "Failed to parse response: " + (e.timed_out ? e.text : "Failed to read JSON: " + e.text);
    else
      text = "API request failed: " + e.text;
    // For a 4xx refusal other than 429 the body was read, and the API's own reason is appended
    // after the transport text.
    if (auto message = refusal_message(e.body)) text += ": " + *message;
    return failure(Kind::Http, std::move(text), e.cause, e.status);
  }

  auto parsed = parse_generate_response(reply->body);
  // Unreadable means the whole body arrived but is not valid JSON for a reply.
  if (!parsed) return failure(Kind::Unreadable, "Failed to parse response: Failed to read JSON: " + parsed.error());
  if (parsed->error) {
    const ApiError& e = *parsed->error;
    std::optional<long> code;
    if (e.code) code = long(*e.code);
    return failure(Kind::Api,
                   "API error: " + (e.message ? *e.message : e.status ? *e.status : std::string("Unknown API error")),
                   http::Cause::Other, code);
  }

  // Reached only on success, so failed and refused exchanges leave both windows unchanged. The
  // instant is taken after the reply arrives, not when the request was sent.
  RateLimiter& l = client.limiter(model);
  const Instant now = client.clock().now();
  l.minute_requests.push_back(now);
  l.day_requests.push_back(now);
  return std::move(*parsed);
}

}  // namespace tw

/*
 * Sends one round's request and recovers by the class of each failure. classify_request_error
 * sorts a failure into Rate, Network or Other by its kind, HTTP cause and code.
 * request_with_recovery rebuilds the request from the RoundRequest on each attempt and loops. A
 * rate refusal first waits once for the model's next slot, then moves to the next available model
 * in table order, then waits with doubling backoff and picks again. A network failure gets one
 * retry, and anything else, a cancel or a spent backoff returns the last failure.
 */
#include "agent/recovery.hpp"

#include <algorithm>
#include <chrono>

namespace tw {

namespace {

template <std::size_t N>
bool listed(const std::array<long, N>& codes, std::optional<long> code) {
  // A failure without a code is never listed, so it falls to Other.
  return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
}

RequestErrorClass class_of_code(std::optional<long> code) {
  if (listed(RATE_ERROR_CODES, code)) return RequestErrorClass::Rate;
  if (listed(NETWORK_ERROR_CODES, code)) return RequestErrorClass::Network;
  return RequestErrorClass::Other;
}

// The first model after `current` in table order that has room.
std::optional<GeminiModel> fallback_model(GeminiClient& client, GeminiModel current) {
  // Starting one past current, it never returns current or a model before it; the last model in
  // the table has no fallback.
  for (std::size_t i = model_index(current) + 1; i < MODEL_COUNT; ++i) {
    auto m = static_cast<GeminiModel>(i);
    if (is_model_available(client, m)) return m;
  }
  return std::nullopt;
}

}  // namespace

RequestErrorClass classify_request_error(const GenerateError& error) {
  switch (error.kind) {
    case GenerateError::Kind::Api:
      return class_of_code(error.code);
    case GenerateError::Kind::Http:
      // Only a refusal is sorted by its code; a connect failure, timeout or broken connection is
      // Network whatever its code.
      switch (error.cause) {
        case http::Cause::Refused:
          return class_of_code(error.code);
        case http::Cause::Connect:
        case http::Cause::TimedOut:
        case http::Cause::Broken:
          return RequestErrorClass::Network;
        default:
          return RequestErrorClass::Other;
      }
    default:
      return RequestErrorClass::Other;
  }
}

Result<GenerateResponse> request_with_recovery(GeminiClient& client, const RoundRequest& round, GeminiModel model,
                                               bool pro_first, const EventSender& events,
                                               const std::function<bool()>& cancelled) {
  using std::chrono::seconds;
  // One short wait per model: a rate wait or network retry sets it and switch_to clears it, so a
  // network failure right after a rate wait on the same model is not retried.
  bool retried = false;
  // Doubles after each all-models wait: 2, 4, 8, 16, 32, 64, then 128 is past the limit of 65, so
  // at most six backoff waits.
  std::uint64_t backoff = BACKOFF_START_SECS;
  auto status = [&](std::string text) { events.send(event::Status{std::move(text)}); };
  auto switch_to = [&](GeminiModel m) {
    model = m;
    events.send(event::Model{std::string(model_spec(m).display_name)});
    retried = false;
  };

  for (;;) {
    GenerateRequest request = build_generate_request(round.system_text, round.history, round.temperature, round.tools,
                                                     model, round.max_output_tokens);
    auto reply = generate_content(client, model, request, cancelled);
    if (reply) return std::move(*reply);
    const std::string& e = reply.error().text;
    // After a cancel the failure is returned as it is, never retried.
    if (cancelled && cancelled()) return fail(e);
    auto wait = [&](Duration d) { return wait_unless_cancelled(client.clock(), d, cancelled); };

    switch (classify_request_error(reply.error())) {
      case RequestErrorClass::Rate: {
        if (!retried) {
          auto slot = time_until_slot(client, model);
          if (slot) {
            const auto whole = std::chrono::duration_cast<seconds>(*slot).count();
            // A slot 0.4s away truncates to 0 and one 20s away is over the limit; both skip the
            // wait and go to a fallback.
            if (whole >= 1 && std::uint64_t(whole) <= MAX_RATE_WAIT_SECS) {
              status("Rate limited, waiting " + std::to_string(whole) + "s...");
              if (!wait(*slot)) return fail(e);
              retried = true;
              continue;
            }
          }
        }
        if (auto next = fallback_model(client, model)) {
          switch_to(*next);
          continue;
        }
        if (backoff < BACKOFF_LIMIT_SECS) {
          status("All models rate-limited, waiting " + std::to_string(backoff) + "s before retry...");
          if (!wait(seconds(backoff))) return fail(e);
          backoff *= 2;
          // After the wait the pick starts over in the round's first order rather than continuing
          // down the table.
          auto picked = select_model(client, pro_first);
          if (!picked) return fail("All models exhausted for today. Check /status.");
          switch_to(*picked);
          continue;
        }
        return fail(e + ". All models exhausted \u2014 try again later or check /status");
      }
      case RequestErrorClass::Network:
        if (!retried) {
          status("Network error, retrying...");
          if (!wait(seconds(NETWORK_RETRY_SECS))) return fail(e);
          retried = true;
          continue;
        }
        return fail(e + ". Check your network connection and try again");
      case RequestErrorClass::Other:
        return fail(e);
    }
  }
}

}  // namespace tw

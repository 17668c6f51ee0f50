// Sending one round's request through rate limits, busy models and network
// trouble: short waits on the same model, fallbacks down the model table,
// doubling backoff, one network retry.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.hpp"
#include "common/result.hpp"
#include "gemini_client.hpp"
#include "gemini_types.hpp"

namespace tw {

// Refusal codes (an HTTP status, or the code of the API's error object) that
// mean a busy or rate-limited model, and those that mean server trouble.
inline constexpr std::array<long, 2> RATE_ERROR_CODES{429, 503};
inline constexpr std::array<long, 3> NETWORK_ERROR_CODES{500, 502, 504};
inline constexpr std::uint64_t MAX_RATE_WAIT_SECS = 15;
inline constexpr std::uint64_t NETWORK_RETRY_SECS = 2;
inline constexpr std::uint64_t BACKOFF_START_SECS = 2;
inline constexpr std::uint64_t BACKOFF_LIMIT_SECS = 65;

enum class RequestErrorClass : std::uint8_t { Rate, Network, Other };

// Sorted by the failure's kind, never by its text: a refusal by its code; a
// connection that failed, broke off or timed out is a network failure; an
// exchange its cancel ended, a reply that cannot be read, and everything
// else, end the turn.
RequestErrorClass classify_request_error(const GenerateError& error);

// What every attempt of one round sends; the request is rebuilt from it each time.
struct RoundRequest {
  const std::vector<Content>& history;
  std::string system_text;
  float temperature = 0.7f;
  std::uint32_t max_output_tokens = 4096;
  std::optional<std::vector<RequestTool>> tools;  // build_tool_list's result
};

// `model` is the round's first pick and `pro_first` the order that pick used
// (used again after a backoff wait). Waits and model changes are announced as
// Status and Model events; the waits sleep on the client's clock. Once
// `cancelled` answers true the exchange in flight ends, no further attempt is
// made, a wait ends early, and the last failure is returned. An exchange
// ended by a cancel is never tried again.
Result<GenerateResponse> request_with_recovery(GeminiClient& client, const RoundRequest& round, GeminiModel model,
                                               bool pro_first, const EventSender& events,
                                               const std::function<bool()>& cancelled = {});

}  // namespace tw

// The Gemini client: per-model request windows, model choice and one
// generateContent round trip.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "gemini_models.hpp"
#include "gemini_types.hpp"

namespace tw {

inline constexpr std::string_view GEMINI_ORIGIN = "https://generativelanguage.googleapis.com";
inline constexpr std::chrono::seconds GENERATE_TIMEOUT{120};
inline constexpr std::chrono::seconds MINUTE_WINDOW{60};
inline constexpr std::chrono::seconds DAY_WINDOW{86400};
// The longest reply body read; a reply dense in small values costs many times its size to read.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t(32) << 20;
// The longest refusal body read for the API's reason.
inline constexpr std::size_t MAX_REFUSAL_BYTES = 65536;

// Monotonic instants of one model's successful requests, oldest first.
struct RateLimiter {
  std::vector<Instant> minute_requests;
  std::vector<Instant> day_requests;
  std::uint32_t rpm = 0;
  std::uint32_t rpd = 0;
};

// Drops instants 60 s (minute list) or 86400 s (day list) old or older.
void prune_rate_windows(RateLimiter& limiter, Instant now);

class GeminiClient {
 public:
  // The origin, transport and clock are parameters so tests can use fakes.
  explicit GeminiClient(std::string api_key, std::string origin = std::string(GEMINI_ORIGIN),
                        http::Transport& transport = http::default_transport(), Clock& clock = system_clock());

  std::string api_key;
  std::array<RateLimiter, MODEL_COUNT> limiters;  // by model index

  RateLimiter& limiter(GeminiModel m) { return limiters[model_index(m)]; }
  const std::string& origin() const { return origin_; }
  http::Transport& transport() const { return *transport_; }
  Clock& clock() const { return *clock_; }

 private:
  std::string origin_;
  http::Transport* transport_;
  Clock* clock_;
};

// Prunes the model's windows, then: fewer than rpm minute and rpd day instants.
bool is_model_available(GeminiClient& client, GeminiModel model);
// The first available model in Pro-first or Flash-first order.
std::optional<GeminiModel> select_model(GeminiClient& client, bool pro_first);
// None when the day window is full; else the wait until the minute window has room.
std::optional<Duration> time_until_slot(GeminiClient& client, GeminiModel model);

// A failed exchange: the text for people, and what kind of failure it was
// for the code that decides what to do next.
struct GenerateError {
  enum class Kind : std::uint8_t {
    DailyLimit,  // the model's day window is full; nothing was sent
    Http,        // the exchange failed (`cause`; `code` holds a refusal's status)
    Unreadable,  // the whole body arrived but is not a reply
    Api,         // the reply held an error object (`code` when it gave one)
  };
  std::string text;
  Kind kind = Kind::Http;
  http::Cause cause = http::Cause::Other;
  std::optional<long> code;
};

// One generateContent exchange; only a success is counted in the windows.
// Once `cancelled` answers true, the wait for the model's minute window and
// the exchange in flight end at once (an Http failure of cause Cancelled).
std::expected<GenerateResponse, GenerateError> generate_content(GeminiClient& client, GeminiModel model,
                                                                const GenerateRequest& request,
                                                                const std::function<bool()>& cancelled = {});

}  // namespace tw

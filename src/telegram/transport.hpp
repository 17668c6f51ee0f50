// The bridge's view of the shared HTTP client: a fresh connection per call,
// failure texts free of the request URL (which carries the bot token).
#pragma once
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace tw::telegram {

struct CallFailure {
  std::string text;
  bool while_reading_body = false;  // the head arrived, the body did not
  bool timed_out = false;
  std::optional<long> status;  // a reply with status 400 or above
  // The body of a refused reply, when the call asked for it and it was read whole.
  std::optional<std::string> refusal_body;
  bool cancelled = false;  // the call's cancel ended it
  // How a reply reader words this failure: the plain time-out text when the
  // body came too late, else as a JSON reading failure.
  std::string reader_text() const { return timed_out ? text : "Failed to read JSON: " + text; }
};
using CallResult = std::expected<std::string, CallFailure>;

// token: masked in every failure text as a second guard.
// read_refusals: a refused request (status 400 to 499) has the body that
// says why (at most 64 KiB) read into the failure.
// cancelled: once it answers true the call in flight ends at once.
// POST with a compact JSON body; the reply body as text.
CallResult post_json(const std::string& url, const Json& body, std::chrono::seconds timeout,
                     const std::string& token, bool read_refusals = false,
                     const std::function<bool()>& cancelled = {});
// GET; the reply body as text.
CallResult get_text(const std::string& url, std::chrono::seconds timeout, const std::string& token,
                    bool read_refusals = false);
// GET of at most max_bytes; none on any failure or a longer body.
std::optional<std::string> get_bytes(const std::string& url, std::chrono::seconds timeout, std::size_t max_bytes,
                                     const std::string& token);

}  // namespace tw::telegram

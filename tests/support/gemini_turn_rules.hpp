// How the live Gemini API judges a conversation's function turns and the
// responses they carry, for the fakes of the API: a request it would refuse is refused with its 400 and
// its words, so every test that sends a conversation also checks its shape.
// Written apart from the program's own repair, which it is there to check.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tw::test {

inline constexpr std::string_view CALL_TURN_PLACE =
    "Please ensure that function call turn comes immediately after a user turn or after a function response turn.";
inline constexpr std::string_view RESPONSE_TURN_PLACE =
    "Please ensure that function response turn comes immediately after a function call turn.";
inline constexpr std::string_view RESPONSE_COUNT =
    "Please ensure that the number of function response parts is equal to the number of function call parts of the "
    "function call turn.";

// The API's message for a request body whose "contents" break the rules; none when they keep them.
std::optional<std::string> turn_rule_refusal(const Json& body);
// The API's message for a function response whose "response" is not an object.
std::optional<std::string> response_value_refusal(const Json& body);
// Either of the two: what the fakes answer with 400.
std::optional<std::string> api_refusal(const Json& body);
// The API's reply body for a refused request.
std::string invalid_argument_body(std::string_view message);

}  // namespace tw::test

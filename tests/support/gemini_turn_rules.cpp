/*
 * Reproduces the API's validation of function turns for tests' fake servers. turn_rule_refusal
 * walks "contents" while carrying the previous content's call count and role;
 * response_value_refusal finds a functionResponse whose "response" is not an object. api_refusal
 * tries the two in that order, and invalid_argument_body wraps the chosen message in the API's 400
 * error body.
 */
#include "support/gemini_turn_rules.hpp"

namespace tw::test {

namespace {

std::size_t parts_with(const Json& content, const char* key) {
  std::size_t n = 0;
  const auto parts = content.find("parts");
  if (parts == content.end() || !parts->is_array()) return 0;
  // Counts object parts holding key; a missing or non-array "parts" counts 0.
  for (const Json& part : *parts) n += part.is_object() && part.contains(key);
  return n;
}

}  // namespace

std::optional<std::string> turn_rule_refusal(const Json& body) {
  const auto contents = body.find("contents");
  if (contents == body.end() || !contents->is_array()) return std::nullopt;
  std::size_t awaited = 0;  // calls of the content before, still to be answered
  std::string role_before;  // empty before the first content
  for (const Json& content : *contents) {
    const std::string role = content.is_object() ? content.value("role", "") : "";
    const std::size_t calls = role == "model" ? parts_with(content, "functionCall") : 0;
    const std::size_t responses = role == "user" ? parts_with(content, "functionResponse") : 0;
    // Example: [user text, model with 2 calls, user with 1 response] is refused at the third
    // content, since awaited is 2 and responses 1.
    if (awaited > 0 && responses != awaited) return std::string(RESPONSE_COUNT);
    if (awaited == 0 && responses > 0) return std::string(RESPONSE_TURN_PLACE);
    // Calls must follow a user content, plain or carrying responses; the first content has an
    // empty role_before and so may not call.
    if (calls > 0 && role_before != "user") return std::string(CALL_TURN_PLACE);
    awaited = calls;
    // A content without a role counts as "?", which is never "user".
    role_before = role.empty() ? "?" : role;
  }
  // Calls in the last content are still unanswered.
  if (awaited > 0) return std::string(RESPONSE_COUNT);
  return std::nullopt;
}

std::optional<std::string> response_value_refusal(const Json& body) {
  const auto contents = body.find("contents");
  if (contents == body.end() || !contents->is_array()) return std::nullopt;
  for (std::size_t i = 0; i < contents->size(); ++i) {
    const Json& content = (*contents)[i];
    const auto parts = content.is_object() ? content.find("parts") : content.end();
    if (!content.is_object() || parts == content.end() || !parts->is_array()) continue;
    for (std::size_t j = 0; j < parts->size(); ++j) {
      const Json& part = (*parts)[j];
      const auto fr = part.is_object() ? part.find("functionResponse") : part.end();
      if (!part.is_object() || fr == part.end() || !fr->is_object()) continue;
      const auto response = fr->find("response");
      // A missing response or an object passes; only the first offender is reported.
      if (response == fr->end() || response->is_object()) continue;
      const std::string at = "contents[" + std::to_string(i) + "].parts[" + std::to_string(j) + "].function_response";
      if (response->is_array())
        return "Invalid JSON payload received. Unknown name \"response\" at '" + at +
               "': Proto field is not repeating, cannot start list.";
      // A response "ok" at contents[2].parts[0] yields "Invalid value at
      // 'contents[2].parts[0].function_response.response' (…), \"ok\"".
      return "Invalid value at '" + at + ".response' (type.googleapis.com/google.protobuf.Struct), " + response->dump();
    }
  }
  return std::nullopt;
}

std::optional<std::string> api_refusal(const Json& body) {
  // A body breaking both kinds of rule gets the turn message.
  if (auto refusal = turn_rule_refusal(body)) return refusal;
  return response_value_refusal(body);
}

std::string invalid_argument_body(std::string_view message) {
  return Json{{"error", {{"code", 400}, {"message", std::string(message)}, {"status", "INVALID_ARGUMENT"}}}}.dump();
}

}  // namespace tw::test

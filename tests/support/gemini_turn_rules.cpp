#include "support/gemini_turn_rules.hpp"

namespace tw::test {

namespace {

std::size_t parts_with(const Json& content, const char* key) {
  std::size_t n = 0;
  const auto parts = content.find("parts");
  if (parts == content.end() || !parts->is_array()) return 0;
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
    if (awaited > 0 && responses != awaited) return std::string(RESPONSE_COUNT);
    if (awaited == 0 && responses > 0) return std::string(RESPONSE_TURN_PLACE);
    if (calls > 0 && role_before != "user") return std::string(CALL_TURN_PLACE);
    awaited = calls;
    role_before = role.empty() ? "?" : role;
  }
  if (awaited > 0) return std::string(RESPONSE_COUNT);
  return std::nullopt;
}

std::string invalid_argument_body(std::string_view message) {
  return Json{{"error", {{"code", 400}, {"message", std::string(message)}, {"status", "INVALID_ARGUMENT"}}}}.dump();
}

}  // namespace tw::test

/*
 * Checks and repairs the order of function calls and function responses in a conversation.
 * keeps_function_turns walks the contents once and rejects at the first content that breaks the
 * pairing. mend_function_turns rebuilds the list in a new vector and carries plain contents
 * through unchanged. Within that rebuild, answer_calls pairs responses with the call turn just
 * placed, place_call_turn joins calls to the model contents before them, and told turns whatever
 * cannot be paired into user text. When the list already keeps the rules, mend_function_turns
 * returns false and leaves it as it was.
 */
#include "gemini_turns.hpp"

#include <optional>

#include "common/json.hpp"

namespace tw {

namespace {

std::size_t count_calls(const Content& c) {
  std::size_t n = 0;
  // Counts only call parts; text parts beside them do not count.
  for (const Part& p : c.parts) n += p.function_call() != nullptr;
  return n;
}

std::size_t count_responses(const Content& c) {
  std::size_t n = 0;
  for (const Part& p : c.parts) n += p.function_response() != nullptr;
  return n;
}

// A content with no role matches no role.
bool is_role(const Content& c, std::string_view role) { return c.role && *c.role == role; }

// A call or a response that can no longer stand as one, said in words. It
// goes to the model as the user's text, so it is never taken for something
// the model did in this conversation.
Part told(const Part& part) {
  if (const FunctionCall* call = part.function_call())
    return text_part("[Earlier tool call: " + call->name + " " + dump_json(call->args) + "]");
  if (const FunctionResponse* response = part.function_response())
    return text_part("[Earlier tool result of " + response->name + ": " + dump_json(response->response) + "]");
  return part;
}

Content told(Content content) {
  for (Part& p : content.parts)
    if (p.function_call() || p.function_response()) p = told(p);
  content.role = "user";
  return content;
}

Part unanswered(const std::string& name) {
  // Goes through function_response_part, so the error text is carried under an "error" key of an
  // object.
  return function_response_part(name, Json{{"error", std::string(UNANSWERED_CALL_ERROR)}});
}

Content unanswered_responses(const Content& call_turn) {
  Content out{std::string("user"), {}};
  for (const Part& p : call_turn.parts)
    if (const FunctionCall* call = p.function_call()) out.parts.push_back(unanswered(call->name));
  return out;
}

// `responses` follows the call turn at the end of `out`.
void answer_calls(std::vector<Content>& out, Content responses) {
  std::vector<std::string> names;
  for (const Part& p : out.back().parts)
    if (const FunctionCall* call = p.function_call()) names.push_back(call->name);
  // Equal counts are taken as already paired, without checking names, so two calls and two
  // responses pass through as they are.
  if (names.size() == count_responses(responses)) {
    out.push_back(std::move(responses));
    return;
  }
  std::vector<std::optional<Part>> answers(names.size());
  std::vector<Part> others, left_over;
  for (Part& p : responses.parts) {
    const FunctionResponse* r = p.function_response();
    if (!r) {
      others.push_back(std::move(p));
      continue;
    }
    std::size_t i = 0;
    while (i < names.size() && (answers[i] || names[i] != r->name)) ++i;
    if (i < names.size())
      answers[i] = std::move(p);
    else
      left_over.push_back(told(p));
  }
  Content answered{std::string("user"), {}};
  for (std::size_t i = 0; i < names.size(); ++i)
    answered.parts.push_back(answers[i] ? std::move(*answers[i]) : unanswered(names[i]));
  for (Part& p : others) answered.parts.push_back(std::move(p));
  out.push_back(std::move(answered));
  // Unmatched responses follow as a separate user content of text, so the response turn's count
  // still equals the call count.
  if (!left_over.empty()) out.push_back(Content{std::string("user"), std::move(left_over)});
}

// `out` never ends with a call turn here: its calls were answered first.
void place_call_turn(std::vector<Content>& out, Content calls) {
  std::size_t start = out.size();
  while (start > 0 && is_role(out[start - 1], "model")) --start;
  // Calls must follow a user content; when none comes before the model run, the calls are told as
  // text instead.
  if (start == 0 || !is_role(out[start - 1], "user")) {
    out.push_back(told(std::move(calls)));
    return;
  }
  if (start == out.size()) {
    out.push_back(std::move(calls));
    return;
  }
  // What the model said before these calls, in contents of its own, and the
  // calls are one model turn.
  Content merged{std::string("model"), {}};
  for (std::size_t i = start; i < out.size(); ++i)
    for (Part& p : out[i].parts) merged.parts.push_back(std::move(p));
  for (Part& p : calls.parts) merged.parts.push_back(std::move(p));
  // The merged content replaces the whole model run, so a single model turn follows the user
  // content.
  out.resize(start);
  out.push_back(std::move(merged));
}

}  // namespace

bool is_call_turn(const Content& content) { return is_role(content, "model") && count_calls(content) > 0; }

bool is_response_turn(const Content& content) { return is_role(content, "user") && count_responses(content) > 0; }

bool keeps_function_turns(const std::vector<Content>& contents) {
  const std::size_t n = contents.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Content& c = contents[i];
    if (is_call_turn(c)) {
      if (i == 0 || !is_role(contents[i - 1], "user")) return false;
      if (i + 1 == n || !is_response_turn(contents[i + 1]) || count_responses(contents[i + 1]) != count_calls(c))
        return false;
    } else if (is_response_turn(c)) {
      if (i == 0 || !is_call_turn(contents[i - 1])) return false;
    }
  }
  return true;
}

bool mend_function_turns(std::vector<Content>& contents) {
  // A list that already keeps the rules costs one scan and no copy.
  if (keeps_function_turns(contents)) return false;
  std::vector<Content> out;
  out.reserve(contents.size() + 2);
  auto answer_open_calls = [&out] {
    // A call turn that is still last when another content arrives gets a turn of error responses,
    // one per call.
    if (!out.empty() && is_call_turn(out.back())) out.push_back(unanswered_responses(out.back()));
  };
  for (Content& c : contents) {
    if (is_response_turn(c)) {
      if (!out.empty() && is_call_turn(out.back()))
        answer_calls(out, std::move(c));
      else
        out.push_back(told(std::move(c)));
      continue;
    }
    answer_open_calls();
    if (is_call_turn(c))
      place_call_turn(out, std::move(c));
    else
      out.push_back(std::move(c));
  }
  // Calls at the very end are answered too, since a trailing call turn fails keeps_function_turns.
  answer_open_calls();
  contents = std::move(out);
  return true;
}

}  // namespace tw

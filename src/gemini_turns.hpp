// The API's rules for function turns, and the one repair that makes a
// conversation keep them. The API refuses, with 400, a conversation in which
// a model content holding calls does not come right after a user content, a
// user content holding function responses does not come right after the
// model content whose calls it answers, or the two differ in how many calls
// and responses they hold; a conversation that starts with calls is refused
// too. A refused conversation stays refused for every later request.
#pragma once
#include <string_view>
#include <vector>

#include "gemini_types.hpp"

namespace tw {

// The answer a call gets when nothing answered it.
inline constexpr std::string_view UNANSWERED_CALL_ERROR = "No result was recorded for this call; it may not have run.";

// A model content holding function calls.
bool is_call_turn(const Content& content);
// A user content holding function responses (an image beside them is not one).
bool is_response_turn(const Content& content);

bool keeps_function_turns(const std::vector<Content>& contents);

// Makes the contents keep the rules, changing only what breaks them, and
// says whether anything changed:
// - responses with no call right before them become user text that says what
//   the tool returned;
// - calls left without responses are answered as having no result;
// - when the numbers differ, responses are matched to calls by name: calls
//   left over are answered as above, responses left over are told as text;
// - calls after a model content join that content; calls with nothing before
//   them are told as user text.
bool mend_function_turns(std::vector<Content>& contents);

}  // namespace tw

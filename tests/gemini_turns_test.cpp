/*
 * Checks mend_function_turns and keeps_function_turns on hand-built conversations, rendering each
 * as short lines so that a mended result can be compared whole. api_accepts runs the same turn
 * rules the fake server applies, so each case shows that the check, the rules and the mender agree
 * on which conversations are broken.
 */
#include "gemini_turns.hpp"

#include <gtest/gtest.h>

#include "support/gemini_turn_rules.hpp"

namespace tw {
namespace {

// Each call's args name a file after its tool, so the text a call turns into when it is folded
// away is predictable.
Part call(const std::string& name) { return Part{FunctionCall{name, Json{{"path", name + ".txt"}}}, std::nullopt}; }
// The answer payload is {"ok": name}, which shows up in the text an orphaned answer becomes.
Part answer(const std::string& name) { return function_response_part(name, Json{{"ok", name}}); }
Part text(const std::string& t) { return text_part(t); }
Part image() { return Part{InlineData{"image/png", "AAA="}, std::nullopt}; }
Content user(std::vector<Part> parts) { return Content{std::string("user"), std::move(parts)}; }
Content model(std::vector<Part> parts) { return Content{std::string("model"), std::move(parts)}; }

// One line per content: its role, then its parts.
std::vector<std::string> shape(const std::vector<Content>& contents) {
  std::vector<std::string> out;
  for (const Content& c : contents) {
    std::string line = c.role.value_or("-") + ":";
    // Parts show as quoted text, "call name", "answer name" or "image" for anything else; an
    // answer whose response holds an error key gets (none), the mark of the mender's placeholder.
    for (const Part& p : c.parts) {
      line += " ";
      if (const std::string* t = p.text())
        line += "'" + *t + "'";
      else if (const FunctionCall* f = p.function_call())
        line += "call " + f->name;
      else if (const FunctionResponse* r = p.function_response())
        line += "answer " + r->name + (r->response.contains("error") ? " (none)" : "");
      else
        line += "image";
    }
    out.push_back(line);
  }
  return out;
}

// Wraps the contents as a request body and returns true when the turn rules find nothing to
// refuse.
bool api_accepts(const std::vector<Content>& contents) {
  Json list = Json::array();
  for (const Content& c : contents) list.push_back(to_json(c));
  return !test::turn_rule_refusal(Json{{"contents", list}});
}

TEST(FunctionTurns, BrokenConversationsAreMendedAndSoundOnesLeftAlone) {
  // Worked case: calls a, b, a met by answers a, b leave the third call unanswered, so it gets a
  // placeholder shown as "answer a (none)". When an answer to a has no call, it becomes user text
  // of its own after the turn that answers b.
  struct Case {
    std::string name;
    std::vector<Content> contents;
    std::vector<std::string> mended;  // empty: left as it is
  } cases[] = {
      {"sound, an image beside the answer",
       {user({text("look")}), model({call("read_image")}), user({answer("read_image"), image()}),
        model({text("a cat")}), user({text("thanks")})},
       {}},
      {"answers whose call was summarised away",
       {user({text("first")}), user({text("summary")}), user({answer("a"), image()}), model({text("done")})},
       {"user: 'first'", "user: 'summary'", "user: '[Earlier tool result of a: {\"ok\":\"a\"}]' image",
        "model: 'done'"}},
      {"a conversation that starts with a call",
       {model({call("a")}), user({answer("a")}), model({text("done")}), user({text("next")})},
       {"user: '[Earlier tool call: a {\"path\":\"a.txt\"}]'", "user: '[Earlier tool result of a: {\"ok\":\"a\"}]'",
        "model: 'done'", "user: 'next'"}},
      {"calls left without answers before a prompt",
       {user({text("do")}), model({text("on it"), call("a"), call("b")}), user({text("next")})},
       {"user: 'do'", "model: 'on it' call a call b", "user: answer a (none) answer b (none)", "user: 'next'"}},
      {"calls at the end",
       {user({text("do")}), model({call("a")})},
       {"user: 'do'", "model: call a", "user: answer a (none)"}},
      {"fewer answers than calls",
       {user({text("do")}), model({call("a"), call("b"), call("a")}), user({answer("a"), answer("b")})},
       {"user: 'do'", "model: call a call b call a", "user: answer a answer b answer a (none)"}},
      {"more answers than calls",
       {user({text("do")}), model({call("b")}), user({answer("a"), answer("b"), image()}), model({text("ok")})},
       {"user: 'do'", "model: call b", "user: answer b image", "user: '[Earlier tool result of a: {\"ok\":\"a\"}]'",
        "model: 'ok'"}},
      {"calls after what the model said in a content of its own",
       {user({text("do")}), model({text("first")}), model({text("then")}), model({call("a")}), user({answer("a")})},
       {"user: 'do'", "model: 'first' 'then' call a", "user: answer a"}},
      {"calls right after calls",
       {user({text("do")}), model({call("a")}), model({call("b")}), user({answer("b")})},
       {"user: 'do'", "model: call a", "user: answer a (none)", "model: call b", "user: answer b"}},
      {"calls after the model with nobody before it",
       {model({text("hello")}), model({call("a")}), user({answer("a")}), user({text("next")})},
       {"model: 'hello'", "user: '[Earlier tool call: a {\"path\":\"a.txt\"}]'",
        "user: '[Earlier tool result of a: {\"ok\":\"a\"}]'", "user: 'next'"}},
  };
  // For each case: the check and the API rules agree, mending reports a change exactly when one is
  // expected, the result is accepted, and a second mend finds nothing to do.
  for (auto& c : cases) {
    const std::vector<std::string> before = shape(c.contents);
    EXPECT_EQ(keeps_function_turns(c.contents), c.mended.empty()) << c.name;
    EXPECT_EQ(api_accepts(c.contents), c.mended.empty()) << c.name;
    // Mends a copy so that before and c.contents stay as given.
    std::vector<Content> contents = c.contents;
    EXPECT_EQ(mend_function_turns(contents), !c.mended.empty()) << c.name;
    EXPECT_EQ(shape(contents), c.mended.empty() ? before : c.mended) << c.name;
    EXPECT_TRUE(api_accepts(contents)) << c.name;
    EXPECT_FALSE(mend_function_turns(contents)) << c.name;
  }
}

TEST(FunctionTurns, WhatIsKeptOfAMendedTurnIsUnchanged) {
  Part signed_call = call("a");
  signed_call.thought_signature = "c2ln";
  std::vector<Content> contents = {user({text("do")}), model({text("on it"), signed_call}), user({text("next")})};
  // Mending adds a placeholder answer after the signed call, and that call keeps its thought
  // signature.
  mend_function_turns(contents);
  ASSERT_EQ(contents.size(), 4u);
  EXPECT_EQ(contents[1].parts[1].thought_signature, "c2ln");
  // The placeholder's response is a single error key with this fixed text.
  EXPECT_EQ(contents[2].parts[0].function_response()->response,
            (Json{{"error", "No result was recorded for this call; it may not have run."}}));
}

}  // namespace
}  // namespace tw

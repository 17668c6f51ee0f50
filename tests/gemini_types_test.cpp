/*
 * Checks how the Gemini request and reply records are read and written. It covers exact request
 * bodies, how floats become JSON numbers, which reply shapes parse and the exact error text for
 * those that do not, and how parts and usage counts come out. Written output is compared as whole
 * strings, so key order, key spelling and left-out keys all count.
 */
#include "gemini_types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw {
namespace {

// Records a test failure with the error text but returns an empty response, so the calling test
// keeps running.
GenerateResponse must_read(const std::string& body) {
  auto r = parse_generate_response(body);
  EXPECT_TRUE(r.has_value()) << body << " -> " << (r ? "" : r.error());
  return r ? *r : GenerateResponse{};
}

TEST(GeminiRecords, WholeRequestBodyWithThoughtSignatureRoundTrip) {
  // A Gemini 3 reply signs its function call; the signature must travel back.
  auto reply = must_read(
      R"({"candidates":[{"content":{"role":"model","parts":[)"
      R"({"functionCall":{"name":"read_file","args":{"path":"a.txt","b":1}},"thoughtSignature":"c2ln"}]},)"
      R"("finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":5}})");
  ASSERT_TRUE(reply.candidates && reply.candidates->size() == 1);
  const Content& model_turn = *(*reply.candidates)[0].content;
  ASSERT_EQ(model_turn.parts.size(), 1u);
  // The signature sits on the same part as its function call.
  EXPECT_EQ(model_turn.parts[0].thought_signature, "c2ln");

  std::vector<Content> history;
  history.push_back(Content{"user", {text_part("hi")}});
  // The model turn goes back into the history just as it was read.
  history.push_back(model_turn);
  Part image{InlineData{"image/png", "AAA="}, std::nullopt};
  history.push_back(Content{"user", {function_response_part("read_file", Json{{"content", "x"}}), image}});

  RequestTool decl;
  decl.function_declarations.push_back(
      FunctionDeclaration{"n", "d", Json{{"type", "object"}, {"properties", Json::object()}}});
  RequestTool search;
  search.google_search = Json::object();

  // Keys come out in alphabetical order at every level, with system_instruction spelt in snake
  // case; 0.7f is written as its exact double 0.699999988079071, and 2.5 Flash gets a thinking
  // budget of 1024.
  const std::string head =
      R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"},)"
      R"({"parts":[{"functionCall":{"args":{"b":1,"path":"a.txt"},"name":"read_file"},"thoughtSignature":"c2ln"}],"role":"model"},)"
      R"({"parts":[{"functionResponse":{"name":"read_file","response":{"content":"x"}}},)"
      R"({"inlineData":{"data":"AAA=","mimeType":"image/png"}}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":4096,"temperature":0.699999988079071,"thinkingConfig":{"thinkingBudget":1024}},)"
      R"("system_instruction":{"parts":[{"text":"sys"}]})";

  // Tools follow the shared head as the last key, in the order given.
  auto with_tools = build_generate_request("sys", history, 0.7f, std::vector<RequestTool>{decl, search},
                                           GeminiModel::Gemini25Flash, 4096);
  EXPECT_EQ(write_generate_request(with_tools),
            head + R"(,"tools":[{"functionDeclarations":[{"description":"d","name":"n","parameters":)"
                   R"({"properties":{},"type":"object"}}]},{"googleSearch":{}}]})");

  // With no tools the tools key is left out entirely.
  auto without_tools = build_generate_request("sys", history, 0.7f, std::nullopt, GeminiModel::Gemini25Flash, 4096);
  EXPECT_EQ(write_generate_request(without_tools), head + "}");
}

TEST(GeminiRecords, NumberForms) {
  struct Case {
    float temperature;
    GeminiModel model;
    std::string config;
  } cases[] = {
      {0.3f, GeminiModel::Gemini25FlashLite,
       R"({"maxOutputTokens":512,"temperature":0.30000001192092896,"thinkingConfig":{"thinkingBudget":512}})"},
      {1.0f, GeminiModel::Gemini31Pro, R"({"maxOutputTokens":512,"temperature":1.0,"thinkingConfig":{"thinkingBudget":2048}})"},
      {std::numeric_limits<float>::quiet_NaN(), GeminiModel::Gemini3Flash,
       R"({"maxOutputTokens":512,"temperature":null,"thinkingConfig":{"thinkingBudget":1024}})"},
      {std::numeric_limits<float>::infinity(), GeminiModel::Gemini3Flash,
       R"({"maxOutputTokens":512,"temperature":null,"thinkingConfig":{"thinkingBudget":1024}})"},
  };
  // A float is widened to double before writing, so 0.3f shows as 0.30000001192092896 while 1.0f
  // writes as 1.0, and NaN and infinity become null. The thinking budget follows the model: 512
  // for 2.5 Flash Lite, 1024 for 3 Flash, 2048 for 3.1 Pro.
  for (const auto& c : cases) {
    // maxOutputTokens comes from the last argument, 512 in every case.
    auto req = build_generate_request("s", {}, c.temperature, std::nullopt, c.model, 512);
    EXPECT_EQ(dump_json(to_json(req)["generationConfig"]), c.config);
  }
}

TEST(GeminiRecords, RepliesThatReadOrFail) {
  struct Case {
    std::string body;
    std::string error;  // empty: must read
  } cases[] = {
      {R"({})", ""},
      {R"({"promptFeedback":{"blockReason":"X"},"modelVersion":"m","candidates":[]})", ""},
      {R"({"candidates":[{"content":null,"finishReason":null}],"usageMetadata":null,"error":null})", ""},
      {R"({"candidates":[{"content":{"parts":[["positional"]]}}]})", ""},
      // Shapes the live API sends: a content without parts (MAX_TOKENS, STOP),
      // an empty parts list, a call of a tool without arguments.
      {R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})", ""},
      {R"({"candidates":[{"content":{"role":"model","parts":[]},"finishReason":"STOP"}]})", ""},
      {R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"name":"git_status"}}]}}]})", ""},
      {R"({"candidates":[{"content":{"role":"model","parts":null}}]})", ""},
      {R"({"promptFeedback":{"blockReason":"SAFETY","safetyRatings":[]}})", ""},
      {R"({"promptFeedback":{"blockReason":7}})", "invalid type: integer `7`, expected a string at line 1 column 34"},
      {R"({"candidates":[{"content":{"role":"model","parts":{}}}]})",
       "invalid type: map, expected a sequence at line 1 column 52"},
      {R"({"candidates":[{"finishReason":1}]})", "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"candidates":[],"candidates":[]})", "duplicate field `candidates` at line 1 column 32"},
      {R"({"candidates":[{"content":{"parts":[{"executableCode":{"code":"x"}}]}}]})",
       "data did not match any variant of untagged enum Part at line 1 column 67"},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"args":{}}}]}}]})",
       "data did not match any variant of untagged enum Part at line 1 column 64"},
      {R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"image/png"}}]}}]})",
       "data did not match any variant of untagged enum Part at line 1 column 75"},
      {R"({"usageMetadata":{"totalTokenCount":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {R"({"usageMetadata":{"totalTokenCount":null}})", "invalid type: null, expected u32 at line 1 column 40"},
      {R"({"error":{"code":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {"<html>", "expected value at line 1 column 1"},
  };
  // An empty object, unknown keys, nulls in optional fields and left-out parts all read. Refused
  // are wrong types, duplicate keys, unknown part kinds, a call without a name, inline data
  // without data, negative or null counts, 4294967296 (one past the 32-bit unsigned range) and
  // anything that is not JSON.
  for (const auto& c : cases) {
    auto r = parse_generate_response(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.body << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      // The error text ends with the line and column where reading stopped.
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

TEST(GeminiRecords, PartKindsAndUsage) {
  auto r = must_read(
      R"({"candidates":[)"
      R"({"content":{"role":"model","parts":[{"text":"think","thought":true},)"
      R"({"functionCall":{"name":"f","args":null},"extra":1},{"text":"t2","functionCall":{"name":"g","args":{}}}]}},)"
      R"({"content":{"parts":[{"functionResponse":{"name":"f","response":[1]}},)"
      R"({"inlineData":{"mimeType":"image/png","data":"QQ=="}},{"functionCall":{"name":"h","args":[1,2]}}]}},)"
      R"({"finishReason":"SAFETY"}],)"
      R"("usageMetadata":{}})");
  ASSERT_TRUE(r.usage_metadata);
  // An empty usage object reads with every count at zero.
  EXPECT_EQ(r.usage_metadata->total_token_count, 0u);
  const auto& first = *(*r.candidates)[0].content;
  EXPECT_EQ(first.role, "model");
  EXPECT_EQ(*first.parts[0].text(), "think");
  ASSERT_NE(first.parts[1].function_call(), nullptr);
  // An explicit null args is kept as null, not turned into an empty object.
  EXPECT_TRUE(first.parts[1].function_call()->args.is_null());
  EXPECT_EQ(*first.parts[2].text(), "t2");  // "text" wins over the other keys
  // The second candidate's content has no role.
  EXPECT_FALSE((*r.candidates)[1].content->role);
  EXPECT_EQ((*r.candidates)[1].content->parts[1].inline_data()->data, "QQ==");

  // Texts and calls are collected across candidates in order; thought text counts as text, the
  // answer and the image are skipped, and g is missing because its part read as text.
  auto parts = collect_candidate_parts(r);
  EXPECT_EQ(parts.texts, (std::vector<std::string>{"think", "t2"}));
  ASSERT_EQ(parts.calls.size(), 2u);
  EXPECT_EQ(parts.calls[0].name, "f");
  EXPECT_EQ(parts.calls[1].name, "h");
  EXPECT_EQ(parts.calls[1].args, Json::parse("[1,2]"));

  auto counts = must_read(R"({"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2,)"
                          R"("totalTokenCount":3,"thoughtsTokenCount":4294967295}})");
  // 4294967295 is the largest 32-bit unsigned value and still reads.
  EXPECT_EQ(counts.usage_metadata->thoughts_token_count, 4294967295u);
  // Without usageMetadata the field is absent, not zeroed.
  EXPECT_FALSE(must_read("{}").usage_metadata);
  EXPECT_TRUE(collect_candidate_parts(must_read("{}")).calls.empty());
}

TEST(GeminiRecords, LeftOutPartsAndArgsReadAsEmpty) {
  auto r = must_read(R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},)"
                     R"("candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"},)"
                     R"({"content":{"parts":[{"functionCall":{"name":"git_status"},"thoughtSignature":"sig"}]}}]})");
  ASSERT_TRUE(r.prompt_feedback);
  EXPECT_EQ(r.prompt_feedback->block_reason, "PROHIBITED_CONTENT");
  const auto& cands = *r.candidates;
  // A content without parts reads as an empty list.
  EXPECT_TRUE(cands[0].content->parts.empty());
  EXPECT_EQ(cands[0].finish_reason, "MAX_TOKENS");
  const Part& call = cands[1].content->parts[0];
  ASSERT_NE(call.function_call(), nullptr);
  // Left-out args read as an empty object, unlike the explicit null above.
  EXPECT_EQ(call.function_call()->args, Json::object());
  // Written back as {} (with its signature), the form the API accepts.
  EXPECT_EQ(dump_json(to_json(call)), R"({"functionCall":{"args":{},"name":"git_status"},"thoughtSignature":"sig"})");
  EXPECT_FALSE(must_read("{}").prompt_feedback);
}

TEST(GeminiRecords, WritingLeavesOutAbsentKeys) {
  // With no role, no role key is written.
  EXPECT_EQ(dump_json(to_json(Content{std::nullopt, {text_part("s")}})), R"({"parts":[{"text":"s"}]})");
  RequestTool search_only;
  search_only.google_search = Json::object();
  EXPECT_EQ(dump_json(to_json(search_only)), R"({"googleSearch":{}})");
  GenerateRequest bare;
  // A default request writes only its contents list, even when that list is empty.
  EXPECT_EQ(write_generate_request(bare), R"({"contents":[]})");
  // Invalid UTF-8 in a tool result never stops the request from being written.
  Content c{"user", {function_response_part("t", Json{{"output", std::string("a\xff")}})}};
  // The stray byte becomes U+FFFD, written as the three bytes EF BF BD.
  EXPECT_EQ(dump_json(to_json(c)), "{\"parts\":[{\"functionResponse\":{\"name\":\"t\",\"response\":{\"output\":\"a\xEF\xBF\xBD\"}}}],\"role\":\"user\"}");
}

}  // namespace
}  // namespace tw

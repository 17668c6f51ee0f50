/*
 * Builds Gemini request objects, writes them as JSON, and reads replies back into the same types.
 * A Part holds one variant among text, call, response and inline data, plus an optional thought
 * signature. The writing side maps each variant to its camel-case key, while read_part tries the
 * four kinds in turn and keeps the first that fits. Requests come from build_generate_request,
 * which takes the thinking budget from the model's table row, then go through to_json and
 * write_generate_request. Replies go the other way through parse_generate_response.
 */
#include "gemini_types.hpp"

#include <functional>

namespace tw {

const std::string* Part::text() const {
  auto* t = std::get_if<Text>(&data);
  // Null when the part holds another kind; otherwise the pointer refers into the part and stays
  // valid only while the part lives.
  return t ? &t->text : nullptr;
}
const FunctionCall* Part::function_call() const { return std::get_if<FunctionCall>(&data); }
const FunctionResponse* Part::function_response() const { return std::get_if<FunctionResponse>(&data); }
const InlineData* Part::inline_data() const { return std::get_if<InlineData>(&data); }

// A part built here never carries a thought signature; only parts read from a reply do.
Part text_part(std::string_view text) { return Part{Part::Text{std::string(text)}, std::nullopt}; }

Part function_response_part(std::string_view name, Json result) {
  // The API takes only an object as a function's response and refuses every
  // later request that carries anything else; another value (an MCP server's
  // list or text, a long one cut to text) goes as the object's "output".
  if (!result.is_object()) result = Json{{"output", std::move(result)}};
  return Part{FunctionResponse{std::string(name), std::move(result)}, std::nullopt};
}

GenerateRequest build_generate_request(std::string_view system_text, std::vector<Content> contents, float temperature,
                                       std::optional<std::vector<RequestTool>> tools, GeminiModel model,
                                       std::uint32_t max_output_tokens) {
  GenerateRequest r;
  r.contents = std::move(contents);
  // The system text goes as a content with no role and a single text part.
  r.system_instruction = Content{std::nullopt, {text_part(system_text)}};
  r.tools = std::move(tools);
  // Every request built here sets temperature, output token cap and thinking budget, and the
  // budget comes from the model's table row.
  r.generation_config =
      GenerationConfig{temperature, max_output_tokens, ThinkingConfig{model_spec(model).thinking_budget}};
  return r;
}

CandidateParts collect_candidate_parts(const GenerateResponse& response) {
  CandidateParts out;
  // A reply without candidates gives empty lists.
  if (!response.candidates) return out;
  for (const Candidate& c : *response.candidates) {
    if (!c.content) continue;
    for (const Part& p : c.content->parts) {
      // Texts and calls from every candidate are gathered into one list each, in reply order;
      // responses and inline data are skipped.
      if (const std::string* t = p.text())
        out.texts.push_back(*t);
      else if (const FunctionCall* f = p.function_call())
        out.calls.push_back(*f);
    }
  }
  return out;
}

// ---- writing ----

Json to_json(const Part& part) {
  Json j = Json::object();
  // Exactly one of the four keys is set, matching the variant held; the final else branch covers
  // InlineData.
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Part::Text>) {
          j["text"] = d.text;
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          j["functionCall"] = Json{{"name", d.name}, {"args", d.args}};
        } else if constexpr (std::is_same_v<T, FunctionResponse>) {
          j["functionResponse"] = Json{{"name", d.name}, {"response", d.response}};
        } else {
          j["inlineData"] = Json{{"mimeType", d.mime_type}, {"data", d.data}};
        }
      },
      part.data);
  // The signature is written back beside the part it came with, so a part read from a reply goes
  // out again with it.
  if (part.thought_signature) j["thoughtSignature"] = *part.thought_signature;
  return j;
}

Json to_json(const Content& content) {
  Json parts = Json::array();
  for (const Part& p : content.parts) parts.push_back(to_json(p));
  Json j = {{"parts", std::move(parts)}};
  // role is left out when empty, as it is for the system instruction.
  if (content.role) j["role"] = *content.role;
  return j;
}

Json to_json(const RequestTool& tool) {
  Json j = Json::object();
  // An empty declaration list is left out rather than written as [], so a tool may hold only
  // googleSearch or be an empty object.
  if (!tool.function_declarations.empty()) {
    Json list = Json::array();
    for (const auto& d : tool.function_declarations) list.push_back(to_json(d));
    j["functionDeclarations"] = std::move(list);
  }
  if (tool.google_search) j["googleSearch"] = *tool.google_search;
  return j;
}

namespace {
Json to_json(const GenerationConfig& c) {
  Json j = Json::object();
  // Widened to 64 bits: 0.7f goes out as 0.699999988079071; NaN and infinities as null.
  if (c.temperature) j["temperature"] = static_cast<double>(*c.temperature);
  // Each generation field is written only when it is set.
  if (c.max_output_tokens) j["maxOutputTokens"] = *c.max_output_tokens;
  if (c.thinking_config) j["thinkingConfig"] = Json{{"thinkingBudget", c.thinking_config->thinking_budget}};
  return j;
}
}  // namespace

Json to_json(const GenerateRequest& request) {
  Json contents = Json::array();
  for (const Content& c : request.contents) contents.push_back(to_json(c));
  Json j = {{"contents", std::move(contents)}};
  // This key is snake_case while the others are camelCase.
  if (request.system_instruction) j["system_instruction"] = to_json(*request.system_instruction);
  if (request.tools) {
    Json tools = Json::array();
    for (const RequestTool& t : *request.tools) tools.push_back(to_json(t));
    j["tools"] = std::move(tools);
  }
  if (request.generation_config) j["generationConfig"] = to_json(*request.generation_config);
  return j;
}

std::string write_generate_request(const GenerateRequest& request) { return dump_json(to_json(request)); }

// ---- reading ----

namespace {

using json::Node;
using json::Record;

FunctionCall read_function_call(const Node& n) {
  Record r(n, "struct FunctionCall", {"name", "args"});
  FunctionCall f;
  f.name = r.req("name", json::read_string);
  // A call of a tool without arguments may leave "args" out; it goes back as {}.
  f.args = r.or_default("args", json::read_generic, Json::object());
  return f;
}

FunctionResponse read_function_response(const Node& n) {
  Record r(n, "struct FunctionResponse", {"name", "response"});
  FunctionResponse f;
  f.name = r.req("name", json::read_string);
  f.response = r.req("response", json::read_generic);
  return f;
}

InlineData read_inline_data(const Node& n) {
  Record r(n, "struct InlineData", {"mimeType", "data"});
  InlineData d;
  d.mime_type = r.req("mimeType", json::read_string);
  d.data = r.req("data", json::read_string);
  return d;
}

// One kind of Part: a record with a single known key.
template <class T, class F>
std::optional<Part::Data> try_kind(const Node& n, std::string_view key, F&& reader) {
  try {
    Record r(n, "Part", {key});
    // A read error for this kind is caught so that the next kind can be tried.
    return Part::Data{std::in_place_type<T>, r.req(key, reader)};
  } catch (const json::ReadError&) {
    return std::nullopt;
  }
}

}  // namespace

Part read_part(const Node& n) {
  std::optional<Part::Data> data;
  if (!data) data = try_kind<Part::Text>(n, "text", [](const Node& v) { return Part::Text{json::read_string(v)}; });
  if (!data) data = try_kind<FunctionCall>(n, "functionCall", read_function_call);
  if (!data) data = try_kind<FunctionResponse>(n, "functionResponse", read_function_response);
  if (!data) data = try_kind<InlineData>(n, "inlineData", read_inline_data);
  // The read fails only when all four kinds fail, and the error is placed at the node's end.
  if (!data) throw json::ReadError{"data did not match any variant of untagged enum Part", n.end};
  Part p{std::move(*data), std::nullopt};
  if (n.is_object()) {
    for (const auto& [key, value] : n.members) {
      // Only a string signature is kept; any other value under that key is ignored.
      if (key == "thoughtSignature" && value.is_string()) {
        p.thought_signature = value.str;
        break;
      }
    }
  }
  return p;
}

Content read_content(const Node& n) {
  Record r(n, "struct Content", {"role", "parts"});
  Content c;
  // A missing role stays empty.
  c.role = r.opt("role", json::read_string);
  // A reply cut short (MAX_TOKENS) or stopped may carry a content without parts.
  c.parts = r.opt("parts", [](const Node& v) { return json::read_list(v, read_part); }).value_or(std::vector<Part>{});
  return c;
}

namespace {

Candidate read_candidate(const Node& n) {
  Record r(n, "struct Candidate", {"content", "finishReason", "finishMessage"});
  Candidate c;
  // A candidate without content is kept, and collect_candidate_parts skips it.
  c.content = r.opt("content", read_content);
  c.finish_reason = r.opt("finishReason", json::read_string);
  c.finish_message = r.opt("finishMessage", json::read_string);
  return c;
}

UsageMetadata read_usage(const Node& n) {
  Record r(n, "struct UsageMetadata",
           {"promptTokenCount", "candidatesTokenCount", "totalTokenCount", "thoughtsTokenCount"});
  UsageMetadata u;
  // Missing counts read as 0 rather than failing the reply.
  u.prompt_token_count = r.or_default("promptTokenCount", json::read_u32, 0u);
  u.candidates_token_count = r.or_default("candidatesTokenCount", json::read_u32, 0u);
  u.total_token_count = r.or_default("totalTokenCount", json::read_u32, 0u);
  u.thoughts_token_count = r.or_default("thoughtsTokenCount", json::read_u32, 0u);
  return u;
}

PromptFeedback read_prompt_feedback(const Node& n) {
  Record r(n, "struct PromptFeedback", {"blockReason"});
  return PromptFeedback{r.opt("blockReason", json::read_string)};
}

ApiError read_api_error(const Node& n) {
  Record r(n, "struct ApiError", {"code", "message", "status"});
  ApiError e;
  // Read as u32; generate_content widens it to long for GenerateError.
  e.code = r.opt("code", json::read_u32);
  e.message = r.opt("message", json::read_string);
  e.status = r.opt("status", json::read_string);
  return e;
}

}  // namespace

GenerateResponse read_generate_response(const Node& n) {
  Record r(n, "struct GenerateResponse", {"candidates", "usageMetadata", "error", "promptFeedback"});
  GenerateResponse g;
  // Every top-level member is optional, so a body holding only an error reads as a response with
  // just its error set.
  g.candidates = r.opt("candidates", [](const Node& v) { return json::read_list(v, read_candidate); });
  g.usage_metadata = r.opt("usageMetadata", read_usage);
  g.error = r.opt("error", read_api_error);
  g.prompt_feedback = r.opt("promptFeedback", read_prompt_feedback);
  return g;
}

Result<GenerateResponse> parse_generate_response(std::string_view body) {
  // A read failure comes back as the error string that generate_content puts into its Unreadable
  // text.
  return json::read(body, read_generate_response);
}

}  // namespace tw

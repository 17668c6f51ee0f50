// The generateContent wire records: the request the agent posts, the reply it
// reads, and the conversation entries it keeps and sends back every time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "gemini_models.hpp"
#include "tools/declarations.hpp"

namespace tw {

struct FunctionCall {
  std::string name;
  Json args;  // any value, null included
};

struct FunctionResponse {
  std::string name;
  Json response;
};

struct InlineData {
  std::string mime_type;  // "mimeType"
  std::string data;       // standard Base64
};

struct Part {
  struct Text {
    std::string text;
  };
  // Reading tries the kinds in this order; the first that fits wins.
  using Data = std::variant<Text, FunctionCall, FunctionResponse, InlineData>;
  Data data;
  // Gemini 3 models sign parts of their replies and refuse a later request
  // whose history lacks the signature, so it is kept and sent back unchanged.
  std::optional<std::string> thought_signature;

  const std::string* text() const;
  const FunctionCall* function_call() const;
  const FunctionResponse* function_response() const;
  const InlineData* inline_data() const;
};

struct Content {
  std::optional<std::string> role;  // "user" or "model"; none for the system instruction
  std::vector<Part> parts;
};

struct ThinkingConfig {
  std::uint32_t thinking_budget = 0;
};

struct GenerationConfig {
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<ThinkingConfig> thinking_config;
};

struct RequestTool {
  std::vector<FunctionDeclaration> function_declarations;  // left out when empty
  std::optional<Json> google_search;                       // {} when search grounding is on
};

struct GenerateRequest {
  std::vector<Content> contents;
  std::optional<Content> system_instruction;
  std::optional<std::vector<RequestTool>> tools;
  std::optional<GenerationConfig> generation_config;
};

struct UsageMetadata {
  std::uint32_t prompt_token_count = 0;
  std::uint32_t candidates_token_count = 0;
  std::uint32_t total_token_count = 0;
  std::uint32_t thoughts_token_count = 0;
};

struct ApiError {
  std::optional<std::uint32_t> code;
  std::optional<std::string> message;
  std::optional<std::string> status;
};

struct Candidate {
  std::optional<Content> content;
  std::optional<std::string> finish_reason;   // "finishReason"
  std::optional<std::string> finish_message;  // "finishMessage": what went wrong, in the API's words
};

// Why the prompt itself was refused (then no candidate comes back).
struct PromptFeedback {
  std::optional<std::string> block_reason;  // "blockReason"
};

struct GenerateResponse {
  std::optional<std::vector<Candidate>> candidates;
  std::optional<UsageMetadata> usage_metadata;
  std::optional<ApiError> error;
  std::optional<PromptFeedback> prompt_feedback;  // "promptFeedback"
};

Part text_part(std::string_view text);
// A result that is not a JSON object goes as {"output": result}.
Part function_response_part(std::string_view name, Json result);

GenerateRequest build_generate_request(std::string_view system_text, std::vector<Content> contents, float temperature,
                                       std::optional<std::vector<RequestTool>> tools, GeminiModel model,
                                       std::uint32_t max_output_tokens);

struct CandidateParts {
  std::vector<std::string> texts;
  std::vector<FunctionCall> calls;
};
// Texts and calls of every candidate, in order; other part kinds are skipped.
CandidateParts collect_candidate_parts(const GenerateResponse& response);

// Generic values (keys in byte order).
Json to_json(const Part& part);
Json to_json(const Content& content);
Json to_json(const RequestTool& tool);
Json to_json(const GenerateRequest& request);
// The compact request body.
std::string write_generate_request(const GenerateRequest& request);

// Strict readers; they throw json::ReadError (use json::read for a Result).
Part read_part(const json::Node& n);
Content read_content(const json::Node& n);
GenerateResponse read_generate_response(const json::Node& n);
Result<GenerateResponse> parse_generate_response(std::string_view body);

}  // namespace tw

#include "agent/loop_runner.hpp"

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <exception>

#include "agent/recovery.hpp"
#include "agent/request_tools.hpp"
#include "agent/safety.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "gemini_turns.hpp"
#include "tools/git.hpp"
#include "tools/registry.hpp"

namespace tw {

const std::string_view PLANNING_PROMPT =
    "You are in PLANNING MODE. Your job is to deeply analyze the task and create a thorough implementation plan.\n"
    "\n"
    "## How to plan\n"
    "1. READ relevant files first \u2014 understand the codebase before planning\n"
    "2. Use grep_search and find_files to explore the project structure\n"
    "3. Identify ALL files that need creation or modification\n"
    "4. Break the work into small, concrete steps (each step = one logical change)\n"
    "5. Consider edge cases, error handling, and testing needs\n"
    "6. DO NOT make any changes \u2014 only read files and output a plan\n"
    "\n"
    "## After analyzing, output your plan in this format:\n"
    "\n"
    "### Analysis\n"
    "[What the task requires and key observations from reading the code]\n"
    "\n"
    "### Architecture decisions\n"
    "[Any design choices, trade-offs, or alternatives considered]\n"
    "\n"
    "### Implementation steps\n"
    "1. [Concrete step] \u2192 [file(s) affected]\n"
    "2. [Concrete step] \u2192 [file(s) affected]\n"
    "...\n"
    "\n"
    "### Testing plan\n"
    "- [What tests to add/modify]\n"
    "- [How to verify the changes work]\n"
    "\n"
    "### Risks & edge cases\n"
    "- [Things that could go wrong]\n"
    "\n"
    "### Complexity: [Low/Medium/High]\n"
    "[Brief justification]\n"
    "\n"
    "## IMPORTANT: After outputting your plan, use the todo_update tool to create a task list from your steps!\n"
    "Call todo_update with action \"add\" for each implementation step. This way when the user exits planning mode, "
    "the task list will guide the implementation.";

namespace {

constexpr std::string_view COMPLEX_KEYWORDS[] = {"refactor", "architect", "design pattern", "debug", "fix bug",
                                                 "optimize", "performance", "security", "migrate", "redesign"};
constexpr std::string_view ACTION_WORDS[] = {"implement", "create", "build", "analyze", "explain", "review", "why"};
constexpr std::string_view SCOPE_WORDS[] = {"multiple", "across", "entire", "full",       "complete",
                                            "all",      "complex", "system", "integration"};

constexpr std::string_view ALL_EXHAUSTED = "All models exhausted for today. Try again tomorrow, or check /status for limits.";
constexpr std::string_view ADVISORY_SYSTEM =
    "You are a senior code reviewer. Review changes for correctness, bugs, and completeness. Be specific and concise. "
    "Focus on real issues, not style nitpicks.";
constexpr std::string_view FIX_REVIEW_SYSTEM = "You are a senior code reviewer. Be specific and concise.";
constexpr std::size_t REVIEW_DIFF_BYTES = 3000;
// The API's own words on why a candidate stopped can quote a whole call.
constexpr std::size_t FINISH_MESSAGE_BYTES = 300;

template <class E>
void emit(const EventSender& events, E e) {
  events.send(AgentEvent(std::move(e)));  // a gone interface is not an error here
}

void status(const EventSender& events, std::string text, event::Outcome outcome = event::Outcome::None) {
  emit(events, event::Status{std::move(text), outcome});
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

Content user_content(std::vector<Part> parts) { return Content{std::string("user"), std::move(parts)}; }

std::string first_line(std::string_view text) {
  const std::size_t nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

std::vector<RequestTool> tools_for(AgentState& state, bool planning) {
  return build_tool_list(planning, state.google_search, mcp_tool_declarations(state.mcp_clients));
}

std::string review_diff(std::string_view section_head) {
  const Json result = tool_git_diff(Json::object());
  std::string diff;
  if (result.is_object()) {
    auto it = result.find("output");
    if (it != result.end() && it->is_string()) diff = it->get<std::string>();
  }
  if (diff.empty()) return {};
  return std::string(section_head) + "```\n" + std::string(cut_at_boundary(diff, REVIEW_DIFF_BYTES)) + "\n```";
}

std::optional<GeminiModel> reviewer(GeminiClient& client) {
  for (GeminiModel m : {GeminiModel::Gemini31FlashLite, GeminiModel::Gemini25FlashLite})
    if (is_model_available(client, m)) return m;
  return std::nullopt;
}

void send_texts(const GenerateResponse& reply, const EventSender& events, bool as_review_status) {
  for (const std::string& t : collect_candidate_parts(reply).texts) {
    if (trim(t).empty()) continue;
    if (as_review_status)
      status(events, "Review: " + t);
    else
      emit(events, event::Text{t});
  }
}

// The first candidate's content, to be kept in the history. One without parts
// is never kept: the API refuses every later request that carries it.
const Content* first_content(const GenerateResponse& reply) {
  if (!reply.candidates || reply.candidates->empty()) return nullptr;
  const auto& c = reply.candidates->front().content;
  return c && !c->parts.empty() ? &*c : nullptr;
}

// Why a reply with nothing to show came back empty, when it says so: a
// blocked prompt or a candidate stopped early (safety, recitation, ...).
std::optional<std::string> silent_reply_reason(const GenerateResponse& reply, const CandidateParts& parts) {
  if (!parts.calls.empty()) return std::nullopt;
  for (const std::string& t : parts.texts)
    if (!trim(t).empty()) return std::nullopt;
  if (reply.prompt_feedback && reply.prompt_feedback->block_reason)
    return "No answer: prompt blocked (" + *reply.prompt_feedback->block_reason + ")";
  if (reply.candidates)
    for (const Candidate& c : *reply.candidates) {
      if (!c.finish_reason) continue;
      std::string why = "No answer (finish reason: " + *c.finish_reason + ")";
      if (c.finish_message && !trim(*c.finish_message).empty()) {
        const std::string_view message = trim(*c.finish_message);
        why += ": ";
        why += cut_at_boundary(message, FINISH_MESSAGE_BYTES);
        if (message.size() > FINISH_MESSAGE_BYTES) why += "...";
      }
      return why;
    }
  return std::nullopt;
}

// Whether a model content holds anything: a call, an image, or text that is
// not blank.
bool says_something(const Content& content) {
  for (const Part& part : content.parts) {
    const std::string* text = part.text();
    if (!text || !trim(*text).empty()) return true;
  }
  return false;
}

// A turn's prompt leaves the conversation again when the turn ends, by
// whatever road, before the model said anything to it: a cancel, a blocked
// prompt, a failed request, a reply with nothing in it. Every later request
// would carry it again, and "/retry" would send it twice; the interface keeps
// its text for that. A turn the model answered keeps all it has. Until the
// model's content follows it, the prompt is the conversation's last entry;
// whatever comes later (a "/_context" text) is handled after the turn.
class PromptWithdrawal {
 public:
  PromptWithdrawal(std::vector<Content>& history, const std::string& prompt) : history_(history), prompt_(prompt) {
    history_.push_back(user_content({text_part(prompt_)}));
  }
  PromptWithdrawal(const PromptWithdrawal&) = delete;
  PromptWithdrawal& operator=(const PromptWithdrawal&) = delete;
  ~PromptWithdrawal() {
    if (answered_ || history_.empty()) return;
    const Content& last = history_.back();
    if (last.role == "user" && last.parts.size() == 1 && last.parts[0].text() && *last.parts[0].text() == prompt_)
      history_.pop_back();
  }
  void mark_answered() { answered_ = true; }
  bool answered() const { return answered_; }

 private:
  std::vector<Content>& history_;
  const std::string& prompt_;
  bool answered_ = false;
};

// What the turn's waits (requests, rate waits, tools) ask to learn of the user's cancel.
std::function<bool()> cancel_check(const AgentState& state) {
  return [&state] { return message_cancelled(state); };
}

// A reply's calls in order. Once the user has cancelled, the calls not yet
// started are answered as cancelled instead of run: every call of the model's
// content keeps an answer, which the API requires of the next request.
std::vector<Part> run_tool_calls(AgentState& state, const std::vector<FunctionCall>& calls, const EventSender& events,
                                 ToolCallMode mode) {
  std::vector<Part> responses;
  for (const FunctionCall& call : calls) {
    if (message_cancelled(state)) {
      responses.push_back(function_response_part(call.name, Json{{"error", std::string(CANCELLED_CALL_ERROR)}}));
      continue;
    }
    for (Part& p : run_tool_call(state, call.name, call.args, events, mode)) responses.push_back(std::move(p));
  }
  return responses;
}

}  // namespace

bool is_complex_prompt(std::string_view prompt) {
  const std::string lower = to_lower(prompt);
  if (contains_any(lower, COMPLEX_KEYWORDS)) return true;
  if (prompt.size() > COMPLEX_PROMPT_BYTES) return true;
  if (contains_any(lower, ACTION_WORDS) && contains_any(lower, SCOPE_WORDS)) return true;
  std::size_t lines = 0;
  for (char c : prompt) lines += c == '\n';
  if (!prompt.empty() && prompt.back() != '\n') ++lines;
  return lines > COMPLEX_PROMPT_LINES;
}

void extract_reply_commands(std::string_view text, const EventSender& events, bool send_commands,
                            std::uint64_t message) {
  if (trim(text).empty()) return;
  std::string kept;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    const std::string_view t = trim(line);
    if (t.starts_with("CMD:")) {
      const std::string_view rest = trim(t.substr(4));
      if (rest.starts_with("/")) {
        if (send_commands) emit(events, event::Command{std::string(rest), message});
        continue;
      }
    }
    if (!first) kept += "\n";
    kept += line;
    first = false;
  }
  if (!trim(kept).empty()) emit(events, event::Text{std::move(kept)});
}

std::string build_system_text(const AgentState& state) {
  std::string text;
  if (state.planning) {
    text += PLANNING_PROMPT;
    text += "\n\n";
  }
  text += state.config.system_prompt;
  if (!state.tasks.empty()) {
    text += "\n## Current Task List\n";
    for (const Task& t : state.tasks)
      text += std::string(task_status_mark(t.status)) + " #" + std::to_string(t.id) + ": " + t.text + "\n";
    text += "\nUpdate task status as you make progress. Mark tasks [x] when done.\n";
  }
  text += mcp_servers_prompt(state.mcp_clients);
  return text;
}

void compact_conversation(AgentState& state) {
  auto& history = state.history;
  const std::size_t n = history.size();
  if (n < 8) return;
  // The kept part never starts with responses: their call goes with them, or
  // where none stands before them they go into the summary. Responses whose
  // call was summarised away would have the API refuse every later request.
  std::size_t keep_from = n - 6;
  if (is_response_turn(history[keep_from])) {
    if (is_call_turn(history[keep_from - 1]))
      --keep_from;
    else
      while (keep_from < n && is_response_turn(history[keep_from])) ++keep_from;
  }
  std::vector<std::string> topics, files;
  for (std::size_t i = 0; i < keep_from; ++i) {
    for (const Part& part : history[i].parts) {
      if (const std::string* text = part.text()) {
        if (topics.size() >= 5) continue;
        const std::string line(trim(first_line(*text)));
        if (line.size() >= 6) topics.emplace_back(cut_at_boundary(line, 80));
      } else if (const FunctionCall* call = part.function_call()) {
        if (files.size() >= 15 || !call->args.is_object()) continue;
        auto it = call->args.find("path");
        if (it == call->args.end() || !it->is_string()) continue;
        std::string path = it->get<std::string>();
        if (path.starts_with("./")) path.erase(0, 2);
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(std::move(path));
      }
    }
  }
  std::string summary = "[Previous conversation compacted.";
  if (!topics.empty()) {
    summary += "\nTopics discussed:";
    for (const auto& t : topics) summary += "\n- " + t;
  }
  if (!files.empty()) {
    summary += "\nFiles involved: ";
    for (std::size_t i = 0; i < files.size(); ++i) summary += (i ? ", " : "") + files[i];
  }
  summary += "\nContinue from the recent context below.]";

  std::vector<Content> next;
  next.reserve(n - keep_from + 2);
  next.push_back(history[0]);
  next.push_back(user_content({text_part(summary)}));
  for (std::size_t i = keep_from; i < n; ++i) next.push_back(std::move(history[i]));
  history = std::move(next);

  std::uint64_t bytes = 0;
  for (const Content& c : history)
    for (const Part& p : c.parts)
      if (const std::string* t = p.text()) bytes += t->size();
  state.last_total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / 4, UINT32_MAX));
}

void keep_turn_files_for_undo(AgentState& state) {
  if (!state.turn_snapshots.empty()) state.undo_batch = state.turn_snapshots.take_batch();
}

Json dispatch_tool_call(AgentState& state, const std::string& name, const Json& args) {
  if (name == "todo_update") return apply_todo_update(state.tasks, state.next_task_id, args);
  if (name.starts_with("mcp_") && !state.mcp_clients.empty())
    if (auto target = resolve_mcp_tool(state.mcp_clients, name))
      return call_mcp_tool(*target->client, target->tool, args, cancel_check(state));
  return execute_tool(name, args, cancel_check(state));
}

std::vector<Part> run_tool_call(AgentState& state, const std::string& name, const Json& args, const EventSender& events,
                                ToolCallMode mode) {
  emit(events, event::ToolCall{name, args});
  if (state.config.safety_enabled && safety_blocks_call(name, args)) {
    const Json refusal = {{"error", std::string(SAFETY_REFUSAL)}};
    emit(events, event::ToolResult{name, refusal, 0});
    return {function_response_part(name, refusal)};
  }
  // What the file was before the call; kept once the call has changed it.
  std::optional<TurnFiles::Pending> written;
  if (mode == ToolCallMode::Turn && (name == "write_file" || name == "edit_file") && args.is_object()) {
    auto it = args.find("path");
    if (it != args.end() && it->is_string()) written = state.turn_snapshots.before_write(it->get<std::string>());
  }
  const Instant start = state.client.clock().now();
  const std::uint64_t terminal_stops = terminal_stop_count();
  Json result = dispatch_tool_call(state, name, args);
  if (written) {
    const auto ok = result.is_object() ? result.find("success") : result.end();
    const bool succeeded = ok != result.end() && *ok == true && !result.contains("error");
    state.turn_snapshots.after_write(std::move(*written), succeeded);
  }
  if (name == "todo_update" && !state.tasks.empty())
    emit(events, event::Todo{todo_progress_summary(state.tasks), format_task_list(state.tasks)});
  const auto elapsed = state.client.clock().now() - start;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  if (mode == ToolCallMode::Turn && (name == "write_file" || name == "edit_file" || name == "run_command"))
    state.files_modified = true;
  emit(events, event::ToolResult{name, result, ms});
  if (terminal_stop_count() != terminal_stops) emit(events, event::Repaint{});
  Json shrunk = truncate_tool_result(result);

  // A picture goes to the model as a picture, in the fix round too: as text
  // in the response its Base64 would weigh millions of tokens in every later
  // request, more than the API takes.
  if (name == "read_image" && shrunk.is_object()) {
    auto inline_data = shrunk.find("inline_data");
    if (inline_data != shrunk.end() && inline_data->is_object()) {
      auto mime = inline_data->find("mime_type");
      auto data = inline_data->find("data");
      if (mime != inline_data->end() && mime->is_string() && data != inline_data->end() && data->is_string()) {
        auto field = [&](const char* key) { return shrunk.contains(key) ? shrunk[key] : Json(nullptr); };
        Json response = {{"path", field("path")}, {"size_bytes", field("size_bytes")}};
        Part image{InlineData{mime->get<std::string>(), data->get<std::string>()}, std::nullopt};
        return {function_response_part(name, std::move(response)), std::move(image)};
      }
    }
  }
  return {function_response_part(name, std::move(shrunk))};
}

bool message_cancelled(const AgentState& state) {
  return state.cancel && state.message_number != 0 && state.cancel->load() >= state.message_number;
}

Result<void> run_agent_turn(AgentState& state, const std::string& prompt, const EventSender& events) {
  state.turn_snapshots.clear();
  // However the turn ends (an answer, a cancel, a refused request, no model
  // left), what it changed is what /undo puts back: a failed turn's writes
  // stay on disk, and undoing the turn before instead would be wrong twice.
  struct KeepForUndo {
    AgentState& state;
    ~KeepForUndo() {
      try {
        keep_turn_files_for_undo(state);
      } catch (...) {
      }
    }
  } keep_for_undo{state};
  bool use_pro;
  switch (state.model_mode) {
    case ModelMode::Fast: use_pro = false; break;
    case ModelMode::Smart: use_pro = true; break;
    default: use_pro = state.planning || is_complex_prompt(prompt);
  }
  const std::uint32_t limit = state.planning ? PLANNING_TURN_ROUNDS : MAX_TURN_ROUNDS;
  state.files_modified = false;
  state.model_mode = ModelMode::Auto;
  std::uint32_t round = 0;
  bool tools_ran = false;
  GeminiModel last_pick = GeminiModel::Gemini3Flash;
  PromptWithdrawal prompt_entry(state.history, prompt);

  while (true) {
    if (message_cancelled(state)) break;
    if (state.last_total_tokens > state.config.auto_compact_threshold) {
      status(events, "Compacting conversation to save tokens...");
      compact_conversation(state);
    }
    const bool pro_first = round == 0 ? use_pro : false;
    const auto model = select_model(state.client, pro_first);
    if (!model) return fail(std::string(ALL_EXHAUSTED));
    emit(events, event::Model{std::string(model_spec(*model).display_name)});
    last_pick = *model;
    const std::string system_text = build_system_text(state);
    ++round;

    RoundRequest request{state.history, system_text, state.config.temperature, state.config.max_tokens_per_response,
                         tools_for(state, state.planning)};
    auto reply = request_with_recovery(state.client, request, *model, pro_first, events, cancel_check(state));
    if (!reply) {
      if (!message_cancelled(state)) return fail(reply.error());
      break;  // the user no longer waits for this turn's outcome
    }

    if (reply->usage_metadata) {
      const auto& u = *reply->usage_metadata;
      state.last_total_tokens = u.total_token_count;
      emit(events, event::Usage{u.prompt_token_count, u.candidates_token_count, u.total_token_count,
                                u.thoughts_token_count});
    }
    CandidateParts parts = collect_candidate_parts(*reply);
    // A first reply with nothing in it (stopped for safety or at the token
    // limit, blank text) answers nothing: it goes, and the prompt with it.
    if (const Content* c = first_content(*reply); c && (prompt_entry.answered() || says_something(*c))) {
      state.history.push_back(*c);
      prompt_entry.mark_answered();
    }
    // A cancelled turn's late reply is still shown, but it no longer acts.
    const bool cancelled = message_cancelled(state);
    for (const std::string& t : parts.texts) extract_reply_commands(t, events, !cancelled, state.message_number);
    if (auto why = silent_reply_reason(*reply, parts)) status(events, std::move(*why), event::Outcome::NoAnswer);
    if (parts.calls.empty()) break;

    state.history.push_back(user_content(run_tool_calls(state, parts.calls, events, ToolCallMode::Turn)));
    prompt_entry.mark_answered();
    tools_ran = true;
    if (round >= limit) break;
  }

  if (tools_ran && !state.planning && state.files_modified && !message_cancelled(state)) {
    if (is_pro_model(last_pick))
      advisory_review(state, prompt, events);
    else
      review_and_fix(state, prompt, events);
  }
  // The batch is kept after the review (keep_for_undo): its fix round is
  // part of how the turn leaves the files.
  return {};
}

void advisory_review(AgentState& state, const std::string& prompt, const EventSender& events) {
  const auto model = reviewer(state.client);
  if (!model) {
    status(events, "Review skipped (Flash-Lite budget exhausted)");
    return;
  }
  status(events, "Reviewing changes...");
  const std::string review_prompt =
      "Code review for task: " + prompt + "\n" + review_diff("\n\nGit diff of changes made:\n") +
      "\n\nReview the changes and conversation above. Check for:\n1. CORRECTNESS: Does the code actually solve the "
      "task?\n2. BUGS: Any obvious bugs, off-by-one errors, or edge cases?\n3. COMPLETENESS: Are there missing "
      "imports, error handling, or test coverage?\n4. STYLE: Does it match the existing code style?\n\nRespond with "
      "one of:\n- APPROVED: [1-2 sentence summary of what was done well]\n- NEEDS_WORK: [specific issues to fix, be "
      "concrete]\nBe concise and specific. No generic praise.";
  // Unanswered, the review request leaves the conversation: the next prompt
  // must not carry an instruction nobody answered.
  PromptWithdrawal review_entry(state.history, review_prompt);
  auto request = build_generate_request(ADVISORY_SYSTEM, state.history, 0.3f, std::nullopt, *model, 768);
  auto reply = generate_content(state.client, *model, request, cancel_check(state));
  if (!reply) {
    if (!message_cancelled(state)) status(events, "Review skipped (rate limit)");
    return;
  }
  if (reply->usage_metadata) state.last_total_tokens = reply->usage_metadata->total_token_count;
  send_texts(*reply, events, true);
  if (const Content* c = first_content(*reply)) {
    state.history.push_back(*c);
    review_entry.mark_answered();
  }
}

void review_and_fix(AgentState& state, const std::string& prompt, const EventSender& events) {
  const auto model = reviewer(state.client);
  if (!model) return;
  const std::string review_prompt = "Code review for task: " + prompt + "\n" + review_diff("\n\nGit diff:\n") +
                                    "\n\nCheck: CORRECTNESS, BUGS, COMPLETENESS, STYLE.\nRespond ONLY with:\n- "
                                    "APPROVED\n- NEEDS_WORK: [specific issues]";
  std::vector<Content> contents = state.history;
  contents.push_back(user_content({text_part(review_prompt)}));
  auto reply = generate_content(state.client, *model,
                                build_generate_request(FIX_REVIEW_SYSTEM, std::move(contents), 0.3f, std::nullopt,
                                                       *model, 512),
                                cancel_check(state));
  if (!reply) return;
  std::string joined;
  const auto texts = collect_candidate_parts(*reply).texts;
  for (std::size_t i = 0; i < texts.size(); ++i) joined += (i ? "\n" : "") + texts[i];
  const std::string verdict(trim(joined));
  if (verdict.size() < 10 || !verdict.starts_with("NEEDS_WORK")) return;
  if (message_cancelled(state)) return;  // no fix request
  std::string_view issues = verdict;
  if (verdict.size() > 10 && verdict.starts_with("NEEDS_WORK:")) issues.remove_prefix(11);
  issues = trim(issues);

  state.history.push_back(user_content({text_part(review_prompt)}));
  if (const Content* c = first_content(*reply)) state.history.push_back(*c);
  const GeminiModel fix_model = select_model(state.client, false).value_or(*model);
  emit(events, event::Model{std::string(model_spec(fix_model).display_name)});
  const std::string fix_message = "A code review found issues with your recent changes. Please fix them now:\n\n" +
                                  std::string(issues) + "\n\nOriginal task: " + prompt;
  // A fix request that gets no answer takes its instruction back with it,
  // or the next prompt would set the model fixing what nobody asked for.
  PromptWithdrawal fix_entry(state.history, fix_message);

  auto fix = generate_content(state.client, fix_model,
                              build_generate_request(state.config.system_prompt, state.history,
                                                     state.config.temperature, tools_for(state, false), fix_model,
                                                     state.config.max_tokens_per_response),
                              cancel_check(state));
  if (!fix) return;
  send_texts(*fix, events, false);
  if (const Content* c = first_content(*fix)) {
    state.history.push_back(*c);
    fix_entry.mark_answered();
  }
  std::vector<Part> responses = run_tool_calls(state, collect_candidate_parts(*fix).calls, events, ToolCallMode::FixRound);
  if (!responses.empty()) state.history.push_back(user_content(std::move(responses)));
}

std::string remaining_requests_line(GeminiClient& client) {
  std::uint32_t r[MODEL_COUNT];
  const Instant now = client.clock().now();
  for (std::size_t i = 0; i < MODEL_COUNT; ++i) {
    RateLimiter& l = client.limiters[i];
    prune_rate_windows(l, now);
    r[i] = l.day_requests.size() >= l.rpd ? 0 : l.rpd - static_cast<std::uint32_t>(l.day_requests.size());
  }
  auto s = [](std::uint32_t v) { return std::to_string(v); };
  return "3Pro:" + s(r[0]) + " 3F:" + s(r[1]) + " 3L:" + s(r[2]) + " | Pro:" + s(r[3]) + " F:" + s(r[4]) +
         " L:" + s(r[5]);
}

std::optional<std::string> budget_warning(GeminiClient& client) {
  std::uint64_t r[MODEL_COUNT];
  const Instant now = client.clock().now();
  for (std::size_t i = 0; i < MODEL_COUNT; ++i) {
    RateLimiter& l = client.limiters[i];
    prune_rate_windows(l, now);
    r[i] = l.day_requests.size() >= l.rpd ? 0 : l.rpd - l.day_requests.size();
  }
  const std::uint64_t pro = r[0] + r[3], flash = r[1] + r[4];
  if (pro >= 1 && pro <= 5)
    return "Low Pro budget: " + std::to_string(pro) + " requests left. Use /fast to save Pro for complex tasks.";
  if (pro == 0 && flash > 0) return "Pro models exhausted. " + std::to_string(flash) + " Flash requests remaining.";
  if (pro == 0) return std::string("All Pro and Flash models exhausted for today. Only Flash-Lite available.");
  return std::nullopt;
}

void handle_agent_message(AgentState& state, const std::string& message, const EventSender& events) {
  // What an earlier message left out of the API's shape (a turn that ended
  // half way) is mended once, here, rather than copied and mended again for
  // every later request; compaction then sees the calls with their answers.
  mend_function_turns(state.history);
  if (message == "/clear") {
    state.history.clear();
    state.last_total_tokens = 0;
  } else if (message == "/_todo") {
    emit(events, event::Text{format_task_list(state.tasks), false});
  } else if (message == "/_undo") {
    if (!message_cancelled(state)) undo_files(state.undo_batch, events);  // the batch stays for a later undo
  } else if (message == "/plan_on") {
    state.planning = true;
  } else if (message == "/plan_off") {
    state.planning = false;
  } else if (message == "/_compact") {
    compact_conversation(state);
  } else if (message == "/_search_on") {
    state.google_search = true;
  } else if (message == "/_search_off") {
    state.google_search = false;
  } else if (message == "/_override_fast") {
    state.model_mode = ModelMode::Fast;
  } else if (message == "/_override_smart") {
    state.model_mode = ModelMode::Smart;
  } else if (message.starts_with("/_context ")) {
    state.history.push_back(user_content({text_part("[System context] " + message.substr(10))}));
  } else {
    Result<void> outcome;
    try {
      outcome = run_agent_turn(state, message, events);
    } catch (const std::exception& e) {
      outcome = fail("Internal error: " + decode_utf8_lossy(e.what()));
    } catch (...) {
      outcome = fail("Internal error");
    }
    if (!outcome) status(events, "Error: " + outcome.error(), event::Outcome::TurnError);
    status(events, "RATE:" + remaining_requests_line(state.client));
    if (auto warning = budget_warning(state.client)) status(events, "WARN:" + *warning);
  }
}

// The whole body is guarded: an exception that left the thread would end the host process.
void run_agent_worker(CommandReceiver commands, EventSender events, DoneSender done, WorkerOptions options) try {
  // MCP servers start first, in file order; a failed one is left out and
  // reported once serving begins.
  std::vector<McpClient> mcp_clients;
  std::vector<std::string> startup_messages;
  const std::vector<McpServerConfig> servers = load_mcp_config().servers;
  for (const McpServerConfig& server : servers) {
    auto client = start_mcp_server(server);
    if (client)
      mcp_clients.push_back(std::move(*client));
    else
      startup_messages.push_back(mcp_startup_failure_line(server.name, client.error()));
  }
  // A server may have asked on the terminal itself (a token prompt).
  if (!servers.empty()) emit(events, event::Repaint{});
  Config config = load_config();
  COMMAND_TIMEOUT_SECS.store(std::clamp<std::uint64_t>(config.command_timeout, 5, 600));

  const char* key = std::getenv("GEMINI_API_KEY");
  if (!key || !is_valid_utf8(key)) {
    status(events, "WARN:Error: GEMINI_API_KEY not set. Set it with: export GEMINI_API_KEY=your_key");
    done.send(Signal{});
    return;
  }
  http::Transport& transport = options.transport ? *options.transport : http::default_transport();
  Clock& clock = options.clock ? *options.clock : system_clock();
  AgentState state(GeminiClient(key, options.gemini_origin, transport, clock));
  state.config = std::move(config);
  state.mcp_clients = std::move(mcp_clients);
  state.startup_messages = std::move(startup_messages);
  state.cancel = std::move(options.cancel);
  for (std::string& line : state.startup_messages) status(events, std::move(line));
  state.startup_messages.clear();

  while (auto message = commands.recv()) {
    ++state.message_number;
    try {
      handle_agent_message(state, *message, events);
    } catch (...) {
      // Whatever happened, the interface still gets its done signal.
    }
    done.send(Signal{});
  }
} catch (...) {
  // Each message is guarded above, so only start-up gets here. Ending
  // silently would leave the interface without a word of why.
  try {
    std::string why = "Agent failed to start";
    try {
      throw;
    } catch (const std::exception& e) {
      why += ": " + decode_utf8_lossy(e.what());
    } catch (...) {
    }
    status(events, "WARN:Error: " + why);
    done.send(Signal{});
  } catch (...) {
  }
}

}  // namespace tw

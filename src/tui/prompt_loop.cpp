/*
 * Parses the arguments of a repeating prompt, then starts, cancels, reports and steps it through
 * app.loop_state. parse_loop_args turns text into LoopArgs, and start_loop stores them in a
 * LoopState and sends the first prompt at once. prompt_loop_step, called with a clock, sends the
 * next prompt once next_run has passed, and ends the loop after max_runs iterations. While an
 * iteration is in flight, next_run stays kHoldSecs ahead, so each step returns early. All feedback
 * goes to app.messages as status lines.
 */
#include "tui/prompt_loop.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "tui/input.hpp"

namespace tw {

namespace {

// An iteration in flight holds the loop this long; its done signal re-arms it.
constexpr std::uint64_t kHoldSecs = 86400;

// An optional '+', then digits only; none on anything else or on overflow.
template <class T>
std::optional<T> read_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Checking digits first rejects a '-' sign, which from_chars would accept for a signed T.
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow makes from_chars report an error, so "4294967296" read as uint32 gives none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "5m" -> 300. Huge minute and hour counts stop at the largest number of
// seconds rather than wrapping round to a short interval.
std::optional<std::uint64_t> read_interval(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::uint64_t unit = 0;
  switch (token.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    default: return std::nullopt;
  }
  // The last character picks the unit and the rest is the count: "90s" gives 90 with unit 1.
  const auto n = read_decimal<std::uint64_t>(token.substr(0, token.size() - 1));
  if (!n || *n == 0) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // "5m" gives 5 * 60 = 300; a count above max / unit saturates instead of overflowing.
  return *n > kMax / unit ? kMax : *n * unit;
}

// Rounds down to whole minutes or hours: 90 gives "every 90s", 150 gives "every 2m", 5400 gives
// "every 1h".
std::string interval_text(std::uint64_t secs) {
  if (secs == 0) return "immediately after each completion";
  if (secs < 120) return "every " + std::to_string(secs) + "s";
  if (secs < 3600) return "every " + std::to_string(secs / 60) + "m";
  return "every " + std::to_string(secs / 3600) + "h";
}

void add_status(App& app, std::string text) { app.messages.push_back({MessageKind::Status, std::move(text)}); }

}  // namespace

// "5m --max 3 run tests" gives 300 seconds, 3 runs and the prompt "run tests"; a first token that
// is not an interval becomes part of the prompt.
LoopArgs parse_loop_args(std::string_view text) {
  const std::vector<std::string_view> tokens = split_whitespace(text);
  LoopArgs args;
  std::size_t i = 0;
  if (!tokens.empty()) {
    if (auto secs = read_interval(tokens[0])) {
      args.interval_secs = *secs;
      i = 1;
    }
  }
  std::vector<std::string_view> words;
  for (; i < tokens.size(); ++i) {
    // A "--max" or "-n" with no valid number after it stays in the prompt as a word, and a later
    // valid one overrides an earlier one.
    if ((tokens[i] == "--max" || tokens[i] == "-n") && i + 1 < tokens.size()) {
      if (auto max = read_decimal<std::uint32_t>(tokens[i + 1])) {
        args.max_runs = *max;
        ++i;
        continue;
      }
    }
    words.push_back(tokens[i]);
  }
  // Words are joined by single spaces, so the original spacing inside the prompt is lost.
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w != 0) args.prompt += ' ';
    args.prompt += words[w];
  }
  return args;
}

// Saturates at Instant::max instead of overflowing; room is zero or less when t is already at the
// end of the range.
Instant instant_after(Instant t, std::uint64_t secs) {
  using std::chrono::seconds;
  const auto room = std::chrono::duration_cast<seconds>(Instant::max() - t).count();
  if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return Instant::max();
  return t + seconds(static_cast<seconds::rep>(secs));
}

void start_loop(App& app, const LoopArgs& args, Clock& clock) {
  const std::string runs =
      args.max_runs == 0 ? "unlimited iterations" : std::to_string(args.max_runs) + " iterations";
  add_status(app, "[loop] Started: " + interval_text(args.interval_secs) + " (" + runs + "). Use /loop-cancel to stop.");
  // runs starts at 1 because the first prompt is sent right here, and next_run is pushed kHoldSecs
  // ahead so the next step does not fire immediately.
  app.loop_state = LoopState{instant_after(clock.now(), kHoldSecs), args.interval_secs, args.prompt, args.max_runs, 1};
  send_user_message(app, args.prompt);
}

void cancel_loop(App& app) {
  const bool active = app.loop_state.has_value();
  app.loop_state.reset();
  // The message tells the user whether a loop was actually stopped.
  add_status(app, active ? "[loop] Cancelled." : "[loop] No active loop.");
}

void show_loop_status(App& app) {
  if (!app.loop_state) {
    add_status(app,
               "[loop] No active loop.\nUse /loop <prompt> to start one.\nExamples:\n  /loop check the build\n"
               "  /loop 5m run tests\n  /loop --max 3 optimize the code");
    return;
  }
  const LoopState& loop = *app.loop_state;
  // Shows raw seconds rather than interval_text, so 300 reads "every 300s".
  const std::string interval =
      loop.interval_secs == 0 ? "immediately after completion" : "every " + std::to_string(loop.interval_secs) + "s";
  const std::string max = loop.max_runs == 0 ? "unlimited" : std::to_string(loop.max_runs);
  add_status(app, "[loop] Active\nPrompt: \"" + loop.prompt + "\"\nInterval: " + interval + "\nMax: " + max +
                      "\nRun so far: " + std::to_string(loop.runs));
}

void prompt_loop_step(App& app, Clock& clock) {
  if (!app.loop_state) return;
  const Instant now = clock.now();
  LoopState& loop = *app.loop_state;
  if (now < loop.next_run) return;
  const std::uint32_t n = loop.runs + 1;
  // With max_runs 3 and runs 3, n is 4, so the loop ends; a max_runs of 0 never ends it here.
  if (loop.max_runs != 0 && n > loop.max_runs) {
    const std::uint32_t max = loop.max_runs;
    app.loop_state.reset();
    add_status(app, "[loop] Completed all " + std::to_string(max) + " iterations");
    return;
  }
  loop.runs = n;
  // Holds the loop while this iteration is in flight, so steps in between return early.
  loop.next_run = instant_after(now, kHoldSecs);
  std::string note = "[loop] Iteration " + std::to_string(n);
  if (loop.max_runs != 0) note += "/" + std::to_string(loop.max_runs);
  add_status(app, std::move(note));
  const std::string prompt = loop.prompt;  // the send may add entries; keep the text apart from the App
  send_user_message(app, prompt);
}

}  // namespace tw

#include "tui/ui.hpp"

#include <cmath>
#include <cstdio>

#include "common/text.hpp"

namespace tw {

namespace {

constexpr std::size_t sub0(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

std::string fixed1(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// A limit of n tokens in thousands, without trailing zeros: 160000 -> "160", 1500 -> "1.5".
std::string thousands(std::uint32_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", n / 1000.0);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string context_gauge(const App& app) {
  const double ratio = static_cast<double>(app.context_tokens) / static_cast<double>(app.context_limit);
  const double cells_f = std::round(ratio * 8.0);
  const std::size_t cells = std::isnan(cells_f) || cells_f < 0 ? 0 : cells_f > 8 ? 8 : static_cast<std::size_t>(cells_f);
  const bool warn = ratio > 0.8;
  std::string fill(cells, warn ? '!' : '|');
  fill.append(8 - cells, ' ');
  return "[" + fill + "] " + fixed1(app.context_tokens / 1000.0) + "K/" + thousands(app.context_limit) + "K ctx" +
         (warn ? " \u26A0" : "") + "  In:" + format_token_count(app.total_input_tokens) +
         " Out:" + format_token_count(app.total_output_tokens);
}

}  // namespace

std::string format_token_count(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return fixed1(static_cast<double>(n) / 1000.0) + "K";
  return fixed1(static_cast<double>(n) / 1000000.0) + "M";
}

std::string status_line_text(const App& app, std::uint16_t width) {
  std::string left;
  if (!app.todo_summary.empty()) {
    const std::size_t limit = sub0(width, 40);
    if (app.todo_summary.size() > limit && limit > 3)
      left = std::string(cut_at_boundary(app.todo_summary, limit - 3)) + "...";
    else
      left = app.todo_summary;
  } else if (!app.rate_info.empty()) {
    left = app.rate_info;
  } else {
    left = "Tarnwick v0.15.0";
  }
  std::string right;
  if (app.total_output_tokens > 0) right = context_gauge(app);
  else if (!app.token_info.empty()) right = "\U0001F4CA " + app.token_info;
  else right = "\U0001F4A1 Ctrl+C/D: quit | /help";
  const std::size_t gap = sub0(width, display_width(left) + display_width(right));
  return left + std::string(gap, ' ') + right;
}

std::string busy_frame(std::int64_t epoch_ms) {
  static constexpr const char* kFrames[] = {"\U0001FAD0  thinking .", "\U0001FAD0  thinking ..",
                                            "\U0001FAD0  thinking ...", "\U0001FAD0  thinking ..",
                                            "\U0001FAD0  thinking ."};
  return kFrames[epoch_ms < 0 ? 0 : (epoch_ms / 300) % 5];
}

}  // namespace tw

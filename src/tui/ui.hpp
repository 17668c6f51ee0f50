// Drawing of the full-screen interface.
#pragma once
#include <cstdint>
#include <string>

#include "common/clock.hpp"
#include "term/terminal.hpp"
#include "term/widgets.hpp"
#include "tui/app.hpp"
#include "tui/history_render.hpp"
#include "tui/tool_text.hpp"

namespace tw {

// Paints one whole frame from the App: header, history (or the welcome
// screen), input box, status line and the pop-ups. The busy animation follows
// the wall clock; tests pass the time.
void draw_ui(term::Frame& frame, const App& app);
void draw_ui(term::Frame& frame, const App& app, WallTime now);

// 999 -> "999", 1250 -> "1.2K", 999999 -> "1000.0K", 1000000 -> "1.0M".
std::string format_token_count(std::uint64_t n);

// The status row's text for a row `width` columns wide, before it is cut at the edge.
std::string status_line_text(const App& app, std::uint16_t width);

// The header's busy animation frame for a wall-clock time in milliseconds since the epoch.
std::string busy_frame(std::int64_t epoch_ms);

}  // namespace tw

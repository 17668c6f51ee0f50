// Messages from the agent worker to the interface.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <variant>

#include "common/channel.hpp"
#include "common/json.hpp"

namespace tw {

namespace event {
// from_model: the model's answer, unlike a command's report (undo's), which
// alone makes no conversation.
struct Text { std::string text; bool from_model = true; };
struct ToolCall { std::string name; Json args; };
struct ToolResult { std::string name; Json result; std::uint64_t duration_ms = 0; };
struct Model { std::string name; };
struct Usage { std::uint32_t prompt = 0, candidates = 0, total = 0, thoughts = 0; };
// What a status says of the prompt's outcome. The chat that may have sent the
// prompt hears of these too: the turn's error ("Error: ..."), and a reply in
// which the model said nothing ("No answer ..."). Marked here, not read from
// the text, so that no other status that happens to start the same way goes out.
enum class Outcome : std::uint8_t { None, TurnError, NoAnswer };
// "RATE:" / "WARN:" prefixes mark the rate line and warnings.
struct Status { std::string text; Outcome outcome = Outcome::None; };
struct Todo { std::string summary; std::string list; };
// A slash command the model asked for; `message` is the number of the
// message whose turn asked (0: none), so that the interface can drop it once
// that message is cancelled.
struct Command { std::string command; std::uint64_t message = 0; };
// A child program may have written to the terminal itself (one stopped for
// needing it, an MCP server starting): the whole frame is drawn anew.
struct Repaint {};
}  // namespace event

// The variant order is the event's tag.
using AgentEvent = std::variant<event::Text, event::ToolCall, event::ToolResult, event::Model, event::Usage,
                                event::Status, event::Todo, event::Command, event::Repaint>;

// One-turn model override.
enum class ModelMode : std::uint8_t { Auto = 0, Fast = 1, Smart = 2 };

using CommandSender = Sender<std::string>;
using CommandReceiver = Receiver<std::string>;
using EventSender = Sender<AgentEvent>;
using EventReceiver = Receiver<AgentEvent>;
using DoneSender = Sender<Signal>;
using DoneReceiver = Receiver<Signal>;

// What the user has cancelled: every message on agent_commands numbered up to
// the mark. Both ends number the messages from 1 in channel order (the
// interface counts what it sent, the worker what it took), so a cancel names
// the messages it covers and a message sent after it is never touched.
using CancelMark = std::atomic<std::uint64_t>;

}  // namespace tw

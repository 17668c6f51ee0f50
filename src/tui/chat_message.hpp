// One chat-history entry: what the screen draws, sessions store and exports write.
#pragma once
#include <cstdint>
#include <string>

namespace tw {

// The order is the kind's number and the order of the session file's names.
enum class MessageKind : std::uint8_t { User, Assistant, ToolCall, ToolResult, Status, Error, ModelInfo };

struct ChatMessage {
  MessageKind kind;
  std::string text;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

}  // namespace tw

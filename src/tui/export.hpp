// "/save": the chat history as one Markdown file in the working folder.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "tui/chat_message.hpp"

namespace tw {

// The document's text: a header, then one block per entry.
std::string conversation_markdown(const std::vector<ChatMessage>& messages);

// Writes the document to filename (or "twk-conversation-<local time>.md") in
// the current directory and returns the path written.
Result<std::string> export_markdown(const std::vector<ChatMessage>& messages,
                                    const std::optional<std::string>& filename, Clock& clock = system_clock());

}  // namespace tw

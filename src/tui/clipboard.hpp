// Handing texts out of the interface: the desktop clipboard and the Telegram outbox.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/result.hpp"
#include "tui/chat_message.hpp"

namespace tw {

Result<void> copy_to_clipboard(std::string_view text);
std::optional<std::string> last_assistant_text(const std::vector<ChatMessage>& messages);
// Puts the text on the outbox when there is one; a gone sender is ignored.
void forward_to_telegram(const std::optional<Sender<std::string>>& outbox, std::string_view text);

}  // namespace tw

// The bridge's two threads and the send_telegram tool.
#include <utility>

#include "common/clock.hpp"
#include "telegram/bot.hpp"
#include "tools/registry.hpp"

namespace tw {

// A photo wins over a document, and a document wins over text; text is ignored when either is
// present. An empty caption counts as none. A file that downloads becomes "[data:{mime}:{base64}]"
// under its header line. If the download fails, only the caption is kept, and without one the
// message gives nothing. A photo uses the last PhotoSize and falls back to image/jpeg.
std::optional<std::string> telegram::inbox_text(const TelegramBot& bot, const Message& message) {
  std::optional<std::string> caption;
  if (message.caption && !message.caption->empty()) caption = *message.caption;
  auto data_line = [](const std::pair<std::string, std::string>& file) {
    return "[data:" + file.second + ":" + file.first + "]";
  };

  if (message.photo && !message.photo->empty()) {
    auto file = download_telegram_file(bot, message.photo->back().file_id, "image/jpeg");
    if (file && caption) return "[Photo] " + *caption + "\n" + data_line(*file);
    if (file) return "[Photo attached]\n" + data_line(*file);
    if (caption) return "[Photo] " + *caption;
    return std::nullopt;
  }
  if (message.document) {
    const Document& doc = *message.document;
    const std::string name = doc.file_name.value_or("document");
    auto file = download_telegram_file(bot, doc.file_id, doc.mime_type.value_or("application/octet-stream"));
    if (file && caption) return "[Document: " + name + "] " + *caption + "\n" + data_line(*file);
    if (file) return "[Document: " + name + "]\n" + data_line(*file);
    if (caption) return "[Document: " + name + "] " + *caption;
    return std::nullopt;
  }
  if (message.text && !message.text->empty()) return *message.text;
  return std::nullopt;
}

namespace {

// An exception escaping a detached thread would end the host process.
template <class F>
void guarded(F&& body) {
  try {
    body();
  } catch (...) {
  }
}

// last_update_id moves past every update, including those from other chats or without a message,
// so none is fetched twice. All texts of one batch are built, with their downloads, before any is
// sent. A failed send means the inbox is gone, and the thread ends.
void poll_loop(TelegramBot& bot, Sender<std::string>& inbox, Clock& clock) {
  for (;;) {
    auto updates = telegram::get_updates(bot);
    if (!updates) {
      // Failures are silent: the service or the network may come back.
      clock.sleep_for(std::chrono::seconds(5));
      continue;
    }
    std::vector<std::string> texts;
    for (const telegram::Update& update : *updates) {
      bot.last_update_id = update.update_id;
      if (!update.message || update.message->chat.id != bot.chat_id) continue;
      if (auto text = telegram::inbox_text(bot, *update.message)) texts.push_back(std::move(*text));
    }
    for (std::string& text : texts)
      if (!inbox.send(std::move(text))) return;
  }
}

void sender_loop(const TelegramConfig& config, Receiver<std::string>& outbox, const Sender<std::string>& inbox,
                 SenderDeadline& deadline, std::string_view api_origin) {
  // Without an enabled, complete configuration the thread ends at once.
  const auto bot = telegram_bot_from_settings(config, api_origin);
  if (!bot) return;
  const SendControl control{[&] { return deadline.over(); },
                            [&](std::chrono::seconds d) { return deadline.sleep_for(d); }};
  for (;;) {
    auto text = outbox.recv();
    // The deadline is checked after recv, so a text taken too late is never posted.
    if (!text || deadline.over()) return;  // closed and empty, or too late
    deadline.posting = true;
    auto sent = send_telegram_message(*bot, *text, control);
    deadline.posting = false;
    // A failed send goes back to the inbox as "TELEGRAM_ERR:" plus its scrubbed reason.
    if (!sent) inbox.send("TELEGRAM_ERR:" + sent.error());
  }
}

}  // namespace

void poll_telegram_updates(TelegramBot bot, Sender<std::string> inbox, Clock& clock) {
  guarded([&] { poll_loop(bot, inbox, clock); });
}

void run_telegram_sender(TelegramConfig config, Receiver<std::string> outbox, Sender<std::string> inbox,
                         std::shared_ptr<SenderDeadline> deadline, std::string_view api_origin) {
  guarded([&] { sender_loop(config, outbox, inbox, *deadline, api_origin); });
}

Json tool_send_telegram(const Json& args, std::string_view api_origin, const std::function<bool()>& cancelled) {
  const Json* message = nullptr;
  if (args.is_object()) {
    if (auto it = args.find("message"); it != args.end() && it->is_string()) message = &*it;
  }
  // The message must be a string and not empty; settings are loaded anew on each call.
  if (!message || message->get_ref<const std::string&>().empty()) return tool_error("message is required");
  const auto bot = telegram_bot_from_settings(load_telegram_config(), api_origin);
  if (!bot) return tool_error(std::string(TELEGRAM_NOT_CONFIGURED));
  // The worker waits out the chat's rate like the sender thread, but only
  // until the turn is cancelled or the interface ends: what the user
  // stopped is never posted later.
  const auto is_cancelled = [&] { return cancelled && cancelled(); };
  const RetryWait wait = [&](std::chrono::seconds d) { return wait_unless_cancelled(system_clock(), d, is_cancelled); };
  auto sent = send_telegram_message(*bot, message->get_ref<const std::string&>(), SendControl{is_cancelled, wait});
  // A send that failed after a cancel reports CANCELLED_CALL_ERROR instead of its own reason.
  if (!sent) return tool_error(is_cancelled() ? std::string(CANCELLED_CALL_ERROR) : sent.error());
  return Json{{"message", "Message sent to Telegram"}, {"success", true}};
}

}  // namespace tw

// The Telegram bridge: its settings file, the Bot API calls it makes, message
// sending, and the poller and sender threads that connect one chat with the
// interface.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace tw {

// The public Bot API service; tests hand a loopback origin instead.
inline constexpr std::string_view TELEGRAM_API_ORIGIN = "https://api.telegram.org";

// The bridge's settings, stored as "telegram.json" (keys in this order).
struct TelegramConfig {
  std::optional<std::string> bot_token;
  std::optional<std::int64_t> chat_id;
  bool enabled = false;
  friend bool operator==(const TelegramConfig&, const TelegramConfig&) = default;
};

// One holder's handle on the bot. Every user (poller, sender, each tool call,
// "/telegram-test") has its own; only the poller changes last_update_id.
struct TelegramBot {
  std::string bot_token;
  std::int64_t chat_id = 0;
  std::optional<std::int64_t> last_update_id;
  std::string api_origin{TELEGRAM_API_ORIGIN};
};

// <config_dir>/telegram.json
std::string telegram_config_path();
// Never fails: a missing, unreadable or invalid file gives the default record.
TelegramConfig load_telegram_config();
// The default record when there is no file; the error says why a file that
// is there cannot be used (commands must not save over such a file).
Result<TelegramConfig> read_telegram_config_file();
// Writes the file with save_settings_file, owner-only (a new file 0600, an existing
// one narrowed to its owner's bits).
Result<void> save_telegram_config(const TelegramConfig& config);
// The file's exact text: five lines, two-space indent, no final line feed.
std::string render_telegram_config(const TelegramConfig& config);
// A strict read of the file's text.
Result<TelegramConfig> parse_telegram_config(std::string_view text);
// A handle only when enabled and both the token and the chat id are set.
std::optional<TelegramBot> telegram_bot_from_settings(const TelegramConfig& config,
                                                      std::string_view api_origin = TELEGRAM_API_ORIGIN);

// Bot API wire records (unknown keys ignored, duplicates and wrong kinds refused).
namespace telegram {

struct Chat {
  std::int64_t id = 0;
};
struct User {
  std::int64_t id = 0;
  std::string first_name;
};
struct PhotoSize {
  std::string file_id;
  std::optional<std::uint64_t> file_size;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
struct Document {
  std::string file_id;
  std::optional<std::string> file_name;
  std::optional<std::string> mime_type;
  std::optional<std::uint64_t> file_size;
};
struct Message {
  std::int64_t message_id = 0;
  Chat chat;
  std::optional<std::string> text;
  std::optional<std::string> caption;
  std::optional<User> from;
  std::optional<std::vector<PhotoSize>> photo;
  std::optional<Document> document;
};
struct Update {
  std::int64_t update_id = 0;
  std::optional<Message> message;
};
struct TelegramFile {
  std::optional<std::string> file_path;
};
// Why a request failed, where the service says more.
struct ResponseParameters {
  std::optional<std::int64_t> retry_after;  // seconds to wait before posting again
};
template <class T>
struct TelegramResponse {
  bool ok = false;
  std::optional<T> result;
  std::optional<std::string> description;
  std::optional<ResponseParameters> parameters;
};

// Reply readers; errors read "Failed to read JSON: {reader's message}".
Result<TelegramResponse<Json>> read_send_reply(std::string_view body);
Result<TelegramResponse<std::vector<Update>>> read_updates_reply(std::string_view body);
Result<TelegramResponse<TelegramFile>> read_file_reply(std::string_view body);
Result<TelegramResponse<User>> read_me_reply(std::string_view body);

// The largest file the bridge downloads.
inline constexpr std::size_t MAX_DOWNLOAD_BYTES = 2097152;
// The largest text of one sendMessage.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 4096;

// The MIME type for a file path's ending, else the fallback (case-sensitive).
std::string mime_type_for(std::string_view file_path, std::string_view fallback);

// The pieces, each at most 4096 bytes, that a text is sent in.
std::vector<std::string_view> split_message(std::string_view text);

// The getUpdates body for the handle's last_update_id.
Json updates_request_body(const TelegramBot& bot);
// One getUpdates call; an error when it fails, its reply can't be read or
// says ok false (a missing result is an empty list).
Result<std::vector<Update>> get_updates(const TelegramBot& bot);

// The text that one message of the configured chat becomes, if any
// (downloads its photo or document).
std::optional<std::string> inbox_text(const TelegramBot& bot, const Message& message);

}  // namespace telegram

// getFile and the download; (Base64 content, MIME type), or none on any failure.
std::optional<std::pair<std::string, std::string>> download_telegram_file(const TelegramBot& bot,
                                                                          std::string_view file_id,
                                                                          std::string_view fallback_mime);
// Why getMe did not name the bot.
struct VerifyFailure {
  std::string text;
  bool token_refused = false;  // the service refused the token itself (401, 404)
  std::optional<std::int64_t> retry_after;  // seconds the service asks to wait (429)
};
// getMe: "@{first_name}", or why not.
std::expected<std::string, VerifyFailure> verify_bot_token(const TelegramBot& bot);

// How a sender waits before posting a piece again that the service turned
// down for the chat's rate (a retry_after): true once the time has passed,
// false when the post is to be given up.
using RetryWait = std::function<bool(std::chrono::seconds)>;
// The longest wait before posting again, whatever the service asks.
inline constexpr std::chrono::seconds MAX_RETRY_WAIT{30};
// How often one send posts again after rate refusals, all pieces together.
inline constexpr int MAX_RATE_RETRIES = 5;

// What a sender asks of a send beside the text.
struct SendControl {
  // True once nothing more may be posted (a cancel, the program's end): the
  // post in flight ends at once, and the send stops with SEND_STOPPED_TEXT.
  std::function<bool()> stopped;
  // A piece refused for the chat's rate is posted again after this wait,
  // which is at most MAX_RETRY_WAIT; without one, that refusal is the failure.
  RetryWait wait_before_retry;
};
inline constexpr std::string_view SEND_STOPPED_TEXT = "Telegram send stopped";

// Sends a text of any length to the bot's chat, in pieces, with the
// plain-text retry; the first failure ends the send.
Result<void> send_telegram_message(const TelegramBot& bot, std::string_view text, const SendControl& control = {});

// Shared by run() and the sender thread: when the sender's work ends. Once
// the interface has gone, the posts still queued get until a deadline, which
// moves to now when the user skips them; no post starts, and no wait before
// posting again runs, past it.
class SenderDeadline {
 public:
  void set(Instant when);
  // Sleeps for d; false at once, and the work is over, when the deadline
  // comes first.
  bool sleep_for(Duration d);
  bool over();
  // A text taken from the outbox is being posted.
  std::atomic<bool> posting{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Instant> deadline_;
  bool over_ = false;
};

// The poller thread's main: returns once a text can no longer be delivered.
// A failed poll sleeps 5 s on clock before the next one.
void poll_telegram_updates(TelegramBot bot, Sender<std::string> inbox, Clock& clock = system_clock());
// The sender thread's main: returns when the outbox is closed and empty, or
// once the deadline is over.
void run_telegram_sender(TelegramConfig config, Receiver<std::string> outbox, Sender<std::string> inbox,
                         std::shared_ptr<SenderDeadline> deadline, std::string_view api_origin = TELEGRAM_API_ORIGIN);

// The send_telegram tool: {"message": text} -> ToolOutcome. It waits out
// the chat's rate until `cancelled` answers true (the user's cancel, the
// interface's end); nothing is posted after that.
Json tool_send_telegram(const Json& args, std::string_view api_origin = TELEGRAM_API_ORIGIN,
                        const std::function<bool()>& cancelled = {});

}  // namespace tw

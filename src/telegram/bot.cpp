// Bot API records, the calls the bridge makes, and message sending.
#include "telegram/bot.hpp"

#include <algorithm>
#include <limits>

#include "common/text.hpp"
#include "telegram/transport.hpp"

namespace tw {
namespace telegram {
namespace {

// Reads the value as a 64-bit integer first, then throws a ReadError at the node's end for
// anything outside the 32-bit range. The message shows int_value for an Int node and uint_value
// otherwise; for example, 3000000000 gives "invalid value: integer `3000000000`, expected i32".
std::int32_t read_i32(const json::Node& n) {
  const std::int64_t v = json::read_i64(n);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    const std::string shown = n.kind == json::Node::Kind::Int ? std::to_string(n.int_value) : std::to_string(n.uint_value);
    throw json::ReadError{"invalid value: integer `" + shown + "`, expected i32", n.end};
  }
  return static_cast<std::int32_t>(v);
}

// Each reader builds a json::Record from the node, the record's name and its field names. It then
// takes required fields with req and optional ones with opt.
Chat read_chat(const json::Node& n) {
  json::Record r(n, "struct Chat", {"id"});
  return Chat{r.req("id", json::read_i64)};
}

User read_user(const json::Node& n) {
  json::Record r(n, "struct User", {"id", "first_name"});
  User u;
  u.id = r.req("id", json::read_i64);
  u.first_name = r.req("first_name", json::read_string);
  return u;
}

// width and height go through read_i32, so a dimension outside the 32-bit range throws, and the
// whole reply read fails with it.
PhotoSize read_photo_size(const json::Node& n) {
  json::Record r(n, "struct PhotoSize", {"file_id", "file_size", "width", "height"});
  PhotoSize p;
  p.file_id = r.req("file_id", json::read_string);
  p.file_size = r.opt("file_size", json::read_u64);
  p.width = r.req("width", read_i32);
  p.height = r.req("height", read_i32);
  return p;
}

Document read_document(const json::Node& n) {
  json::Record r(n, "struct Document", {"file_id", "file_name", "mime_type", "file_size"});
  Document d;
  d.file_id = r.req("file_id", json::read_string);
  d.file_name = r.opt("file_name", json::read_string);
  d.mime_type = r.opt("mime_type", json::read_string);
  d.file_size = r.opt("file_size", json::read_u64);
  return d;
}

// Only message_id and chat are required. photo is read as a list, one PhotoSize reader per
// element.
Message read_message(const json::Node& n) {
  json::Record r(n, "struct Message", {"message_id", "chat", "text", "caption", "from", "photo", "document"});
  Message m;
  m.message_id = r.req("message_id", json::read_i64);
  m.chat = r.req("chat", read_chat);
  m.text = r.opt("text", json::read_string);
  m.caption = r.opt("caption", json::read_string);
  m.from = r.opt("from", read_user);
  m.photo = r.opt("photo", [](const json::Node& p) { return json::read_list(p, read_photo_size); });
  m.document = r.opt("document", read_document);
  return m;
}

// An update without a message still carries update_id, which the poller uses to move its offset
// past it.
Update read_update(const json::Node& n) {
  json::Record r(n, "struct Update", {"update_id", "message"});
  Update u;
  u.update_id = r.req("update_id", json::read_i64);
  u.message = r.opt("message", read_message);
  return u;
}

TelegramFile read_telegram_file(const json::Node& n) {
  json::Record r(n, "struct TelegramFile", {"file_path"});
  return TelegramFile{r.opt("file_path", json::read_string)};
}

ResponseParameters read_parameters(const json::Node& n) {
  json::Record r(n, "struct ResponseParameters", {"retry_after"});
  return ResponseParameters{r.opt("retry_after", json::read_i64)};
}

// Shared by the four reply readers, which differ only in the reader they give for `result`. ok is
// required. result, description and parameters may each be absent, so an ok reply can still lack a
// result, and callers check for it.
template <class T, class F>
Result<TelegramResponse<T>> read_response(std::string_view body, F&& read_result) {
  auto got = json::read(body, [&](const json::Node& n) {
    json::Record r(n, "struct TelegramResponse", {"ok", "result", "description", "parameters"});
    TelegramResponse<T> resp;
    resp.ok = r.req("ok", json::read_bool);
    resp.result = r.opt("result", read_result);
    resp.description = r.opt("description", json::read_string);
    resp.parameters = r.opt("parameters", read_parameters);
    return resp;
  });
  // Any reader failure keeps the reader's message behind a fixed prefix, as the header states.
  if (!got) return fail("Failed to read JSON: " + got.error());
  return got;
}

}  // namespace

// The result of sendMessage is kept as generic Json; callers look only at ok, description and
// parameters.
Result<TelegramResponse<Json>> read_send_reply(std::string_view body) {
  return read_response<Json>(body, json::read_generic);
}
Result<TelegramResponse<std::vector<Update>>> read_updates_reply(std::string_view body) {
  return read_response<std::vector<Update>>(body, [](const json::Node& n) { return json::read_list(n, read_update); });
}
Result<TelegramResponse<TelegramFile>> read_file_reply(std::string_view body) {
  return read_response<TelegramFile>(body, read_telegram_file);
}
Result<TelegramResponse<User>> read_me_reply(std::string_view body) { return read_response<User>(body, read_user); }

// Endings are tried in table order and the first match wins. The test is case-sensitive: "a.jpeg"
// gives image/jpeg, but "a.JPG" gets the fallback.
std::string mime_type_for(std::string_view file_path, std::string_view fallback) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},  {".webp", "image/webp"}, {".pdf", "application/pdf"},
  };
  for (const auto& [ending, type] : kTypes)
    if (ends_with(file_path, ending)) return std::string(type);
  return std::string(fallback);
}

std::vector<std::string_view> split_message(std::string_view text) {
  // A text within the limit is one piece and an empty text is none. A long text is cut in rounds.
  if (text.size() <= MAX_MESSAGE_BYTES) return text.empty() ? std::vector<std::string_view>{} : std::vector{text};
  // The service refuses a text that is only white space ("message text is
  // empty"), and the rest of the message would never be sent: a cut takes
  // the whole run of line feeds at it, and a blank piece is not sent.
  std::vector<std::string_view> pieces;
  auto keep = [&](std::string_view piece) {
    if (!trim(piece).empty()) pieces.push_back(piece);
  };
  std::string_view rest = text;
  while (rest.size() > MAX_MESSAGE_BYTES) {
    // When floor_char_boundary gives 0, the window falls back to the full limit. A cut is never
    // zero, so each round shortens rest.
    std::size_t window = floor_char_boundary(rest, MAX_MESSAGE_BYTES);
    if (window == 0) window = MAX_MESSAGE_BYTES;  // no boundary at all: cut at the limit
    std::size_t cut = window;
    // Prefer to cut at the last line feed in the window, stepping back to the start of its run.
    // The cut is made there only if the text before it is not blank. For example, window
    // "abc\n\n\nxyz": rfind gives 5, the walk stops at 3, the piece is "abc", and the three line
    // feeds are stripped from rest.
    if (std::size_t run = rest.substr(0, window).rfind('\n'); run != std::string_view::npos) {
      while (run > 0 && rest[run - 1] == '\n') --run;
      if (!trim(rest.substr(0, run)).empty()) cut = run;
    }
    keep(rest.substr(0, cut));
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  }
  // The tail is within the limit; like every piece, it is dropped when it is blank.
  keep(rest);
  return pieces;
}

// offset is the last seen update_id plus one, so the service leaves out updates already handled.
// timeout is the long-poll wait in seconds; get_updates gives the HTTP call 15 s so that the wait
// fits inside it. Only message updates are asked for.
Json updates_request_body(const TelegramBot& bot) {
  Json body = Json::object();
  body["allowed_updates"] = Json::array({"message"});
  if (bot.last_update_id) body["offset"] = *bot.last_update_id + 1;
  body["timeout"] = 10;
  return body;
}

}  // namespace telegram

namespace {

// Second guard: no text that leaves the bridge carries the token.
std::string scrub(std::string text, const TelegramBot& bot) {
  // An empty token would match at every position, so the text is returned unchanged.
  if (bot.bot_token.empty()) return text;
  for (std::size_t at = text.find(bot.bot_token); at != std::string::npos; at = text.find(bot.bot_token, at))
    text.replace(at, bot.bot_token.size(), "***");
  return text;
}

// The token is part of the URL, which is why each call also passes it to the transport as a
// secret.
std::string method_url(const TelegramBot& bot, std::string_view method) {
  return bot.api_origin + "/bot" + bot.bot_token + "/" + std::string(method);
}

}  // namespace

// Two steps: getFile gives the file's path, then a GET on "/file/bot{token}/{path}" with 30 s and
// at most MAX_DOWNLOAD_BYTES. Any of these gives none: a transport failure, an unreadable reply,
// ok false, a missing result or a missing file_path. The MIME type comes from the path's ending,
// else from the caller's fallback.
std::optional<std::pair<std::string, std::string>> download_telegram_file(const TelegramBot& bot,
                                                                          std::string_view file_id,
                                                                          std::string_view fallback_mime) {
  Json body = Json::object();
  body["file_id"] = std::string(file_id);
  auto reply = telegram::post_json(method_url(bot, "getFile"), body, std::chrono::seconds(10), bot.bot_token);
  if (!reply) return std::nullopt;
  auto file = telegram::read_file_reply(*reply);
  if (!file || !file->ok || !file->result || !file->result->file_path) return std::nullopt;
  const std::string& path = *file->result->file_path;
  auto bytes = telegram::get_bytes(bot.api_origin + "/file/bot" + bot.bot_token + "/" + path, std::chrono::seconds(30),
                                   telegram::MAX_DOWNLOAD_BYTES, bot.bot_token);
  if (!bytes) return std::nullopt;
  return std::pair{base64_encode(*bytes), telegram::mime_type_for(path, fallback_mime)};
}

Result<std::vector<telegram::Update>> telegram::get_updates(const TelegramBot& bot) {
  auto reply = post_json(method_url(bot, "getUpdates"), updates_request_body(bot), std::chrono::seconds(15), bot.bot_token);
  // Transport failures and the service's descriptions are scrubbed. Reader errors are passed on as
  // they are.
  if (!reply) return fail(scrub(reply.error().text, bot));
  auto resp = read_updates_reply(*reply);
  if (!resp) return fail(resp.error());
  if (!resp->ok) return fail(scrub(resp->description.value_or(""), bot));
  // An ok reply without a result counts as no updates.
  return std::move(resp->result).value_or(std::vector<Update>{});
}

std::expected<std::string, VerifyFailure> verify_bot_token(const TelegramBot& bot) {
  auto failed = [&](std::string text) {
    VerifyFailure f;
    f.text = scrub(std::move(text), bot);
    return std::unexpected(std::move(f));
  };
  // A refusal says why in its body; only 401 and 404 say the token is wrong
  // (a 429 is the rate of checks, and says how long to wait).
  auto reply = telegram::get_text(method_url(bot, "getMe"), std::chrono::seconds(10), bot.bot_token, true);
  if (!reply) {
    const telegram::CallFailure& f = reply.error();
    // A failure while reading the body is reported as a parse error, not as a refusal.
    if (f.while_reading_body) return failed("Telegram parse error: " + f.reader_text());
    std::string why = f.text;
    std::optional<std::int64_t> retry_after;
    if (f.refusal_body) {
      // The transport's text stands unless a kept 4xx body reads as ok false. In that case its
      // description replaces the text, and its retry_after is picked up.
      if (auto refusal = telegram::read_me_reply(*f.refusal_body); refusal && !refusal->ok) {
        why = refusal->description.value_or("");
        if (refusal->parameters) retry_after = refusal->parameters->retry_after;
      }
    }
    const bool token_refused = f.status == 401 || f.status == 404;
    auto failure = failed((token_refused ? "Invalid bot token: " : "Telegram verify failed: ") + why);
    failure.error().token_refused = token_refused;
    // retry_after reaches the caller only on 429; the same body with status 400 drops it.
    if (f.status == 429) failure.error().retry_after = retry_after;
    return failure;
  }
  auto me = telegram::read_me_reply(*reply);
  if (!me) return failed("Telegram parse error: " + me.error());
  if (!me->ok) return failed("Telegram verify failed: " + me->description.value_or(""));
  if (!me->result) return failed("No bot info returned");
  // The name returned is "@" plus the bot's first_name.
  return "@" + me->result->first_name;
}

namespace {

// One sendMessage: delivered, or refused with the service's reason, or a failure text.
struct Refusal {
  // The service's reason; post_piece gives an empty text when the reply has no description.
  std::string description;
  std::optional<std::int64_t> retry_after;  // refused for the chat's rate
};
// The result has three cases: a value of none means delivered, a Refusal means the service said
// no, and an error string means the outcome could not be read or the post failed. Link previews
// are always off, and parse_mode is set only for the Markdown attempt. control.stopped is handed
// to the transport as its cancel check.
std::expected<std::optional<Refusal>, std::string> post_piece(const TelegramBot& bot, std::string_view piece,
                                                              bool markdown, const SendControl& control) {
  Json body = Json::object();
  body["chat_id"] = bot.chat_id;
  body["disable_web_page_preview"] = true;
  if (markdown) body["parse_mode"] = "Markdown";
  body["text"] = std::string(piece);
  // The service says why it refused a post (Markdown it cannot parse, the
  // chat's rate, a bot the user blocked) in the body of a 4xx reply.
  auto reply = telegram::post_json(method_url(bot, "sendMessage"), body, std::chrono::seconds(10), bot.bot_token, true,
                                   control.stopped);
  auto refusal_of = [](const telegram::TelegramResponse<Json>& r) {
    return Refusal{r.description.value_or(""), r.parameters ? r.parameters->retry_after : std::nullopt};
  };
  if (!reply) {
    const telegram::CallFailure& f = reply.error();
    // Cancellation is checked before any other cause, so a stopped send always reports
    // SEND_STOPPED_TEXT.
    if (f.cancelled) return fail(std::string(SEND_STOPPED_TEXT));
    if (f.while_reading_body) return fail("Telegram parse error: " + f.reader_text());
    if (f.refusal_body) {
      auto refusal = telegram::read_send_reply(*f.refusal_body);
      // Only a 4xx body that reads as ok false becomes a Refusal. Any other failure keeps the
      // transport's text.
      if (refusal && !refusal->ok) return refusal_of(*refusal);
    }
    return fail("Telegram send failed: " + f.text);
  }
  auto resp = telegram::read_send_reply(*reply);
  if (!resp) return fail("Telegram parse error: " + resp.error());
  if (resp->ok) return std::nullopt;
  // A 2xx reply that says ok false is treated as a refusal too.
  return refusal_of(*resp);
}

bool mentions_parsing(std::string_view description) {
  // A case-sensitive substring test for "parse" or "entities" in the refusal.
  return description.find("parse") != std::string_view::npos || description.find("entities") != std::string_view::npos;
}

// Tries Markdown first. rate_retries belongs to the caller and is shared by all pieces of one
// text. The stop check runs before every post, retries included.
Result<void> send_piece(const TelegramBot& bot, std::string_view piece, const SendControl& control,
                        int& rate_retries) {
  bool markdown = true;
  for (;;) {
    if (control.stopped && control.stopped()) return fail(std::string(SEND_STOPPED_TEXT));
    auto sent = post_piece(bot, piece, markdown, control);
    if (!sent) return fail(sent.error());
    if (!*sent) return {};
    const Refusal& refusal = **sent;
    // The rate case is tested before the parse case, so a refusal with a retry_after is always
    // handled as rate. It fails instead once there is no wait function or five retries have been
    // spent.
    if (refusal.retry_after && control.wait_before_retry && rate_retries < MAX_RATE_RETRIES) {
      // Too many posts to this chat: the same piece again once the service
      // allows it, before any later one, so the order stays.
      ++rate_retries;
      // The wait is clamped to [1 s, MAX_RETRY_WAIT]: retry_after 0 waits 1 s, and 120 waits 30 s.
      const auto wait = std::clamp(std::chrono::seconds(*refusal.retry_after), std::chrono::seconds(1), MAX_RETRY_WAIT);
      if (!control.wait_before_retry(wait)) return fail("Telegram API error: " + refusal.description);
      continue;
    }
    // Markdown the service could not parse: the same piece once more as plain text.
    if (markdown && mentions_parsing(refusal.description)) {
      // markdown stays false afterwards, so a second parse refusal, or a rate retry after the
      // switch, goes out as plain text.
      markdown = false;
      continue;
    }
    return fail("Telegram API error: " + refusal.description);
  }
}

}  // namespace

Result<void> send_telegram_message(const TelegramBot& bot, std::string_view text, const SendControl& control) {
  // The rate retries are counted for the whole text: a long one must not
  // hold its sender for every piece's full round of waits.
  int rate_retries = 0;
  // Pieces are sent in order; the first failure stops the send, and later pieces are never posted.
  // An empty text has no pieces and succeeds without a post.
  for (std::string_view piece : telegram::split_message(text)) {
    if (auto sent = send_piece(bot, piece, control, rate_retries); !sent) return fail(scrub(sent.error(), bot));
  }
  return {};
}

void SenderDeadline::set(Instant when) {
  {
    // The deadline is written under the lock, and sleepers are woken after it is released. Each
    // sleeper then checks its own end against the new deadline.
    std::lock_guard lock(mu_);
    deadline_ = when;
  }
  cv_.notify_all();
}

// until is fixed once, so spurious wakeups and deadline changes only lead to a recheck. Example:
// with the deadline at now+5 s, sleep_for(10 s) ends at once with false and marks the work over,
// which stays set.
bool SenderDeadline::sleep_for(Duration d) {
  std::unique_lock lock(mu_);
  const Instant until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // A wait that cannot end in time gives the work up at once: the posts
    // after it would be too late as well.
    if (over_ || (deadline_ && *deadline_ < until)) {
      over_ = true;
      return false;
    }
    if (std::chrono::steady_clock::now() >= until) return true;
    cv_.wait_until(lock, until);
  }
}

bool SenderDeadline::over() {
  std::lock_guard lock(mu_);
  // With no deadline set, this is true only after sleep_for has given up. This check does not set
  // over_ itself.
  return over_ || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
}

}  // namespace tw

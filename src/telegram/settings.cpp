// "telegram.json": the bridge's settings file, which holds the bot token in
// the clear and is therefore kept owner-only.
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "config.hpp"
#include "telegram/bot.hpp"

namespace tw {

std::string telegram_config_path() { return join_path(config_dir(), "telegram.json"); }

// bot_token and chat_id may be absent. enabled is false unless the file sets it.
Result<TelegramConfig> parse_telegram_config(std::string_view text) {
  return json::read(text, [](const json::Node& n) {
    json::Record r(n, "struct TelegramConfig", {"bot_token", "chat_id", "enabled"});
    TelegramConfig c;
    c.bot_token = r.opt("bot_token", json::read_string);
    c.chat_id = r.opt("chat_id", json::read_i64);
    c.enabled = r.or_default("enabled", json::read_bool, false);
    return c;
  });
}

// Three outcomes: an error reading the file fails, a missing file gives the default record, and
// otherwise the text is parsed, with parse errors passed on.
Result<TelegramConfig> read_telegram_config_file() {
  auto text = read_own_file(telegram_config_path());
  if (!text) return fail(text.error());
  if (!*text) return TelegramConfig{};
  return parse_telegram_config(**text);
}

// Every error gives the default record, so callers cannot tell a missing file from a broken one.
TelegramConfig load_telegram_config() { return read_telegram_config_file().value_or(TelegramConfig{}); }

std::string render_telegram_config(const TelegramConfig& config) {
  OrderedJson o = OrderedJson::object();
  // An absent token or chat id is written as null. OrderedJson keeps the keys in the order they
  // are set.
  o["bot_token"] = config.bot_token ? OrderedJson(*config.bot_token) : OrderedJson(nullptr);
  o["chat_id"] = config.chat_id ? OrderedJson(*config.chat_id) : OrderedJson(nullptr);
  o["enabled"] = config.enabled;
  return dump_json(o, 2);
}

Result<void> save_telegram_config(const TelegramConfig& config) {
  // The token is stored in the clear: the file is kept owner-only.
  return save_settings_file(telegram_config_path(), render_telegram_config(config), FileAccess::OwnerOnly);
}

std::optional<TelegramBot> telegram_bot_from_settings(const TelegramConfig& config, std::string_view api_origin) {
  // All three must hold, or there is no handle.
  if (!config.enabled || !config.bot_token || !config.chat_id) return std::nullopt;
  TelegramBot bot;
  bot.bot_token = *config.bot_token;
  bot.chat_id = *config.chat_id;
  bot.api_origin = std::string(api_origin);
  return bot;
}

}  // namespace tw

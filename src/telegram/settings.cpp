// "telegram.json": the bridge's settings file, which holds the bot token in
// the clear and is therefore kept owner-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "config.hpp"
#include "telegram/bot.hpp"

namespace tw {
namespace {

// mkdir -p; 0 or the errno of the failing call. A file in the way is EEXIST.
int create_dir_all(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (int e = create_dir_all(path.substr(0, slash))) return e;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Writes text to path through a 0600 temp file renamed over it, so the file is
// never readable by others, not even for a moment, and readers never see half
// a file. Returns 0 or the errno of the failing step.
int write_private_file(const std::string& path, std::string_view text) {
  std::string tmp = path + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, 0600) != 0) err = errno;
  if (err == 0) err = write_all(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::string telegram_config_path() { return join_path(config_dir(), "telegram.json"); }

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

TelegramConfig load_telegram_config() {
  const auto text = read_whole_file(telegram_config_path());
  if (!text || !is_valid_utf8(*text)) return {};
  auto parsed = parse_telegram_config(*text);
  return parsed ? *parsed : TelegramConfig{};
}

std::string render_telegram_config(const TelegramConfig& config) {
  OrderedJson o = OrderedJson::object();
  o["bot_token"] = config.bot_token ? OrderedJson(*config.bot_token) : OrderedJson(nullptr);
  o["chat_id"] = config.chat_id ? OrderedJson(*config.chat_id) : OrderedJson(nullptr);
  o["enabled"] = config.enabled;
  return dump_json(o, 2);
}

Result<void> save_telegram_config(const TelegramConfig& config) {
  const std::string dir = config_dir();
  if (int e = create_dir_all(dir)) return fail("Failed to create config dir: " + os_error_text(e));
  if (int e = write_private_file(telegram_config_path(), render_telegram_config(config)))
    return fail("Write error: " + os_error_text(e));
  return {};
}

std::optional<TelegramBot> telegram_bot_from_settings(const TelegramConfig& config, std::string_view api_origin) {
  if (!config.enabled || !config.bot_token || !config.chat_id) return std::nullopt;
  TelegramBot bot;
  bot.bot_token = *config.bot_token;
  bot.chat_id = *config.chat_id;
  bot.api_origin = std::string(api_origin);
  return bot;
}

}  // namespace tw

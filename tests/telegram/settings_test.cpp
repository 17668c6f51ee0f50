/*
 * Checks the Telegram settings file end to end: where its path lands, which contents load and
 * which fall back to defaults, the exact text and mode a save leaves, how save failures are
 * worded, and when settings yield a bot. The fixture's tests run inside a temporary tree handed to
 * isolate_home in SetUp. PathFollowsConfigDir pins the resulting path to
 * dir_/xdg/tarnwick/telegram.json, which config_file and write_config both build on.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "telegram/bot.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

class TelegramSettings : public ::testing::Test {
 protected:
  void SetUp() override { test::isolate_home(dir_); }
  fs::path config_file() const { return dir_.path() / "xdg" / "tarnwick" / "telegram.json"; }
  // The path is relative to dir_ and must spell the same file that config_file builds; the case
  // loop below relies on each call leaving only the new text.
  void write_config(const std::string& text) const { dir_.write("xdg/tarnwick/telegram.json", text); }
  test::TempDir dir_;
};

TEST_F(TelegramSettings, PathFollowsConfigDir) {
  EXPECT_EQ(telegram_config_path(), config_file().string());
}

// Loading is all or nothing. A positional array reads like the object form, and absent keys or a
// null token or chat id fall back. Unknown keys are ignored. A null enabled, a string or
// fractional chat id, 9223372036854775808 (one past the largest signed 64-bit value), a duplicate
// key, trailing text or invalid UTF-8 all yield the defaults.
TEST_F(TelegramSettings, LoadingKeepsOnlyWellFormedFiles) {
  const TelegramConfig none{};
  const TelegramConfig full{"123:abc", -100, true};
  struct Case {
    const char* text;
    TelegramConfig want;
  } cases[] = {
      {"", none},
      {"{}", none},
      {"  {\"bot_token\": \"123:abc\", \"chat_id\": -100, \"enabled\": true}\n", full},
      {R"(["123:abc", -100, true])", full},
      {R"({"bot_token": null, "chat_id": null, "enabled": false})", none},
      {R"({"enabled": true})", TelegramConfig{std::nullopt, std::nullopt, true}},
      {R"({"bot_token": "t", "extra": [1, 2]})", TelegramConfig{"t", std::nullopt, false}},
      // Any fault loses the whole file, token and chat id included.
      {R"({"bot_token": "123:abc", "chat_id": -100, "enabled": null})", none},
      {R"({"bot_token": "123:abc", "chat_id": "-100", "enabled": true})", none},
      {R"({"bot_token": "123:abc", "chat_id": 1.5, "enabled": true})", none},
      {R"({"bot_token": "123:abc", "chat_id": 9223372036854775808, "enabled": true})", none},
      {R"({"bot_token": "123:abc", "bot_token": "x", "enabled": true})", none},
      {R"({"bot_token": "123:abc", "enabled": true} x)", none},
      {"{\"bot_token\": \"\xff\", \"enabled\": true}", none},
      {"not json", none},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    // All cases share one file, so the streamed text names the case that failed.
    EXPECT_EQ(load_telegram_config(), c.want) << c.text;
  }
}

// A folder at the file's path reads like an absent file: defaults, not an error.
TEST_F(TelegramSettings, MissingFileOrFolderGivesDefaults) {
  EXPECT_EQ(load_telegram_config(), TelegramConfig{});
  fs::create_directories(config_file());
  EXPECT_EQ(load_telegram_config(), TelegramConfig{});
}

TEST_F(TelegramSettings, SavedFileIsExactAndOwnerOnly) {
  // The folder does not exist yet: saving creates it with its parents.
  setenv("XDG_CONFIG_HOME", (dir_.path() / "a" / "b").c_str(), 1);
  // The quote in the token must come back escaped, and the expected text fixes the layout:
  // two-space indent, keys in fixed order, no final newline.
  ASSERT_TRUE(save_telegram_config(TelegramConfig{"12:a\"b", -42, true}));
  const fs::path file = dir_.path() / "a" / "b" / "tarnwick" / "telegram.json";
  EXPECT_EQ(test::read_file(file), "{\n  \"bot_token\": \"12:a\\\"b\",\n  \"chat_id\": -42,\n  \"enabled\": true\n}");
  // Masking with perms::all compares only the permission bits, which must be exactly 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An absent token or chat id is written as null rather than left out.
  ASSERT_TRUE(save_telegram_config(TelegramConfig{}));
  EXPECT_EQ(test::read_file(file), "{\n  \"bot_token\": null,\n  \"chat_id\": null,\n  \"enabled\": false\n}");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// A 0644 file with an extra key shows that saving rewrites the whole file, dropping the key and
// narrowing the mode to owner-only.
TEST_F(TelegramSettings, SavingNarrowsAWiderFileAndDropsUnknownKeys) {
  write_config(R"({"bot_token": "t", "chat_id": 7, "enabled": true, "note": "x"})");
  ::chmod(config_file().c_str(), 0644);
  TelegramConfig c = load_telegram_config();
  c.enabled = false;
  ASSERT_TRUE(save_telegram_config(c));
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::read_file(config_file()), "{\n  \"bot_token\": \"t\",\n  \"chat_id\": 7,\n  \"enabled\": false\n}");
  EXPECT_EQ(load_telegram_config(), (TelegramConfig{"t", 7, false}));
}

TEST_F(TelegramSettings, SaveFailuresAreWorded) {
  // A file where the folder should be.
  dir_.write("xdg/tarnwick", "");
  auto r = save_telegram_config(TelegramConfig{});
  ASSERT_FALSE(r);
  // Each failure names its step, the path and the system's error text with its errno: 17 is EEXIST
  // here, 21 below is EISDIR.
  EXPECT_EQ(r.error(), "Failed to create config dir: " + (dir_.path() / "xdg/tarnwick").string() + ": File exists (os error 17)");

  fs::remove(dir_.path() / "xdg" / "tarnwick");
  fs::create_directories(config_file());  // the file's name taken by a folder
  r = save_telegram_config(TelegramConfig{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Write error: " + config_file().string() + ": Is a directory (os error 21)");
}

// A bot comes only from enabled settings holding both a token and a chat id. An empty token still
// counts, and a new bot has no last update id.
TEST(TelegramBotFromSettings, NeedsEnabledTokenAndChat) {
  struct Case {
    TelegramConfig config;
    bool bot;
  } cases[] = {
      {{"t", 1, true}, true},
      {{"", 1, true}, true},  // the token is not examined
      {{std::nullopt, 1, true}, false},
      {{"t", std::nullopt, true}, false},
      {{"t", 1, false}, false},
  };
  for (const auto& c : cases) {
    auto bot = telegram_bot_from_settings(c.config, "http://127.0.0.1:1");
    ASSERT_EQ(bot.has_value(), c.bot) << c.config.bot_token.value_or("-");
    if (!bot) continue;
    EXPECT_EQ(bot->bot_token, *c.config.bot_token);
    EXPECT_EQ(bot->chat_id, *c.config.chat_id);
    EXPECT_FALSE(bot->last_update_id);
    EXPECT_EQ(bot->api_origin, "http://127.0.0.1:1");
  }
  // Leaving out the origin selects the public Bot API host.
  EXPECT_EQ(telegram_bot_from_settings(TelegramConfig{"t", 1, true})->api_origin, "https://api.telegram.org");
}

}  // namespace
}  // namespace tw

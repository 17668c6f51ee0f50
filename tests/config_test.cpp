/*
 * Checks where the settings file lives, how it loads and how it is saved. config_dir() resolves
 * from an absolute XDG_CONFIG_HOME, then from HOME, then from the account's home in the password
 * database. load_config() returns the values from either the object form or the array form, and
 * falls back to full defaults on any defect. save_config() writes a fixed layout, keeps the file's
 * mode and any symlink, and reports failures as a prefix, a path and the OS error text. The tests
 * change the process environment with setenv and leave the new values in place for later tests.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"
#include "system_prompt.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The default values, which every unusable or missing file must yield. auto_compact_threshold
// doubles as the default context limit: 160000 in MissingFileGivesDefaultsAndWritesNothing.
void expect_defaults(const Config& c) {
  EXPECT_EQ(c.max_tokens_per_response, 4096u);
  EXPECT_EQ(c.max_conversation_tokens, 32000u);
  EXPECT_EQ(c.temperature, 0.7f);
  EXPECT_EQ(c.auto_compact_threshold, 160000u);
  EXPECT_EQ(c.system_prompt, build_system_prompt());
  EXPECT_TRUE(c.safety_enabled);
  EXPECT_EQ(c.command_timeout, 60u);
}

TEST(ConfigDir, Sources) {
  test::TempDir dir;
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string account_home = pw->pw_dir;
  // XDG_CONFIG_HOME is used only when it is absolute, with any trailing slash dropped. An empty or
  // relative value falls back to HOME, and an empty or unset HOME falls back to the pw_dir of
  // getuid().
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"/x/cfg", "/h", "/x/cfg/tarnwick"},
      {"/x/cfg/", "/h", "/x/cfg/tarnwick"},
      {"relative", "/h", "/h/.config/tarnwick"},
      {"", "/h/", "/h/.config/tarnwick"},
      {nullptr, "/h", "/h/.config/tarnwick"},
      {nullptr, "", account_home + "/.config/tarnwick"},
      {nullptr, nullptr, account_home + "/.config/tarnwick"},
  };
  for (const auto& c : cases) {
    c.xdg ? setenv("XDG_CONFIG_HOME", c.xdg, 1) : unsetenv("XDG_CONFIG_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(config_dir(), c.want) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
  // The file path is the config dir followed by config.json.
  setenv("XDG_CONFIG_HOME", "/x", 1);
  EXPECT_EQ(config_file_path(), "/x/tarnwick/config.json");
}

class ConfigFile : public testing::Test {
 protected:
  void SetUp() override { test::enter_git_repo(dir_, /*init=*/false); }
  fs::path path() const { return config_file_path(); }
  // Writes under the temp dir, which is the same file path() names while XDG_CONFIG_HOME points at
  // its xdg folder, as SaveFailures sets it back to.
  void write(const std::string& text) const { dir_.write("xdg/tarnwick/config.json", text); }
  test::TempDir dir_;
};

TEST_F(ConfigFile, MissingFileGivesDefaultsAndWritesNothing) {
  // Loading never creates the folder: only save_config makes it.
  expect_defaults(load_config());
  EXPECT_EQ(load_context_limit(), 160000u);
  EXPECT_FALSE(fs::exists(config_dir()));
}

TEST_F(ConfigFile, UnusableFilesGiveDefaults) {
  const std::string full =
      R"("max_tokens_per_response": 1, "max_conversation_tokens": 2, "temperature": 0.5,
         "auto_compact_threshold": 3, "system_prompt": "p", "safety_enabled": false)";
  // Each defect discards the whole file, never just the bad key. Examples are a float such as
  // 4096.0 or a negative number for an integer, 4294967296 (one past the 32-bit unsigned maximum),
  // a quoted number, 1 for a bool, a differently cased key, an array of five elements, empty text
  // and a byte that is not UTF-8.
  const std::string cases[] = {
      "{" + full + "} x",                                              // trailing text
      "{" + full + ", \"temperature\": 0.5}",                          // a key twice
      "{" + full + ", \"command_timeout\": null}",                     // null
      "{" + full + ", \"command_timeout\": -1}",                       // out of range
      R"({"max_tokens_per_response": 1, "max_conversation_tokens": 2, "temperature": 0.5,
         "auto_compact_threshold": 3, "system_prompt": "p"})",          // a required key missing
      R"({"max_tokens_per_response": 4096.0, "max_conversation_tokens": 2, "temperature": 0.5,
         "auto_compact_threshold": 3, "system_prompt": "p", "safety_enabled": false})",
      R"({"max_tokens_per_response": -1, "max_conversation_tokens": 2, "temperature": 0.5,
         "auto_compact_threshold": 3, "system_prompt": "p", "safety_enabled": false})",
      R"({"max_tokens_per_response": 4294967296, "max_conversation_tokens": 2, "temperature": 0.5,
         "auto_compact_threshold": 3, "system_prompt": "p", "safety_enabled": false})",
      R"({"max_tokens_per_response": 1, "max_conversation_tokens": 2, "temperature": "0.5",
         "auto_compact_threshold": 3, "system_prompt": "p", "safety_enabled": false})",
      R"({"max_tokens_per_response": 1, "max_conversation_tokens": 2, "temperature": 0.5,
         "auto_compact_threshold": 3, "system_prompt": "p", "safety_enabled": 1})",
      R"({"Max_tokens_per_response": 1, "max_conversation_tokens": 2, "temperature": 0.5,
         "auto_compact_threshold": 3, "system_prompt": "p", "safety_enabled": false})",
      "[1, 2, 0.5, 3, \"p\"]",                                         // short array form
      "\"not an object\"",
      "",
      "{\"system_prompt\": \"\xFF\"}",                                 // not UTF-8
  };
  for (const auto& text : cases) {
    write(text);
    SCOPED_TRACE(text);
    expect_defaults(load_config());
  }
  // A folder in place of the file.
  fs::remove(path());
  // A folder where the file should be also yields defaults instead of an error.
  fs::create_directories(path());
  expect_defaults(load_config());
}

TEST_F(ConfigFile, StoredValuesAreReturnedAsStored) {
  // command_timeout is optional and defaults to 60, but it takes the full 64-bit unsigned range.
  // Key order does not matter and unknown keys of any shape are ignored. The array form is
  // positional with an optional seventh timeout. Temperature accepts 1 as well as 1.0.
  struct Case {
    std::string text;
    std::uint64_t timeout;
  } cases[] = {
      {R"({"max_tokens_per_response": 1, "max_conversation_tokens": 2, "temperature": 1,
          "auto_compact_threshold": 3, "system_prompt": "stored", "safety_enabled": false,
          "unknown": [1, {"x": null}]})",
       60},
      {R"({"command_timeout": 18446744073709551615, "safety_enabled": false, "system_prompt": "stored",
          "auto_compact_threshold": 3, "temperature": 1, "max_conversation_tokens": 2,
          "max_tokens_per_response": 1})",
       18446744073709551615u},
      {R"([1, 2, 1.0, 3, "stored", false])", 60},
      {R"([1, 2, 1, 3, "stored", false, 2])", 2},
  };
  for (const auto& c : cases) {
    write(c.text);
    const Config got = load_config();
    EXPECT_EQ(got.max_tokens_per_response, 1u) << c.text;
    EXPECT_EQ(got.max_conversation_tokens, 2u);
    EXPECT_EQ(got.temperature, 1.0f);
    EXPECT_EQ(got.auto_compact_threshold, 3u);
    EXPECT_EQ(got.system_prompt, "stored");
    EXPECT_FALSE(got.safety_enabled);
    EXPECT_EQ(got.command_timeout, c.timeout);
    // The context limit read back is the stored auto_compact_threshold, 3.
    EXPECT_EQ(load_context_limit(), 3u);
  }
}

TEST_F(ConfigFile, WrittenLayout) {
  Config c;
  c.system_prompt = "Line \"one\"\\\n\t\r\b\f\x01\x1f\x7f é 🎉";
  ASSERT_TRUE(save_config(c));
  EXPECT_EQ(test::read_file(path()),
            "{\n"
            "  \"max_tokens_per_response\": 4096,\n"
            "  \"max_conversation_tokens\": 32000,\n"
            "  \"temperature\": 0.7,\n"
            "  \"auto_compact_threshold\": 160000,\n"
            "  \"system_prompt\": \"Line \\\"one\\\"\\\\\\n\\t\\r\\b\\f\\u0001\\u001f\x7f é 🎉\",\n"
            "  \"safety_enabled\": true,\n"
            "  \"command_timeout\": 60\n"
            "}");
  const Config back = load_config();
  EXPECT_EQ(back.system_prompt, c.system_prompt);
  EXPECT_EQ(back.temperature, 0.7f);

  // Temperatures print in their shortest form with at least one decimal, so 0.3f gives 0.3, not
  // its full float expansion; NaN prints as null.
  struct Temp {
    float value;
    std::string text;
  } temps[] = {{1.0f, "1.0"}, {0.3f, "0.3"}, {1.5f, "1.5"}, {0.0f, "0.0"}, {NAN, "null"}};
  for (const auto& t : temps) {
    Config x;
    x.temperature = t.value;
    EXPECT_NE(config_to_text(x).find("\"temperature\": " + t.text + ",\n"), std::string::npos) << t.text;
  }
  // A non-finite temperature makes the file unreadable: defaults come back.
  c.temperature = INFINITY;
  // Saving still reports success even though the result cannot be loaded.
  ASSERT_TRUE(save_config(c));
  expect_defaults(load_config());
}

TEST_F(ConfigFile, ReplacedAtomicallyKeepingPermissions) {
  ASSERT_TRUE(save_config(Config{.system_prompt = "a"}));
  // The mode set between the two saves must survive the second save, which replaces the file.
  ASSERT_EQ(chmod(path().c_str(), 0604), 0);
  ASSERT_TRUE(save_config(Config{.system_prompt = "b"}));
  struct stat st{};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(load_config().system_prompt, "b");
  // No temporary file is left behind.
  int entries = 0;
  // Only config.json remains, so no intermediate file from the save is left in the folder.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(config_dir())) ++entries;
  EXPECT_EQ(entries, 1);

  // A linked settings file stays a link; its target gets the new text.
  const auto target = dir_.write("dotfiles/config.json", "");
  fs::remove(path());
  // The save writes through the link to the dotfiles target instead of replacing the link.
  fs::create_symlink(target, path());
  ASSERT_TRUE(save_config(Config{.system_prompt = "c"}));
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_NE(test::read_file(target).find("\"c\""), std::string::npos);
}

TEST_F(ConfigFile, SaveFailures) {
  // The folder cannot be made: a file is in the way.
  dir_.write("blocker", "");
  setenv("XDG_CONFIG_HOME", (dir_.path() / "blocker").c_str(), 1);
  auto r = save_config(Config{});
  ASSERT_FALSE(r);
  // Error text ends with the strerror message and the errno, here ENOTDIR (20).
  EXPECT_EQ(r.error(), "Failed to create config dir: " + (dir_.path() / "blocker/tarnwick").string() +
                           ": Not a directory (os error 20)");

  // The file cannot be replaced: a folder is in its place; nothing is left over.
  setenv("XDG_CONFIG_HOME", (dir_.path() / "xdg").c_str(), 1);
  // A non-empty folder at the file path makes the replacement fail with EISDIR (21). The one entry
  // counted afterwards is that folder.
  fs::create_directories(path() / "inside");
  r = save_config(Config{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Write error: " + path().string() + ": Is a directory (os error 21)");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(config_dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace tw

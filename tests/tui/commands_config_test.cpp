// The configuration and inspection commands: settings, MCP server list,
// Telegram bridge (against a loopback Bot API), instruction files, git diff.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "config.hpp"
#include "mcp/client.hpp"
#include "support/git_repo.hpp"
#include "system_prompt.hpp"
#include "support/temp_dir.hpp"
#include "telegram/fake_bot_api.hpp"
#include "tui/commands.hpp"
#include "tui/history_render.hpp"
#include "tui/input.hpp"
#include "tui/session.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Each test runs inside a git repository made in the temporary directory.
class ConfigCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = test::enter_git_repo(dir_);
    // COMMAND_TIMEOUT_SECS is process-wide and "/config set timeout" changes it. Resetting it to
    // 60 keeps the "Command timeout: 60s" text and the final checks independent of the order in
    // which tests run.
    COMMAND_TIMEOUT_SECS.store(60);
  }
  // Any result other than a message becomes a placeholder string, so a wrong result kind shows up
  // as a failed comparison rather than a bad variant access.
  static std::string text_of(const CommandResult& r) {
    const auto* m = std::get_if<cmd::Message>(&r);
    return m ? m->text : "<not a message>";
  }
  std::string run(const std::string& line) { return text_of(execute_command(line)); }
  test::TempDir dir_;
  fs::path repo_;
};

const std::string kKeys = "Keys: temperature, max_tokens, compact_threshold, command_timeout, safety";

// The cases run in order and the settings build up. The last accepted value of each key is what
// load_config must return at the end: temperature 0.25, max_tokens 256, compact threshold 200000,
// timeout 7, safety off.
TEST_F(ConfigCommands, ConfigShowAndSet) {
  const std::string defaults =
      "Current configuration:\nMax tokens/response: 4096\nMax conversation tokens: 32000\nTemperature: 0.7\n"
      "Auto-compact threshold: 160000\nCommand timeout: 60s\nSafety checks: enabled\n\n"
      "Use /config set <key> <value> to change.\n" + kKeys;
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"/config", defaults},
      {"/config set", defaults},
      {"/config show me", defaults},
      {"/config set temperature", "Usage: /config set <key> <value>\n" + kKeys},
      {"/config set temperature 3", "Temperature set to 2"},
      {"/config set temperature -1", "Temperature set to 0"},
      {"/config set temperature 0.00001", "Temperature set to 0.00001"},
      {"/config set temp 0.25", "Temperature set to 0.25"},
      {"/config set temperature nan", "Error: Invalid number"},
      {"/config set temperature inf", "Error: Invalid number"},
      {"/config set temperature -Infinity", "Error: Invalid number"},
      {"/config set temperature warm", "Error: Invalid number"},
      {"/config set max_tokens 70000", "Max tokens/response set to 65536"},
      {"/config set max_tokens 10", "Max tokens/response set to 256"},
      {"/config set max_tokens lots", "Error: Invalid number"},
      {"/config set max_tokens -5", "Error: Invalid number"},
      {"/config set max_tokens 4294967296", "Error: Invalid number"},
      {"/config set compact_threshold 10", "Auto-compact threshold set to 4000"},
      {"/config set compact_threshold 999999", "Auto-compact threshold set to 200000"},
      {"/config set compact_threshold 1.5", "Error: Invalid number"},
      {"/config set timeout 1000", "Command timeout set to 600s"},
      {"/config set timeout 1", "Command timeout set to 5s"},
      {"/config set command_timeout  +7 ", "Command timeout set to 7s"},
      {"/config set timeout -1", "Error: Invalid number"},
      {"/config set safety off", "Safety checks disabled"},
      {"/config set safety maybe", "Error: Use: on/off"},
      {"/config set colour red",
       "Error: Unknown key: colour. Valid: temperature, max_tokens, compact_threshold, command_timeout, safety"},
  };
  // Each reply is compared on its own; a failure prints the command line that caused it.
  for (const auto& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;

  const Config saved = load_config();
  EXPECT_EQ(saved.temperature, 0.25f);
  EXPECT_EQ(saved.max_tokens_per_response, 256u);
  EXPECT_EQ(saved.auto_compact_threshold, 200000u);
  EXPECT_EQ(saved.command_timeout, 7u);
  // A saved timeout also updates the live process-wide value.
  EXPECT_EQ(COMMAND_TIMEOUT_SECS.load(), 7u);
  EXPECT_FALSE(saved.safety_enabled);
  EXPECT_NE(run("/config").find("\nSafety checks: disabled\n"), std::string::npos);
}

// Repeated spaces between arguments do not make empty arguments: "npx -y  some-server" stores the
// two arguments "-y" and "some-server". A server with no arguments is listed with a trailing space
// after its command.
TEST_F(ConfigCommands, McpServerList) {
  EXPECT_EQ(run("/mcp"),
            "No MCP servers configured.\nUse /mcp-add <name> <command> [args...] to add one.\n\nExamples:\n"
            "/mcp-add context7 npx -y @upstash/context7-mcp\n/mcp-add playwright npx -y @anthropic-ai/playwright-mcp");
  const std::string usage =
      "Usage: /mcp-add <name> <command> [args...]\nExample: /mcp-add context7 npx -y @upstash/context7-mcp";
  EXPECT_EQ(run("/mcp-add"), usage);
  EXPECT_EQ(run("/mcp-add docs"), usage);
  EXPECT_EQ(run("/mcp-add docs npx -y  some-server"), "MCP server 'docs' added. It will be available on next restart.");
  EXPECT_EQ(run("/mcp-add mem memory-server"), "MCP server 'mem' added. It will be available on next restart.");
  const McpConfig config = load_mcp_config();
  ASSERT_EQ(config.servers.size(), 2u);
  EXPECT_EQ(config.servers[0].args, (std::vector<std::string>{"-y", "some-server"}));
  EXPECT_TRUE(config.servers[1].args.empty());
  EXPECT_EQ(run("/mcp"), "Configured MCP servers:\n\n  docs - npx -y some-server\n  mem - memory-server \n");
  EXPECT_EQ(run("/mcp-rm"), "Usage: /mcp-rm <name>");
  EXPECT_EQ(run("/mcp-rm nope"), "MCP server 'nope' not found.");
  // The name given to /mcp-rm is trimmed, so " docs " removes docs.
  EXPECT_EQ(run("/mcp-rm  docs "), "MCP server 'docs' removed.");
  EXPECT_EQ(load_mcp_config().servers.size(), 1u);
}

// The user's file comes first, then the project's AGENTS.md and CLAUDE.md in that order, whatever
// order they were created in. The sizes are byte counts: "be brief" is 8, "abcd" 4, "xyz" 3.
TEST_F(ConfigCommands, AgentsListing) {
  const std::string user_file = join_path(config_dir(), "AGENTS.md");
  const std::string tail =
      "\nThese files are automatically injected into the AI's system prompt.\n"
      "Create AGENTS.md in your project root for project-specific instructions.";
  EXPECT_EQ(run("/agents"), "AGENTS.md / CLAUDE.md instruction files:\n\n  [not found] " + user_file +
                                " (create for user-level instructions)\n" + tail);
  fs::create_directories(config_dir());
  test::sh_ok("printf 'be brief' > '" + user_file + "' && printf 'xyz' > CLAUDE.md && printf 'abcd' > AGENTS.md");
  const std::string here = fs::current_path().string();
  EXPECT_EQ(run("/agents"), "AGENTS.md / CLAUDE.md instruction files:\n\n  [loaded] " + user_file +
                                " (8 bytes)\n  [loaded] " + here + "/AGENTS.md (4 bytes)\n  [loaded] " + here +
                                "/CLAUDE.md (3 bytes)\n" + tail);
}

// For each way the project's AGENTS.md can exist, the listing line must agree with whether
// build_system_prompt includes the file under its "### AGENTS.md (path)" heading.
TEST_F(ConfigCommands, AgentsSaysLoadedOnlyForWhatThePromptTakes) {
  const std::string here = fs::current_path().string();
  const std::string user_file = join_path(config_dir(), "AGENTS.md");
  const std::string head = "AGENTS.md / CLAUDE.md instruction files:\n\n  [not found] " + user_file +
                           " (create for user-level instructions)\n";
  const std::string tail =
      "\nThese files are automatically injected into the AI's system prompt.\n"
      "Create AGENTS.md in your project root for project-specific instructions.";
  // How the project's AGENTS.md is made, and its "/agents" line.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string line;
  } cases[] = {
      {"text", [](const fs::path& p) { std::ofstream(p) << "abcd"; }, "  [loaded] " + here + "/AGENTS.md (4 bytes)\n"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "  [not loaded] " + here + "/AGENTS.md (not a regular file)\n"},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "  [not loaded] " + here + "/AGENTS.md (not a regular file)\n"},
      {"over 4 MiB", [](const fs::path& p) { std::ofstream(p) << std::string((4u << 20) + 1, 'a'); },
       "  [not loaded] " + here + "/AGENTS.md (file is larger than 4194304 bytes)\n"},
      {"not UTF-8", [](const fs::path& p) { std::ofstream(p) << "be \xFF brief"; },
       "  [not loaded] " + here + "/AGENTS.md (stream did not contain valid UTF-8)\n"},
      {"white space only", [](const fs::path& p) { std::ofstream(p) << " \n\t\n"; },
       "  [not loaded] " + here + "/AGENTS.md (empty)\n"},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = fs::current_path() / "AGENTS.md";
    fs::remove(file);
    c.make(file);
    EXPECT_EQ(run("/agents"), head + c.line + tail);
    // Said to be loaded exactly when the system prompt holds it.
    const bool in_prompt = build_system_prompt().find("\n### AGENTS.md (" + here + "/AGENTS.md)\n") != std::string::npos;
    EXPECT_EQ(in_prompt, c.line.starts_with("  [loaded]"));
  }
  fs::remove(fs::current_path() / "AGENTS.md");

  // The user's file present but unusable is not "not found" either.
  fs::create_directories(config_dir());
  // The user's file as a FIFO is reported "not loaded" and its "not found" hint is dropped. The
  // listing must not block trying to read the FIFO.
  ASSERT_EQ(::mkfifo(user_file.c_str(), 0600), 0);
  EXPECT_EQ(run("/agents"), "AGENTS.md / CLAUDE.md instruction files:\n\n  [not loaded] " + user_file +
                                " (not a regular file)\n" + tail);
}

// From a subfolder of a repository the prompt takes the root's files, and
// so does the listing.
TEST_F(ConfigCommands, AgentsFromASubfolderListsWhatThePromptTakes) {
  // Both the root and src/deep hold an AGENTS.md. From src/deep, the listing and the prompt both
  // take the root's files: "root rules" is 10 bytes and "claude rules" 12. The deeper "sub rules"
  // file is ignored.
  test::sh_ok("printf 'root rules' > AGENTS.md && printf 'claude rules' > CLAUDE.md && mkdir -p src/deep && "
              "printf 'sub rules' > src/deep/AGENTS.md");
  const std::string root = fs::current_path().string();
  // This changes the process's working directory for the rest of the test.
  fs::current_path("src/deep");
  EXPECT_EQ(run("/agents"), "AGENTS.md / CLAUDE.md instruction files:\n\n  [not found] " +
                                join_path(config_dir(), "AGENTS.md") + " (create for user-level instructions)\n" +
                                "  [loaded] " + root + "/AGENTS.md (10 bytes)\n  [loaded] " + root +
                                "/CLAUDE.md (12 bytes)\n"
                                "\nThese files are automatically injected into the AI's system prompt.\n"
                                "Create AGENTS.md in your project root for project-specific instructions.");
  const std::string prompt = build_system_prompt();
  EXPECT_NE(prompt.find("### AGENTS.md (" + root + "/AGENTS.md)\nroot rules"), std::string::npos);
  EXPECT_NE(prompt.find("### CLAUDE.md (" + root + "/CLAUDE.md)\nclaude rules"), std::string::npos);
  EXPECT_EQ(prompt.find("sub rules"), std::string::npos);
}

// "/d" is a short form of "/diff". Arguments go to git diff, and an error from git is shown with
// the prefix "git diff error: ".
TEST_F(ConfigCommands, Diff) {
  EXPECT_EQ(run("/diff"), "No unstaged changes.");
  test::sh_ok("printf 'one\\n' > a.txt && git add a.txt && git commit -qm one && printf 'two\\n' > a.txt");
  // The diff as it is, in a code block.
  const std::string diff = run("/d");
  const std::string full_diff = test::sh_ok("git diff");
  EXPECT_EQ(diff, "```diff\n" + full_diff + "```");
  EXPECT_NE(diff.find("\n-one\n+two\n"), std::string::npos);
  EXPECT_EQ(run("/diff --stat"), "```diff\n a.txt | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n```");
  EXPECT_TRUE(run("/diff --no-such-flag").starts_with("git diff error: ")) << run("/diff --no-such-flag");

  // A long diff is cut at 8000 bytes with its full length noted.
  test::sh_ok("git add a.txt && git commit -qm two && head -c 12000 /dev/zero | tr '\\0' x > a.txt");
  const std::string full = test::sh_ok("git diff");
  const std::string cut = run("/diff");
  EXPECT_EQ(cut, "```diff\n" + full.substr(0, 8000) + "...\n```\n\n(truncated, " + std::to_string(full.size()) +
                     " bytes total)");

  // A diff larger than the process runner keeps is still counted whole.
  fs::create_directory("bin");
  // A fake git on a bin-only PATH writes 9,000,000 'y' bytes. The reported total matches that
  // exact count, so the length is counted in full even where the output kept is shorter. head and
  // tr are called by full path because PATH holds only bin.
  test::sh_ok("printf '#!/bin/sh\\n/usr/bin/head -c 9000000 /dev/zero | /usr/bin/tr \"\\\\0\" y\\n' > bin/git && chmod +x bin/git");
  const std::string old_path = getenv("PATH");
  setenv("PATH", (fs::current_path() / "bin").c_str(), 1);
  EXPECT_EQ(run("/diff"), "```diff\n" + std::string(8000, 'y') + "...\n```\n\n(truncated, 9000000 bytes total)");
  fs::remove("bin/git");
  // With the fake git gone and PATH still bin-only, git cannot be started, which gives the "Failed
  // to run git diff" form.
  EXPECT_TRUE(run("/diff").starts_with("Failed to run git diff: ")) << run("/diff");
  // The real PATH is restored so later tests can run git.
  setenv("PATH", old_path.c_str(), 1);
}

// On the screen the diff reads as it is: removed lines keep their "-",
// blank context lines stay, and lines of the diff that start with backticks
// stay inside the block; a session keeps the reply as it was shown.
TEST_F(ConfigCommands, DiffIsShownAsItIs) {
  // The change removes "return a - b" and keeps a blank line, a line starting with ``` and "x = 1"
  // as context. This exercises a "-" line, an empty context line and a backtick line inside the
  // code block.
  test::sh_ok("printf 'def sub(a, b):\\n    return a - b\\n\\n```\\nx = 1\\n' > calc.py && git add calc.py && "
              "git commit -qm calc && printf 'def sub(a, b):\\n\\n```\\nx = 1\\n' > calc.py");
  App app;
  FakeClock clock;
  app.input = "/diff";
  submit_input(app, clock);
  // One entry for the typed command and one for its reply.
  ASSERT_EQ(app.messages.size(), 2u);
  std::vector<std::string> rows;
  // The reply entry is rendered at a width of 80 columns.
  for (const auto& line : render_entry(app.messages[1], 80)) rows.push_back(line.text());
  const std::vector<std::string> hunk = {"@@ -1,5 +1,4 @@", " def sub(a, b):", "-    return a - b", " ", " ```",
                                         " x = 1"};
  const auto at = std::find(rows.begin(), rows.end(), hunk[0]);
  ASSERT_NE(at, rows.end()) << testing::PrintToString(rows);
  // The comparison is capped at the rows that remain, so a short rendering fails the comparison
  // instead of reading past the end.
  EXPECT_EQ(std::vector<std::string>(at, at + std::min<std::ptrdiff_t>(rows.end() - at, hunk.size())), hunk);
  EXPECT_EQ(rows.front(), "  --- diff ---");
  // Nothing follows the hunk except the entry's empty last row.
  EXPECT_EQ(rows.end() - at, static_cast<std::ptrdiff_t>(hunk.size()) + 1);  // and the entry's empty last line

  // Every session file written must load back with the diff entry equal to what was shown.
  ASSERT_TRUE(save_session(build_session(app, clock)));
  for (const auto& f : fs::directory_iterator(sessions_dir())) {
    auto restored = deserialize_session(test::read_file(f.path()));
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->messages.at(1), app.messages[1]);
  }
}

// The setup hints print the Bot API getUpdates address built from the fake server's origin, with a
// literal <TOKEN> in the token's place.
TEST_F(ConfigCommands, Telegram) {
  test::FakeBotApi api;
  const std::string address = api.origin() + "/bot<TOKEN>/getUpdates";
  const std::string not_configured =
      "Telegram: not configured\n\nSetup instructions:\n1. Open Telegram and chat with @BotFather\n"
      "2. Send /newbot and follow instructions to get a token\n3. Send a message to your bot, then visit:\n" +
      address + "\n4. Find your chat_id in the response JSON\n5. Run: /telegram setup <token> <chat_id>";
  const std::string usage =
      "Usage: /telegram setup <bot_token> <chat_id>\n\n1. Open Telegram and chat with @BotFather\n"
      "2. Send /newbot and follow instructions to get a token\n3. Send a message to your bot, then visit:\n" +
      address + "\n4. Find your chat_id in the response\n5. Run: /telegram setup <token> <chat_id>";
  EXPECT_EQ(telegram_command("", api.origin()), not_configured);
  EXPECT_EQ(telegram_command("setup onlytoken", api.origin()), usage);
  // A chat_id that is not an integer is refused before the token is checked. The empty getMe log
  // confirms that no request was sent.
  EXPECT_EQ(telegram_command("setup tok abc", api.origin()),
            "Invalid chat_id. It should be a number (can be negative for groups).");
  EXPECT_TRUE(api.seen("getMe").empty());
  EXPECT_EQ(telegram_test_command(api.origin()), "Telegram not configured. Use /telegram setup <token> <chat_id>");

  // Only a refusal of the token itself is called an invalid token.
  struct Refusal {
    test::FakeReply reply;
    std::string answer;
  } refusals[] = {
      {{401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
       "Bot verification failed: Invalid bot token: Unauthorized\nPlease check your token."},
      {{404, R"({"ok":false,"error_code":404,"description":"Not Found"})"},
       "Bot verification failed: Invalid bot token: Not Found\nPlease check your token."},
      {{401, ""}, "Bot verification failed: Invalid bot token: status code 401\nPlease check your token."},
      {{429, R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 7",)"
             R"("parameters":{"retry_after":7}})"},
       "Bot verification failed: Telegram verify failed: Too Many Requests: retry after 7\n"
       "The token could not be checked; nothing was saved. Try again in 7 s."},
      {{500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})"},
       "Bot verification failed: Telegram verify failed: status code 500\n"
       "The token could not be checked; nothing was saved. Try again later."},
  };
  for (const auto& r : refusals) {
    api.script("getMe", r.reply);
    EXPECT_EQ(telegram_command(std::string("setup ") + test::kToken + " 42", api.origin()), r.answer);
    EXPECT_FALSE(load_telegram_config().enabled);
  }

  api.ok("getMe", R"({"id":1,"is_bot":true,"first_name":"helper"})");
  // The chat_id " -42 " is trimmed and may be negative. A successful getMe saves the token, the
  // chat and enabled, and the reply names the bot from first_name.
  EXPECT_EQ(telegram_command(std::string("setup ") + test::kToken + "  -42 ", api.origin()),
            "Telegram connected! Bot: @helper\nChat ID: -42\nUse /telegram-test to send a test message.\n"
            "The agent can now send you messages via Telegram.");
  EXPECT_EQ(load_telegram_config(), (TelegramConfig{test::kToken, -42, true}));
  struct stat st{};
  ASSERT_EQ(::stat(telegram_config_path().c_str(), &st), 0);
  // The saved Telegram file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(telegram_command("", api.origin()),
            "Telegram: enabled\nChat ID: -42\nToken: 123456:S...oken\n\nCommands:\n/telegram-test  Send a test "
            "message\n/telegram-off   Disable Telegram\n\nThe agent has a send_telegram tool to message you.");

  EXPECT_EQ(telegram_test_command(api.origin()), "Test message sent! Check your Telegram.");
  ASSERT_EQ(api.bodies("sendMessage").size(), 1u);
  EXPECT_NE(api.bodies("sendMessage")[0].find("Tarnwick connected! The agent can now send you messages."),
            std::string::npos);

  // Turning Telegram off keeps the token and chat but clears enabled, and the status then reads as
  // not configured.
  EXPECT_EQ(run("/telegram-off"), "Telegram integration disabled.");
  EXPECT_EQ(load_telegram_config(), (TelegramConfig{test::kToken, -42, false}));
  EXPECT_EQ(telegram_command("", api.origin()), not_configured);
}

// A command never writes over a settings file that is there but cannot be
// read: the file stays byte for byte and the reply names it and the reason.
TEST_F(ConfigCommands, CommandsNeverWriteOverAFileTheyCannotRead) {
  test::FakeBotApi api;
  api.ok("getMe", R"({"id":1,"is_bot":true,"first_name":"helper"})");
  fs::create_directories(config_dir());
  auto refusal = [](const std::string& name, const std::string& reason) {
    return "Error: cannot read " + join_path(config_dir(), name) + ": " + reason + "; fix or remove it first";
  };
  struct Case {
    std::string name, content;
    std::vector<std::string> lines;
    std::string reason;
  } cases[] = {
      {"config.json", "{\"max_tokens_per_response\": 4096,}", {"/config set timeout 10"},
       "trailing comma at line 1 column 34"},
      {"mcp_servers.json", R"({"servers": [{"name": "keep", "command": "x", "env": {"TOKEN": "s"}}]})",
       {"/mcp-add other y", "/mcp-rm keep"}, "missing field `args` at line 1 column 68"},
      {"telegram.json", R"({"bot_token": "123:abc", "chat_id": "42", "enabled": true})",
       {"/telegram-off", "/telegram setup 456:def 42"}, "invalid type: string \"42\", expected i64 at line 1 column 40"},
  };
  for (const auto& c : cases) {
    const fs::path path = join_path(config_dir(), c.name);
    for (const auto& line : c.lines) {
      { std::ofstream(path, std::ios::binary) << c.content; }
      EXPECT_EQ(text_of(execute_command(line, api.origin())), refusal(c.name, c.reason)) << line;
      EXPECT_EQ(test::read_file(path), c.content) << line;
    }
    fs::remove(path);
  }
  // The failed "/config set timeout 10" left the live timeout at 60, and the refused "/telegram
  // setup" never called getMe.
  EXPECT_EQ(COMMAND_TIMEOUT_SECS.load(), 60u);
  EXPECT_TRUE(api.seen("getMe").empty());

  // A FIFO, a link to a device or a folder in a file's place: refused at once,
  // never blocking or filling memory.
  const std::pair<std::string, std::string> lines[] = {
      {"config.json", "/config set safety off"},
      {"mcp_servers.json", "/mcp-add other y"},
      {"telegram.json", "/telegram-off"},
  };
  // For each file: a FIFO, a link to /dev/zero and a folder are each refused, and each is left in
  // place. A directory's reason is the OS error text (error 21).
  for (const auto& [name, line] : lines) {
    const std::string path = join_path(config_dir(), name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(text_of(execute_command(line, api.origin())), refusal(name, "not a regular file")) << line;
    EXPECT_TRUE(fs::is_fifo(path));
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
    EXPECT_EQ(text_of(execute_command(line, api.origin())), refusal(name, "not a regular file")) << line;
    EXPECT_TRUE(fs::is_symlink(path));
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(text_of(execute_command(line, api.origin())), refusal(name, "Is a directory (os error 21)")) << line;
    fs::remove(path);
  }
  // Reading for a reply or at start-up falls back to the defaults instead.
  ASSERT_EQ(::mkfifo(config_file_path().c_str(), 0600), 0);
  EXPECT_NE(run("/config").find("Max tokens/response: 4096\n"), std::string::npos);
  EXPECT_EQ(load_context_limit(), 160000u);
}

// What the commands say about files is what happened to them.
TEST_F(ConfigCommands, RepliesSayWhatHappenedToTheFiles) {
  const fs::path conf = config_dir();
  const std::string sessions = sessions_dir();
  auto put = [](const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  };
  // Binding a UNIX socket creates a socket file at the path, and closing the descriptor leaves the
  // file there. Copying at most size-1 bytes into the zeroed address keeps sun_path terminated.
  auto socket_at = [](const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string line;
    std::string reply;  // the last entry's text
  } cases[] = {
      {"a setting that could not be saved",
       [&] { put(conf, ""); },  // a file where the folder should be
       "/config set temperature 0.5",
       "Temperature set to 0.5\nNot saved: Failed to create config dir: " + conf.string() +
           ": File exists (os error 17)"},
      {"-0 is 0", [] {}, "/config set temperature -0", "Temperature set to 0"},
      {"a write through a link names its target",
       [&] {
         fs::create_directories(conf);
         // The link points into a folder that does not exist. The write error names the link's
         // target path (error 2), not the link.
         fs::create_symlink("gone/servers.json", conf / "mcp_servers.json");
       },
       "/mcp-add docs npx", "Failed to save config: Write error: " + (conf / "gone/servers.json").string() +
                                ": No such file or directory (os error 2)"},
      {"a socket is not a regular file",
       [&] {
         fs::create_directories(conf);
         socket_at(conf / "mcp_servers.json");
       },
       "/mcp-add docs npx",
       "Error: cannot read " + (conf / "mcp_servers.json").string() + ": not a regular file; fix or remove it first"},
      {"/config with an unusable file",
       [&] { put(conf / "config.json", "{\"temperature\": 1,}"); }, "/config",
       (conf / "config.json").string() + " is not used: trailing comma at line 1 column 19\nCurrent configuration:\n"
       "Max tokens/response: 4096\nMax conversation tokens: 32000\nTemperature: 0.7\nAuto-compact threshold: 160000\n"
       "Command timeout: 60s\nSafety checks: enabled\n\nUse /config set <key> <value> to change.\n" + kKeys},
      {"/mcp with an unusable file",
       [&] { put(conf / "mcp_servers.json", "{\"servers\": 1}"); }, "/mcp",
       (conf / "mcp_servers.json").string() +
           " is not used: invalid type: integer `1`, expected a sequence at line 1 column 13\n"
           "No MCP servers configured.\nUse /mcp-add <name> <command> [args...] to add one.\n\nExamples:\n"
           "/mcp-add context7 npx -y @upstash/context7-mcp\n/mcp-add playwright npx -y @anthropic-ai/playwright-mcp"},
      {"/resume of a session that cannot be read",
       [&] { put(fs::path(sessions) / "20240101-000000.json", "{}"); },
       "/resume 20240101-000000",
       "Session '20240101-000000' cannot be read: missing field `id` at line 1 column 2"},
      {"/resume of a session that is not there", [] {}, "/resume 20240101-000000",
       "Session '20240101-000000' not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(conf);
    c.make();
    App app;
    app.input = c.line;
    FakeClock clock;
    submit_input(app, clock);
    ASSERT_FALSE(app.messages.empty());
    EXPECT_EQ(app.messages.back().text, c.reply);
  }
  // -0 is stored as 0.
  fs::remove_all(conf);
  run("/config set temperature -0");
  EXPECT_FALSE(std::signbit(load_config().temperature));
  EXPECT_NE(test::read_file(config_file_path()).find("\"temperature\": 0.0,"), std::string::npos);
}

TEST_F(ConfigCommands, ServerListKeepsItsPermissionsAndLink) {
  fs::create_directories(config_dir());
  const std::string path = mcp_config_path();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  auto names = [] {
    std::vector<std::string> out;
    for (const auto& s : load_mcp_config().servers) out.push_back(s.name);
    return out;
  };
  // New, it is owner-only (its servers' variables can hold secrets); once
  // there, it keeps the mode its owner gave it.
  const mode_t mask = ::umask(022);
  ASSERT_EQ(run("/mcp-add a x"), "MCP server 'a' added. It will be available on next restart.");
  EXPECT_EQ(mode(path), 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(run("/mcp-add b y"), "MCP server 'b' added. It will be available on next restart.");
  EXPECT_EQ(mode(path), 0640u);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(run("/mcp-rm a"), "MCP server 'a' removed.");
  EXPECT_EQ(mode(path), 0600u);
  ::umask(mask);

  // A link (a dotfiles setup) stays a link; what it points to is written.
  const fs::path real = dir_.path() / "dotfiles" / "mcp.json";
  fs::create_directories(real.parent_path());
  fs::rename(path, real);
  // The list is moved into a dotfiles folder and linked back. Writes must go through the link to
  // the real file, which stays 0600.
  fs::create_symlink("../../dotfiles/mcp.json", path);  // relative to the link's folder
  EXPECT_EQ(run("/mcp-add c z"), "MCP server 'c' added. It will be available on next restart.");
  EXPECT_EQ(run("/mcp-rm b"), "MCP server 'b' removed.");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(mode(real), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"c"});

  // A dangling link: its target is created.
  fs::remove(real);
  EXPECT_EQ(run("/mcp-add d w"), "MCP server 'd' added. It will be available on next restart.");
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::is_regular_file(real));
  EXPECT_EQ(names(), std::vector<std::string>{"d"});
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
}

// Short tokens are shown in full on both sides ("abc...abc"). The cuts move to character
// boundaries. "abcdefg" is 7 bytes, é is 2 and € is 3, 12 bytes in total. Byte eight is the first
// half of é, so the head is cut back to "abcdefg". The last four bytes start inside é, so the tail
// widens to "é€".
TEST(MaskedToken, FirstEightAndLastFourBytesWithoutSplittingCharacters) {
  const struct {
    std::string token, masked;
  } cases[] = {
      {"1234567890:ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghi", "12345678...fghi"},
      {"abc", "abc...abc"},
      {"short", "short...hort"},
      {"abcdefg\u00e9\u20ac", "abcdefg...\u00e9\u20ac"},  // both cuts fall inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(masked_token(c.token), c.masked) << c.token;

  const struct {
    std::string line, kept;
  } lines[] = {
      {"/telegram setup 123456:SECRET-token -42", "/telegram setup 123456:S...oken -42"},
      {"/Telegram setup 123456:SECRET-token", "/Telegram setup 123456:S...oken"},
      {"/telegram", "/telegram"},
      {"/telegram status 123456:SECRET-token", "/telegram status 123456:SECRET-token"},
      {"/telegram-test setup 123456:SECRET-token 1", "/telegram-test setup 123456:SECRET-token 1"},
  };
  // Only the setup form of /telegram is masked, whatever the case of the command name. Other
  // subcommands and /telegram-test keep the token as typed.
  for (const auto& l : lines) EXPECT_EQ(redact_command_line(l.line), l.kept) << l.line;
}

// The typed token reaches the command but neither the screen history, the
// input history nor a saved session.
TEST_F(ConfigCommands, TypedBotTokenIsKeptOnlyMasked) {
  test::FakeBotApi api;
  api.ok("getMe", R"({"id":1,"is_bot":true,"first_name":"helper"})");
  App app;
  app.telegram_api_origin = api.origin();
  FakeClock clock;
  for (const std::string chat : {"abc", "42"}) {
    app.input = std::string("/telegram setup ") + test::kToken + " " + chat;
    submit_input(app, clock);
  }
  EXPECT_EQ(load_telegram_config(), (TelegramConfig{test::kToken, 42, true}));
  EXPECT_EQ(api.seen("getMe").size(), 1u);

  // Both submitted lines are recorded with the token masked, even the refused one.
  EXPECT_EQ(app.input_history,
            (std::vector<std::string>{"/telegram setup 123456:S...oken abc", "/telegram setup 123456:S...oken 42"}));
  // Two masked command entries and two replies. No entry holds the unmasked part of the token.
  ASSERT_EQ(app.messages.size(), 4u);
  EXPECT_EQ(app.messages[0].text, "/telegram setup 123456:S...oken abc");
  EXPECT_EQ(app.messages[2].text, "/telegram setup 123456:S...oken 42");
  EXPECT_TRUE(app.messages[3].text.starts_with("Telegram connected! Bot: @helper\nChat ID: 42\n"));
  for (const auto& m : app.messages) EXPECT_EQ(m.text.find("SECRET"), std::string::npos) << m.text;

  // Exactly one session file is written, and it holds only the masked form.
  ASSERT_TRUE(save_session(build_session(app, clock)));
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(sessions_dir())) {
    ++files;
    const std::string saved = test::read_file(f.path());
    EXPECT_NE(saved.find("123456:S...oken"), std::string::npos);
    EXPECT_EQ(saved.find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tw

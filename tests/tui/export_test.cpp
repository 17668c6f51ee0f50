/*
 * Tests export_markdown, which writes a chat history as Markdown to a file in the current
 * directory and returns either the full path it wrote or an error text. Each test runs inside a
 * fresh work directory with TZ set to UTC, so the default filename built from FakeClock's time
 * never changes. The cases cover the block written for each message kind, the default name and
 * overwriting, refused names, and writes that fail.
 */
#include "tui/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

class ExportTest : public ::testing::Test {
 protected:
  // TZ is set and tzset is called before any export, so local time reads as UTC. The chdir makes a
  // bare filename land in work_, which is where the tests read results from.
  void SetUp() override {
    test::isolate_home(tmp_);
    setenv("TZ", "UTC", 1);
    tzset();
    work_ = tmp_.path() / "work";
    fs::create_directories(work_);
    ASSERT_EQ(chdir(work_.c_str()), 0);
  }
  test::TempDir tmp_;
  fs::path work_;
  FakeClock clock_;  // 2023-11-14 22:13:20 UTC
};

TEST_F(ExportTest, WritesEveryKindAsItsBlock) {
  const std::vector<ChatMessage> history = {
      {MessageKind::User, "fix the *bug*\nplease"},
      {MessageKind::Assistant, "Done.\n\n```\ncode\n```"},
      {MessageKind::ToolCall, "run_command({\"command\":\"echo `x`\"})"},
      {MessageKind::ToolResult, "ok"},
      {MessageKind::Status, "Cancelled."},
      {MessageKind::Error, "boom"},
      {MessageKind::ModelInfo, "Gemini 3 Flash"},
  };
  const auto path = export_markdown(history, std::string("chat.md"), clock_);
  ASSERT_TRUE(path.has_value()) << path.error();
  // The result is absolute: the bare name joined to the current directory.
  EXPECT_EQ(*path, (work_ / "chat.md").string());
  // Tool-call text goes inside single backticks unchanged, even when it holds a backtick itself.
  EXPECT_EQ(test::read_file(work_ / "chat.md"),
            "# Tarnwick Conversation\n\n"
            "## User\nfix the *bug*\nplease\n\n"
            "## Assistant\nDone.\n\n```\ncode\n```\n\n"
            "**Tool Call:** `run_command({\"command\":\"echo `x`\"})`\n\n"
            "**Tool Result:** ok\n\n"
            "*Status: Cancelled.*\n\n"
            "**Error:** boom\n\n"
            "*Model: Gemini 3 Flash*\n\n");
}

TEST_F(ExportTest, DefaultNameCarriesTheLocalTimeAndReplacesAnEarlierFile) {
  const auto first = export_markdown({{MessageKind::Status, "one"}}, std::nullopt, clock_);
  // Both calls use the same clock and so the same name. The empty history then shows that the
  // second write replaced the file rather than appending to it.
  const auto second = export_markdown({}, std::nullopt, clock_);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, (work_ / "twk-conversation-20231114-221320.md").string());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(test::read_file(*second), "# Tarnwick Conversation\n\n");
}

TEST_F(ExportTest, RefusesNamesWithFolderParts) {
  // "chat..md" is refused too, so ".." anywhere in the name fails, not only as a whole path part.
  for (const char* name : {"sub/chat.md", "sub\\chat.md", "..", "../chat.md", "chat..md", "/tmp/x.md"}) {
    const auto r = export_markdown({{MessageKind::User, "x"}}, std::string(name), clock_);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "Filename cannot contain path separators or '..'") << name;
  }
  // A refused name leaves no file behind.
  EXPECT_TRUE(fs::is_empty(work_));
}

TEST_F(ExportTest, ReportsAFailedWrite) {
  fs::create_directories(work_ / "taken.md");
  const auto r = export_markdown({{MessageKind::User, "x"}}, std::string("taken.md"), clock_);
  ASSERT_FALSE(r.has_value());
  // The error ends with the OS message and its error number.
  EXPECT_EQ(r.error(), "Failed to write " + (work_ / "taken.md").string() + ": Is a directory (os error 21)");

  // A FIFO or a link to a device is refused at once instead of blocking;
  // the failure names the link's target.
  ASSERT_EQ(::mkfifo((work_ / "pipe.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", work_ / "null.md");
  for (const auto& [name, shown] : {std::pair<std::string, std::string>{"pipe.md", (work_ / "pipe.md").string()},
                                    {"null.md", "/dev/null"}}) {
    const auto special = export_markdown({{MessageKind::User, "x"}}, name, clock_);
    ASSERT_FALSE(special.has_value()) << name;
    EXPECT_EQ(special.error(), "Failed to write " + shown + ": not a regular file");
  }
}

}  // namespace
}  // namespace tw

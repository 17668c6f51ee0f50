/*
 * Checks the system prompt builder in throwaway folders. Each test moves into a fresh repository
 * or plain folder, sets the global command timeout, and compares build_system_prompt with a full
 * expected text or with its tail. git_line is checked alone across branch, detached and status
 * cases, and truncate_instructions across byte limits and UTF-8 cuts. The instruction sections are
 * checked for which files are found, their order, and which are skipped. Expected paths come from
 * cwd after the move, so they follow wherever enter_git_repo left the process.
 */
#include "system_prompt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "config.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

// Splices three values into the fixed text. The git line carries its own trailing line feed, so an
// empty one leaves a blank line before the rules. The timeout is written in whole seconds.
std::string fixed_text(const std::string& wd, const std::string& git, std::uint64_t timeout) {
  return std::string(R"(You are Tarnwick, a friendly coding assistant. Be concise, use emojis, celebrate wins.

Working directory: )" + wd + R"(
)" + git + R"(
## Rules
- ALWAYS use tools — don't just describe what to do. Read files before editing.
- Use edit_file for changes (not write_file). Use grep_search/find_files to explore.
- run_command has a )" + std::to_string(timeout) + R"(s timeout. Use MCP tools (e.g. context7) for library docs.
- CRITICAL: Before ANY file creation or modification, ALWAYS plan first:
  1. Call todo_update(action:"add") for each step of work
  2. Call todo_update(action:"start", id:N) when starting a step
  3. Call todo_update(action:"done", id:N) when a step is complete
  The user sees the todo list in their status bar. Never skip this.
- Ask before ambiguous or destructive actions.
- After completing all changes, give a brief summary of what was done.

## Slash Commands (you can execute these)
If you need to manage context or control features, emit a command line using the format `CMD:/command`.
Available commands you may use:
- `CMD:/compact` — compact the conversation to free token budget when context is getting large
- `CMD:/loop <prompt>` — start a recurring loop (e.g. CMD:/loop 5m check build status)
- `CMD:/loop off` — cancel an active loop
Only emit CMD: lines when genuinely needed. They are invisible to the user.)");
}

// Reads the process's working folder at the moment of the call, so it must run after
// enter_git_repo or chdir has moved there.
std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf);
}

TEST(SystemPrompt, OutsideARepository) {
  test::TempDir dir;
  test::enter_git_repo(dir, /*init=*/false);
  // The builder reads this global each time it runs, so it is set before the build and must come
  // back as "123s" in the rules.
  COMMAND_TIMEOUT_SECS = 123;
  EXPECT_EQ(build_system_prompt(), fixed_text(cwd(), "", 123));
  EXPECT_EQ(git_line(), "");
}

TEST(SystemPrompt, GitLine) {
  struct Case {
    std::string setup;
    std::string line;
  } cases[] = {
      {"", "Git: main | clean\n"},
      {"git checkout -q -b feature", "Git: feature | clean\n"},
      {"touch a b", "Git: main | ?? a, ?? b\n"},
      {"touch f01 f02 f03 f04 f05 f06 f07 f08 f09 f10",
       "Git: main | ?? f01, ?? f02, ?? f03, ?? f04, ?? f05, ?? f06, ?? f07, ?? f08, ?? f09, ?? f10\n"},
      {"touch f01 f02 f03 f04 f05 f06 f07 f08 f09 f10 f11 f12",
       "Git: main | ?? f01, ?? f02, ?? f03, ?? f04, ?? f05, ?? f06, ?? f07, ?? f08, ?? f09, ?? f10 (+2 more)\n"},
      {"git checkout -q --detach", "Git:  | clean\n"},
      {"echo x > c && git add c", "Git: main | A  c\n"},
  };
  // Each case gets its own repository with one empty commit, so HEAD names a branch before the
  // setup runs. At most ten status entries are joined by ", ", then "(+N more)": twelve untracked
  // files show f01 to f10 and "(+2 more)". A detached HEAD gives an empty branch name, hence the
  // two spaces.
  for (const auto& c : cases) {
    test::TempDir dir;
    test::enter_git_repo(dir);
    test::sh_ok("git commit -q --allow-empty -m first");
    if (!c.setup.empty()) test::sh_ok(c.setup);
    EXPECT_EQ(git_line(), c.line) << c.setup;
  }
  // The whole prompt puts the git line between the folder and a blank line.
  test::TempDir dir;
  test::enter_git_repo(dir);
  test::sh_ok("echo x > c && git add c");
  COMMAND_TIMEOUT_SECS = 60;
  EXPECT_EQ(build_system_prompt(), fixed_text(cwd(), "Git: main | A  c\n", 60));
}

TEST(SystemPrompt, TruncateInstructions) {
  // Text over 8000 bytes is cut at the last whole UTF-8 character ending at or before byte 8000,
  // then gets this marker with the original size. For 7999 bytes of "a" plus the two-byte "é", the
  // total is 8001 and the character would end past 8000, so the cut falls at 7999. Shorter text,
  // white space included, is left unchanged.
  const std::string marker = "...\n(truncated, 8001 bytes total)";
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(8000, 'a'), std::string(8000, 'a')},
      {std::string(8001, 'a'), std::string(8000, 'a') + marker},
      // "é" takes bytes 7999 and 8000: dropped whole.
      {std::string(7999, 'a') + "\xC3\xA9", std::string(7999, 'a') + marker},
      {"  \n keep spaces \n", "  \n keep spaces \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_instructions(c.text), c.want) << c.text.size();
}

TEST(SystemPrompt, InstructionSections) {
  test::TempDir dir;
  const auto repo = test::enter_git_repo(dir);
  std::filesystem::create_directories(repo / "sub");
  ASSERT_EQ(::chdir((repo / "sub").c_str()), 0);
  const auto user = dir.write("xdg/tarnwick/AGENTS.md", "user rules");
  dir.write("repo/AGENTS.md", "\n\nproject rules\n");
  dir.write("repo/CLAUDE.md", "claude rules");
  // Files in the working folder are not the project's when it is a subfolder.
  dir.write("repo/sub/CLAUDE.md", "not used");
  // The user file comes first, then the two files at the repository root, each under a header with
  // its full path and separated by a blank line. File text goes in untrimmed, so the leading and
  // trailing line feeds survive.
  const std::string p = build_system_prompt();
  const std::string want = "\n\n## Project Instructions\n### User Instructions (" + user.string() +
                           ")\nuser rules\n\n### AGENTS.md (" + (repo / "AGENTS.md").string() +
                           ")\n\n\nproject rules\n\n\n### CLAUDE.md (" + (repo / "CLAUDE.md").string() +
                           ")\nclaude rules";
  ASSERT_GE(p.size(), want.size());
  EXPECT_EQ(p.substr(p.size() - want.size()), want);

  // Blank, invalid UTF-8 and folders add nothing.
  dir.write("xdg/tarnwick/AGENTS.md", " \n\t\n");
  dir.write("repo/AGENTS.md", "bad \xFF byte");
  std::filesystem::remove(repo / "CLAUDE.md");
  std::filesystem::create_directories(repo / "CLAUDE.md");
  // When every source yields nothing, the heading is left out too.
  EXPECT_EQ(build_system_prompt().find("## Project Instructions"), std::string::npos);
}

TEST(SystemPrompt, SectionsOutsideARepositoryComeFromTheWorkingFolder) {
  test::TempDir dir;
  // Without a repository the project files are read from the working folder itself, and a long one
  // gets the same 8000-byte cut.
  test::enter_git_repo(dir, /*init=*/false);
  dir.write("xdg/tarnwick/AGENTS.md", "mine");
  dir.write("repo/CLAUDE.md", std::string(8001, 'c'));
  const std::string p = build_system_prompt();
  const std::string want = "\n\n## Project Instructions\n### User Instructions (" + dir.str() +
                           "/xdg/tarnwick/AGENTS.md)\nmine\n\n### CLAUDE.md (" + cwd() + "/CLAUDE.md)\n" +
                           std::string(8000, 'c') + "...\n(truncated, 8001 bytes total)";
  ASSERT_GE(p.size(), want.size());
  EXPECT_EQ(p.substr(p.size() - want.size()), want);
}

}  // namespace
}  // namespace tw

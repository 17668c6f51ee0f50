/*
 * Tests the command and git tools by calling them with JSON arguments and comparing the JSON they
 * return. run_command is checked for its block list, whitespace trimming, cutting at 10000 bytes,
 * time limits and start failures. The git tools run inside a fresh repository that the GitTools
 * fixture creates, with one commit, for each test. Several tests change the process-wide PATH or
 * COMMAND_TIMEOUT_SECS and set them back to 60 at the end, so later tests depend on those tests
 * reaching their last lines. Scripts named git are placed first on PATH to make git hang, so the
 * time limit and cancel paths can be driven.
 */
#include "tools/git.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "common/text.hpp"
#include "config.hpp"
#include "support/git_repo.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

// Parses JSON text with the full parser, so the tools see exactly the types written; for example
// "timeout": 2.5 arrives as a float, not an integer.
Json args(std::string_view text) { return Json::parse(text); }

// Passes raw JSON text straight to run_command, so argument shapes that are not objects (null,
// arrays, strings) can be tested.
Json run(std::string_view arguments) { return tool_run_command(args(arguments)); }

// Builds the usual {"command": ...} object, for cases where only the command string matters.
Json cmd(const std::string& command) { return tool_run_command(Json{{"command", command}}); }

// The limit is 10000 bytes: a text of exactly 10000 stays whole, and one byte more is cut to 10000
// and marked. When the cut would fall inside a two-byte character, as with 9999 x's followed by é
// spanning bytes 9999 and 10000, the cut moves back to 9999 so no half character is kept.
TEST(TruncateOutput, CutsAtCharacterBoundary) {
  const std::string e = "\xC3\xA9";
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(10000, 'x'), std::string(10000, 'x')},
      {std::string(10001, 'x'), std::string(10000, 'x') + "...(truncated)"},
      // "é" at bytes 9999-10000 is dropped whole.
      {std::string(9999, 'x') + e + "y", std::string(9999, 'x') + "...(truncated)"},
      {"", ""},
  };
  // Only the size is streamed, so a failing case identifies itself without printing 10000
  // characters.
  for (const auto& c : cases) EXPECT_EQ(truncate_output(c.text), c.want) << c.text.size();
}

// Every entry of ALWAYS_BLOCKED_COMMANDS is matched as a plain substring anywhere in the command,
// even inside quotes, and the reply holds only the error key.
TEST(RunCommand, BlockList) {
  // Quoted, so nothing harmful could run even if a check failed.
  for (const auto fragment : ALWAYS_BLOCKED_COMMANDS) {
    // Single quotes keep echo harmless, while the command text still contains the fragment.
    const Json r = cmd("echo '" + std::string(fragment) + "'");
    EXPECT_EQ(r, Json({{"error", "Blocked dangerous command: " + std::string(fragment)}})) << fragment;
  }
  struct Case {
    // The match is exact and case-sensitive: 'rm -rf /' also hits '/tmp/build-dir', '> /dev/'
    // needs its space so '>/dev/null' runs, and doubled spaces or upper case get past. When
    // several fragments occur, the one reported is the one earlier in the table, so '> /dev/sda1'
    // names '> /dev/sda'.
    std::string command, fragment;  // fragment empty: must run
  } cases[] = {
      {"echo 'rm -rf /tmp/build-dir'", "rm -rf /"},
      {"echo 'mkfs' 'rm -rf /'", "rm -rf /"},  // table order, not position
      {"echo '> /dev/sda1'", "> /dev/sda"},
      {"echo x > /dev/null", "> /dev/"},
      {"echo 'sudo rm file'", "sudo rm"},
      {"echo x >/dev/null", ""},
      {"echo 'RM -RF /'", ""},
      {"echo 'rm  -rf /'", ""},
      {"echo 'dd  if=x' 'sudo  rm' 'chmod -R 777 .'", ""},
      {"echo '>/etc/x'", ""},
  };
  for (const auto& c : cases) {
    const Json r = cmd(c.command);
    // An empty fragment means the command must pass the block list and actually run, so success
    // must be true.
    if (c.fragment.empty()) {
      EXPECT_EQ(r.value("success", false), true) << c.command << " " << r.dump();
    } else {
      EXPECT_EQ(r, Json({{"error", "Blocked dangerous command: " + c.fragment}})) << c.command;
    }
  }
}

// The expected replies show the shape: stdout and stderr are trimmed of surrounding whitespace,
// success is true only for exit code 0, a process killed by a signal has a null exit_code, and
// truncated and total_stdout_bytes appear only once some stream passes 10000 bytes.
TEST(RunCommand, Outcomes) {
  // Writes 10001 'e' bytes to stderr before the command that follows, so only stderr crosses the
  // cut.
  const std::string big_err = "head -c 10001 /dev/zero | tr '\\0' e >&2; ";
  struct Case {
    std::string command;
    std::string want;  // the outcome as JSON text
  } cases[] = {
      {"", R"j({"exit_code":0,"stderr":"","stdout":"","success":true})j"},
      {"printf '\\n  hi there \\n\\n'; printf ' oops ' >&2",
       R"j({"exit_code":0,"stderr":"oops","stdout":"hi there","success":true})j"},
      {"echo out; exit 3", R"j({"exit_code":3,"stderr":"","stdout":"out","success":false})j"},
      {"kill -KILL $$", R"j({"exit_code":null,"stderr":"","stdout":"","success":false})j"},
      {"head -c 10000 /dev/zero | tr '\\0' a",
       R"j({"exit_code":0,"stderr":"","stdout":")j" + std::string(10000, 'a') + R"j(","success":true})j"},
      {"head -c 10001 /dev/zero | tr '\\0' a",
       R"j({"exit_code":0,"stderr":"","stdout":")j" + std::string(10000, 'a') +
           R"j(...(truncated)","success":true,"total_stdout_bytes":10001,"truncated":true})j"},
      // Only stderr is over the cut: the total still counts stdout.
      {big_err + "printf abc",
       R"j({"exit_code":0,"stderr":")j" + std::string(10000, 'e') +
           R"j(...(truncated)","stdout":"abc","success":true,"total_stdout_bytes":3,"truncated":true})j"},
  };
  // Comparing parsed JSON ignores key order but still fails on any extra or missing key.
  for (const auto& c : cases) EXPECT_EQ(cmd(c.command), Json::parse(c.want)) << c.command;
}

// A byte that is not valid UTF-8 (octal 377, that is 0xFF) becomes the replacement character
// U+FFFD, encoded EF BF BD, and the bytes around it are kept.
TEST(RunCommand, InvalidUtf8IsReplaced) {
  const Json r = cmd("printf 'a\\377b'");
  // The literal is split so that 'b' is not read as one more hex digit of the escape before it.
  EXPECT_EQ(r["stdout"], "a\xEF\xBF\xBD" "b");
}

// Arguments that are not an object, a command that is not a string, and a differently named key
// all give the same error.
TEST(RunCommand, MissingCommand) {
  for (const char* a : {"null", "[]", "\"ls\"", R"({"command": 5})", R"({"cmd": "ls"})"})
    EXPECT_EQ(run(a), Json({{"error", "Missing 'command' argument"}})) << a;
}

// A timeout of 1 stops sleep 5, and the reply is the error alone, with no output keys.
TEST(RunCommand, TimeLimit) {
  EXPECT_EQ(run(R"({"command": "sleep 5", "timeout": 1})"), Json({{"error", "Command timed out after 1s"}}));

  // With the global limit at 0, every form that does not count falls back to it.
  COMMAND_TIMEOUT_SECS = 0;
  // Only a non-negative integer that fits in 64 bits counts as a timeout: a quoted number, a
  // negative, a fraction, an exponent form, null, a boolean and 2^64 all fall back to the global
  // 0.
  for (const char* t : {"\"30\"", "-5", "2.5", "null", "true", "1e2", "18446744073709551616"}) {
    EXPECT_EQ(run(std::string(R"({"command": "sleep 5", "timeout": )") + t + "}"),
              Json({{"error", "Command timed out after 0s"}}))
        << t;
  }
  // An explicit 0 is accepted and times out at once, the same as the fallback.
  EXPECT_EQ(run(R"({"command": "sleep 5", "timeout": 0})"), Json({{"error", "Command timed out after 0s"}}));
  // The largest limit must not overflow.
  EXPECT_EQ(run(R"({"command": "echo ok", "timeout": 18446744073709551615})")["stdout"], "ok");
  // Sets the global limit back for later tests; a failed EXPECT does not end the test, so this
  // line still runs.
  COMMAND_TIMEOUT_SECS = 60;
}

// With PATH set to an empty folder, the program cannot be found, and the failure to start is
// reported with the OS error text and its code.
TEST(RunCommand, StartFailures) {
  test::TempDir dir;
  setenv("PATH", dir.str().c_str(), 1);
  EXPECT_EQ(cmd("true"), Json({{"error", "Failed to run command: No such file or directory (os error 2)"}}));
  EXPECT_EQ(tool_git_status(Json::object()),
            Json({{"error", "Failed to run git: No such file or directory (os error 2)"}}));
}

// Each test gets a temporary git repository, entered as the working folder, in which file a is
// committed as 'first'.
class GitTools : public testing::Test {
 protected:
  void SetUp() override {
    test::enter_git_repo(dir_);
    test::sh_ok("echo one > a && git add a && git commit -q -m first");
  }
  // git's output keeps its trailing newline, hence the "\n" in the expected subjects.
  static std::string head_subject() { return test::sh_ok("git log -1 --format=%s"); }
  // Lists staged file names, one per line; it is empty when nothing is staged.
  static std::string staged() { return test::sh_ok("git diff --cached --name-only"); }
  test::TempDir dir_;
};

// The setup leaves a modified but unstaged, b untracked and c staged, so three status codes
// appear. Trimming applies to the whole output, so 'A  c' keeps its inner spacing.
TEST_F(GitTools, StatusDiffAndLog) {
  test::sh_ok("echo two >> a && echo new > b && echo s > c && git add c");
  EXPECT_EQ(tool_git_status(Json(nullptr)), Json::parse(R"({"output":"M a\nA  c\n?? b","success":true})"));
  // " M a" loses its leading space to the trim.

  const Json unstaged = tool_git_diff(Json::object());
  EXPECT_NE(unstaged["output"].get<std::string>().find("+two"), std::string::npos);
  // Only a JSON true selects the staged diff; the string "true" gives the same result as no flag.
  EXPECT_EQ(tool_git_diff(args(R"({"staged": "true"})")), unstaged);
  EXPECT_NE(tool_git_diff(args(R"({"staged": true})"))["output"].get<std::string>().find("+s"),
            std::string::npos);

  // Eleven more commits make twelve in all, so a count that falls back can be seen to stop at 10.
  test::sh_ok("for i in 1 2 3 4 5 6 7 8 9 10 11; do git commit -q --allow-empty -m c$i; done");
  auto lines = [](const Json& r) { return split_lines(r["output"].get<std::string>()).size(); };
  EXPECT_EQ(lines(tool_git_log(args(R"({"count": 3})"))), 3u);
  // A count that is not a non-negative integer falls back to 10 lines, not to every commit.
  for (const char* a : {R"({"count": -1})", R"({"count": 2.5})", R"({"count": "3"})", "null"})
    EXPECT_EQ(lines(tool_git_log(args(a))), 10u) << a;
}

TEST_F(GitTools, CommitAndAdd) {
  test::sh_ok("echo x > b && echo y > c");
  // A commit without a message fails before add_all stages anything, as the empty staged list then
  // confirms.
  EXPECT_EQ(tool_git_commit(args(R"({"add_all": true})")), Json({{"error", "Missing 'message' argument"}}));
  EXPECT_EQ(staged(), "");

  // One option-like word refuses the whole call.
  const Json refused = tool_git_add(args(R"({"files": "b -A"})"));
  // The refusal is a lone error key, with no success or output, and nothing is staged.
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused.contains("error"));
  EXPECT_EQ(staged(), "");
  // A files value that is not a string counts as missing.
  EXPECT_EQ(tool_git_add(args(R"({"files": 5})")), Json({{"error", "Missing 'files' argument"}}));

  // The files string is split on any whitespace, spaces and tabs alike, and each word becomes a
  // path.
  EXPECT_EQ(tool_git_add(args(R"({"files": "  b \t c  "})")), Json::parse(R"({"output":"","success":true})"));
  EXPECT_EQ(staged(), "b\nc\n");
  // An empty file list still succeeds.
  EXPECT_EQ(tool_git_add(args(R"({"files": ""})"))["success"], true);

  // A message that looks like an option is still the message.
  test::sh_ok("echo z > d");
  // add_all also stages the new file d before committing, so the short status is empty afterwards.
  EXPECT_EQ(tool_git_commit(args(R"({"message": "-n looks like a flag", "add_all": true})"))["success"], true);
  EXPECT_EQ(head_subject(), "-n looks like a flag\n");
  EXPECT_EQ(test::sh_ok("git status --short"), "");

  // Nothing to commit: git's failure comes back as a failed outcome.
  const Json r = tool_git_commit(args(R"({"message": "again"})"));
  // A failed git run carries success false, git's output and an error key together, unlike
  // argument errors, which carry the error alone.
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["output"].get<std::string>().find("nothing to commit"), std::string::npos);
  EXPECT_TRUE(r.contains("error"));
}

TEST_F(GitTools, BranchesAndCheckout) {
  // With a string name, git_branch creates the branch and switches to it; with any other name
  // value it lists the branches, the current one starred.
  EXPECT_EQ(tool_git_branch(args(R"({"name": "feat"})"))["success"], true);
  EXPECT_EQ(test::sh_ok("git branch --show-current"), "feat\n");
  EXPECT_EQ(tool_git_branch(args(R"({"name": 5})")), Json::parse(R"({"output":"* feat\n  main","success":true})"));

  EXPECT_EQ(tool_git_checkout(Json::array()), Json({{"error", "Missing 'branch' argument"}}));
  // A branch value starting with a dash is refused with an error that names the argument, and the
  // current branch is unchanged.
  const Json refused = tool_git_checkout(args(R"({"branch": "--orphan"})"));
  ASSERT_TRUE(refused.contains("error"));
  EXPECT_NE(refused["error"].get<std::string>().find("'branch'"), std::string::npos);
  EXPECT_EQ(test::sh_ok("git branch --show-current"), "feat\n");

  EXPECT_EQ(tool_git_checkout(args(R"({"branch": "main"})"))["success"], true);
  // The value is only ever a revision: a file name fails with git's own error
  // and its uncommitted edit stays.
  test::sh_ok("echo edited > a");
  // An unknown name and an existing file name are both taken as references, so git fails with
  // empty output and its own message as the error.
  for (const char* value : {"nope", "a"}) {
    const Json r = tool_git_checkout(Json{{"branch", value}});
    EXPECT_EQ(r["success"], false) << value;
    EXPECT_EQ(r["output"], "") << value;
    EXPECT_EQ(r["error"], std::string("fatal: invalid reference: ") + value);
  }
  EXPECT_EQ(test::read_file("a"), "edited\n");
}

TEST_F(GitTools, PushAndPull) {
  // No remote yet: git's own failure.
  Json r = tool_git_push(Json::object());
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("origin"), std::string::npos);
  EXPECT_EQ(tool_git_push(args(R"({"remote": ""})"))["success"], false);

  // Option-like remote or branch values give only an error key, never a success key.
  for (const char* a : {R"({"remote": "--all"})", R"({"branch": "-f"})"}) {
    EXPECT_TRUE(tool_git_push(args(a)).contains("error")) << a;
    EXPECT_FALSE(tool_git_push(args(a)).contains("success")) << a;
  }
  EXPECT_FALSE(tool_git_pull(args(R"({"remote": "-x"})")).contains("success"));

  // A bare repository beside the work tree serves as origin for a real push and pull.
  test::sh_ok("git init -q --bare ../remote.git && git remote add origin ../remote.git");
  EXPECT_EQ(tool_git_push(args(R"({"branch": "main"})"))["success"], true);
  EXPECT_EQ(test::sh_ok("git --git-dir=../remote.git log --format=%s main"), "first\n");
  // Setting the upstream lets a pull with no arguments know what to fetch.
  test::sh_ok("git branch -u origin/main");
  r = tool_git_pull(Json::object());
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["output"], "Already up to date.");
}

// A remote that stalls holds a push or a pull until the command's time
// limit; the turn's cancel ends it at once, and what git started with it.
TEST_F(GitTools, ACancelEndsAPushOrPullTheRemoteHoldsUp) {
  // After main is first pushed, receivepack and uploadpack are set to 'sleep 31; ...', so the
  // remote side stalls on every later push and fetch.
  test::sh_ok("git init -q --bare ../remote.git && git remote add origin ../remote.git && git push -q origin main"
              " && git branch -q -u origin/main"
              " && git config remote.origin.receivepack 'sleep 31; git-receive-pack'"
              " && git config remote.origin.uploadpack 'sleep 31; git-upload-pack'");
  using Cancel = std::function<bool()>;
  // Each case hands the cancel check to the tool as its second argument.
  struct Case {
    std::string name;
    std::function<Json(const Cancel&)> run;
  } cases[] = {
      {"push", [](const Cancel& c) { return tool_git_push(args(R"({"branch": "main"})"), c); }},
      {"pull", [](const Cancel& c) { return tool_git_pull(Json::object(), c); }},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    // The cancel check turns true once 300 ms have passed, so the tool must keep polling it while
    // git runs.
    const Json r = c.run([&] { return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(300); });
    // Finishing within 5 s shows that the cancel, not the 31 s sleep or the time limit, ended the
    // run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(r, (Json{{"error", "Command cancelled"}})) << c.name;
    // No 'sleep 31' may remain, so the processes git started are ended too; eventually retries to
    // allow them time to exit.
    EXPECT_TRUE(test::eventually([] { return test::running_with("sleep 31").empty(); })) << c.name;
  }
}

// A change of 300000 bytes makes a larger diff, which is cut to 10000 bytes plus the 14-byte
// '...(truncated)' marker, with the full size reported in total_bytes.
TEST_F(GitTools, LargeOutputIsCutWithTotals) {
  // fold -w 100 turns the 300000 x's into 3000 lines of 100 characters, which replace the
  // committed contents of a.
  test::sh_ok("head -c 300000 /dev/zero | tr '\\0' 'x' | fold -w 100 > a");
  const Json r = tool_git_diff(Json::object());
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["truncated"], true);
  // The diff also carries headers and the removed line, so its total is more than 300000.
  EXPECT_GT(r["total_bytes"].get<std::uint64_t>(), 300000u);
  const std::string out = r["output"];
  EXPECT_EQ(out.size(), 10000u + 14u);
  EXPECT_TRUE(out.ends_with("...(truncated)"));
}

TEST_F(GitTools, TimeLimitApplies) {
  // A git that is still running at the first check: one that has already
  // ended then is never killed, whatever the limit.
  const auto bin = dir_.path() / "slow-bin";
  dir_.write("slow-bin/git", "#!/bin/sh\nexec sleep 5\n");
  // owner_all makes the script executable, which it must be for a PATH lookup to run it.
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  COMMAND_TIMEOUT_SECS = 0;
  EXPECT_EQ(tool_git_log(Json::object()), Json({{"error", "Command timed out after 0s"}}));
  COMMAND_TIMEOUT_SECS = 60;
  // PATH and the limit are set back, so other tests use the real git.
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(GitTools, TimeLimitEndsGitWithEverythingItStarted) {
  // A git that waits for ever (as one asking for a password would) with a
  // helper of its own; it also reports whether it may prompt.
  const std::string bin = (dir_.path() / "bin").string();
  const std::string pids = (dir_.path() / "pids").string();
  // The script records GIT_TERMINAL_PROMPT, starts a background sleep, writes its own pid and the
  // sleep's pid, then waits, so it never ends by itself.
  const auto fake = dir_.write("bin/git", "#!/bin/sh\necho \"$GIT_TERMINAL_PROMPT\" > '" + pids +
                                             ".prompt'\nsleep 1000 &\necho $$ $! > '" + pids + "'\nwait\n");
  ::chmod(fake.c_str(), 0755);
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  COMMAND_TIMEOUT_SECS = 1;
  const Json r = tool_git_status(Json::object());
  COMMAND_TIMEOUT_SECS = 60;
  setenv("PATH", path.c_str(), 1);

  EXPECT_EQ(r, Json({{"error", "Command timed out after 1s"}}));
  // GIT_TERMINAL_PROMPT is 0 in git's environment, so git is not allowed to prompt.
  EXPECT_EQ(test::read_file(pids + ".prompt"), "0\n");
  const std::string both = test::read_file(pids);
  const pid_t git = std::atoi(both.c_str());
  // The helper pid follows the space after git's pid; atoi skips that leading space.
  const pid_t helper = std::atoi(both.c_str() + both.find(' '));
  ASSERT_GT(helper, 0);
  // The helper must exit, and no process may remain in the group named by git's pid, so the
  // timeout ends the whole group rather than git alone.
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(helper); }));
  EXPECT_TRUE(test::running_in_group(git).empty());
}

}  // namespace
}  // namespace tw

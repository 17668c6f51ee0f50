#include "common/process.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

// Peak resident size of this test process so far, in MiB.
long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

RunOptions sh(const std::string& script) {
  RunOptions o;
  o.argv = {"sh", "-c", script};
  return o;
}

TEST(RunProcess, StatusAndStreams) {
  struct Case {
    std::string script;
    std::string out, err;
    int exit_code, signal;
  } cases[] = {
      {"printf out; printf err >&2", "out", "err", 0, 0},
      {"printf 'a\\nb\\n'; exit 3", "a\nb\n", "", 3, 0},
      {"exit 255", "", "", 255, 0},
      {"printf x; kill -TERM $$", "x", "", -1, SIGTERM},
      {"kill -KILL $$", "", "", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto r = run_process(sh(c.script));
    ASSERT_TRUE(r) << c.script << ": " << r.error().message;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_EQ(r->exit_code(), c.exit_code) << c.script;
    EXPECT_EQ(r->term_signal(), c.signal) << c.script;
    EXPECT_EQ(r->success(), c.exit_code == 0) << c.script;
    EXPECT_EQ(r->out_total, c.out.size());
  }
}

// Runs body as the first process of a new pid namespace, under a child of
// ours whose number (as this process sees it) body is given; that child's
// wait status, not an exit when it could not be started or waited for.
// Exit code 2: no pid namespace here, else body's answer.
int in_new_pid_namespace(const std::function<int(pid_t outer)>& body) {
  const pid_t outer = ::fork();
  if (outer < 0) return -1;
  if (outer == 0) {
    const pid_t own = ::getpid();
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
    const pid_t init = ::fork();
    if (init < 0) ::_exit(2);
    if (init == 0) ::_exit(body(own));
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  int status = -1;
  return ::waitpid(outer, &status, 0) == outer ? status : -1;
}

TEST(RunProcess, StartsWhereNewMemoryFilesAreNoExecByDefault) {
  // vm.memfd_noexec=1 belongs to a pid namespace: set it in a new one, and
  // run a command from there.
  if (::access("/proc/sys/vm/memfd_noexec", W_OK) != 0) GTEST_SKIP() << "needs root and a kernel with the setting";
  const int status = in_new_pid_namespace([](pid_t) {
    const int fd = ::open("/proc/sys/vm/memfd_noexec", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "1", 1) != 1) return 2;
    ::close(fd);
    auto r = run_process(sh("printf started"));
    return r && r->out == "started" ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no pid namespace or setting here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RunProcess, MissingProgramIsAStartError) {
  RunOptions o;
  o.argv = {"tarnwick-no-such-program"};
  auto r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Start);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  // Same when the lookup runs in a changed environment.
  o.env = {{"TW_X", "1"}};
  r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

TEST(RunProcess, StdinModes) {
  RunOptions o;
  o.argv = {"cat"};
  o.in = Stdio::Null;
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");

  // More input than a pipe holds while the output comes back: both must flow.
  o.in = Stdio::Pipe;
  o.stdin_text.assign(3 << 20, 'q');
  r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), o.stdin_text.size());
  EXPECT_EQ(r->stdin_error, 0);

  // A reader that leaves without reading: reported, never a signal to us.
  std::signal(SIGPIPE, SIG_DFL);
  o.argv = {"true"};
  r = run_process(o);
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->stdin_error, EPIPE);
}

TEST(RunProcess, ExtraEnvironmentAndChildPathLookup) {
  test::TempDir dir;
  const auto script = dir.write("bin/tw-hello", "#!/bin/sh\nprintf 'hi %s' \"$TW_NAME\"\n");
  chmod(script.c_str(), 0755);

  RunOptions o;
  o.argv = {"tw-hello"};
  o.env = {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}, {"TW_NAME", "there"}};
  auto r = run_process(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "hi there");

  // Without the changed PATH the program is not found.
  o.env = {{"TW_NAME", "there"}};
  EXPECT_FALSE(run_process(o));

  // Replacing a variable leaves one copy.
  setenv("TW_DUP", "old", 1);
  auto e = run_process([] {
    RunOptions x = sh("env | grep -c '^TW_DUP='; printf %s \"$TW_DUP\" >&2");
    x.env = {{"TW_DUP", "new"}};
    return x;
  }());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "1\n");
  EXPECT_EQ(e->err, "new");
}

TEST(RunProcess, ChildStartsWithEverySignalAtItsDefaultAndAnEmptyMask) {
  // The test's main ignores SIGPIPE, as the Python host does; a tmux pane's
  // command ignores the job-control signals and SIGQUIT; nohup ignores
  // SIGHUP. Here every signal the C library lets us touch is ignored (even
  // SIGCHLD, whose ignoring lets the kernel reap the keepers unasked), and
  // some are blocked. The C library's own (32 and 33) reach a posix_spawn
  // child ignored.
  std::vector<std::pair<int, struct sigaction>> previous;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, &ignore, &old) == 0) previous.emplace_back(sig, old);
  }
  sigset_t block, old_mask;
  sigemptyset(&block);
  for (const int sig : {SIGUSR1, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old_mask);
  RunOptions o;
  o.argv = {"cat", "/proc/self/status"};
  auto r = run_process(o);
  auto ended = run_process(sh("exit 7"));  // the keepers still report, and are reaped
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  for (const auto& [sig, old] : previous) sigaction(sig, &old, nullptr);
  ASSERT_TRUE(r) << r.error().message;
  auto field = [&](const std::string& name) {
    const auto at = r->out.find(name + ":\t");
    EXPECT_NE(at, std::string::npos) << name;
    return std::strtoull(r->out.c_str() + at + name.size() + 2, nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0u);
  EXPECT_EQ(field("SigIgn"), 0u);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(ended->exit_code(), 7);
}

TEST(RunProcess, EndlessWriterKeepsBoundedOutputAndTrueTotals) {
  auto r = run_process(sh("yes | head -c 100000000"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), kMaxKeptBytes);
  EXPECT_EQ(r->out_total, 100000000u);
  EXPECT_EQ(r->out.substr(0, 4), "y\ny\n");
  EXPECT_LT(peak_rss_mib(), 64);
}

TEST(RunProcess, EndlessWriterIsKilledAtTheLimit) {
  RunOptions o;
  o.argv = {"yes"};
  o.timeout_secs = 2;
  auto r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Timeout);
  EXPECT_EQ(r.error().message, "Command timed out after 2s");
  EXPECT_LT(peak_rss_mib(), 64);  // yes writes gigabytes in that time
}

TEST(RunProcess, LimitEdges) {
  // A zero limit kills what is still running at the first check...
  auto o = sh("sleep 5");
  o.timeout_secs = 0;
  auto r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Command timed out after 0s");
  // ...but never a child that ends at once.
  for (const auto& argv : {std::vector<std::string>{"true"}, std::vector<std::string>{"printf", "ok"}}) {
    RunOptions quick;
    quick.argv = argv;
    quick.timeout_secs = 0;
    r = run_process(quick);
    ASSERT_TRUE(r) << argv[0] << ": " << r.error().message;
    EXPECT_TRUE(r->success()) << argv[0];
  }
  EXPECT_EQ(r->out, "ok");
  // The largest limit must not overflow anything.
  o = sh("printf ok");
  o.timeout_secs = std::numeric_limits<std::uint64_t>::max();
  r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "ok");
}

TEST(RunProcess, AWatchThatAsksToCancelEndsTheChildLikeATimeOut) {
  // The watched descriptor wakes the wait; its callback reads it and cancels.
  test::TempDir dir;
  const std::string pid_file = dir.str() + "/pid";
  int key[2];
  ASSERT_EQ(::pipe2(key, O_CLOEXEC | O_NONBLOCK), 0);
  const ProcessWatch watch{key[0], [&] {
                             char b;
                             return ::read(key[0], &b, 1) == 1;
                           }};
  std::thread press([&] {
    test::eventually([&] { return !test::read_file(pid_file).empty(); });
    (void)!::write(key[1], "x", 1);
  });
  auto o = sh("echo $$ > " + pid_file + "; sleep 1000; sleep 1000");
  o.watch = &watch;
  auto r = run_process(o);
  press.join();
  ::close(key[0]);
  ::close(key[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Cancelled);
  EXPECT_EQ(r.error().message, "Command cancelled");
  const pid_t shell = std::stoi(test::read_file(pid_file));
  EXPECT_FALSE(test::process_running(shell));
  EXPECT_TRUE(test::running_in_group(shell).empty());
}

TEST(RunProcess, BackgroundGrandchildDoesNotHoldTheCaller) {
  // If the wait followed the grandchild, this would outlast the test's time-out.
  auto r = run_process(sh("sleep 1000 & echo $!; echo done"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success());
  const pid_t bg = std::atoi(r->out.c_str());
  ASSERT_GT(bg, 0);
  EXPECT_NE(r->out.find("done\n"), std::string::npos);
  ::kill(bg, SIGKILL);
}

TEST(RunProcess, TimeOutKillsTheWholeTree) {
  // sh does not exec its last command, and programs leave its process group
  // (coreutils timeout), its session (setsid) or it altogether (setsid -f, a
  // daemon's double fork): the time-out must reach all of them, also those
  // holding the pipes. Each case names its processes by a marker.
  struct Case {
    std::string script;
    std::vector<std::string> markers;
  } cases[] = {
      {"sleep 1031; echo x", {"sleep 1031"}},
      {"sleep 1032 & sleep 1033", {"sleep 1032", "sleep 1033"}},
      {"timeout 50 sleep 1034; echo x", {"timeout 50 sleep 1034", "sleep 1034"}},
      {"setsid sleep 1035", {"sleep 1035"}},
      {"setsid -f sleep 1036; sleep 1037", {"sleep 1036", "sleep 1037"}},
      {"python3 -c 'import os, time; os.setpgid(0, 0); time.sleep(1038)'", {"time.sleep(1038)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto o = sh(c.script);
    o.timeout_secs = 1;
    auto r = run_process(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Command timed out after 1s");
    for (const auto& marker : c.markers)
      EXPECT_TRUE(test::eventually([&] { return test::running_with(marker).empty(); })) << marker;
  }
}

TEST(RunProcess, AnEndedCommandLeavesNoZombieKeeper) {
  // The command's parent is its keeper, a child of ours: once the wait has
  // returned it must be reaped already, however the command ended.
  test::TempDir dir;
  const std::string pid_file = dir.str() + "/keeper";
  const std::string tell = "echo $PPID > " + pid_file + "; ";
  const ProcessWatch cancel_at_once{-1, [&] { return !test::read_file(pid_file).empty(); }};
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::uint64_t> limit;
    const ProcessWatch* watch;
  } cases[] = {
      {"ended", tell + "true", std::nullopt, nullptr},
      {"timed out", tell + "sleep 1000", 1, nullptr},
      {"cancelled", tell + "sleep 1000", std::nullopt, &cancel_at_once},
  };
  auto keeper_reaped = [&] {
    const pid_t keeper = std::atoi(test::read_file(pid_file).c_str());
    if (keeper <= 0) return false;
    errno = 0;
    return ::waitpid(keeper, nullptr, WNOHANG) < 0 && errno == ECHILD;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pid_file);
    auto o = sh(c.script);
    o.timeout_secs = c.limit;
    o.watch = c.watch;
    (void)run_process(o);
    EXPECT_TRUE(keeper_reaped());
  }
  // The blocking wait of a started child.
  std::filesystem::remove(pid_file);
  SpawnOptions o;
  o.argv = {"sh", "-c", tell + "true"};
  auto child = Child::spawn(o);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(keeper_reaped());
}

// A host that ignores the terminal stops (a tmux pane's command): children
// still start with them at their default action.
void ignore_terminal_stops() {
  std::signal(SIGTTIN, SIG_IGN);
  std::signal(SIGTTOU, SIG_IGN);
}

TEST(RunProcess, AStopForTheTerminalEndsTheCommandAtOnce) {
  // Reading or setting the terminal from a background group stops the whole
  // group (kill -TTIN 0 does what the kernel does); nothing would continue it.
  ignore_terminal_stops();
  test::TempDir dir;
  const auto pid_file = (dir.path() / "pid").string();
  for (const std::string sig : {"TTIN", "TTOU"}) {
    auto o = sh("echo $$ > '" + pid_file + "'; sleep 1000 & kill -" + sig + " 0; wait");
    o.timeout_secs = 30;
    auto r = run_process(o);
    ASSERT_FALSE(r) << sig;
    EXPECT_EQ(r.error().kind, ProcessError::Kind::Terminal);
    EXPECT_EQ(r.error().message, "Command needs the terminal (stopped by SIG" + sig + ")");
    const pid_t group = std::atoi(test::read_file(pid_file).c_str());
    ASSERT_GT(group, 0);
    EXPECT_TRUE(test::eventually([&] { return test::running_in_group(group).empty(); })) << sig;
  }
}

TEST(RunProcess, AStopIsWaitedOutAndNamedAtTheLimit) {
  // Continued later, it finishes as usual; never continued, its limit ends
  // it, and the answer says that it was stopped.
  auto resumed = sh("(sleep 0.3; kill -CONT $$) & kill -STOP $$; echo resumed");
  resumed.timeout_secs = 30;
  auto r = run_process(resumed);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "resumed\n");

  for (const std::string sig : {"STOP", "TSTP"}) {
    auto stuck = sh("kill -" + sig + " $$; echo resumed");
    stuck.timeout_secs = 1;
    auto s = run_process(stuck);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ProcessError::Kind::Timeout);
    EXPECT_EQ(s.error().message, "Command timed out after 1s (stopped by SIG" + sig + ")");
  }
  // Stopped and continued before the limit: only the time-out.
  auto continued = sh("(sleep 0.2; kill -CONT $$) & kill -STOP $$; sleep 1000");
  continued.timeout_secs = 1;
  auto c = run_process(continued);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "Command timed out after 1s");
}

TEST(Child, EveryWaitEndsAChildStoppedForTheTerminal) {
  ignore_terminal_stops();
  SpawnOptions o;
  o.argv = {"sh", "-c", "kill -TTOU 0; sleep 1000"};
  o.in = Stdio::Pipe;
  const auto later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };

  // The blocking wait (the clipboard's).
  auto waited = Child::spawn(o);
  ASSERT_TRUE(waited);
  auto status = waited->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

  // The waits on the pipes (an MCP server's).
  auto reading = Child::spawn(o);
  ASSERT_TRUE(reading);
  const auto line = reading->read_line(later());
  EXPECT_EQ(line.status, Child::LineRead::Status::Stopped);
  EXPECT_EQ(line.error, SIGTTOU);
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(reading->pid()); }));

  auto writing = Child::spawn(o);
  ASSERT_TRUE(writing);
  const auto w = writing->write_until(std::string(1 << 20, 'x'), later());
  EXPECT_EQ(w.status, Child::WriteResult::Status::Stopped);
  EXPECT_EQ(w.error, SIGTTOU);
}

// A process of the host's own, started without this module.
pid_t host_child(const char* seconds) {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
  EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(ChildGroups, EndingKillsEveryTreeButNothingOfTheHost) {
  const pid_t host = host_child("1040");
  // What finished commands left behind, in their group and out of it, and
  // a child still running.
  ASSERT_TRUE(run_process(sh("sleep 1041 & setsid -f sleep 1042; timeout 50 sleep 1043 &")));
  SpawnOptions o;
  o.argv = {"sleep", "1044"};
  auto running = Child::spawn(o);
  ASSERT_TRUE(running);
  for (const char* marker : {"sleep 1041", "sleep 1042", "sleep 1043"})
    EXPECT_TRUE(test::eventually([&] { return !test::running_with(marker).empty(); })) << marker;

  end_children();
  auto status = running->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  for (const char* marker : {"sleep 1041", "sleep 1042", "sleep 1043", "sleep 1044"})
    EXPECT_TRUE(test::eventually([&] { return test::running_with(marker).empty(); })) << marker;

  auto refused = Child::spawn(o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Operation canceled (os error 125)");
  auto late = run_process(sh("true"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ProcessError::Kind::Start);

  allow_children();
  EXPECT_TRUE(run_process(sh("true")));

  // The host's own child was neither killed nor reaped: it is still its to wait for.
  EXPECT_TRUE(test::process_running(host));
  ::kill(host, SIGKILL);
  int host_status = 0;
  ASSERT_EQ(::waitpid(host, &host_status, 0), host);
  EXPECT_TRUE(WIFSIGNALED(host_status) && WTERMSIG(host_status) == SIGKILL);
}

// A process that is none of ours, made to get the given number (by asking the
// kernel for it instead of forking 32k times), leading a group of its own;
// -1 when others took the number first.
pid_t stranger_with_number(pid_t number) {
  const int last_pid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (last_pid < 0) return -1;
  const std::string before = std::to_string(number - 1);
  pid_t got = -1;
  for (int attempt = 0; attempt < 20 && got != number; ++attempt) {
    if (got > 0) {
      ::kill(got, SIGKILL);
      ::waitpid(got, nullptr, 0);
    }
    if (::pwrite(last_pid, before.data(), before.size(), 0) < 0) break;
    got = ::fork();
    if (got == 0) {
      ::setpgid(0, 0);
      ::pause();
      ::_exit(0);
    }
  }
  ::close(last_pid);
  if (got > 0 && got != number) {
    ::kill(got, SIGKILL);
    ::waitpid(got, nullptr, 0);
    return -1;
  }
  return got;
}

TEST(ChildGroups, EndingSparesAStrangerThatTookAFormerGroupNumber) {
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "choosing a pid needs root";
  // A command leaves a background job that ends soon after; its group's
  // number then comes round again to a stranger. Other processes may take
  // the number in between: then again with a new command.
  // Should the job come to this process once the command has ended, it is
  // reaped here at once: its number must be free.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t stranger = -1;
  for (int tries = 0; tries < 10 && stranger < 0; ++tries) {
    auto r = run_process(sh("sleep 0.2 & echo $$ $!"));
    ASSERT_TRUE(r);
    pid_t group = 0, job = 0;
    ASSERT_EQ(std::sscanf(r->out.c_str(), "%d %d", &group, &job), 2);
    ASSERT_TRUE(test::eventually([&] { return test::running_in_group(group).empty(); }));
    ::waitpid(job, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // or its keeper reaps it
    stranger = stranger_with_number(group);
  }
  if (stranger < 0) GTEST_SKIP() << "other processes kept taking the number";
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{stranger};
  ASSERT_TRUE(test::eventually([&] { return test::running_in_group(stranger) == std::vector<pid_t>{stranger}; }));

  end_children();
  allow_children();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a SIGKILL would have landed by now
  EXPECT_TRUE(test::process_running(stranger));
}

TEST(ChildGroups, TooManyStillRunningIsSaidSo) {
  // Each running child holds two descriptors here.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2100) GTEST_SKIP() << "too few descriptors allowed";

  SpawnOptions o;
  o.argv = {"sleep", "1045"};
  o.out = o.err = Stdio::Null;
  std::vector<Child> running;
  std::optional<std::string> refusal;
  while (running.size() < 2000 && !refusal) {
    auto c = Child::spawn(o);
    if (c)
      running.push_back(std::move(*c));
    else
      refusal = c.error();
  }
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "Too many started programs are still running");
  EXPECT_EQ(running.size(), 1024u);
  running.clear();
  // A thousand trees to end: a loaded machine takes its time.
  EXPECT_TRUE(test::eventually([&] { return test::running_with("sleep 1045").empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(run_process(sh("true")));
}

TEST(Child, LinesDeadlinesAndEndOfStream) {
  SpawnOptions o;
  o.argv = {"cat"};
  o.in = Stdio::Pipe;
  auto c = Child::spawn(o);
  ASSERT_TRUE(c) << c.error();
  using Status = Child::LineRead::Status;
  ASSERT_TRUE(c->write_all("one\ntw"));
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  auto l = c->read_line(soon());
  EXPECT_EQ(l.status, Status::Line);
  EXPECT_EQ(l.line, "one\n");
  // The half line is not returned at the deadline and is not lost either.
  l = c->read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_EQ(l.status, Status::Timeout);
  ASSERT_TRUE(c->write_all("o\nend"));
  EXPECT_EQ(c->read_line(soon()).line, "two\n");
  c->close_stdin();
  EXPECT_EQ(c->read_line(soon()).line, "end");
  EXPECT_EQ(c->read_line(soon()).status, Status::Eof);
  auto w = c->wait();
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 0);
}

// A cat child that is fed from a thread, so neither side blocks the other.
struct Echo {
  Child child;
  std::thread writer;
  explicit Echo(Child c) : child(std::move(c)) {}
  void feed(std::string data) {
    if (writer.joinable()) writer.join();
    writer = std::thread([this, data = std::move(data)] { (void)child.write_all(data); });
  }
  void close() {
    if (writer.joinable()) writer.join();
    child.close_stdin();
  }
  ~Echo() {
    if (writer.joinable()) writer.join();
  }
};

Child spawn_sh(const std::string& script) {
  SpawnOptions o;
  o.argv = {"sh", "-c", script};
  o.in = Stdio::Pipe;
  auto c = Child::spawn(o);
  EXPECT_TRUE(c) << c.error();
  return std::move(*c);
}

TEST(Child, LongLinesAndTheLineCap) {
  using Status = Child::LineRead::Status;
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  Echo e(spawn_sh("exec cat"));
  // A line far longer than one read, then the next one.
  const std::string big(300'000, 'x');
  e.feed(big + "\nnext\n");
  EXPECT_EQ(e.child.read_line(soon()).line, big + "\n");
  EXPECT_EQ(e.child.read_line(soon()).line, "next\n");

  // With a cap of 1000 bytes: exactly 1000 is a line; more is refused and
  // the rest of it skipped, whether its end is already there or comes later.
  e.feed(std::string(1000, 'a') + "\n" + std::string(3000, 'b') + "\nafter b\n" + std::string(5000, 'c'));
  EXPECT_EQ(e.child.read_line(soon(), 1000).line, std::string(1000, 'a') + "\n");
  EXPECT_EQ(e.child.read_line(soon(), 1000).status, Status::TooLong);
  EXPECT_EQ(e.child.read_line(soon(), 1000).line, "after b\n");
  EXPECT_EQ(e.child.read_line(soon(), 1000).status, Status::TooLong);
  e.feed(std::string(200'000, 'c') + "\nafter c\n");
  EXPECT_EQ(e.child.read_line(soon(), 1000).line, "after c\n");
  e.close();
  EXPECT_EQ(e.child.read_line(soon()).status, Status::Eof);
}

TEST(Child, EveryLineIsHeldToTheCap) {
  // Cap 10. Each step feeds its bytes (or ends the stream), then expects the
  // reads that follow; a read gives its line, "<TooLong>" or "<Eof>". The
  // first read of a step sees only what was fed so far, so a line "whose end
  // comes later" has been refused before its end arrives.
  struct Step {
    std::string feed;
    std::vector<std::string> want;
    bool close = false;
  };
  const std::string a15(15, 'a'), b15(15, 'b'), b20(20, 'b');
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"exactly the cap", {{"0123456789\nnext\n", {"0123456789\n", "next\n"}}}},
      {"one over, its end already there", {{"0123456789X\nnext\n", {"<TooLong>", "next\n"}}}},
      {"two too-long lines in one read", {{a15 + "\n" + b15 + "\nnext\n", {"<TooLong>", "<TooLong>", "next\n"}}}},
      {"too-long line whose end arrives later", {{a15, {"<TooLong>"}}, {"aa\nnext\n", {"next\n"}}}},
      {"too-long line whose end arrives later, immediately followed by another too-long line",
       {{a15, {"<TooLong>"}}, {"aa\n" + b20 + "\nnext\n", {"<TooLong>", "next\n"}}}},
      {"the same, the second one's end arriving later too",
       {{a15, {"<TooLong>"}}, {"aa\n" + b15, {"<TooLong>"}}, {"bb\nnext\n", {"next\n"}}}},
      {"the end of a skipped line, then a line of exactly the cap",
       {{a15, {"<TooLong>"}}, {"aa\n0123456789\n", {"0123456789\n"}}}},
      {"too-long line cut by the end of the stream", {{a15, {"<TooLong>"}}, {"", {"<Eof>"}, true}}},
      {"a short unfinished line at the end of the stream", {{"abc", {}}, {"", {"abc", "<Eof>"}, true}}},
  };
  using Status = Child::LineRead::Status;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Echo e(spawn_sh("exec cat"));
    for (const auto& step : c.steps) {
      if (!step.feed.empty()) e.feed(step.feed);
      if (step.close) e.close();
      for (const auto& want : step.want) {
        const auto r = e.child.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(10), 10);
        const std::string got = r.status == Status::Line      ? r.line
                                : r.status == Status::TooLong ? "<TooLong>"
                                : r.status == Status::Eof     ? "<Eof>"
                                                              : "<other>";
        EXPECT_EQ(got, want);
      }
    }
  }
}

TEST(Child, DiscardingTheLinesAlreadyWaiting) {
  using namespace std::chrono_literals;
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  {
    // Whole lines go; a half line waits for its end.
    Echo e(spawn_sh("printf 'first\\nb\\nc\\npart'; exec cat"));
    EXPECT_EQ(e.child.read_line(soon()).line, "first\n");
    EXPECT_EQ(e.child.discard_waiting_lines(500ms, 10s), 2u);
    EXPECT_EQ(e.child.discard_waiting_lines(500ms, 10s), 0u);
    e.feed("ial\nfresh\n");
    EXPECT_EQ(e.child.read_line(soon()).line, "partial\n");
    EXPECT_EQ(e.child.read_line(soon()).line, "fresh\n");
  }
  {
    // A writer blocked on the full pipe goes on once there is room: its
    // backlog, far more than the pipe holds, goes too.
    Echo e(spawn_sh("i=0; while [ $i -lt 3000 ]; do echo \"log line $i, long enough for the backlog to overflow the "
                    "pipe\"; i=$((i+1)); done; exec cat"));
    const int fd = e.child.stdout_fd();
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    int waiting = 0;
    for (int i = 0; i < 1000 && (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < capacity - 100); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(waiting, capacity - 100);  // the writer is blocked
    EXPECT_EQ(e.child.discard_waiting_lines(500ms, 10s), 3000u);
    e.feed("fresh\n");
    EXPECT_EQ(e.child.read_line(soon()).line, "fresh\n");
  }
  {
    // At the end of the stream even the unfinished line goes.
    Echo e(spawn_sh("printf 'a\\nb\\npart'"));
    ASSERT_TRUE(e.child.wait());
    EXPECT_EQ(e.child.discard_waiting_lines(500ms, 10s), 3u);
    EXPECT_EQ(e.child.read_line(soon()).status, Child::LineRead::Status::Eof);
  }
}

TEST(Child, DestroyingARunningChildKillsItsWholeTree) {
  SpawnOptions o;
  o.argv = {"sh", "-c", "sleep 1046 & setsid -f sleep 1047; echo started; sleep 1048"};
  o.in = Stdio::Pipe;
  pid_t pid;
  {
    auto c = Child::spawn(o);
    ASSERT_TRUE(c);
    pid = c->pid();
    EXPECT_EQ(c->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(10)).line, "started\n");
  }
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(pid); }));
  for (const char* marker : {"sleep 1046", "sleep 1047", "sleep 1048"})
    EXPECT_TRUE(test::eventually([&] { return test::running_with(marker).empty(); })) << marker;
}

TEST(Child, WriteToAGoneReaderIsAnError) {
  SpawnOptions o;
  o.argv = {"true"};
  o.in = Stdio::Pipe;
  auto c = Child::spawn(o);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait());
  auto w = c->write_all("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Broken pipe (os error 32)");
}

TEST(Child, WriteCutShortByAReaderLeavingRaisesNoSignal) {
  // The first write fills the pipe and waits; when the child leaves without
  // reading, it returns a partial count and the kernel raises SIGPIPE. At its
  // default action that signal would end this test process.
  std::signal(SIGPIPE, SIG_DFL);
  SpawnOptions o;
  o.argv = {"sleep", "0.3"};
  o.in = Stdio::Pipe;
  o.out = Stdio::Null;
  auto c = Child::spawn(o);
  ASSERT_TRUE(c);
  auto w = c->write_all(std::string(1 << 20, 'x'));
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Broken pipe (os error 32)");
}

TEST(Child, BoundedWriteGivesUpOnAChildThatDoesNotRead) {
  using Status = Child::WriteResult::Status;
  SpawnOptions o;
  o.in = Stdio::Pipe;
  o.out = Stdio::Null;
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  const auto later = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(30); };

  o.argv = {"sleep", "1000"};
  auto idle = Child::spawn(o);
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->write_until(big, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)).status,
            Status::Timeout);

  o.argv = {"cat"};
  auto reader = Child::spawn(o);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->write_until(big, later()).status, Status::Done);

  o.argv = {"true"};
  auto gone = Child::spawn(o);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(gone->wait());
  const auto w = gone->write_until("x", later());
  EXPECT_EQ(w.status, Status::Error);
  EXPECT_EQ(w.error, EPIPE);
}

// ---- The keeper ------------------------------------------------------------

// The keeper of a command that has ended (or runs): the parent of the
// command's process.
pid_t keeper_of(pid_t command) { return test::parent_of(command); }

TEST(Keeper, IsSeenOnceAndOnlySigkillEndsIt) {
  // A dev server left running by an earlier command, as models stop theirs
  // with pkill -f: its keeper is neither listed by pgrep -f nor ended by
  // what pkill sends (or any other signal but SIGKILL), so the tree stays
  // within reach of the end.
  auto r = run_process(sh("sleep 1091 & echo $!"));
  ASSERT_TRUE(r) << r.error().message;
  const pid_t server = std::atoi(r->out.c_str());
  const pid_t keeper = keeper_of(server);
  ASSERT_GT(keeper, 1);
  EXPECT_EQ(test::read_file("/proc/" + std::to_string(keeper) + "/cmdline"), std::string("tarnwick-keeper\0", 16));
  EXPECT_EQ(test::running_with("sleep 1091"), std::vector<pid_t>{server});
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGPIPE})
    ASSERT_EQ(::kill(keeper, sig), 0) << signal_name(sig);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(test::process_running(keeper));
  EXPECT_EQ(keeper_of(server), keeper);

  // A pkill whose pattern its own shell holds ends that shell, as in any
  // terminal: the answer is that end, not a failed wait.
  auto own = run_process(sh("pkill -f tw-marker-1092; echo not reached"));
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(own->term_signal(), SIGTERM);
  EXPECT_EQ(own->out, "");

  end_children();
  allow_children();
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(server); }));
}

TEST(Keeper, AKeeperKilledFromOutsideIsSaidSo) {
  test::TempDir dir;
  const std::string pid_file = dir.str() + "/pids";
  pid_t command = 0, keeper = 0;
  std::thread killer([&] {
    ASSERT_TRUE(test::eventually([&] { return test::read_file(pid_file).find('\n') != std::string::npos; }));
    ASSERT_EQ(std::sscanf(test::read_file(pid_file).c_str(), "%d %d", &command, &keeper), 2);
    // Once the shell has become the sleep, so that the answer can name it.
    const std::string comm = "/proc/" + std::to_string(command) + "/comm";
    ASSERT_TRUE(test::eventually([&] { return test::read_file(comm) == "sleep\n"; }));
    ::kill(keeper, SIGKILL);
  });
  auto o = sh("echo $$ $PPID > " + pid_file + "; exec sleep 1093");
  o.timeout_secs = 30;
  auto r = run_process(o);
  killer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::Wait);
  EXPECT_EQ(r.error().message, "The command's keeper was killed by SIGKILL: the command (sleep, pid " +
                                   std::to_string(command) + ") still runs, no longer watched");
  ::kill(command, SIGKILL);
}

TEST(Keeper, AKeeperStoppedFromOutsideStillEndsItsTree) {
  // SIGSTOP is the one signal besides SIGKILL that a keeper cannot block:
  // stopped by its command or from another terminal, it must still end its
  // tree at a time-out and at the end, and the answer must not call what it
  // ends unendable.
  auto o = sh("kill -STOP $PPID; exec sleep 1101");
  o.timeout_secs = 1;
  auto r = run_process(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Command timed out after 1s");
  EXPECT_TRUE(test::eventually([] { return test::running_with("sleep 1101").empty(); }));

  auto left = run_process(sh("sleep 1102 & echo $!"));
  ASSERT_TRUE(left) << left.error().message;
  const pid_t server = std::atoi(left->out.c_str());
  ASSERT_EQ(::kill(keeper_of(server), SIGSTOP), 0);
  end_children();
  allow_children();
  EXPECT_TRUE(test::eventually([&] { return !test::process_running(server); }));
}

TEST(Keeper, AProcOfAnotherPidNamespaceNamesNoOneToKill) {
  // In a pid namespace that kept the /proc of its parent (unshare -p
  // without --mount-proc), the numbers /proc lists are other processes'
  // numbers: a keeper's kill must signal none of them. Made to collide:
  // inside, the keeper gets this process's number and a bystander that of
  // this process's child, which /proc lists as its child.
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace and chosen pids need root";
  const pid_t self = ::getpid();
  const int status = in_new_pid_namespace([self](pid_t own) {
    // The next process started gets the number after the one written.
    auto next_pid = [](pid_t pid) {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << pid - 1 << std::flush;
      return last.good();
    };
    if (!next_pid(own)) return 2;
    const pid_t bystander = ::fork();
    if (bystander == 0) {
      ::pause();
      ::_exit(0);
    }
    if (bystander != own || !next_pid(self)) return 2;
    auto o = sh("setsid sleep 2 & exec sleep 1115");
    o.timeout_secs = 0;
    (void)run_process(o);
    return ::waitpid(bystander, nullptr, WNOHANG) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no pid namespace with chosen pids here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the keeper killed a process outside its tree";
}

// The CPU time a process has used (user and system), in clock ticks.
long cpu_ticks(const std::string& stat) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

TEST(Keeper, ACommandGetsItsStandardStreamsAndNothingElseOfTheHost) {
  // The host's standard input closed (a program started with <&-), or
  // close-on-exec: the command reads /dev/null there, and its keeper does
  // not spin meanwhile. A descriptor the host opened without close-on-exec
  // reaches neither of them.
  test::TempDir dir;
  const auto host_file = dir.write("host-only", "x");
  const int leaked = ::open(host_file.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved_stdin, 0);
  const std::string script =
      "readlink /proc/$$/fd/0; ls -l /proc/$$/fd/ /proc/$PPID/fd/ 2>/dev/null | grep -c host-only; sleep 1; "
      "cat /proc/$PPID/stat";
  for (const bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "close-on-exec");
    ::close(0);
    if (!closed) {
      ASSERT_EQ(::open(host_file.c_str(), O_RDONLY | O_CLOEXEC), 0);
    }
    RunOptions o = sh(script);
    o.in = Stdio::Inherit;
    auto r = run_process(o);
    ::dup2(saved_stdin, 0);
    ASSERT_TRUE(r) << r.error().message;
    std::istringstream lines(r->out);
    std::string stdin_target, leaks, keeper_stat;
    std::getline(lines, stdin_target);
    std::getline(lines, leaks);
    std::getline(lines, keeper_stat);
    EXPECT_EQ(stdin_target, "/dev/null");
    EXPECT_EQ(leaks, "0");
    // A keeper that spins uses most of that second.
    const long ticks = cpu_ticks(keeper_stat);
    EXPECT_GE(ticks, 0) << keeper_stat;
    EXPECT_LT(ticks, 10) << keeper_stat;
  }
  ::close(saved_stdin);
  ::close(leaked);
}

// ---- Processes of another user ------------------------------------------------

constexpr uid_t kNobody = 65534;

// A copy of the setuid helper owned by root, in a folder whose file system
// honours setuid; empty when none can be made.
std::string setuid_sleeper(const test::TempDir& dir) {
  const std::string built = std::string(TARNWICK_BINARY_DIR) + "/tw-suid-sleep";
  struct statvfs fs{};
  if (::access(built.c_str(), X_OK) != 0 || ::statvfs(dir.str().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID))
    return {};
  const std::string copy = dir.str() + "/tw-suid-sleep";
  std::filesystem::copy_file(built, copy);
  if (::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), 04755) != 0 || ::chmod(dir.str().c_str(), 0755) != 0)
    return {};
  return copy;
}

// Runs `body` in a child process as the user nobody; gives what it printed.
std::string as_nobody(const std::function<void(FILE*)>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    FILE* report = ::fdopen(out[1], "w");
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      std::fprintf(report, "could not become nobody\n");
      std::fflush(report);
      ::_exit(1);
    }
    ::prctl(PR_SET_DUMPABLE, 1);
    body(report);
    std::fflush(report);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// Whether a process whose command line holds marker runs as root (the
// setuid sleeper once it has switched its real user).
bool root_runs(const std::string& marker) {
  for (const pid_t pid : test::running_with(marker)) {
    const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    if (status.find("\nUid:\t0\t0\t0\t") != std::string::npos) return true;
  }
  return false;
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

TEST(Keeper, WhatRefusesTheKillIsNamedAndDoesNotHoldUpTheAnswer) {
  // Run by an ordinary user, a command leaves a process of root's that the
  // user may not signal (sudo with a cached ticket, a setuid program that
  // switches its real user). The time-out, a cancel and the end of the
  // interface answer at once all the same, and say what still runs.
  if (::geteuid() != 0) GTEST_SKIP() << "making a setuid-root program and another user needs root";
  test::TempDir dir;
  const std::string sleeper = setuid_sleeper(dir);
  if (sleeper.empty()) GTEST_SKIP() << "no setuid program can be made here";
  // Processes are told by this run's copy of the program and by numbers no
  // other test uses: other tests, and other runs of the suite on the
  // machine, have sleepers of their own.
  struct Cleanup {
    std::string sleeper;
    ~Cleanup() {
      for (const char* seconds : {" 1083", " 1084", " 1094", " 1095", " 1096", " 9"})
        for (const pid_t pid : test::running_with(sleeper + seconds)) ::kill(pid, SIGKILL);
    }
  } cleanup{sleeper};

  const std::string text = as_nobody([&](FILE* report) {
    // The time-out, with three left.
    auto o = sh(sleeper + " 1094 & " + sleeper + " 1083 & " + sleeper + " 1084; echo not reached");
    o.timeout_secs = 1;
    auto start = std::chrono::steady_clock::now();
    auto r = run_process(o);
    std::fprintf(report, "timeout %lld %s\n", elapsed_ms(start), r ? "ran" : r.error().message.c_str());
    // A cancel, once the sleeper runs.
    const ProcessWatch watch{-1, [&] { return root_runs(sleeper + " 1095"); }};
    o = sh(sleeper + " 1095");
    o.watch = &watch;
    o.timeout_secs.reset();
    start = std::chrono::steady_clock::now();
    r = run_process(o);
    std::fprintf(report, "cancel %lld %s\n", elapsed_ms(start), r ? "ran" : r.error().message.c_str());
    // The end of the interface (a quit signal) while a command runs.
    std::thread quit([&] {
      if (test::eventually([&] { return root_runs(sleeper + " 9"); })) kill_all_children();
    });
    start = std::chrono::steady_clock::now();
    r = run_process(sh(sleeper + " 9"));
    std::fprintf(report, "quit %lld %s\n", elapsed_ms(start), r ? "ran" : r.error().message.c_str());
    quit.join();
    allow_children();
    // The end of the interface, with one left by a command that ended.
    r = run_process(sh(sleeper + " 1096 & echo $!"));
    std::fprintf(report, "left %d\n", r ? std::atoi(r->out.c_str()) : -1);
    start = std::chrono::steady_clock::now();
    end_children();
    std::fprintf(report, "end %lld\n", elapsed_ms(start));
  });

  std::istringstream lines(text);
  std::string line;
  auto next = [&](const std::string& tag) {
    std::getline(lines, line);
    EXPECT_TRUE(line.starts_with(tag + " ")) << text;
    return line.substr(std::min(line.size(), tag.size() + 1));
  };
  const std::string timed_out = next("timeout");
  EXPECT_LT(std::atoll(timed_out.c_str()), 5000);  // 1 s, and at most some 2 s for what is left
  const std::string still_running = " Command timed out after 1s. Still running (could not be ended): ";
  const std::size_t named = timed_out.find(still_running);
  ASSERT_NE(named, std::string::npos) << timed_out;
  const std::string names = timed_out.substr(named + still_running.size());
  for (const char* seconds : {" 1094 (pid ", " 1083 (pid ", " 1084 (pid "})
    EXPECT_NE(names.find(sleeper + seconds), std::string::npos) << names;
  std::size_t shown = 0;
  for (std::size_t at = names.find("(pid "); at != std::string::npos; at = names.find("(pid ", at + 1)) ++shown;
  EXPECT_EQ(shown, 3u) << names;
  const std::string cancelled = next("cancel");
  EXPECT_LT(std::atoll(cancelled.c_str()), 5000);
  EXPECT_NE(cancelled.find(" Command cancelled. Still running (could not be ended): " + sleeper + " 1095 (pid "),
            std::string::npos)
      << cancelled;
  const std::string quit = next("quit");
  EXPECT_LT(std::atoll(quit.c_str()), 5000);
  EXPECT_NE(quit.find(" Command cancelled. Still running (could not be ended): " + sleeper + " 9 (pid "),
            std::string::npos)
      << quit;
  next("left");
  EXPECT_LT(std::atoll(next("end").c_str()), 5000);
  // What could not be ended still runs; nothing of the user's does.
  for (const char* seconds : {" 1094", " 1083", " 1084"})
    EXPECT_EQ(test::running_with(sleeper + seconds).size(), 1u) << seconds;
  EXPECT_EQ(test::running_with("not reached"), std::vector<pid_t>{});
}

}  // namespace
}  // namespace tw

// The one way the program opens files: reads that never block and stay
// bounded, and the one writer.
#include "common/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "support/file_systems.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(OwnFiles, ReadTellsMissingFromPresentButUnusable) {
  test::TempDir dir;
  const fs::path d = dir.path();
  dir.write("plain", "text");
  dir.write("big", std::string(11, 'x'));
  dir.write("latin1", "caf\xE9");
  fs::create_symlink(d / "gone", d / "dangling");
  fs::create_symlink("/dev/zero", d / "zero");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directory(d / "folder");

  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: missing
    std::string error;                // set: present but unusable
  } cases[] = {
      {"absent", std::nullopt, ""},
      {"dangling", std::nullopt, ""},
      {"plain/under-a-file", std::nullopt, ""},
      {"plain", "text", ""},
      {"fifo", std::nullopt, "not a regular file"},
      {"zero", std::nullopt, "not a regular file"},
      {"folder", std::nullopt, "Is a directory (os error 21)"},
      {"big", std::nullopt, "file is larger than 10 bytes"},
      {"latin1", std::nullopt, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto r = read_own_file((d / c.name).string(), 10);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.text) << c.name;
    }
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A listening socket at path, as a language server or agent leaves behind.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(Writer, WritesOnlyRegularFilesAndNamesWhatFailed) {
  test::TempDir dir;
  const fs::path d = dir.path();
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  make_socket(d / "socket");
  fs::create_directory(d / "folder");
  fs::create_symlink("/dev/null", d / "null");
  fs::create_symlink("missing/target.md", d / "dangling");
  dir.write("plain", "x");
  struct Case {
    std::string name;
    std::string error;  // empty: written
  } cases[] = {
      {"fifo", (d / "fifo").string() + ": not a regular file"},
      {"socket", (d / "socket").string() + ": not a regular file"},
      {"null", "/dev/null: not a regular file"},
      {"folder", (d / "folder").string() + ": Is a directory (os error 21)"},
      // The link's target is what could not be written.
      {"dangling", (d / "missing/target.md").string() + ": No such file or directory (os error 2)"},
      {"plain/under-a-file", (d / "plain/under-a-file").string() + ": Not a directory (os error 20)"},
      {"new.md", ""},
  };
  for (const auto& c : cases) {
    const auto w = replace_file((d / c.name).string(), "content");
    EXPECT_EQ(w ? "" : w.error().text(), c.error) << c.name;
  }
  EXPECT_EQ(test::read_file(d / "new.md"), "content");
  EXPECT_EQ(test::read_file(d / "plain"), "x");
  // Reading a socket is refused alike.
  const auto read = read_own_file((d / "socket").string());
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "not a regular file");
}

TEST(Writer, AFailedWriteOnAFullDiskChangesNothing) {
  test::TempDir dir;
  const fs::path disk = dir.path() / "disk";
  fs::create_directory(disk);
  if (const auto why = test::mount_small_disk(disk, 1 << 20); !why.empty()) GTEST_SKIP() << why;
  const std::string original(300 * 1024, 'o');
  const fs::path file = dir.write("disk/notes.txt", original);
  const fs::path linked = disk / "notes-link.txt";
  const fs::path twin = dir.write("disk/twin.txt", original);
  ASSERT_EQ(::link(twin.c_str(), (disk / "twin-other-name.txt").c_str()), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  fs::create_symlink("notes.txt", linked);
  test::fill_disk(disk);
  const auto before = names_in(disk);

  // Beside the target (through a link to it), and in place for a file with
  // another name: neither has room for the new text, so neither changes.
  const std::string longer(400 * 1024, 'n');
  for (const fs::path& p : {file, linked, twin}) {
    const auto w = replace_file(p.string(), longer);
    ASSERT_FALSE(w.has_value()) << p;
    EXPECT_EQ(w.error().reason, "No space left on device (os error 28)") << p;
    EXPECT_EQ(w.error().file, (p == linked ? file : p).string());
  }
  EXPECT_EQ(test::read_file(file), original);
  EXPECT_EQ(test::read_file(twin), original);
  EXPECT_EQ(fs::file_size(twin), original.size());
  EXPECT_EQ(names_in(disk), before);  // no temporary file left

  // Once there is room again.
  fs::remove(disk / "filler");
  ASSERT_TRUE(replace_file(linked.string(), longer).has_value());
  ASSERT_TRUE(replace_file(twin.string(), "short").has_value());
  EXPECT_EQ(test::read_file(file), longer);
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(test::read_file(disk / "twin-other-name.txt"), "short");
  EXPECT_EQ(fs::hard_link_count(twin), 2u);
}

TEST(Writer, WithoutRootsRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir dir;
  const fs::path d = dir.path();
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  // A folder the user may not write to, holding a file the user may.
  fs::create_directory(d / "locked");
  const fs::path shared = dir.write("locked/shared.txt", "old text");
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  // A folder the user may write to, holding root's files.
  fs::create_directory(d / "open");
  ASSERT_EQ(::chmod((d / "open").c_str(), 0777), 0);
  const fs::path readonly = dir.write("open/readonly.txt", "keep");
  ASSERT_EQ(::chmod(readonly.c_str(), 0644), 0);
  const fs::path roots = dir.write("open/roots.txt", "old");
  ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);

  struct Case {
    fs::path path;
    int code;  // errno of the failure, 0 for success
  } cases[] = {
      {shared, 0},                    // written in place
      {d / "locked" / "new.txt", EACCES},
      {readonly, EACCES},             // a rename could replace it; the user may not
      {roots, 0},                     // written in place: still root's
  };
  for (const auto& c : cases) {
    const int code = test::as_unprivileged_user([&] {
      const auto w = replace_file(c.path.string(), "new text");
      return w ? 0 : w.error().code;
    });
    EXPECT_EQ(code, c.code) << c.path;
  }
  EXPECT_EQ(test::read_file(shared), "new text");
  EXPECT_EQ(names_in(d / "locked"), std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(test::read_file(readonly), "keep");
  EXPECT_EQ(test::read_file(roots), "new text");
  EXPECT_EQ(fs::status(roots).permissions(), static_cast<fs::perms>(0666));
  struct stat st {};
  ASSERT_EQ(::stat(roots.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(names_in(d / "open"), (std::vector<std::string>{"readonly.txt", "roots.txt"}));
}

TEST(Writer, KeepsPermissionsAndLinks) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const mode_t mask = ::umask(022);
  auto put = [&](const fs::path& p, FileAccess access = FileAccess::Default) {
    const auto w = replace_file(p.string(), "new", {.access = access});
    EXPECT_TRUE(w.has_value()) << p << ": " << (w ? "" : w.error().text());
    EXPECT_EQ(test::read_file(p), "new") << p;
  };

  put(d / "fresh");
  EXPECT_EQ(mode_of(d / "fresh"), 0644u);
  put(d / "private", FileAccess::Private);
  EXPECT_EQ(mode_of(d / "private"), 0600u);
  put(d / "secret", FileAccess::OwnerOnly);
  EXPECT_EQ(mode_of(d / "secret"), 0600u);

  const struct {
    mode_t before;
    FileAccess access;
    mode_t after;
  } modes[] = {{0600, FileAccess::Default, 0600}, {0640, FileAccess::Default, 0640},
               {0644, FileAccess::Private, 0644}, {0644, FileAccess::OwnerOnly, 0600},
               {0400, FileAccess::OwnerOnly, 0400}, {0755, FileAccess::OwnerOnly, 0700}};
  for (const auto& m : modes) {
    const fs::path p = dir.write("m", "old");
    ASSERT_EQ(::chmod(p.c_str(), m.before), 0);
    put(p, m.access);
    EXPECT_EQ(mode_of(p), m.after) << std::oct << m.before;
  }

  // Through a relative link to its target, the link kept; a dangling link's
  // target is created.
  fs::create_directories(d / "conf" / "tarnwick");
  const fs::path target = dir.write("dotfiles/real.json", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const fs::path link = d / "conf" / "tarnwick" / "link.json";
  fs::create_symlink("../../dotfiles/real.json", link);
  put(link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  fs::remove(target);
  put(link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(d / "dotfiles"), fs::directory_iterator()), 1);

  fs::create_symlink("loop", d / "loop");
  EXPECT_EQ(replace_file((d / "loop").string(), "x").error().code, ELOOP);
  EXPECT_EQ(replace_file((d / "no-folder" / "f").string(), "x").error().code, ENOENT);
  ::umask(mask);
}

TEST(Links, FollowedAsTheSystemFollowsThemWithOneBudget) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const fs::path file = dir.write("real/file", "old");
  fs::create_directory(d / "real" / "sub");
  fs::create_directory_symlink("real", d / "folder-link");
  fs::create_symlink("real/file", d / "file-link");
  fs::create_directory_symlink(d / "real", d / "abs-link");
  fs::create_symlink("missing/new.txt", d / "dangling");
  fs::create_directory(d / "chain");
  test::link_chain(d / "chain", "c", file, 41);
  fs::create_directory_symlink("chain", d / "via");
  const std::string real = file.string();
  struct Case {
    std::string path;
    std::string want;  // empty: ELOOP
  } cases[] = {
      {d.string() + "/./real//file", real},
      {d / "folder-link/file", real},
      {d / "folder-link/sub/../file", real},  // ".." after a link is the target's parent
      {d / "file-link", real},
      {d / "abs-link/sub/../file", real},
      {d / "dangling", (d / "missing/new.txt").string()},
      {d / "new/deeper/../x.txt", (d / "new/x.txt").string()},
      {d / "chain/c40", real},
      {d / "chain/c41", ""},
      // A link to the folder and a chain of 40 at the end: 41 in all.
      {d / "via/c39", real},
      {d / "via/c40", ""},
  };
  for (const auto& c : cases) {
    const auto r = resolve_symlinks(c.path);
    EXPECT_EQ(r ? *r : "", c.want) << c.path;
    if (c.want.empty()) {
      EXPECT_EQ(r.error(), ELOOP) << c.path;
    }
  }
  // A path with no link is written as it is named.
  EXPECT_EQ(resolve_write_target(d.string() + "/./real//file"), d.string() + "/./real//file");
  EXPECT_EQ(resolve_write_target((d / "folder-link/file").string()), real);
  // Relative paths stay relative unless a link leads elsewhere.
  ASSERT_EQ(::chdir(d.c_str()), 0);
  EXPECT_EQ(resolve_symlinks("folder-link/sub/../file"), "real/file");
  EXPECT_EQ(resolve_symlinks("real/.."), ".");
  EXPECT_EQ(resolve_symlinks("abs-link/file"), real);

  // The writer writes what the resolution names, and nothing past the budget.
  ASSERT_TRUE(replace_file((d / "chain/c40").string(), "via 40").has_value());
  EXPECT_EQ(test::read_file(file), "via 40");
  for (const char* refused : {"chain/c41", "via/c40"}) {
    const auto w = replace_file((d / refused).string(), "via 41");
    ASSERT_FALSE(w.has_value()) << refused;
    EXPECT_EQ(w.error().code, ELOOP) << refused;
  }
  EXPECT_EQ(test::read_file(file), "via 40");
  // A resolved target is written as named: a link found there is not followed.
  const auto w = replace_file((d / "file-link").string(), "swapped", {.resolved = true});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code, ELOOP);
  EXPECT_EQ(test::read_file(file), "via 40");
  EXPECT_TRUE(fs::is_symlink(d / "file-link"));
}

// A pid that ran and no longer does.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(Writer, RemovesOnlyItsOwnStaleTemporaryFiles) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  dir.write("notes.txt", "old");
  const std::string removed[] = {".notes.txt.tmp-" + dead + "-0", ".other.md.tmp-" + dead + "-17"};
  const std::string kept[] = {
      ".notes.txt.tmp-" + live + "-0",  ".notes.txt.tmp-" + self + "-3",  "notes.txt.tmp-" + dead + "-0",
      ".notes.txt.tmp-" + dead,         ".notes.txt.tmp-" + dead + "-0.bak", ".notes.txt.tmp-" + dead + "-x",
      ".tmp-" + dead + "-0",            ".notes.txt.tmp--0",             ".notes.txt.tmp-0-0",
  };
  for (const auto& name : removed) dir.write(name, "left by a killed write");
  for (const auto& name : kept) dir.write(name, "someone's");
  // Not files of ours either: a folder, a link, and one in another folder.
  const std::string folder = ".dir.tmp-" + dead + "-0", link = ".link.tmp-" + dead + "-0";
  fs::create_directory(d / folder);
  fs::create_symlink("notes.txt", d / link);
  dir.write("sub/.notes.txt.tmp-" + dead + "-0", "elsewhere");

  ASSERT_TRUE(replace_file((d / "notes.txt").string(), "new").has_value());
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  for (const auto& name : {std::string("notes.txt"), folder, link, std::string("sub")}) want.push_back(name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(d), want);
  EXPECT_EQ(test::read_file(d / "notes.txt"), "new");
  EXPECT_TRUE(fs::exists(d / "sub" / (".notes.txt.tmp-" + dead + "-0")));
}

// The link counts of the files that pid holds open in dir, the target aside:
// a write in progress.
std::vector<nlink_t> files_held_in(pid_t pid, const fs::path& dir, const fs::path& target) {
  std::vector<nlink_t> out;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fds, ec)) {
    const fs::path held = fs::read_symlink(e.path(), ec);
    if (ec || !held.string().starts_with(dir.string() + "/") || held == target) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) out.push_back(st.st_nlink);
  }
  return out;
}

TEST(Writer, AWriteKilledMidWayLeavesNothingBehind) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const fs::path target = dir.write("big.txt", "old");
  if (const int fd = ::open(d.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else {
    GTEST_SKIP() << "no unnamed files on this file system: " << std::strerror(errno);
  }
  const std::string data(32 << 20, 'n');
  const pid_t writer = ::fork();
  if (writer == 0) {
    for (;;) (void)replace_file(target.string(), data);
  }
  ASSERT_GT(writer, 0);
  // Stop the writer until it is caught writing its file's content.
  bool caught = false;
  const auto start = std::chrono::steady_clock::now();
  while (!caught && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    ::kill(writer, SIGSTOP);
    ::waitpid(writer, nullptr, WUNTRACED);
    const auto held = files_held_in(writer, d, target);
    caught = held.size() == 1 && held[0] == 0;
    if (!caught) {
      ::kill(writer, SIGCONT);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  EXPECT_TRUE(caught) << "the write in progress always had a name in the folder";
  EXPECT_EQ(names_in(d), std::vector<std::string>{"big.txt"});
  const auto size = fs::file_size(target);
  EXPECT_TRUE(size == 3 || size == data.size()) << size;
}

TEST(Writer, WhereUnnamedFilesAreNotSupported) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const fs::path notes = dir.write("notes.txt", "old");
  ASSERT_EQ(::chmod(notes.c_str(), 0640), 0);
  fs::create_symlink("notes.txt", d / "link.txt");
  const std::string stale = ".notes.txt.tmp-" + std::to_string(dead_pid()) + "-0";
  dir.write(stale, "left by a killed write");
  fs::create_directory(d / "disk");
  const int failed = test::without_unnamed_files([&] {
    // What the system says, so that this test shows the fallback.
    if (::open(d.c_str(), O_TMPFILE | O_WRONLY, 0600) >= 0 || errno != EOPNOTSUPP) return 1;
    if (!replace_file((d / "link.txt").string(), "new").has_value()) return 2;
    if (!replace_file((d / "fresh.txt").string(), "fresh").has_value()) return 3;
    if (!test::mount_small_disk(d / "disk", 64 << 10).empty()) return 0;
    const fs::path full = d / "disk" / "full.txt";
    if (!replace_file(full.string(), "kept").has_value()) return 4;
    test::fill_disk(d / "disk");
    const auto w = replace_file(full.string(), std::string(64 << 10, 'x'));
    if (w || w.error().code != ENOSPC) return 5;
    return names_in(d / "disk") == std::vector<std::string>{"filler", "full.txt"} ? 0 : 6;
  });
  if (failed == -1) GTEST_SKIP() << "cannot filter system calls here";
  ASSERT_EQ(failed, 0);
  EXPECT_EQ(test::read_file(notes), "new");
  EXPECT_EQ(mode_of(notes), 0640u);
  EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
  EXPECT_EQ(test::read_file(d / "fresh.txt"), "fresh");
  // The killed write's file is gone with the next write beside it; no new one is left.
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"disk", "fresh.txt", "link.txt", "notes.txt"}));
}

using Attributes = std::map<std::string, std::string>;
constexpr const char* kList = "system.posix_acl_access";

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), st.st_ino};
}

TEST(Writer, AFileKeepsItsAccessListAndAttributes) {
  test::TempDir dir;
  if (const auto why = test::attributes_unsupported(dir.path()); !why.empty()) GTEST_SKIP() << why;
  const bool root = ::geteuid() == 0;
  const std::string reader = test::owner_and_one_reader(65534);
  // What the same list becomes once the file is its owner's only.
  const std::string reader_masked = test::access_list({{0x01, 6}, {0x02, 4, 65534}, {0x04, 0}, {0x10, 0}, {0x20, 0}});
  // The default list of a folder "shared" that lets one more user read.
  const std::string shared_default = test::access_list({{0x01, 7}, {0x02, 4, 4242}, {0x04, 5}, {0x10, 5}, {0x20, 5}});
  // File capabilities (cap_net_bind_service): a write drops them, in place
  // too, and so does emptying the file.
  const std::string capability("\x00\x00\x00\x02\x00\x04\x00\x00\0\0\0\0\0\0\0\0\0\0\0\0", 20);
  const uid_t owner = root ? 4242 : ::geteuid();
  const gid_t group = root ? 4242 : ::getegid();
  const FileAttributes put_back{owner, group, 0640, {{kList, reader}, {"user.origin", "notes"}}, true};

  struct Case {
    std::string name;
    std::optional<Attributes> before;  // none: not there; a list "inherited": the one it got
    mode_t mode;                       // after `before` is set: the list's mask as group bits
    FileAccess access;
    const FileAttributes* recreate;
    Attributes after;  // "inherited": what the shared folder's default gives
    mode_t after_mode;
  };
  const Attributes own{{kList, reader}, {"user.origin", "notes"}};
  std::vector<Case> cases = {
      {"own.txt", own, 0640, FileAccess::Default, nullptr, own, 0640},
      {"settings.json", own, 0640, FileAccess::OwnerOnly, nullptr, {{kList, reader_masked}, {"user.origin", "notes"}},
       0600},
      // A list the folder's default gave it stays; none is added to a file without one.
      {"shared/inherited.txt", Attributes{{kList, "inherited"}}, 0644, FileAccess::Default, nullptr,
       {{kList, "inherited"}}, 0644},
      {"shared/no-list.txt", Attributes{}, 0640, FileAccess::Default, nullptr, {}, 0640},
      {"shared/new.txt", std::nullopt, 0, FileAccess::Default, nullptr, {{kList, "inherited"}}, 0644},
      // Put back as it was, also in a folder that would give it another list.
      {"shared/put-back.txt", std::nullopt, 0, FileAccess::Default, &put_back, own, 0640},
  };
  if (root) {
    cases.push_back({"roots.sh",
                     Attributes{{kList, reader}, {"trusted.origin", "root's"}, {"security.capability", capability}},
                     0640, FileAccess::Default, nullptr, {{kList, reader}, {"trusted.origin", "root's"}}, 0640});
  }

  auto content_of = [](const Case& c) { return c.name.ends_with(".sh") ? "" : "new"; };
  // Each file as the case has it, owned by another user where the test may
  // give it one; its owner and group as they must stay.
  auto set_up = [&](const fs::path& round) {
    fs::create_directories(round / "shared");
    EXPECT_TRUE(test::set_attribute(round / "shared", "system.posix_acl_default", shared_default));
    for (const Case& c : cases) {
      const fs::path p = round / c.name;
      if (!c.before) continue;
      dir.write(fs::relative(p, dir.path()), "old");
      // First: a change of owner drops file capabilities.
      EXPECT_EQ(::chown(p.c_str(), owner, group), 0);
      if (c.before->contains(kList) && c.before->at(kList) == "inherited") {
        EXPECT_TRUE(test::attributes_of(p).contains(kList));
      } else {
        ::removexattr(p.c_str(), kList);
        for (const auto& [name, value] : *c.before) EXPECT_TRUE(test::set_attribute(p, name, value)) << c.name << name;
      }
      EXPECT_EQ(::chmod(p.c_str(), c.mode), 0);
      EXPECT_EQ(test::attributes_of(p).size(), c.before->size()) << c.name;
    }
  };
  auto write_all_cases = [&](const fs::path& round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const auto w =
          replace_file((round / c.name).string(), content_of(c), {.access = c.access, .recreate = c.recreate});
      if (!w) return static_cast<int>(i) + 1;
    }
    return 0;
  };
  auto check = [&](const fs::path& round, const std::string& how) {
    const Attributes inherited = test::attributes_of(round / "shared" / "inherited.txt");
    ASSERT_TRUE(inherited.contains(kList));
    for (const Case& c : cases) {
      const fs::path p = round / c.name;
      EXPECT_EQ(test::read_file(p), content_of(c)) << how << c.name;
      Attributes want = c.after;
      if (want.contains(kList) && want[kList] == "inherited") want[kList] = inherited.at(kList);
      Attributes got = test::attributes_of(p);
      // Labels are the system's to give.
      std::erase_if(got,
                    [](const auto& e) { return e.first.starts_with("security.") && e.first != "security.capability"; });
      EXPECT_EQ(got, want) << how << c.name;
      const Identity id = identity_of(p);
      EXPECT_EQ(id.mode, c.after_mode) << how << c.name;
      if (c.before || c.recreate) {
        EXPECT_EQ(std::pair(id.uid, id.gid), std::pair(owner, group)) << how << c.name;
      }
    }
  };

  set_up(dir.path() / "renamed");
  ASSERT_EQ(write_all_cases(dir.path() / "renamed"), 0);
  check(dir.path() / "renamed", "with unnamed files: ");
  // With a named temporary file beside the target: the same.
  set_up(dir.path() / "named");
  const int failed = test::without_unnamed_files([&] { return write_all_cases(dir.path() / "named"); });
  if (failed == -1) GTEST_SKIP() << "cannot filter system calls here";
  ASSERT_EQ(failed, 0);
  check(dir.path() / "named", "with a named temporary file: ");
}

TEST(Writer, WritesInPlaceWhereAnAttributeCannotBeCarried) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  test::TempDir dir;
  const fs::path d = dir.path();
  if (const auto why = test::attributes_unsupported(d); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
  // In a user namespace that maps only root, the named user of the list has
  // no number: the list reads with one that no file can be given.
  const fs::path listed = dir.write("listed.txt", "old");
  ASSERT_TRUE(test::set_attribute(listed, kList, test::owner_and_one_reader(4242)));
  ASSERT_TRUE(test::set_attribute(listed, "user.origin", "notes"));
  // A file the user may write but not read: nor may it read its attributes.
  const fs::path unreadable = dir.write("unreadable.txt", "old");
  ASSERT_TRUE(test::set_attribute(unreadable, "user.origin", "notes"));
  ASSERT_EQ(::chown(unreadable.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(unreadable.c_str(), 0200), 0);

  const struct {
    fs::path path;
    std::function<int(const std::function<int()>&)> as;
  } cases[] = {{listed, test::in_user_namespace}, {unreadable, test::as_unprivileged_user}};
  for (const auto& c : cases) {
    const Attributes attributes = test::attributes_of(c.path);
    const Identity before = identity_of(c.path);
    const int code = c.as([&] { return replace_file(c.path.string(), "new").has_value() ? 0 : 1; });
    if (code == -1) GTEST_SKIP() << "cannot act as another user here";
    ASSERT_EQ(code, 0) << c.path;
    EXPECT_EQ(test::read_file(c.path), "new") << c.path;
    EXPECT_EQ(identity_of(c.path), before) << c.path << ": not written in place";
    EXPECT_EQ(test::attributes_of(c.path), attributes) << c.path;
  }

  // Where a file that was removed cannot be put back with its list, it is
  // put back for its owner alone.
  const auto like = read_attributes(listed.string());
  ASSERT_TRUE(like.has_value());
  const fs::path gone = d / "gone.txt";
  const int code = test::in_user_namespace(
      [&] { return replace_file(gone.string(), "back", {.recreate = &*like}).has_value() ? 0 : 1; });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(test::read_file(gone), "back");
  EXPECT_EQ(identity_of(gone).mode, 0600u);
  EXPECT_FALSE(test::attributes_of(gone).contains(kList));
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"gone.txt", "listed.txt", "unreadable.txt"}));
}

TEST(Writer, TakesBitsAndAttributesFromTheFileAsItIs) {
  // Another process makes the file private while the writer is at it. Its
  // group bits are its list's mask: taken from an earlier look and given to
  // the file as it now is, without the list, they let its group read it.
  test::TempDir dir;
  if (const auto why = test::attributes_unsupported(dir.path()); !why.empty()) GTEST_SKIP() << why;
  const fs::path p = dir.path() / "shared.txt";
  const fs::path other = dir.path() / "private.txt";
  const struct {
    const char* what;
    std::function<void()> meanwhile;  // leaves the file at p mode 600 and without a list
  } changes[] = {
      {"put a private file in its place",
       [&] {
         dir.write("private.txt", "other");
         ::chmod(other.c_str(), 0600);
         ::rename(other.c_str(), p.c_str());
       }},
      {"took the named user off its list",
       [&] { test::set_attribute(p, kList, test::access_list({{0x01, 6}, {0x04, 0}, {0x20, 0}})); }},
  };
  const struct {
    const char* what;
    long call;             // where the change comes in
    bool second_name;      // the file has another name, so is written in place
    std::function<int()> run;  // 0 when it went as it must
  } readers[] = {
      {"a write", SYS_llistxattr, false, [&] { return replace_file(p.string(), "new").has_value() ? 0 : 1; }},
      {"a write, as its copy is synced", SYS_fsync, false,
       [&] { return replace_file(p.string(), "new").has_value() ? 0 : 1; }},
      {"a write in place", SYS_openat, true, [&] { return replace_file(p.string(), "new").has_value() ? 0 : 1; }},
      {"undo's copy of the file", SYS_llistxattr, false,
       [&] {
         const auto a = read_attributes(p.string());
         return a && a->complete && a->mode == 0600 && a->extended.empty() ? 0 : 1;
       }},
  };
  for (const auto& change : changes) {
    for (const auto& reader : readers) {
      const std::string how = std::string(reader.what) + ", while another process " + change.what + ": ";
      fs::remove(p);
      fs::remove(dir.path() / "second-name.txt");
      dir.write("shared.txt", "old");
      if (reader.second_name) fs::create_hard_link(p, dir.path() / "second-name.txt");
      ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
      ASSERT_TRUE(test::set_attribute(p, kList, test::owner_and_one_reader(65534)));
      ASSERT_EQ(mode_of(p), 0640u);
      const int code = test::before_first_call(reader.call, change.meanwhile, reader.run);
      if (code == -1) GTEST_SKIP() << "cannot intercept system calls here";
      EXPECT_EQ(code, 0) << how;
      EXPECT_EQ(mode_of(p), 0600u) << how;
      EXPECT_EQ(test::attributes_of(p), Attributes{}) << how;
    }
  }
}

}  // namespace
}  // namespace tw

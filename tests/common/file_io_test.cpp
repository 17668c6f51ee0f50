// The one way the program opens files: reads that never block and stay
// bounded, and the one writer.
#include "common/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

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

}  // namespace
}  // namespace tw

// The one way the program opens its own files: reads that never block and
// stay bounded, and the settings writer.
#include "common/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

TEST(OwnFiles, WritingRefusesAFifoWithoutBlocking) {
  test::TempDir dir;
  const fs::path fifo = dir.path() / "export.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto w = write_regular_file(fifo.string(), "x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), "not a regular file");
  ASSERT_TRUE(write_regular_file((dir.path() / "out.md").string(), "content"));
  EXPECT_EQ(test::read_file(dir.path() / "out.md"), "content");
}

TEST(SettingsWriter, KeepsPermissionsAndLinks) {
  test::TempDir dir;
  const fs::path d = dir.path();
  const mode_t mask = ::umask(022);
  auto put = [&](const fs::path& p, bool owner_only = false) {
    EXPECT_EQ(replace_file(p.string(), "new", owner_only), 0) << p;
    EXPECT_EQ(test::read_file(p), "new") << p;
  };

  put(d / "fresh");
  EXPECT_EQ(mode_of(d / "fresh"), 0644u);
  put(d / "secret", true);
  EXPECT_EQ(mode_of(d / "secret"), 0600u);

  const struct {
    mode_t before;
    bool owner_only;
    mode_t after;
  } modes[] = {{0600, false, 0600}, {0640, false, 0640}, {0644, true, 0600}, {0400, true, 0400}, {0755, true, 0700}};
  for (const auto& m : modes) {
    const fs::path p = dir.write("m", "old");
    ASSERT_EQ(::chmod(p.c_str(), m.before), 0);
    put(p, m.owner_only);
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
  EXPECT_EQ(replace_file((d / "loop").string(), "x"), ELOOP);
  EXPECT_EQ(replace_file((d / "no-folder" / "f").string(), "x"), ENOENT);
  ::umask(mask);
}

}  // namespace
}  // namespace tw

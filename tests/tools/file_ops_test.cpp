/*
 * Tests the file tools through execute_tool, along with resolve_path, check_protected_path and
 * guard_write_target called directly. The FileTools fixture sets up a temporary home folder and
 * changes into a proj folder beside it, so relative paths resolve under cwd_ and tilde paths under
 * home_. The cases cover path resolution, the protected-path guard across symbolic links and link
 * chains, read limits and UTF-8 checks, refusal of devices, pipes and NUL bytes, keeping mode,
 * owner, access lists and attributes on writes, edit_file matching and hints, listing order and
 * image detection. Each tool answers with a Json object holding either its result fields or an
 * error string, compared exactly.
 */
#include "tools/file_ops.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/text.hpp"
#include "support/file_systems.hpp"
#include "support/temp_dir.hpp"
#include "tools/registry.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder and starts inside its proj subfolder, which later tests
// rely on when they create links, pipes and files by bare relative name.
class FileTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expectations below treat ~ as home_, the home subfolder of the temporary folder.
    test::isolate_home(dir_);
    home_ = dir_.str() + "/home";
    fs::create_directories(dir_.path() / "proj");
    // Relative names passed to fs, mkfifo and the tools all resolve here; without the chdir they
    // would land in the runner's folder.
    ASSERT_EQ(chdir((dir_.path() / "proj").c_str()), 0);
    cwd_ = dir_.str() + "/proj";
  }
  // Builds the absolute path the tools report for a relative name.
  std::string at(const std::string& rel) const { return cwd_ + "/" + rel; }
  test::TempDir dir_;
  std::string home_, cwd_;
};

// Runs a tool by name through the registry, the same path a model's call takes.
Json call(const char* tool, Json args) { return execute_tool(tool, args); }

TEST_F(FileTools, ResolvePathJoinsRelativeTextsAndKnowsTheHomeFolder) {
  // resolve_path joins relative paths to the working folder without folding .. or empty parts, and
  // expands ~ only alone or followed by a slash; ~user, ~x and a ~ inside the path stay literal.
  // The empty path becomes the working folder with a trailing slash.
  const std::pair<std::string, std::string> cases[] = {
      {"/x/../y", "/x/../y"},
      {"a/../b", cwd_ + "/a/../b"},
      {"", cwd_ + "/"},
      {"~", home_},
      {"~/", home_ + "/"},
      {"~/notes.txt", home_ + "/notes.txt"},
      {"~/../x", home_ + "/../x"},
      {"~user/x", cwd_ + "/~user/x"},
      {"~x", cwd_ + "/~x"},
      {"a/~/b", cwd_ + "/a/~/b"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(resolve_path(path), want) << path;
}

TEST_F(FileTools, TildeMeansTheHomeFolderInEveryFileTool) {
  // 11 is the byte count of the content; the file lands in the home folder and no literal ~ folder
  // appears in the project.
  EXPECT_EQ(call("write_file", {{"path", "~/notes.txt"}, {"content", "first line\n"}}),
            Json({{"bytes_written", 11}, {"path", home_ + "/notes.txt"}, {"success", true}}));
  EXPECT_EQ(test::read_file(home_ + "/notes.txt"), "first line\n");
  EXPECT_FALSE(fs::exists(at("~")));
  EXPECT_EQ(call("edit_file", {{"path", "~/notes.txt"}, {"old_string", "first"}, {"new_string", "one"}})["path"],
            home_ + "/notes.txt");
  EXPECT_EQ(call("read_file", {{"path", "~/notes.txt"}}),
            Json({{"content", "one line\n"}, {"path", home_ + "/notes.txt"}}));
  dir_.write("home/pic.png", "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(call("read_image", {{"path", "~/pic.png"}})["size_bytes"], 8);
  const Json listing = call("list_directory", {{"path", "~"}});
  EXPECT_EQ(listing["path"], home_);
  // The two entries are notes.txt and pic.png.
  EXPECT_EQ(listing["entries"].size(), 2u) << listing;
  const Json grep = call("grep_search", {{"pattern", "one line"}, {"path", "~"}});
  EXPECT_EQ(grep["matches"], Json::array({{{"content", "one line"}, {"file", home_ + "/notes.txt"}, {"line", 1}}}));
  EXPECT_EQ(call("find_files", {{"pattern", "notes"}, {"path", "~/"}})["files"],
            Json::array({home_ + "/notes.txt"}));
  // The guard judges the home folder's own files.
  dir_.write("home/.bashrc", "alias ll='ls -l'\n");
  // Both writers give this one error and leave the file's content as it was.
  const Json denied = {{"error", "Access denied: modifying ~/.bashrc is not allowed"}};
  EXPECT_EQ(call("write_file", {{"path", "~/.bashrc"}, {"content", "x"}}), denied);
  EXPECT_EQ(call("edit_file", {{"path", "~/.bashrc"}, {"old_string", "ll"}, {"new_string", "x"}}), denied);
  EXPECT_EQ(test::read_file(home_ + "/.bashrc"), "alias ll='ls -l'\n");
  EXPECT_FALSE(fs::exists(at("~")));
}

TEST_F(FileTools, GuardPrefixesHomeEntriesAndDotDot) {
  const std::string etc = "Access denied: /etc/ is a protected path";
  auto home_entry = [](const char* name) { return std::string("Access denied: modifying ~/") + name + " is not allowed"; };
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // check_protected_path gives nullopt for an allowed path and the refusal text otherwise. System
  // prefixes match only whole folder names after doubled slashes and . parts are folded, so /etc
  // itself, /libx and /usr2 pass, while a relative climb with .. still reaches /etc. In the home
  // folder the listed dotfiles are refused, including anything below .ssh and .gnupg, but
  // lookalikes such as .bashrc.bak or .sshx, and the same names deeper in a project, are not.
  const Case cases[] = {
      {"/etc/hosts", etc},
      {"/etc/", etc},
      {"//etc/passwd", etc},
      {"/./etc/passwd", etc},
      {"/usr/local/bin/x", "Access denied: /usr/ is a protected path"},
      {"/dev/sda", "Access denied: /dev/ is a protected path"},
      {"/etc", std::nullopt},
      {"/libx/y", std::nullopt},
      {"/usr2/x", std::nullopt},
      {"/var/tmp/x", std::nullopt},
      {resolve_path("../../../../../../../../../../etc/hosts"), etc},
      {home_ + "/p/../.bashrc", home_entry(".bashrc")},
      {home_ + "/.ssh", home_entry(".ssh")},
      {home_ + "/.ssh/", home_entry(".ssh")},
      {home_ + "/.ssh/authorized_keys", home_entry(".ssh")},
      {home_ + "/.gnupg/x", home_entry(".gnupg")},
      {home_ + "//.profile", home_entry(".profile")},
      {home_ + "/.bashrc.bak", std::nullopt},
      {home_ + "/.sshx", std::nullopt},
      {home_ + "/project/.bashrc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_protected_path(c.path), c.want) << c.path;
}

TEST_F(FileTools, GuardRefusesRelativePathsOnceTheWorkingFolderIsGone) {
  // HOME is the parent of the folder we stand in, which is then removed: the
  // relative path keeps its "..", which the system would still follow.
  setenv("HOME", cwd_.c_str(), 1);
  fs::create_directory("inner");
  ASSERT_EQ(chdir("inner"), 0);
  // Removing the folder we stand in leaves the process with a working folder that no longer
  // exists.
  fs::remove(cwd_ + "/inner");
  // Every relative path gets the same refusal, even notes.txt, which names no protected entry.
  for (const char* path : {"../.bashrc", "../.ssh/authorized_keys", "notes.txt"}) {
    EXPECT_EQ(check_protected_path(resolve_path(path)), std::string(RELATIVE_WITHOUT_WORKING_FOLDER)) << path;
    EXPECT_EQ(call("write_file", {{"path", path}, {"content", "x"}}),
              Json({{"error", std::string(RELATIVE_WITHOUT_WORKING_FOLDER)}}))
        << path;
  }
  dir_.write("proj/.bashrc", "mine");
  EXPECT_EQ(call("edit_file", {{"path", "../.bashrc"}, {"old_string", "mine"}, {"new_string", "x"}}),
            Json({{"error", std::string(RELATIVE_WITHOUT_WORKING_FOLDER)}}));
  // Neither the edit nor the writes reached the parent folder.
  EXPECT_EQ(test::read_file(cwd_ + "/.bashrc"), "mine");
  EXPECT_FALSE(fs::exists(cwd_ + "/.ssh"));
  // Absolute paths are still judged as before.
  EXPECT_EQ(call("write_file", {{"path", cwd_ + "/ok.txt"}, {"content", "x"}})["success"], true);
}

TEST_F(FileTools, GuardWithoutHomeVariableUsesAccountDatabase) {
  // With HOME empty, the home folder comes from the current user's password entry, and its .bashrc
  // is still refused.
  setenv("HOME", "", 1);
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(check_protected_path(std::string(pw->pw_dir) + "/.bashrc"),
            "Access denied: modifying ~/.bashrc is not allowed");
}

TEST_F(FileTools, GuardFollowsLinksInsideTheProject) {
  // Links in the project: a folder link to /etc, a link to a missing file under /etc, a link to
  // the home .ssh entry and a link back to the project itself.
  fs::create_directory_symlink("/etc", "cfg");
  fs::create_symlink("/etc/tarnwick-not-there", "dangling");
  fs::create_symlink(home_ + "/.ssh", "keys");
  fs::create_directory_symlink(cwd_, "self");
  const std::string etc = "Access denied: /etc/ is a protected path";
  EXPECT_EQ(check_protected_path(at("cfg/hosts")), etc);
  // A dangling link is judged by where it points, though its target does not exist.
  EXPECT_EQ(check_protected_path(at("dangling")), etc);
  // The guard follows self and then cfg, and judges the result though new/deeper does not exist.
  EXPECT_EQ(check_protected_path(at("self/cfg/new/deeper")), etc);
  EXPECT_EQ(check_protected_path(at("keys/authorized_keys")), "Access denied: modifying ~/.ssh is not allowed");
  // A link back into the project leads to an ordinary file, which is allowed.
  EXPECT_EQ(check_protected_path(at("self/ordinary.txt")), std::nullopt);
  // Through the tool: nothing is created behind the link.
  EXPECT_EQ(call("write_file", {{"path", "cfg/tarnwick-test"}, {"content", "x"}}), Json({{"error", etc}}));
}

// The guard judges the very file that is written: every link followed once,
// with the system's budget of 40 for the whole path.
TEST_F(FileTools, GuardAndWriterAgreeOnLinkChains) {
  const std::string bashrc = home_ + "/.bashrc";
  dir_.write("home/.bashrc", "mine");
  dir_.write("proj/ordinary.txt", "old");
  // Each chain gives numbered links ending at the target; the cases show that rc40 stays within
  // the system's 40 steps and rc41 does not.
  test::link_chain(at("links"), "rc", bashrc, 41);
  test::link_chain(at("links"), "ok", at("ordinary.txt"), 41);
  // Going through via costs one more step: via/rc39 totals 40 and reaches the guard, via/rc40
  // totals 41 and fails.
  fs::create_directory_symlink("links", "via");
  const std::string denied = "Access denied: modifying ~/.bashrc is not allowed";
  auto too_many = [&](const std::string& rel) {
    return "Failed to write " + at(rel) + ": Too many levels of symbolic links (os error 40)";
  };
  struct Case {
    std::string path;
    std::string error;  // empty: written
  } cases[] = {
      {"links/rc40", denied},            // the system follows 40
      {"links/rc41", too_many("links/rc41")},
      {"via/rc39", denied},
      {"via/rc40", too_many("via/rc40")},  // a folder link and 40 more
      {"links/ok40", ""},
      {"via/ok40", too_many("via/ok40")},
  };
  // For every case the tool and the guard must agree: the same refusal, the same loop error, or
  // both silent when the write goes through.
  for (const auto& c : cases) {
    const Json out = call("write_file", {{"path", c.path}, {"content", "pwned"}});
    EXPECT_EQ(out.value("error", ""), c.error) << c.path;
    EXPECT_EQ(check_protected_path(at(c.path)), c.error.empty() ? std::nullopt : std::optional(c.error)) << c.path;
    // On the allowed paths the file no longer holds mine after the write, so only refusals are
    // compared.
    const Json edit = call("edit_file", {{"path", c.path}, {"old_string", "mine"}, {"new_string", "pwned"}});
    if (!c.error.empty()) {
      EXPECT_EQ(edit, Json({{"error", c.error}})) << c.path;
    }
  }
  // .bashrc survives every case, while the allowed chain did rewrite ordinary.txt.
  EXPECT_EQ(test::read_file(bashrc), "mine");
  EXPECT_EQ(test::read_file("ordinary.txt"), "pwned");
  // Where the text itself is refused, that refusal is the one given.
  test::link_chain(home_ + "/.ssh", "k", at("ordinary.txt"), 41);
  EXPECT_EQ(check_protected_path(home_ + "/.ssh/k41"), "Access denied: modifying ~/.ssh is not allowed");
  // What the guard hands on is the final file itself.
  EXPECT_EQ(guard_write_target(at("via/ok39")), at("ordinary.txt"));
  EXPECT_EQ(guard_write_target(at("plain.txt")), at("plain.txt"));
}

// read_file returns at most 50000 bytes of content and adds total_bytes and truncated only for
// longer files, but it checks the whole file as UTF-8.
TEST_F(FileTools, ReadFileLimitsAndUtf8) {
  const std::string a50000(50000, 'a');
  dir_.write("proj/exact.txt", a50000);
  dir_.write("proj/over.txt", a50000 + "b");
  // The three-byte character starting at byte 49998 cannot fit within 50000, so content stops at
  // 49998 bytes while total_bytes counts all 49998+3+4 = 50005.
  dir_.write("proj/euro.txt", std::string(49998, 'a') + "\xE2\x82\xAC" + "tail");
  std::string straddle(1048575, 'a');  // a character across the reader's chunk border
  // 1048575 bytes plus the three-byte character give the 1048578 checked below; the split
  // character must not be reported as invalid.
  dir_.write("proj/straddle.txt", straddle + "\xE2\x82\xAC");
  dir_.write("proj/late-bad.txt", std::string(60000, 'a') + "\xFF");
  // Invalid bytes past the 50000-byte cut, even millions of bytes in, fail the whole read instead
  // of returning a prefix.
  dir_.write("proj/far-bad.txt", std::string(3000000, 'a') + "\xC3");

  Json out = call("read_file", {{"path", "exact.txt"}});
  // Exactly 50000 bytes is not truncated, so neither total_bytes nor truncated appears.
  EXPECT_EQ(out, Json({{"content", a50000}, {"path", at("exact.txt")}}));

  out = call("read_file", {{"path", "over.txt"}});
  EXPECT_EQ(out["content"], a50000);
  EXPECT_EQ(out["total_bytes"], 50001);
  EXPECT_EQ(out["truncated"], true);

  out = call("read_file", {{"path", "euro.txt"}});
  EXPECT_EQ(out["content"].get<std::string>().size(), 49998u);
  EXPECT_EQ(out["total_bytes"], 50005);

  out = call("read_file", {{"path", "straddle.txt"}});
  EXPECT_EQ(out["total_bytes"], 1048578) << out.dump().substr(0, 200);

  for (const char* bad : {"late-bad.txt", "far-bad.txt"}) {
    EXPECT_EQ(call("read_file", {{"path", bad}}),
              Json({{"error", "Failed to read " + at(bad) + ": stream did not contain valid UTF-8"}}));
  }
}

TEST_F(FileTools, ReadFileFailures) {
  fs::create_directory("folder");
  struct Case {
    std::string path;
    std::string error;
  };
  // Errors carry the resolved path and the system message with its error number; a NUL in the path
  // gets its own message.
  const Case cases[] = {
      {"missing.txt", "Failed to read " + at("missing.txt") + ": No such file or directory (os error 2)"},
      {"folder", "Failed to read " + at("folder") + ": Is a directory (os error 21)"},
      {std::string("a\0b", 3), "Failed to read " + at(std::string("a\0b", 3)) + ": path contains a NUL byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("read_file", {{"path", c.path}}), Json({{"error", c.error}})) << c.path;
}

// These would block or never end if opened and read like a plain file.
TEST_F(FileTools, DevicesAndFifosAreRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo("pipe", 0600), 0);
  ASSERT_EQ(mkfifo("pipe.png", 0600), 0);
  // A link to a device is judged by its target.
  fs::create_symlink("/dev/zero", "zero-link");
  for (const std::string& path : {std::string("/dev/zero"), at("pipe"), at("zero-link")}) {
    EXPECT_EQ(call("read_file", {{"path", path}}), Json({{"error", "Failed to read " + path + ": not a regular file"}}));
  }
  // On the pipe, edit_file fails at its read, while through zero-link the guard refuses first
  // because the link resolves under /dev.
  EXPECT_EQ(call("edit_file", {{"path", "pipe"}, {"old_string", "a"}, {"new_string", "b"}}),
            Json({{"error", "Failed to read " + at("pipe") + ": not a regular file"}}));
  EXPECT_EQ(call("edit_file", {{"path", "zero-link"}, {"old_string", "a"}, {"new_string", "b"}}),
            Json({{"error", "Access denied: /dev/ is a protected path"}}));
  // The .png name does not make read_image open the pipe.
  EXPECT_EQ(call("read_image", {{"path", "pipe.png"}}),
            Json({{"error", "Failed to read " + at("pipe.png") + ": not a regular file"}}));
  // No reader on the other end: the open fails at once instead of waiting.
  const Json write = call("write_file", {{"path", "pipe"}, {"content", "x"}});
  // Only the prefix is checked, since the system message after it can vary.
  EXPECT_TRUE(write["error"].get<std::string>().starts_with("Failed to write " + at("pipe") + ": ")) << write;
  const Json in = call("read_file", {{"path", "/dev/stdin"}});
  // /dev/stdin is whatever the runner attached, so either outcome passes as long as the call
  // returns.
  EXPECT_TRUE(in.contains("error") || in.contains("content")) << in;
}

TEST_F(FileTools, WriteFile) {
  // MAX_WRITE_BYTES is 5000000 here: a write of exactly that size succeeds, and one byte more is
  // refused by size before the /etc guard is reached.
  const std::string big(MAX_WRITE_BYTES, 'x');
  EXPECT_EQ(call("write_file", {{"path", "big.txt"}, {"content", big}}),
            Json({{"bytes_written", MAX_WRITE_BYTES}, {"path", at("big.txt")}, {"success", true}}));
  EXPECT_EQ(call("write_file", {{"path", "/etc/passwd"}, {"content", big + "x"}}),
            Json({{"error", "Content too large (5000001 bytes). Maximum write size is 5000000 bytes (5MB)."}}));

  // Missing parent folders are created.
  EXPECT_EQ(call("write_file", {{"path", "new/sub/file.txt"}, {"content", "hi"}})["success"], true);
  EXPECT_EQ(test::read_file("new/sub/file.txt"), "hi");

  dir_.write("proj/plain.txt", "old");
  // An existing file in the parent path makes folder creation fail with error 17.
  EXPECT_EQ(call("write_file", {{"path", "plain.txt/x"}, {"content", "y"}}),
            Json({{"error", "Failed to create directories: " + at("plain.txt") + ": File exists (os error 17)"}}));

  // Writing through a link writes its target, creating target.txt, which did not exist.
  fs::create_symlink("target.txt", "link.txt");
  EXPECT_EQ(call("write_file", {{"path", "link.txt"}, {"content", "via link"}})["success"], true);
  EXPECT_EQ(test::read_file("target.txt"), "via link");

  EXPECT_EQ(call("write_file", {{"path", home_ + "/.bashrc"}, {"content", "x"}}),
            Json({{"error", "Access denied: modifying ~/.bashrc is not allowed"}}));
}

TEST_F(FileTools, WritesKeepTheFilesAccessListOwnerAndAttributes) {
  // Skipped where the filesystem cannot hold extended attributes.
  if (const auto why = test::attributes_unsupported(dir_.path()); !why.empty()) GTEST_SKIP() << why;
  const bool root = ::geteuid() == 0;
  // As root the file is given to uid and gid 4242, so keeping the owner means something; otherwise
  // the current user owns it.
  const uid_t owner = root ? 4242 : ::geteuid();
  const gid_t group = root ? 4242 : ::getegid();
  // The folders are opened to 0755 so the unprivileged reader below can reach the file.
  for (const fs::path& folder : {dir_.path(), dir_.path() / "proj"}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const struct {
    const char* tool;
    Json args;
    const char* after;
  } cases[] = {
      {"write_file", {{"path", "private.txt"}, {"content", "rewritten\n"}}, "rewritten\n"},
      {"edit_file", {{"path", "private.txt"}, {"old_string", "old"}, {"new_string", "edited"}}, "edited text\n"},
  };
  for (const auto& c : cases) {
    // Its owner's, and readable by one other user only.
    const fs::path p = dir_.write("proj/private.txt", "old text\n");
    ASSERT_EQ(::chown(p.c_str(), owner, group), 0);
    // After the access list is set, the mode bits read 0640, as checked below.
    ASSERT_TRUE(test::set_attribute(p, "system.posix_acl_access", test::owner_and_one_reader(65534)));
    ASSERT_TRUE(test::set_attribute(p, "user.origin", "notes"));
    const auto attributes = test::attributes_of(p);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    ASSERT_EQ(before.st_mode & 07777, 0640u);

    EXPECT_EQ(call(c.tool, c.args)["success"], true) << c.tool;
    EXPECT_EQ(test::read_file(p), c.after) << c.tool;
    EXPECT_EQ(test::attributes_of(p), attributes) << c.tool;
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u) << c.tool;
    EXPECT_EQ(std::pair(after.st_uid, after.st_gid), std::pair(owner, group)) << c.tool;
    // The named user may read it; nobody else but its owner may.
    const int reads = test::as_unprivileged_user([&] {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd >= 0 ? 0 : 1;
    });
    if (reads != -1) {
      EXPECT_EQ(reads, 0) << c.tool;
    }
    // Removed so the next case starts from a fresh file.
    fs::remove(p);
  }
}

TEST_F(FileTools, NulInPathIsRefusedBeforeTheGuardSeesIt) {
  // The NUL would end the path early at the system call, at .bashrc; the tools refuse it outright,
  // so .bashrc is never created and notes keeps its content.
  const std::string sneaky = home_ + std::string("/.bashrc\0x", 10);
  const Json out = call("write_file", {{"path", sneaky}, {"content", "pwned"}});
  EXPECT_EQ(out, Json({{"error", "Failed to write " + sneaky + ": path contains a NUL byte"}}));
  EXPECT_FALSE(fs::exists(home_ + "/.bashrc"));
  dir_.write("home/notes", "keep");
  const Json edit =
      call("edit_file", {{"path", home_ + std::string("/notes\0y", 8)}, {"old_string", "keep"}, {"new_string", "x"}});
  EXPECT_TRUE(edit["error"].get<std::string>().ends_with(": path contains a NUL byte")) << edit;
  EXPECT_EQ(test::read_file(home_ + "/notes"), "keep");
  EXPECT_EQ(call("list_directory", {{"path", std::string(".\0/etc", 6)}})["error"],
            "Failed to list " + at(std::string(".\0/etc", 6)) + ": path contains a NUL byte");
}

TEST_F(FileTools, EditFileReplacements) {
  struct Case {
    std::string before, old_s, new_s;
    bool replace_all;
    std::string after;
    int count;
  };
  // Worked: aaa with aa replaced once gives ba. An empty old_string in an empty file counts as one
  // match. With replace_all, an empty old_string matches before each character and at the end, on
  // character and not byte boundaries, so ab and é! both give 3. Replacing a string with itself
  // still succeeds.
  const Case cases[] = {
      {"aaa", "aa", "b", false, "ba", 1},
      {"", "", "new", false, "new", 1},
      {"ab", "", "-", true, "-a-b-", 3},
      {"\xC3\xA9!", "", "|", true, "|\xC3\xA9|!|", 3},
      {"x y x", "x", "z", true, "z y z", 2},
      {"same", "same", "same", false, "same", 1},
  };
  for (const auto& c : cases) {
    dir_.write("proj/e.txt", c.before);
    Json args = {{"path", "e.txt"}, {"old_string", c.old_s}, {"new_string", c.new_s}};
    if (c.replace_all) args["replace_all"] = true;
    EXPECT_EQ(call("edit_file", args), Json({{"path", at("e.txt")}, {"replacements", c.count}, {"success", true}}))
        << c.before;
    EXPECT_EQ(test::read_file("e.txt"), c.after) << c.before;
  }
}

TEST_F(FileTools, EditFileFailuresLeaveTheFileAlone) {
  const std::string ws = "Hint: found match with different whitespace (tabs vs spaces)";
  const std::string cs = "Hint: found case-insensitive match \u2014 check exact casing";
  const std::string rd = "Read the file first to see its current content";
  auto not_found = [](const std::string& hint) { return Json({{"error", "old_string not found in file"}, {"hint", hint}}); };
  auto many = [](int n, std::vector<int> lines) {
    return Json({{"error", "old_string found " + std::to_string(n) +
                               " times - must be unique. Provide more surrounding context, or use replace_all:true."},
                 {"match_lines", lines}});
  };
  struct Case {
    std::string text;
    Json args;
    Json want;
  };
  const Case cases[] = {
      {"    x = 1\n", {{"old_string", "\tx = 1"}}, not_found(ws)},
      {"Hello World\n", {{"old_string", "hello world"}}, not_found(cs)},
      // A sigma that ends the old string but not the word in the file.
      {"ΟΣΑ\n", {{"old_string", "ος"}}, not_found(cs)},
      {"    Hello\n", {{"old_string", "\thello"}}, not_found(rd)},
      {"x\ny x\r\nz", {{"old_string", "x"}}, many(2, {1, 2})},
      {"x\ny x\r\nz", {{"old_string", "x"}, {"replace_all", "true"}}, many(2, {1, 2})},
      {"ab\ncd", {{"old_string", ""}}, many(6, {1, 2})},
      {"a\nb\na\nb", {{"old_string", "a\nb"}}, many(2, {})},
  };
  for (const auto& c : cases) {
    dir_.write("proj/f.txt", c.text);
    Json args = c.args;
    args["path"] = "f.txt";
    args["new_string"] = "NEW";
    EXPECT_EQ(call("edit_file", args), c.want) << args.dump();
    // Every failure leaves the file byte for byte unchanged.
    EXPECT_EQ(test::read_file("f.txt"), c.text);
  }
  // The guard refuses /etc/hosts whether or not the text would match.
  EXPECT_EQ(call("edit_file", {{"path", "/etc/hosts"}, {"old_string", "a"}, {"new_string", "b"}}),
            Json({{"error", "Access denied: /etc/ is a protected path"}}));
  EXPECT_EQ(call("edit_file", {{"path", "gone.txt"}, {"old_string", "a"}, {"new_string", "b"}}),
            Json({{"error", "Failed to read " + at("gone.txt") + ": No such file or directory (os error 2)"}}));
}

TEST_F(FileTools, ListDirectoryOrderAndFields) {
  dir_.write("proj/b.txt", "bb");
  dir_.write("proj/A", "a");
  dir_.write("proj/.hidden", "");
  fs::create_directory("Z");
  fs::create_directory_symlink("Z", "zlink");
  const Json out = call("list_directory", Json::object());
  ASSERT_FALSE(out.contains("error")) << out;
  EXPECT_EQ(out["path"], at("."));
  std::vector<std::string> names;
  for (const auto& e : out["entries"]) names.push_back(e["name"]);
  // Folders come first, then the rest by byte order, so .hidden and A precede b.txt; zlink, a link
  // to a folder, is listed as the link itself, not a folder.
  EXPECT_EQ(names, (std::vector<std::string>{"Z", ".hidden", "A", "b.txt", "zlink"}));
  EXPECT_EQ(out["entries"][3], Json({{"is_dir", false}, {"name", "b.txt"}, {"size", 2}}));
  EXPECT_EQ(out["entries"][4], Json({{"is_dir", false}, {"name", "zlink"}, {"size", 1}}));

  EXPECT_EQ(call("list_directory", {{"path", "b.txt"}}),
            Json({{"error", "Failed to list " + at("b.txt") + ": Not a directory (os error 20)"}}));
  EXPECT_EQ(call("list_directory", {{"path", "nope"}}),
            Json({{"error", "Failed to list " + at("nope") + ": No such file or directory (os error 2)"}}));
}

TEST_F(FileTools, ReadImage) {
  // The first bytes of each kind of picture, and what is under an image's
  // name without being one the model can view.
  const std::string png = "\x89PNG\r\n\x1a\n", jpeg = "\xff\xd8\xff\xe0", webp = std::string("RIFF\0\0\0\0WEBPVP8 ", 16);
  // The extension is matched case-sensitively, so PNG is unsupported, while lowercase names are
  // read and the MIME type follows the content, as really.png shows.
  dir_.write("proj/photo.PNG", png);
  dir_.write("proj/photo.jpeg", jpeg);
  dir_.write("proj/photo.jpg", jpeg);
  dir_.write("proj/really.png", jpeg);
  dir_.write("proj/anim.gif", "GIF89a\x01\x00\x01\x00");
  dir_.write("proj/old.bmp", "BM\x3a\x00");
  dir_.write("proj/empty.png", "");
  dir_.write("proj/pointer.png", "version https://git-lfs.github.com/spec/v1\noid sha256:4d7a\nsize 12345\n");
  dir_.write("proj/short.webp", "RIFF");
  dir_.write("proj/max.webp", webp + std::string(MAX_IMAGE_BYTES - webp.size(), 'i'));
  dir_.write("proj/huge.bmp", std::string(MAX_IMAGE_BYTES + 1, 'i'));
  // Success holds the whole file base64 encoded with the MIME type its content shows, the path and
  // the byte count.
  auto ok = [&](const char* name, const std::string& bytes, const char* mime) {
    return Json({{"inline_data", {{"data", base64_encode(bytes)}, {"mime_type", mime}}},
                 {"path", at(name)},
                 {"size_bytes", bytes.size()}});
  };
  auto not_viewable = [&](const char* name) {
    return Json({{"error", "Cannot view " + at(name) + ": only PNG, JPEG and WebP images can be viewed"}});
  };
  struct Case {
    std::string path;
    Json want;
  };
  // gif and bmp names are accepted but their content is not viewable, like empty or foreign
  // content under an image name. A name with no dot or only a leading dot has no extension, a
  // trailing dot gives an empty one, and an oversized file fails before its content is examined.
  const Case cases[] = {
      {"photo.PNG", {{"error", "Unsupported image format: PNG"}}},
      {"photo.jpeg", ok("photo.jpeg", jpeg, "image/jpeg")},
      {"photo.jpg", ok("photo.jpg", jpeg, "image/jpeg")},
      {"really.png", ok("really.png", jpeg, "image/jpeg")},
      {"anim.gif", not_viewable("anim.gif")},
      {"old.bmp", not_viewable("old.bmp")},
      {"empty.png", not_viewable("empty.png")},
      {"pointer.png", not_viewable("pointer.png")},
      {"short.webp", not_viewable("short.webp")},
      {"noext", {{"error", "Cannot determine image format (no extension)"}}},
      {".png", {{"error", "Cannot determine image format (no extension)"}}},
      {"photo.", {{"error", "Unsupported image format: "}}},
      {"gone.gif", {{"error", "Cannot read " + at("gone.gif") + ": No such file or directory (os error 2)"}}},
      {"huge.bmp", {{"error", "Image too large (max 10MB)"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call("read_image", {{"path", c.path}}), c.want) << c.path;
  // A file of exactly MAX_IMAGE_BYTES is accepted; huge.bmp, one byte more, was refused above.
  const Json max = call("read_image", {{"path", "max.webp"}});
  EXPECT_EQ(max["size_bytes"], MAX_IMAGE_BYTES);
  EXPECT_EQ(max["inline_data"]["mime_type"], "image/webp");
}

}  // namespace
}  // namespace tw

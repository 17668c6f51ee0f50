// "/_undo": what the last writing turn changed goes back, only where the turn
// left it, never through a link put there since, and the reply accounts for
// every file, also those it did not put back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agent/loop_runner.hpp"
#include "support/file_systems.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

class Undo : public ::testing::Test {
 protected:
  Undo() : state_(GeminiClient("k", "http://unused", http::default_transport(), clock_)) {
    test::isolate_home(dir_);
    home_ = dir_.path() / "home";
    fs::create_directory(dir_.path() / "work");
    fs::current_path(dir_.path() / "work");
    auto [tx, rx] = make_channel<AgentEvent>();
    events_ = std::move(tx);
    received_ = std::move(rx);
  }

  fs::path work(const std::string& name) const { return dir_.path() / "work" / name; }

  // One tool call of a turn, as the model makes it; its result.
  Json call(const std::string& name, const Json& args) {
    const std::vector<Part> parts = run_tool_call(state_, name, args, events_);
    drain();
    return parts.at(0).function_response()->response;
  }
  Json write(const std::string& path, const std::string& content) {
    return call("write_file", {{"path", path}, {"content", content}});
  }
  void end_turn() { keep_turn_files_for_undo(state_); }

  // The events of one "/_undo", as "Kind:text".
  std::vector<std::string> undo() {
    handle_agent_message(state_, "/_undo", events_);
    std::vector<std::string> out;
    while (auto e = received_.try_recv()) {
      if (auto* t = std::get_if<event::Text>(&*e)) {
        EXPECT_FALSE(t->from_model) << "a command's report is no conversation";
        out.push_back("Text:" + t->text);
      }
      if (auto* s = std::get_if<event::Status>(&*e)) out.push_back("Status:" + s->text);
    }
    return out;
  }
  void drain() {
    while (received_.try_recv()) {
    }
  }

  test::TempDir dir_;
  fs::path home_;
  FakeClock clock_;
  AgentState state_;
  EventSender events_;
  EventReceiver received_;
};

TEST_F(Undo, OnlyCallsThatChangedAFileEnterTheBatch) {
  const fs::path bashrc = dir_.write("home/.bashrc", "alias ll='ls -l'\n");
  const fs::path notes = dir_.write("work/notes.txt", "my notes\n");
  const fs::path same = dir_.write("work/same.txt", "unchanged\n");
  const fs::path good = dir_.write("work/good.txt", "before\n");
  // The safety check is not what refuses here: the tools' own write guard is.
  ASSERT_TRUE(write(bashrc.string(), "overwritten\n").contains("error"));
  ASSERT_TRUE(call("edit_file", {{"path", "notes.txt"}, {"old_string", "absent"}, {"new_string", "x"}})
                  .contains("error"));
  ASSERT_TRUE(write("notes.txt/x.txt", "x").contains("error"));  // its folder is a file
  ASSERT_EQ(write("same.txt", "unchanged\n")["success"], true);
  ASSERT_EQ(write("good.txt", "the turn's\n")["success"], true);
  end_turn();
  // The user then edits the files the turn did not change.
  dir_.write("home/.bashrc", "alias ll='ls -la'\n");
  dir_.write("work/notes.txt", "my notes, edited\n");
  dir_.write("work/same.txt", "edited too\n");

  EXPECT_EQ(undo(), std::vector<std::string>{"Text:Reverted 1 file(s):\n  - " + good.string()});
  EXPECT_EQ(test::read_file(good), "before\n");
  EXPECT_EQ(test::read_file(bashrc), "alias ll='ls -la'\n");
  EXPECT_EQ(test::read_file(notes), "my notes, edited\n");
  EXPECT_EQ(test::read_file(same), "edited too\n");
}

TEST_F(Undo, ATurnThatChangedNothingLeavesTheBatchBefore) {
  const fs::path a = dir_.write("work/a.txt", "original\n");
  write("a.txt", "first turn\n");
  end_turn();
  // The next turn: a failed edit, a write of what is there, a refused write.
  call("edit_file", {{"path", "a.txt"}, {"old_string", "absent"}, {"new_string", "x"}});
  write("a.txt", "first turn\n");
  write((home_ / ".profile").string(), "x");
  end_turn();

  EXPECT_EQ(undo(), std::vector<std::string>{"Text:Reverted 1 file(s):\n  - " + a.string()});
  EXPECT_EQ(test::read_file(a), "original\n");
  EXPECT_FALSE(fs::exists(home_ / ".profile"));
}

TEST_F(Undo, LeavesWhatChangedSinceTheTurnAndRestoresTheRest) {
  const fs::path edited = dir_.write("work/edited.txt", "original\n");
  const fs::path kept = dir_.write("work/kept.txt", "original\n");
  const fs::path deleted = dir_.write("work/deleted.txt", "original\n");
  const fs::path by_hand = dir_.write("work/by-hand.txt", "original\n");
  const fs::path created = work("created.txt");
  const fs::path created_edited = work("created-edited.txt");
  const fs::path created_gone = work("created-gone.txt");
  for (const fs::path& p : {edited, kept, deleted, by_hand, created, created_edited, created_gone})
    ASSERT_EQ(write(p.filename().string(), "the turn's\n")["success"], true);
  // Within the turn (a command, the review's fix): still how the turn left it.
  dir_.write("work/kept.txt", "the turn's, fixed\n");
  end_turn();
  // The user, an editor or a formatter, afterwards.
  dir_.write("work/edited.txt", "the user's\n");
  fs::remove(deleted);
  dir_.write("work/by-hand.txt", "original\n");
  dir_.write("work/created-edited.txt", "the user's\n");
  fs::remove(created_gone);

  EXPECT_EQ(undo(), std::vector<std::string>{
                        "Text:Reverted 4 file(s):\n"
                        "  - " + kept.string() + "\n  - " + by_hand.string() + "\n  - " + created.string() +
                        "\n  - " + created_gone.string() +
                        "\nNot reverted:\n"
                        "  - " + edited.string() + " (changed since the turn; left as it is)\n"
                        "  - " + deleted.string() + " (changed since the turn; left as it is)\n"
                        "  - " + created_edited.string() + " (changed since the turn; left as it is)"});
  EXPECT_EQ(test::read_file(kept), "original\n");
  EXPECT_EQ(test::read_file(edited), "the user's\n");
  EXPECT_FALSE(fs::exists(deleted));
  EXPECT_EQ(test::read_file(by_hand), "original\n");
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(test::read_file(created_edited), "the user's\n");
}

// However the turn names one file, undo gives back what was there before its
// first write, and leaves the names as they were.
TEST_F(Undo, OneSnapshotPerFileWrittenUnderTwoNames) {
  struct Case {
    std::string first, second, file;  // the file is what both names write
    std::function<void()> make;
  } cases[] = {
      {"link.txt", "real.txt", "real.txt", [&] { fs::create_symlink("real.txt", work("link.txt")); }},
      {"hard-a.txt", "hard-b.txt", "hard-a.txt", [&] { fs::create_hard_link(work("hard-a.txt"), work("hard-b.txt")); }},
      {"sub/../x.txt", "x.txt", "x.txt", [&] { fs::create_directory(work("sub")); }},
      {"./y.txt", work("y.txt").string(), "y.txt", [] {}},
      {"folder-link/z.txt", "folder/z.txt", "folder/z.txt",
       [&] { fs::create_directory(work("folder")), fs::create_directory_symlink("folder", work("folder-link")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    dir_.write("work/" + c.file, "original\n");
    c.make();
    ASSERT_EQ(write(c.first, "first write\n")["success"], true);
    ASSERT_EQ(write(c.second, "second write\n")["success"], true);
    end_turn();
    EXPECT_EQ(undo(), std::vector<std::string>{"Text:Reverted 1 file(s):\n  - " + work(c.file).string()});
    EXPECT_EQ(test::read_file(work(c.first)), "original\n");
    EXPECT_EQ(test::read_file(work(c.second)), "original\n");
  }
  EXPECT_TRUE(fs::is_symlink(work("link.txt")));
  EXPECT_EQ(fs::hard_link_count(work("hard-b.txt")), 2u);
}

// A name that holds the inode an entry's file had, but not at that entry's
// path (moved there, or a freed inode given to another file), is a file of
// its own: its change is undone and named too.
TEST_F(Undo, AFileMovedInTheTurnIsNotTakenForAnother) {
  const fs::path a = dir_.write("work/a.txt", "a before\n");
  const fs::path c = dir_.write("work/c.txt", "c before\n");
  ASSERT_EQ(write("a.txt", "a by the turn\n")["success"], true);
  fs::rename(a, c);  // the turn's own command
  ASSERT_EQ(write("c.txt", "c by the turn\n")["success"], true);
  end_turn();

  EXPECT_EQ(undo(), std::vector<std::string>{"Text:Reverted 2 file(s):\n  - " + a.string() + "\n  - " + c.string()});
  EXPECT_EQ(test::read_file(a), "a before\n");
  EXPECT_EQ(test::read_file(c), "a by the turn\n");  // as the write found it
}

// Readable by its owner and one named user: the turn's writes keep it so, and
// undo puts it back so, also where a command of the turn removed it.
TEST_F(Undo, PutsAFileBackWithItsAccessListOwnerAndAttributes) {
  if (const auto why = test::attributes_unsupported(dir_.path()); !why.empty()) GTEST_SKIP() << why;
  const bool root = ::geteuid() == 0;
  const uid_t owner = root ? 4242 : ::geteuid();
  const gid_t group = root ? 4242 : ::getegid();
  const struct {
    std::string name;
    std::function<void(const fs::path&)> turn;
  } cases[] = {
      {"written.txt", [&](const fs::path& p) { EXPECT_EQ(write(p.string(), "the turn's\n")["success"], true); }},
      {"edited.txt",
       [&](const fs::path& p) {
         const Json args = {{"path", p.string()}, {"old_string", "original"}, {"new_string", "edited"}};
         EXPECT_EQ(call("edit_file", args)["success"], true);
       }},
      {"removed.txt",
       [&](const fs::path& p) {
         EXPECT_EQ(write(p.string(), "the turn's\n")["success"], true);
         fs::remove(p);
       }},
      {"moved.txt",
       [&](const fs::path& p) {
         EXPECT_EQ(write(p.string(), "the turn's\n")["success"], true);
         fs::rename(p, work("moved.bak"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_.write("work/" + c.name, "original\n");
    ASSERT_EQ(::chown(p.c_str(), owner, group), 0);
    ASSERT_TRUE(test::set_attribute(p, "system.posix_acl_access", test::owner_and_one_reader(65534)));
    ASSERT_TRUE(test::set_attribute(p, "user.origin", "notes"));
    const auto attributes = test::attributes_of(p);
    c.turn(p);
    end_turn();

    EXPECT_EQ(undo(), std::vector<std::string>{"Text:Reverted 1 file(s):\n  - " + p.string()});
    EXPECT_EQ(test::read_file(p), "original\n");
    EXPECT_EQ(test::attributes_of(p), attributes);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::pair(st.st_uid, st.st_gid), std::pair(owner, group));
  }
}

TEST_F(Undo, NeverRestoresThroughALinkOrPastTheGuard) {
  const fs::path bashrc = dir_.write("home/.bashrc", "alias ll='ls -l'\n");
  const fs::path ssh_file = dir_.write("home/.ssh/f.txt", "the turn's\n");
  const fs::path g = dir_.write("work/g.txt", "old g\n");
  const fs::path later = dir_.write("work/later.txt", "old later\n");
  const fs::path in_folder = dir_.write("work/d/f.txt", "old f\n");
  const fs::path profile = dir_.write("work/.profile", "old profile\n");
  const fs::path hard = dir_.write("work/hard.txt", "old hard\n");
  const fs::path both = dir_.write("work/both-a.txt", "old both\n");
  fs::create_hard_link(both, work("both-b.txt"));
  for (const fs::path& p : {g, later, in_folder, profile, hard, both})
    ASSERT_EQ(write(p.string(), "the turn's\n")["success"], true);
  // The turn's own commands put links to a guarded file in place of g.txt,
  // hard.txt and both-a.txt (which had two names all along).
  fs::remove(g);
  fs::create_symlink(bashrc, g);
  for (const fs::path& p : {hard, both}) fs::remove(p), fs::create_hard_link(bashrc, p);
  end_turn();
  // Afterwards: a link in place of later.txt, a folder link on d/f.txt's
  // path to a file that looks like the turn's, and a home folder that holds
  // .profile.
  fs::remove(later);
  fs::create_symlink(bashrc, later);
  fs::remove_all(work("d"));
  fs::create_directory_symlink(home_ / ".ssh", work("d"));
  setenv("HOME", (dir_.path() / "work").c_str(), 1);

  EXPECT_EQ(undo(), std::vector<std::string>{
                        "Text:Reverted 0 file(s):\nNot reverted:\n"
                        "  - " + g.string() + " (now a symbolic link; left as it is)\n"
                        "  - " + later.string() + " (changed since the turn; left as it is)\n"
                        "  - " + in_folder.string() + " (a folder on its path is now a symbolic link; left as it is)\n"
                        "  - " + profile.string() + " (Access denied: modifying ~/.profile is not allowed)\n"
                        "  - " + hard.string() + " (now another file with more than one name; left as it is)\n"
                        "  - " + both.string() + " (now another file with more than one name; left as it is)"});
  EXPECT_EQ(test::read_file(bashrc), "alias ll='ls -l'\n");
  EXPECT_EQ(test::read_file(work("both-b.txt")), "the turn's\n");
  EXPECT_EQ(test::read_file(ssh_file), "the turn's\n");
  EXPECT_EQ(test::read_file(profile), "the turn's\n");
}

TEST_F(Undo, AFailedRestoreKeepsItsEntryAndTheRestForTheNextUndo) {
  const fs::path disk = work("disk");
  fs::create_directory(disk);
  if (const auto why = test::mount_small_disk(disk, 1 << 20); !why.empty()) GTEST_SKIP() << why;
  const std::string big(328 * 1024, 'o');
  const fs::path first = dir_.write("work/disk/1-first.txt", "first original");
  const fs::path big_file = dir_.write("work/disk/2-big.txt", big);
  const fs::path last = dir_.write("work/disk/3-last.txt", "last original");
  // The turn shrinks the big file; the disk then fills up but for room
  // enough for a small file.
  for (const auto& p : {first, big_file, last}) ASSERT_EQ(write(p.string(), "the turn's version")["success"], true);
  end_turn();
  test::fill_disk(disk, 64 * 1024);

  EXPECT_EQ(undo(), (std::vector<std::string>{
                        "Text:Reverted 1 file(s):\n  - " + first.string(),
                        "Status:Failed to restore " + big_file.string() +
                            ": No space left on device (os error 28)\n"
                            "2 file(s) not reverted yet; run /undo again once the cause is fixed."}));
  EXPECT_EQ(test::read_file(first), "first original");
  EXPECT_EQ(test::read_file(big_file), "the turn's version");
  EXPECT_EQ(test::read_file(last), "the turn's version");
  EXPECT_EQ(std::distance(fs::directory_iterator(disk), {}), 4);  // no temporary file left

  fs::remove(disk / "filler");
  EXPECT_EQ(undo(), (std::vector<std::string>{"Text:Reverted 2 file(s):\n  - " + big_file.string() + "\n  - " +
                                              last.string()}));
  EXPECT_EQ(test::read_file(big_file), big);
  EXPECT_EQ(test::read_file(last), "last original");
  EXPECT_EQ(undo(), std::vector<std::string>{"Status:Nothing to undo."});
}

TEST_F(Undo, NamesEveryFileItLeftAloneAndWhy) {
  const fs::path huge = work("huge.bin");  // sparse: takes no room
  { std::ofstream(huge) << ""; }
  fs::resize_file(huge, (std::uint64_t{64} << 20) + 1);
  const fs::path note = dir_.write("work/note.txt", "before");
  // A dangling link: the write creates what it points to, which undo takes
  // away again, leaving the link.
  const fs::path dangling = work("dangling");
  fs::create_symlink("nowhere", dangling);
  for (const char* name : {"huge.bin", "note.txt", "dangling"}) ASSERT_EQ(write(name, "new")["success"], true);
  end_turn();

  EXPECT_EQ(undo(), (std::vector<std::string>{
                        "Text:Reverted 2 file(s):\n  - " + note.string() + "\n  - " + work("nowhere").string() +
                        "\nNot reverted:\n"
                        "  - " + huge.string() + " (no copy was kept: file is larger than 67108864 bytes)"}));
  EXPECT_EQ(test::read_file(note), "before");
  EXPECT_EQ(test::read_file(huge), "new");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(work("nowhere")));
}

}  // namespace
}  // namespace tw

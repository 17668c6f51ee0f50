// "/_undo": what the last writing turn changed goes back, and the reply
// accounts for every file, also those it could not put back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/loop_runner.hpp"
#include "support/file_systems.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

class Undo : public ::testing::Test {
 protected:
  Undo() : state_(GeminiClient("k", "http://unused", http::default_transport(), clock_)) {
    auto [tx, rx] = make_channel<AgentEvent>();
    events_ = std::move(tx);
    received_ = std::move(rx);
  }

  // Records the originals as a turn does before its writes, then ends the
  // turn the way it stores them for undo.
  void snapshot(const std::vector<fs::path>& paths) {
    for (const auto& p : paths) take_file_snapshot(state_, p.string());
    std::vector<FileSnapshot> batch;
    for (auto& [path, original] : state_.turn_snapshots) batch.push_back({path.native(), std::move(original)});
    state_.turn_snapshots.clear();
    state_.undo_batch = std::move(batch);
  }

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

  test::TempDir dir_;
  FakeClock clock_;
  AgentState state_;
  EventSender events_;
  EventReceiver received_;
};

TEST_F(Undo, AFailedRestoreKeepsItsEntryAndTheRestForTheNextUndo) {
  const fs::path disk = dir_.path() / "disk";
  fs::create_directory(disk);
  if (const auto why = test::mount_small_disk(disk, 1 << 20); !why.empty()) GTEST_SKIP() << why;
  const std::string big(328 * 1024, 'o');
  const fs::path first = dir_.write("disk/1-first.txt", "first original");
  const fs::path big_file = dir_.write("disk/2-big.txt", big);
  const fs::path last = dir_.write("disk/3-last.txt", "last original");
  snapshot({first, big_file, last});
  // What the turn left: the big file shrunk, the disk then filled up but
  // for room enough for a small file.
  for (const auto& p : {first, big_file, last}) dir_.write(p.lexically_relative(dir_.path()), "the turn's version");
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
  const fs::path huge = dir_.path() / "huge.bin";  // sparse: takes no room
  { std::ofstream(huge) << ""; }
  fs::resize_file(huge, (std::uint64_t{64} << 20) + 1);
  const fs::path dangling = dir_.path() / "dangling";
  fs::create_symlink("nowhere", dangling);
  const fs::path note = dir_.write("note.txt", "before");
  const fs::path created = dir_.path() / "created.txt";
  snapshot({huge, dangling, note, created});
  dir_.write("huge.bin", "overwritten");
  dir_.write("note.txt", "after");
  dir_.write("created.txt", "new");

  EXPECT_EQ(undo(), (std::vector<std::string>{
                        "Text:Reverted 2 file(s):\n  - " + created.string() + "\n  - " + note.string() +
                        "\nLeft as the turn left them:\n"
                        "  - " + dangling.string() + " (no copy was kept: a symbolic link to nothing)\n"
                        "  - " + huge.string() + " (no copy was kept: file is larger than 67108864 bytes)"}));
  EXPECT_EQ(test::read_file(note), "before");
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(test::read_file(huge), "overwritten");
}

}  // namespace
}  // namespace tw

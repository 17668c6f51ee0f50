// The "@" file pop-up over a real git repository, on a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"
#include "tui/input.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

class FileCache : public ::testing::Test {
 protected:
  void SetUp() override {
    test::isolate_home(dir_);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CEILING_DIRECTORIES", dir_.str().c_str(), 1);  // never find an enclosing repository
    fs::create_directories(root());
    old_ = fs::current_path();
    fs::current_path(root());
  }
  void TearDown() override { fs::current_path(old_); }
  fs::path root() const { return dir_.path() / "project"; }
  void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  void type(App& app, std::u32string_view text) {
    for (char32_t c : text) insert_char(app, c, clock_);
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  test::TempDir dir_;
  fs::path old_;
  FakeClock clock_;
};

TEST_F(FileCache, ListsProjectFilesAndRefreshesAfterTenSeconds) {
  sh("git init -q");
  dir_.write("project/src/Main.rs", "");
  dir_.write("project/README.md", "");
  dir_.write("project/build.log", "");
  dir_.write("project/.gitignore", "*.log\n");
  sh("git add src/Main.rs .gitignore");

  App app;
  type(app, U"fix ");
  EXPECT_TRUE(app.file_cache.empty());  // no "@" token: git is not asked
  type(app, U"@");
  // Tracked and untracked files, ignored ones left out.
  EXPECT_EQ(sorted(app.file_cache), (std::vector<std::string>{".gitignore", "README.md", "src/Main.rs"}));
  EXPECT_EQ(app.file_cache_time, clock_.now());
  type(app, U"MAI");
  EXPECT_EQ(app.file_suggestions, std::vector<std::string>{"src/Main.rs"});

  // A new file shows up only once the cache is more than ten seconds old.
  dir_.write("project/src/main_test.rs", "");
  clock_.advance(std::chrono::seconds(10));
  delete_back(app, clock_);
  EXPECT_EQ(app.file_suggestions, std::vector<std::string>{"src/Main.rs"});
  clock_.advance(std::chrono::milliseconds(1));
  type(app, U"I");
  EXPECT_EQ(sorted(app.file_suggestions), (std::vector<std::string>{"src/Main.rs", "src/main_test.rs"}));
  EXPECT_EQ(app.file_cache_time, clock_.now());
}

TEST_F(FileCache, NamesOutsideAsciiAreListedAsTheyAreAndNamesWithWhiteSpaceNot) {
  sh("git init -q");
  dir_.write("project/\u6587\u6863.md", "");
  dir_.write("project/d\u00e9j\u00e0 vu.txt", "");
  dir_.write("project/wide\u3000space.txt", "");
  dir_.write("project/tab\there.txt", "");
  dir_.write("project/line\nbreak.txt", "");
  dir_.write("project/nb\u00a0sp.txt", "");
  sh("git add .");
  dir_.write("project/\u00fcber.txt", "");  // untracked
  App app;
  type(app, U"@");
  // A reference ends at white space: those names could never be attached.
  EXPECT_EQ(sorted(app.file_cache), (std::vector<std::string>{"\u00fcber.txt", "\u6587\u6863.md"}));
  // Accepting a row inserts a path that exists.
  type(app, U"\u6587");
  accept_file_suggestion(app);
  EXPECT_EQ(app.input, "@\u6587\u6863.md ");
  EXPECT_TRUE(fs::exists(root() / "\u6587\u6863.md"));
}

TEST_F(FileCache, KeepsAtMost500PathsAndTenRows) {
  sh("git init -q");
  for (int i = 0; i < 600; ++i) dir_.write("project/f" + std::to_string(1000 + i), "");
  App app;
  type(app, U"@f1");
  EXPECT_EQ(app.file_cache.size(), 500u);
  EXPECT_EQ(app.file_suggestions.size(), 10u);
  EXPECT_EQ(app.file_suggestions.front(), app.file_cache.front());
}

TEST_F(FileCache, FailingGitLeavesAnEmptyCacheAndRetries) {
  dir_.write("project/a.txt", "");
  App app;
  type(app, U"@");  // not a repository: git fails
  EXPECT_TRUE(app.file_cache.empty());
  EXPECT_TRUE(app.file_suggestions.empty());
  EXPECT_EQ(app.file_cache_time, clock_.now());

  sh("git init -q");
  type(app, U"a");  // the empty cache is refreshed at once, not after ten seconds
  EXPECT_EQ(app.file_suggestions, std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace tw

/*
 * Tests the search tools: matching_lines against a slow line-by-line reference for case folding,
 * and grep_search and find_files over a tree built by the SearchTree fixture. The tree mixes
 * source files, binary and invalid UTF-8 files, hidden and tool folders, a symlink leading back up
 * and a broken one, so the tests show which files each tool skips. The include filter forms, the
 * max_results rules, Greek sigma forms and how a relative folder appears in returned paths are
 * covered too.
 */
#include "tools/grep.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "common/text.hpp"
#include "support/temp_dir.hpp"
#include "tools/registry.hpp"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The lines whose folded form holds the folded pattern, the slow way.
std::vector<std::pair<std::uint64_t, std::string>> reference(std::string_view text, std::string_view pattern) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  // Text that is not valid UTF-8 yields no matches at all, and matching_lines must do the same.
  if (!is_valid_utf8(text)) return out;
  const std::string p = fold_case(pattern);
  // Line numbers start at 1, counted before each line is tested.
  std::uint64_t n = 0;
  for (std::string_view line : split_lines(text)) {
    ++n;
    // Both sides are folded first, so 'ERROR' and 'error' compare equal.
    if (fold_case(line).find(p) != std::string::npos) out.emplace_back(n, std::string(line));
  }
  return out;
}

// Every text is checked against every pattern, covering CRLF and lone CR endings, a missing final
// newline, invalid bytes, an empty pattern and patterns that contain line breaks.
TEST(MatchingLines, AgreesWithLineByLineLowerCasing) {
  const std::string texts[] = {
      "",
      "\n",
      "one\ntwo\n\nthree",
      "Error here\r\nno\r\nERROR\r\n",
      "a\rb\r\nab\r",
      "caf\xC3\xA9 ERROR\n\xC3\x89""cole error\nplain error\n",
      "\xC8\xBA\xC8\xBA\xC8\xBA x\n\xC8\xBA error\nerror",
      "\xC4\xB0stanbul\nistanbul\n",
      "5 \xE2\x84\xAA\nk\n",
      "x\n\xFF error\n",
      "tail without newline error",
      "@X `x [y {y\n",
      std::string(100, 'a') + "MiXeD Case Needle" + std::string(37, 'b') + "\nnext needle",
      "needle at the very end: NEEDLE",
      "\xCE\x9B\xCE\x8C\xCE\x93\xCE\x9F\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3\n\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82\n",  // ΛΌΓΟΣ ΣΑΣ / λόγος
      "ΟΣΑ\nΟΔΟΣ\nοδος\n",
  };
  const std::string patterns[] = {"error", "Error", "", "\xC3\xA9""cole", "\xE2\xB1\xA5 e", "i\xCC\x87s",
                                  "k",     "b\r",   "\r", "a\nb",          "e\n",            "x",
                                  "`x",    "@x",    "{y", "[y",            "needle",         "mixed case needle",
                                  "e: needle", "\xCF\x83\xCE\xB1\xCF\x82" /* σας */, "\xCE\x9F\xCE\xA3" /* ΟΣ */,
                                  "Σ", "ς", "ος"};
  for (const auto& t : texts) {
    for (const auto& p : patterns) {
      std::vector<std::pair<std::uint64_t, std::string>> got;
      // SIZE_MAX as the limit keeps every match for comparison; the pattern is folded here because
      // matching_lines takes it already folded.
      for (auto& [n, line] : matching_lines(t, fold_case(p), SIZE_MAX)) got.emplace_back(n, std::string(line));
      EXPECT_EQ(got, reference(t, p)) << "text: " << t << " pattern: " << p;
    }
  }
}

// Builds tree/ inside a fresh temporary folder for each test.
class SearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.str() + "/tree";
    w("src/main.rs", "fn main() {\n    // Error handling\n\tlet error = 1;  \n}\n");
    w("src/lib.rs", "pub fn ok() {}\n");
    w("bars", "error in bars\n");
    w("notes.PNG", "error\n");
    // A NUL within the first 101 bytes marks data.bin, while late.txt's NUL lies 600 bytes in; the
    // grep test expects late.txt to match and data.bin not to.
    w("data.bin", std::string(100, 'a') + '\0' + "\nerror\n");
    w("late.txt", std::string(600, 'a') + '\0' + "\nerror\n");
    w("bad.txt", "\xFF\nerror\n");
    w(".env", "error\n");
    w(".github/ci.yml", "error\n");
    w("__pycache__/c.txt", "error\n");
    w("venv/v.txt", "error\n");
    w("node_modules/m.txt", "error\n");
    w("target/t.txt", "error\n");
    w("readme.md", "docs\n");
    w("notes.md.bak", "old docs\n");
    w("test*", "star\n");
    // The loop symlink would recurse without end if followed; the expected find list holds no
    // loop/ entries.
    fs::create_directory_symlink(root_, root_ + "/src/loop");  // leads back up the tree
    fs::create_symlink("nowhere", root_ + "/broken");
  }
  void w(const std::string& rel, const std::string& content) { dir_.write("tree/" + rel, content); }
  // Strips root_ and the slash after it, giving paths relative to the tree.
  std::string rel(const Json& path) const { return path.get<std::string>().substr(root_.size() + 1); }

  // (file, line, content) of each match, order across files left aside.
  std::set<std::tuple<std::string, int, std::string>> grep(Json args) {
    // Every call searches the fixture tree, and the reply's path must echo it back.
    args["path"] = root_;
    const Json out = execute_tool("grep_search", args);
    EXPECT_EQ(out["path"], root_);
    // total_matches must equal the list length, so this helper checks the count on every call.
    EXPECT_EQ(out["total_matches"], out["matches"].size());
    std::set<std::tuple<std::string, int, std::string>> got;
    for (const auto& m : out["matches"]) got.emplace(rel(m["file"]), m["line"].get<int>(), m["content"]);
    return got;
  }
  std::set<std::string> find(Json args) {
    args["path"] = root_;
    const Json out = execute_tool("find_files", args);
    EXPECT_EQ(out["total"], out["files"].size());
    std::set<std::string> got;
    for (const auto& f : out["files"]) got.insert(rel(f));
    return got;
  }
  test::TempDir dir_;
  std::string root_;
};

TEST_F(SearchTree, GrepSkipsNamesBinariesAndBadText) {
  using M = std::set<std::tuple<std::string, int, std::string>>;
  // Only four matches remain: lib.rs and readme.md lack the word, notes.PNG and data.bin are
  // skipped, bad.txt is not valid UTF-8, and hidden and tool folders are left out. Content is
  // trimmed on both sides, as the tab-indented let line shows.
  EXPECT_EQ(grep({{"pattern", "Error"}}), (M{{"src/main.rs", 2, "// Error handling"},
                                            {"src/main.rs", 3, "let error = 1;"},
                                            {"bars", 1, "error in bars"},
                                            {"late.txt", 2, "error"}}));
}

// The tool overlaps the walk with the search; the two steps in turn must agree.
TEST_F(SearchTree, OverlappedSearchMatchesWalkThenSearch) {
  // Each pattern goes through both paths with the same limit, and the lists must agree item by
  // item, order included.
  for (const char* pattern : {"error", "", "DOCS"}) {
    std::vector<std::string> files;
    // Both paths get nullptr as their second argument, so they are compared with the same
    // settings.
    collect_search_files(root_, nullptr, files);
    const auto two_steps = grep_files_parallel(files, fold_case(pattern), 1000);
    const auto overlapped = grep_tree(root_, nullptr, fold_case(pattern), 1000);
    ASSERT_EQ(overlapped.size(), two_steps.size()) << pattern;
    for (std::size_t i = 0; i < two_steps.size(); ++i) {
      EXPECT_EQ(std::tie(overlapped[i].file, overlapped[i].line, overlapped[i].content),
                std::tie(two_steps[i].file, two_steps[i].line, two_steps[i].content));
    }
  }
}

TEST_F(SearchTree, GrepIncludeForms) {
  using S = std::set<std::string>;
  auto files = [&](const char* include) {
    S out;
    // The empty pattern matches every line, so the file set shows only what include lets through.
    for (auto& [f, line, content] : grep({{"pattern", ""}, {"include", include}, {"max_results", 1000}})) out.insert(f);
    return out;
  };
  EXPECT_EQ(files("*.rs"), (S{"src/main.rs", "src/lib.rs"}));
  // '*.rs' and '.rs' give the same set, but a bare 'rs' also takes bars, so it matches as a plain
  // ending without the dot.
  EXPECT_EQ(files(".rs"), (S{"src/main.rs", "src/lib.rs"}));
  EXPECT_EQ(files("rs"), (S{"src/main.rs", "src/lib.rs", "bars"}));
  // '*' lets through every file grep searches at all, under the same skip rules as the first test.
  EXPECT_EQ(files("*"), (S{"src/main.rs", "src/lib.rs", "bars", "late.txt", "readme.md", "notes.md.bak", "test*"}));
}

TEST_F(SearchTree, FindSkipsFewerNamesAndKeepsTrailingStar) {
  using S = std::set<std::string>;
  // find_files lists notes.PNG, data.bin, bad.txt, __pycache__ and venv, which grep skips, while
  // hidden entries, node_modules and target stay out. '*.md' also finds notes.md.bak, so the
  // pattern is not anchored at the end.
  EXPECT_EQ(find({{"pattern", "*.md"}}), (S{"readme.md", "notes.md.bak"}));
  EXPECT_EQ(find({{"pattern", "test*"}}), (S{"test*"}));
  EXPECT_EQ(find({{"pattern", "c.txt"}}), (S{"__pycache__/c.txt"}));
  EXPECT_EQ(find({{"pattern", "*"}}),
            (S{"src/main.rs", "src/lib.rs", "bars", "notes.PNG", "data.bin", "late.txt", "bad.txt", "__pycache__/c.txt",
               "venv/v.txt", "readme.md", "notes.md.bak", "test*", "broken"}));
}

TEST_F(SearchTree, EmptyResultsForZeroLimitFilesAndMissingFolders) {
  // A zero limit, a path that is a file, a missing folder and a path with an embedded NUL all give
  // an empty list with a zero count rather than an error.
  for (const Json& args : {Json{{"pattern", "error"}, {"max_results", 0}},
                           Json{{"pattern", "error"}, {"path", root_ + "/bars"}},
                           Json{{"pattern", "error"}, {"path", root_ + "/missing"}},
                           Json{{"pattern", "error"}, {"path", root_ + std::string("\0/src", 5)}}}) {
    for (const char* tool : {"grep_search", "find_files"}) {
      const Json out = execute_tool(tool, args);
      const char* list = std::string_view(tool) == "grep_search" ? "matches" : "files";
      const char* count = std::string_view(tool) == "grep_search" ? "total_matches" : "total";
      EXPECT_EQ(out[list], Json::array()) << tool << args;
      EXPECT_EQ(out[count], 0) << tool << args;
      EXPECT_EQ(out["pattern"], "error");
    }
  }
}

TEST(Search, MaxResultsCapsAndDefaults) {
  test::TempDir dir;
  // 300 files of two 'hit' lines each give 600 possible matches and 300 files.
  for (int i = 0; i < 300; ++i) dir.write("many/f" + std::to_string(i) + ".txt", "hit\nhit\n");
  struct Case {
    Json max;
    std::size_t grep, find;
  };
  const Json minus_zero = json::to_generic(*json::parse("-0"));  // as a reply carries it
  // Only a non-negative integer is a valid limit: 7 and 1000 are used as given, while null, 10.0,
  // -3, "10" and -0 fall back to 50 for grep and 100 for find.
  const Case cases[] = {{nullptr, 50, 100}, {7, 7, 7},         {10.0, 50, 100},   {-3, 50, 100},
                        {"10", 50, 100},    {1000, 600, 300}, {minus_zero, 50, 100}};
  for (const auto& c : cases) {
    Json args = {{"pattern", "HIT"}, {"path", dir.str() + "/many"}};
    if (!c.max.is_null()) args["max_results"] = c.max;
    EXPECT_EQ(execute_tool("grep_search", args)["matches"].size(), c.grep) << c.max;
    args["pattern"] = ".txt";
    EXPECT_EQ(execute_tool("find_files", args)["files"].size(), c.find) << c.max;
  }
}

TEST(Search, GreekSigmaMatchesInEveryForm) {
  test::TempDir dir;
  dir.write("g/words.txt", "λόγος\nTO ΣΑΣ\nΟΣΑ\nΟΔΟΣ\n");
  const std::pair<const char*, std::vector<int>> cases[] = {
      {"ΛΌΓΟΣ", {1}},
      {"σας", {2}},
      // A sigma at the end of the pattern, inside a word of the text.
      {"ΟΣ", {1, 3, 4}},
      {"Σ", {1, 2, 3, 4}},
      {"ς", {1, 2, 3, 4}},
  };
  // Capital, small and final sigma patterns each find every line whose folded form contains them,
  // whatever form the text uses.
  for (const auto& [pattern, lines] : cases) {
    const Json out = execute_tool("grep_search", {{"pattern", pattern}, {"path", dir.str() + "/g"}});
    std::vector<int> got;
    for (const auto& m : out["matches"]) got.push_back(m["line"].get<int>());
    EXPECT_EQ(got, lines) << pattern;
  }
}

TEST(Search, RelativeFolderKeepsItsDotInPaths) {
  test::TempDir dir;
  dir.write("a.txt", "needle\n");
  // chdir changes the working folder for the whole process, including later tests.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // With no path the search runs in '.', and that dot stays in both the path and the file names.
  const Json out = execute_tool("grep_search", {{"pattern", "needle"}});
  EXPECT_EQ(out, Json({{"matches", {{{"content", "needle"}, {"file", dir.str() + "/./a.txt"}, {"line", 1}}}},
                       {"path", dir.str() + "/."},
                       {"pattern", "needle"},
                       {"total_matches", 1}}));
}

}  // namespace
}  // namespace tw

// Content search (grep_search) and name search (find_files).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tw {

inline constexpr std::size_t DEFAULT_GREP_RESULTS = 50;
inline constexpr std::size_t DEFAULT_FIND_RESULTS = 100;
inline constexpr std::array<std::string_view, 5> GREP_SKIP_NAMES = {"venv", ".git", "target", "__pycache__",
                                                                    "node_modules"};
inline constexpr std::array<std::string_view, 2> FIND_SKIP_NAMES = {"target", "node_modules"};
inline constexpr std::array<std::string_view, 23> BINARY_EXTENSIONS = {
    "png", "jpg", "jpeg", "gif", "bmp", "ico", "pdf", "zip", "tar", "gz", "bz2", "xz",
    "7z",  "exe", "dll",  "so",  "dylib", "o", "a", "wasm", "class", "pyc", "pyo"};
inline constexpr std::size_t BINARY_SNIFF_BYTES = 512;

// One grep hit.
struct GrepMatch {
  std::string file;  // path bytes as walked
  std::uint64_t line = 0;
  std::string content;  // the line trimmed of white space
};

// The files grep_search searches under folder (paths are folder + "/" + names).
// With sniff false the NUL test is left to the caller, which must then skip
// files whose first BINARY_SNIFF_BYTES bytes hold a NUL.
void collect_search_files(const std::string& folder, const std::string* include, std::vector<std::string>& out,
                          bool sniff = true);
// Every non-folder under folder that find_files considers.
void collect_all_files(const std::string& folder, std::vector<std::string>& out);

// Both run on the shared data-parallel pool and return in file-list order.
std::vector<GrepMatch> grep_files_parallel(const std::vector<std::string>& files, std::string_view folded_pattern,
                                           std::size_t max_results, bool sniff = false);
// grep_search's search: collect_search_files' walk feeding grep_files_parallel's
// per-file work (NUL test included) batch by batch as the files are found, so
// that the pool need not wait for the walk. Same results as the two in turn.
std::vector<GrepMatch> grep_tree(const std::string& folder, const std::string* include,
                                 std::string_view folded_pattern, std::size_t max_results);
std::vector<std::string> find_files_parallel(const std::vector<std::string>& files, std::string_view pattern,
                                             std::size_t max_results);

// The lines (numbered from 1) of text whose folded form (fold_case) contains
// folded_pattern, in order; at most `limit` of them. Text must be valid UTF-8.
std::vector<std::pair<std::uint64_t, std::string_view>> matching_lines(std::string_view text,
                                                                       std::string_view folded_pattern,
                                                                       std::size_t limit);

Json tool_grep_search(const Json& args);
Json tool_find_files(const Json& args);

}  // namespace tw

// grep_search over a large source tree. The tree and the pattern come from
// TARNWICK_BENCH_TREE and TARNWICK_BENCH_PATTERN (scripts/bench-grep.sh sets
// both and compares the time with ripgrep's).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tools/grep.hpp"
#include "tools/registry.hpp"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

void BM_GrepSearchTree(benchmark::State& state) {
  const std::string tree = env_or("TARNWICK_BENCH_TREE", "/var/cache/tarnwick-bench/linux-source-6.1");
  const std::string pattern = env_or("TARNWICK_BENCH_PATTERN", "horrible hack");
  const tw::Json args = {{"pattern", pattern}, {"path", tree}};
  // Warm-up: the first walk pulls the tree into the page cache.
  const tw::Json first = tw::execute_tool("grep_search", args);
  if (first["total_matches"].get<std::size_t>() >= tw::DEFAULT_GREP_RESULTS) {
    state.SkipWithError("pattern has too many matches: the search would stop early");
    return;
  }
  for (auto _ : state) {
    tw::Json out = tw::execute_tool("grep_search", args);
    benchmark::DoNotOptimize(out);
  }
  state.counters["matches"] = static_cast<double>(first["total_matches"].get<std::size_t>());
}
BENCHMARK(BM_GrepSearchTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The walk alone, to see how much of the time it takes.
void BM_CollectSearchFiles(benchmark::State& state) {
  const std::string tree = env_or("TARNWICK_BENCH_TREE", "/var/cache/tarnwick-bench/linux-source-6.1");
  for (auto _ : state) {
    std::vector<std::string> files;
    tw::collect_search_files(tree, nullptr, files, false);
    benchmark::DoNotOptimize(files);
  }
}
BENCHMARK(BM_CollectSearchFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

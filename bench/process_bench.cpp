// Reading one long line from a child's output (an MCP server's reply): the
// time should grow linearly with the line's length.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/process.hpp"

namespace {

using namespace tw;

void BM_ReadLongLine(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    SpawnOptions o;
    o.argv = {"sh", "-c", "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' x; echo"};
    auto child = Child::spawn(o);
    if (!child) {
      state.SkipWithError(child.error().c_str());
      return;
    }
    auto line = child->read_line(std::chrono::steady_clock::now() + std::chrono::minutes(5), bytes + 1);
    if (line.line.size() != bytes + 1) state.SkipWithError("short line");
    benchmark::DoNotOptimize(line.line.data());
    (void)child->wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ReadLongLine)->Arg(10)->Arg(60)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#!/usr/bin/env bash
# Times grep_search against ripgrep (`rg -i -F --no-ignore`) on the Linux kernel
# source, both warm (a warm-up run first), and prints the ratio of wall times.
#
#   scripts/bench-grep.sh [rounds]
#
# The tree comes from Debian's linux-source package and is unpacked once into
# $TARNWICK_BENCH_CACHE (default /var/cache/tarnwick-bench), outside the repo.
# The pattern ($TARNWICK_BENCH_PATTERN) must have fewer matches than
# max_results (50) so that both programs read every file.
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${1:-5}
CACHE=${TARNWICK_BENCH_CACHE:-/var/cache/tarnwick-bench}
PATTERN=${TARNWICK_BENCH_PATTERN:-horrible hack}

need_pkg() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' && return
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$1"
}

need_pkg ripgrep
tarball=$(ls /usr/src/linux-source-*.tar.xz 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$tarball" ]; then
  need_pkg linux-source
  tarball=$(ls /usr/src/linux-source-*.tar.xz | sort -V | tail -n 1)
fi
tree="$CACHE/$(basename "$tarball" .tar.xz)"
if [ ! -f "$tree/.tarnwick-unpacked" ]; then
  echo "Unpacking $tarball into $CACHE ..."
  mkdir -p "$CACHE"
  tar -xJf "$tarball" -C "$CACHE"
  touch "$tree/.tarnwick-unpacked"
fi

make bench JOBS="${JOBS:-4}" >/dev/null
bench=build-bench/grep_bench

TREE="$tree" PATTERN="$PATTERN" BENCH="$bench" ROUNDS="$ROUNDS" python3 - <<'PY'
import json, os, statistics, subprocess, time

tree, pattern, bench, rounds = os.environ["TREE"], os.environ["PATTERN"], os.environ["BENCH"], int(os.environ["ROUNDS"])
rg = ["rg", "-i", "-F", "--no-ignore", pattern, tree]

def time_rg():
    start = time.perf_counter()
    subprocess.run(rg, stdout=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - start) * 1000

def time_ours():
    env = dict(os.environ, TARNWICK_BENCH_TREE=tree, TARNWICK_BENCH_PATTERN=pattern)
    out = subprocess.run([bench, "--benchmark_filter=GrepSearchTree", "--benchmark_format=json"],
                         env=env, capture_output=True, text=True, check=True).stdout
    run = json.loads(out)["benchmarks"][0]
    if run.get("error_occurred"):
        raise SystemExit(run.get("error_message"))
    return run["real_time"], int(run["matches"])

counts = subprocess.run(rg + ["-c"], capture_output=True, text=True).stdout
matches = sum(int(line.rsplit(":", 1)[1]) for line in counts.splitlines())
time_rg()  # warm-up
ratios, rg_times, our_times = [], [], []
for _ in range(rounds):
    # Interleaved, so that a busy machine weighs on both alike.
    r = statistics.median(time_rg() for _ in range(5))
    o, our_matches = time_ours()
    rg_times.append(r); our_times.append(o); ratios.append(o / r)
print(f"tree: {tree}")
print(f"pattern: {pattern!r}  matches: ripgrep {matches}, grep_search {our_matches}")
print(f"cores: {os.cpu_count()}  load average: {os.getloadavg()[0]:.1f}")
print(f"ripgrep     median {statistics.median(rg_times):8.1f} ms")
print(f"grep_search median {statistics.median(our_times):8.1f} ms")
print(f"ratio (grep_search / ripgrep): median {statistics.median(ratios):.2f}, per round " +
      " ".join(f"{x:.2f}" for x in ratios))
PY

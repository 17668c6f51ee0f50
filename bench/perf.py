#!/usr/bin/env python3
"""The figures a user feels, measured on the built module in a real pty and
compared with a bare interpreter.

Usage: PYTHONPATH=build python3 bench/perf.py [--runs N] [--idle SECONDS]

Per run, in a fresh temporary HOME and working folder (no git repository, no
network needed: no prompt is sent):
  import     time of `import tarnwick` inside the interpreter, and the whole
             `python3 -c "import tarnwick"` process against `python3 -c pass`
  first      from the call of run() to the first complete screen read back
             from the terminal
  rss        resident memory after the first screen, and after a restored
             2,000-entry session has been scrolled through
  idle       CPU share of one core over IDLE seconds without input
  key        from writing one key to the terminal to reading the frame that
             shows it, with the 2,000-entry session on screen
The floor for each is the same measurement on a bare python3 that puts the
terminal in raw mode and echoes keys. Medians over the runs are printed.
"""
import argparse
import fcntl
import json
import os
import pty
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

WIDTH, HEIGHT = 100, 30
SESSION_ENTRIES = 2000
SESSION_ID = "20250101-120000"
# The status line's hint, the last row of the first frame; the emoji before it
# is written on its own (the cursor is placed again after it).
READY = " Ctrl+C/D: quit | /help".encode()

APP = """
import os, sys, time
import tarnwick
os.write(int(sys.argv[1]), str(time.monotonic()).encode())
tarnwick.run()
"""

# The floor: the same terminal round trip with nothing but the interpreter.
FLOOR = """
import os, sys, time, tty
os.write(int(sys.argv[1]), str(time.monotonic()).encode())
tty.setraw(0)
os.write(1, b"\\x1b[?1049h" + sys.argv[2].encode())
while b"\\x04" not in (key := os.read(0, 64)):
    os.write(1, key)
"""


def env_for(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("GEMINI_")}
    path = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), TERM="xterm-256color",
               LANG="C.UTF-8", PYTHONPATH=os.pathsep.join(path), GEMINI_API_KEY="not-used")
    return env


def session_text():
    kinds = ["User", "Assistant", "ToolCall", "ToolResult", "Status"]
    messages = []
    for i in range(SESSION_ENTRIES):
        kind = kinds[i % len(kinds)]
        if kind == "Assistant":
            text = (f"## Step {i}\n\nThe change in `src/file_{i}.cpp` keeps **every** caller working:\n\n"
                    f"- first point of answer {i}\n- second point, a little longer so that it wraps at the "
                    f"width of the pane and needs a second line of its own\n\n```cpp\nint f{i}() {{ return {i}; }}\n```")
        elif kind == "ToolCall":
            text = f"read_file(path=src/file_{i}.cpp)"
        elif kind == "ToolResult":
            text = f"[read_file] /work/src/file_{i}.cpp (12ms)"
        else:
            text = f"prompt number {i}: please look at src/file_{i}.cpp and explain what it does"
        messages.append({kind: text})
    session = {"id": SESSION_ID, "timestamp": "2025-01-01 12:00:00", "cwd": "/work", "messages": messages,
               "input_history": [f"prompt number {i}" for i in range(0, SESSION_ENTRIES, 5)],
               "total_input_tokens": 123456, "total_output_tokens": 7890, "total_thinking_tokens": 0}
    return json.dumps(session, ensure_ascii=False, separators=(",", ":"))


def rss_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Terminal:
    def __init__(self, code, home, marker):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", HEIGHT, WIDTH, 0, 0))
        read_end, write_end = os.pipe()
        work = os.path.join(home, "work")
        os.makedirs(work, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, "-c", code, str(write_end), marker.decode()],
                                     stdin=slave, stdout=slave, stderr=slave, env=env_for(home), cwd=work,
                                     pass_fds=(write_end,), start_new_session=True)
        os.close(slave)
        os.close(write_end)
        self.started_at = float(os.read(read_end, 64).decode())
        os.close(read_end)
        self.seen = b""

    def read_until(self, marker, limit=30.0):
        """Reads until `marker` shows up in new output; the time it did."""
        end = time.monotonic() + limit
        got = b""
        while marker not in got:
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"no {marker!r} on the terminal; last output {got[-400:]!r}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                got += os.read(self.master, 1 << 16)
        stamp = time.monotonic()
        self.seen = got
        return stamp

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            if select.select([self.master], [], [], left)[0]:
                try:
                    os.read(self.master, 1 << 16)
                except OSError:
                    return

    def send(self, data):
        os.write(self.master, data)

    def close(self):
        self.send(b"\x15\x04")  # Ctrl+U, Ctrl+D: empty the input, then quit
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)


def key_latencies(term, count=20):
    times = []
    for i in range(count):
        ch = b"abcdefghijklmnopqrstuvwxyz"[i % 26:i % 26 + 1]
        term.drain(0.05)
        sent = time.monotonic()
        term.send(ch)
        times.append(term.read_until(ch) - sent)
    term.send(b"\x15")
    term.drain(0.2)
    return times


def one_run(idle, program):
    home = tempfile.mkdtemp(prefix="tw-perf-")
    row = {}
    try:
        if program == "tarnwick":
            sessions = os.path.join(home, ".config", "tarnwick", "sessions")
            os.makedirs(sessions)
            with open(os.path.join(sessions, SESSION_ID + ".json"), "w") as f:
                f.write(session_text())
            term = Terminal(APP, home, b"")
            row["first"] = term.read_until(READY) - term.started_at
        else:
            term = Terminal(FLOOR, home, b"READY")
            row["first"] = term.read_until(b"READY") - term.started_at
        term.drain(0.5)
        row["rss_first"] = rss_kb(term.proc.pid)
        c0, t0 = cpu_seconds(term.proc.pid), time.monotonic()
        term.drain(idle)
        row["idle_cpu"] = 100.0 * (cpu_seconds(term.proc.pid) - c0) / (time.monotonic() - t0)
        if program == "tarnwick":
            term.send(f"/resume {SESSION_ID}".encode())
            term.drain(0.3)
            term.send(b"\r")
            term.read_until(b"restored")
            term.drain(0.3)
            for key in (b"\x1b[5~", b"\x1b[6~"):  # PageUp far back, then down again
                for _ in range(20):
                    term.send(key * 50)
                    term.drain(0.05)
                term.drain(0.5)
        row["rss_session"] = rss_kb(term.proc.pid)
        row["anon_session"] = rss_kb(term.proc.pid, "RssAnon")
        row["key"] = statistics.median(key_latencies(term))
        term.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    return row


def process_time(code):
    start = time.monotonic()
    subprocess.run([sys.executable, "-c", code], env=env_for(tempfile.gettempdir()), check=True)
    return time.monotonic() - start


def import_time():
    out = subprocess.run([sys.executable, "-c", "import time; t = time.perf_counter(); import tarnwick; "
                          "print(time.perf_counter() - t)"], env=env_for(tempfile.gettempdir()),
                         capture_output=True, text=True, check=True)
    return float(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--idle", type=float, default=10.0)
    args = parser.parse_args()

    med = lambda values: statistics.median(values)
    imports = [import_time() for _ in range(args.runs)]
    proc_import = [process_time("import tarnwick") for _ in range(args.runs)]
    proc_bare = [process_time("pass") for _ in range(args.runs)]
    app = [one_run(args.idle, "tarnwick") for _ in range(args.runs)]
    floor = [one_run(args.idle, "floor") for _ in range(args.runs)]

    def col(rows, key):
        return med([r[key] for r in rows])

    print(f"medians over {args.runs} runs ({WIDTH}x{HEIGHT} pty, {SESSION_ENTRIES}-entry session, "
          f"{args.idle:g} s idle)")
    print(f"{'measure':44} {'tarnwick':>12} {'bare python3':>13}  target")
    print(f"{'import tarnwick (in process)':44} {med(imports) * 1000:9.1f} ms {'':>13}")
    print(f"{'python3 -c (process start to exit)':44} {med(proc_import) * 1000:9.1f} ms "
          f"{med(proc_bare) * 1000:10.1f} ms")
    print(f"{'run() to first full screen':44} {col(app, 'first') * 1000:9.1f} ms "
          f"{col(floor, 'first') * 1000:10.1f} ms  <= 50 ms")
    print(f"{'RSS after first screen':44} {col(app, 'rss_first') / 1024:9.1f} MB "
          f"{col(floor, 'rss_first') / 1024:10.1f} MB")
    print(f"{'RSS with the 2,000-entry session, scrolled':44} {col(app, 'rss_session') / 1024:9.1f} MB "
          f"{col(floor, 'rss_session') / 1024:10.1f} MB  <= bare + 10 MB")
    print(f"{'  of it anonymous (heap, stacks)':44} {col(app, 'anon_session') / 1024:9.1f} MB "
          f"{col(floor, 'anon_session') / 1024:10.1f} MB")
    print(f"{'idle CPU (% of one core)':44} {col(app, 'idle_cpu'):10.2f} % {col(floor, 'idle_cpu'):11.2f} %"
          f"  < 0.5 %")
    print(f"{'keystroke to screen (session loaded)':44} {col(app, 'key') * 1000:9.2f} ms "
          f"{col(floor, 'key') * 1000:10.2f} ms  < 5 ms")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Measures the interface's idle cost and keystroke flush size in a real pty.

Usage: PYTHONPATH=build python3 scripts/measure_terminal.py [idle seconds]
Prints the CPU share over the idle period, the interface thread's wake-ups
per second, the bytes written while idle, and the bytes of each keystroke's
frame.
"""
import fcntl
import os
import pty
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

IDLE = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
PROGRAM = "import tarnwick\ntarnwick.run()\n"


def drain(fd, seconds):
    got = b""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return got
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            got += os.read(fd, 65536)


def cpu_ticks(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, all threads


def wakeups(pid):
    for line in open(f"/proc/{pid}/task/{pid}/status"):
        if line.startswith("voluntary_ctxt_switches"):
            return int(line.split()[1])
    return 0


def main():
    home = tempfile.mkdtemp()
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    path = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    env = dict(os.environ, PYTHONPATH=path, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    env.pop("GEMINI_API_KEY", None)
    proc = subprocess.Popen([sys.executable, "-c", PROGRAM], stdin=slave, stdout=slave, stderr=slave,
                            env=env, cwd=home, start_new_session=True)
    try:
        first = drain(master, 2.0)
        print(f"first frames: {len(first)} bytes")
        hz = os.sysconf("SC_CLK_TCK")
        c0, w0, t0 = cpu_ticks(proc.pid), wakeups(proc.pid), time.monotonic()
        idle_bytes = len(drain(master, IDLE))
        c1, w1, t1 = cpu_ticks(proc.pid), wakeups(proc.pid), time.monotonic()
        span = t1 - t0
        print(f"idle {span:.1f} s: CPU {100.0 * (c1 - c0) / hz / span:.3f}% of one core, "
              f"{(w1 - w0) / span:.1f} wake-ups/s of the interface thread, {idle_bytes} bytes written")
        sizes = []
        for ch in b"hello":
            os.write(master, bytes([ch]))
            sizes.append(len(drain(master, 0.4)))
        for tid in sorted(os.listdir(f"/proc/{proc.pid}/task")):
            f = open(f"/proc/{proc.pid}/task/{tid}/stat").read().rsplit(")", 1)[1].split()
            print(f"  thread {tid}: {int(f[11]) + int(f[12])} ticks since start")
        print(f"keystroke frames (bytes): {sizes}")
        os.write(master, b"\x15")  # Ctrl+U empties the input
        drain(master, 0.4)
        os.write(master, b"\x04")
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
        os.close(slave)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()

"""The module's run() in a child process whose terminal is a pty we hold."""
import fcntl
import json
import os
import pty
import resource
import select
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

ENTER_ALT = b"\x1b[?1049h"
LEAVE_ALT = b"\x1b[?1049l"
SHOW_CURSOR = b"\x1b[?25h"
PASTE_ON = b"\x1b[?2004h"
PASTE_OFF = b"\x1b[?2004l"
# What run() returned is printed after it: "RESULT None" on a normal quit.
PROGRAM = "import tarnwick\nr = tarnwick.run()\nprint('RESULT', repr(r), flush=True)\n"


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name: state, parent, ..."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()


def wait_until(test, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not test():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def running_with(marker):
    """Pids of running (not zombie) processes whose command line holds marker."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
            state = stat_fields(name)[0]
        except (OSError, IndexError):
            continue
        if marker in cmdline and state not in ("Z", "X"):
            found.append(int(name))
    return found


class PtySession:
    """run() on a 24x80 pty in `home` (also HOME, with XDG_CONFIG_HOME below
    it). `api_key`: the GEMINI_API_KEY it sees, none by default. With
    `controlling` the pty is its controlling terminal, so closing our end
    hangs it up. With `shell`, an interactive bash leads the session and runs
    python, as in a terminal window; with `job_control` too, bash stays at
    its prompt for more commands (fg) once python stops or ends. `program`
    replaces the Python code run. `core_dumps=False` keeps a quit signal from
    writing a core file. `python` replaces the interpreter's command (a
    prefix such as setpriv may come first), and `env` adds variables."""

    def __init__(self, home, api_key=None, controlling=False, shell=False, job_control=False, core_dumps=True,
                 program=PROGRAM, python=None, env=None):
        self.master, self.slave = pty.openpty()
        self.master_open = True
        self.closed = False
        self.resize(24, 80)
        extra_env = env
        env = {k: v for k, v in os.environ.items() if not k.startswith("GEMINI_")}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), TERM="xterm-256color")
        if api_key:
            env["GEMINI_API_KEY"] = api_key  # never used: no prompt is sent
        env.update(extra_env or {})

        def prepare():
            if not core_dumps:
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if controlling:
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        argv = [*(python or [sys.executable]), "-c", program]
        if job_control:
            env["PS1"] = "$ "
            command, argv = shlex.join(argv), ["bash", "--norc", "--noprofile", "-i"]
        elif shell:
            # "; true": bash must stay between, not exec python.
            argv = ["bash", "--norc", "--noprofile", "-i", "-c", shlex.join(argv) + "; true"]
        self.proc = subprocess.Popen(
            argv, stdin=self.slave, stdout=self.slave, stderr=self.slave, env=env, cwd=home,
            start_new_session=True, preexec_fn=prepare if controlling or not core_dumps else None)
        self.output = b""
        if job_control:
            self.read_until(b"$ ", 10)
            self.type(command.encode() + b"\r")

    def resize(self, rows, cols):
        """Sets the window size; the program hears of it by SIGWINCH."""
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def read_until(self, marker, limit=30.0):
        end = time.monotonic() + limit
        while marker not in self.output and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    break
        return marker in self.output

    def type(self, data):
        os.write(self.master, data)

    def hang_up(self):
        os.close(self.master)
        self.master_open = False

    def finish(self, limit=30.0):
        """Waits for the process to end and returns its status (killed past
        `limit`), then reads whatever it left."""
        try:
            return self.proc.wait(timeout=limit)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            if self.master_open:
                self.read_until(b"\0never\0", 0.3)

    def cooked(self):
        lflag = termios.tcgetattr(self.slave)[3]
        return bool(lflag & termios.ICANON) and bool(lflag & termios.ECHO)

    def close(self):
        """Ends the process if it still runs and closes the pty; safe to call
        again (a second close could hit a reused descriptor)."""
        if self.closed:
            return
        self.closed = True
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.master_open:
            self.hang_up()
        os.close(self.slave)


class PtyTestCase(unittest.TestCase):
    """Base: a fresh temporary home per test; sessions started with
    `start_session` are closed, and the home removed, at the end."""

    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.home, True)
        self.sessions_dir = os.path.join(self.home, ".config", "tarnwick", "sessions")

    def start_session(self, **options):
        s = PtySession(self.home, **options)
        self.addCleanup(s.close)
        return s

    def resume_unsaved_conversation(self, s, marker):
        """Gives the history of `s` a conversation without any model: a saved
        one holding `marker` is resumed and its file then removed, so the
        conversation on screen is on no disk."""
        os.makedirs(self.sessions_dir, exist_ok=True)
        path = os.path.join(self.sessions_dir, "20200101-000000.json")
        with open(path, "w") as f:
            json.dump({"id": "20200101-000000", "timestamp": "2020-01-01 00:00:00", "cwd": self.home,
                       "messages": [{"User": "question"}, {"Assistant": marker}], "input_history": [],
                       "total_input_tokens": 0, "total_output_tokens": 0, "total_thinking_tokens": 0}, f)
        s.type(b"/resume 20200101-000000\r")
        self.assertTrue(s.read_until(marker.encode()), s.output)
        os.remove(path)

    def assert_restored(self, s):
        """The alternate screen was left with the cursor shown, and the
        terminal is back in line mode."""
        self.assertIn(LEAVE_ALT, s.output)
        self.assertIn(SHOW_CURSOR, s.output[s.output.rindex(LEAVE_ALT):])
        self.assertTrue(s.cooked(), "the terminal is still in raw mode")

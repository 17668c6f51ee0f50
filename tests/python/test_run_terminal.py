"""run() on a real pseudo-terminal, and without any terminal."""
import fcntl
import os
import pty
import select
import shutil
import signal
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
PROGRAM = "import tarnwick\nr = tarnwick.run()\nprint('RESULT', repr(r), flush=True)\n"


class Session:
    """The module's run() in a child process whose terminal is a pty we hold."""

    def __init__(self, home, api_key=None):
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        env = dict(os.environ)
        env.pop("GEMINI_API_KEY", None)
        if api_key:
            env["GEMINI_API_KEY"] = api_key  # never used: no prompt is sent
        env["HOME"] = home
        env["XDG_CONFIG_HOME"] = os.path.join(home, ".config")
        env["TERM"] = "xterm-256color"
        self.proc = subprocess.Popen(
            [sys.executable, "-c", PROGRAM],
            stdin=self.slave, stdout=self.slave, stderr=self.slave,
            env=env, cwd=home, start_new_session=True)
        self.output = b""

    def read_until(self, marker, limit=30.0):
        end = time.monotonic() + limit
        while marker not in self.output and time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if ready:
                try:
                    self.output += os.read(self.master, 65536)
                except OSError:
                    break
        return marker in self.output

    def finish(self, limit=30.0):
        try:
            code = self.proc.wait(timeout=limit)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.read_until(b"\0never\0", 0.3)  # whatever is left
        return code

    def cooked(self):
        lflag = termios.tcgetattr(self.slave)[3]
        return bool(lflag & termios.ICANON) and bool(lflag & termios.ECHO)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class RunInTerminalTest(unittest.TestCase):
    api_key = "test-key"

    def setUp(self):
        self.home = tempfile.mkdtemp()
        self.session = Session(self.home, self.api_key)

    def saved_sessions(self):
        folder = os.path.join(self.home, ".config", "tarnwick", "sessions")
        return os.listdir(folder) if os.path.isdir(folder) else []

    def tearDown(self):
        if self.session.proc.poll() is None:
            self.session.proc.kill()
            self.session.proc.wait()
        self.session.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def assert_restored(self):
        out = self.session.output
        self.assertIn(LEAVE_ALT, out)
        tail = out[out.rindex(LEAVE_ALT):]
        self.assertIn(SHOW_CURSOR, tail)
        # Bracketed paste was on while the program ran, and is off again.
        self.assertIn(PASTE_ON, out)
        self.assertIn(PASTE_OFF, out[out.rindex(PASTE_ON):])
        self.assertTrue(self.session.cooked(), "the terminal is still in raw mode")

    def test_ctrl_d_on_empty_input_returns_none_and_restores(self):
        s = self.session
        self.assertTrue(s.read_until(ENTER_ALT), s.output)
        self.assertFalse(s.cooked())
        os.write(s.master, b"\x04")
        self.assertEqual(s.finish(), 0, s.output)
        self.assertIn(b"RESULT None", s.output)
        self.assert_restored()
        self.assertEqual(self.saved_sessions(), [])

    def test_resize_redraws_at_once(self):
        s = self.session
        self.assertTrue(s.read_until(b"Tarnwick v0.15.0"), s.output)
        fcntl.ioctl(s.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, 100, 0, 0))
        s.output = b""
        s.proc.send_signal(signal.SIGWINCH)
        # The whole screen is cleared and drawn anew, down to the new last row.
        self.assertTrue(s.read_until(b"\x1b[2J"), s.output)
        self.assertTrue(s.read_until(b"\x1b[30;1H"), s.output)
        os.write(s.master, b"\x04")
        self.assertEqual(s.finish(), 0, s.output)

    def test_sigterm_restores_the_terminal_and_still_ends_the_process(self):
        s = self.session
        self.assertTrue(s.read_until(ENTER_ALT), s.output)
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.finish(), -signal.SIGTERM)
        self.assertNotIn(b"RESULT", s.output)
        self.assert_restored()


class RunWithoutKeyTest(RunInTerminalTest):
    """Without an API key the worker's warning fills the history."""
    api_key = None

    def test_quitting_with_only_the_warning_saves_nothing(self):
        s = self.session
        self.assertTrue(s.read_until(b"GEMINI_API_KEY not set"), s.output)
        os.write(s.master, b"\x04")
        self.assertEqual(s.finish(), 0, s.output)
        self.assert_restored()
        self.assertEqual(self.saved_sessions(), [])

    # The inherited tests need a quiet worker.
    test_ctrl_d_on_empty_input_returns_none_and_restores = None
    test_sigterm_restores_the_terminal_and_still_ends_the_process = None
    test_resize_redraws_at_once = None


class RunWithoutTerminalTest(unittest.TestCase):
    def test_raw_mode_failure_is_a_runtime_error(self):
        code = ("import tarnwick\n"
                "try:\n    tarnwick.run()\nexcept RuntimeError as e:\n    print('ERR', e)\n")
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home)
            out = subprocess.run([sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                                 capture_output=True, env=env, start_new_session=True, timeout=60)
        text = out.stdout.decode()
        self.assertRegex(text, r"^ERR Failed to enable raw mode: .+ \(os error \d+\)\n$")
        self.assertEqual(out.stderr, b"")


if __name__ == "__main__":
    unittest.main()

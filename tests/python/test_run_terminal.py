"""run() on a real pseudo-terminal, and without any terminal."""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

from pty_session import ENTER_ALT, PASTE_OFF, PASTE_ON, PtyTestCase


class RunInTerminalTest(PtyTestCase):
    api_key = "test-key"

    def setUp(self):
        super().setUp()
        self.session = self.start_session(api_key=self.api_key)

    def saved_sessions(self):
        return os.listdir(self.sessions_dir) if os.path.isdir(self.sessions_dir) else []

    def assert_restored(self, s):
        super().assert_restored(s)
        # Bracketed paste was on while the program ran, and is off again.
        out = s.output
        self.assertIn(PASTE_ON, out)
        self.assertIn(PASTE_OFF, out[out.rindex(PASTE_ON):])

    def test_ctrl_d_on_empty_input_returns_none_and_restores(self):
        s = self.session
        self.assertTrue(s.read_until(ENTER_ALT), s.output)
        self.assertFalse(s.cooked())
        s.type(b"\x04")
        self.assertEqual(s.finish(), 0, s.output)
        self.assertIn(b"RESULT None", s.output)
        self.assert_restored(s)
        self.assertEqual(self.saved_sessions(), [])

    def test_resize_redraws_at_once(self):
        s = self.session
        self.assertTrue(s.read_until(b"Tarnwick v0.15.0"), s.output)
        s.resize(30, 100)
        s.output = b""
        s.proc.send_signal(signal.SIGWINCH)
        # The whole screen is cleared and drawn anew, down to the new last row.
        self.assertTrue(s.read_until(b"\x1b[2J"), s.output)
        self.assertTrue(s.read_until(b"\x1b[30;1H"), s.output)
        s.type(b"\x04")
        self.assertEqual(s.finish(), 0, s.output)

    def test_sigterm_restores_the_terminal_and_still_ends_the_process(self):
        s = self.session
        self.assertTrue(s.read_until(ENTER_ALT), s.output)
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.finish(), -signal.SIGTERM)
        self.assertNotIn(b"RESULT", s.output)
        self.assert_restored(s)


class RunWithoutKeyTest(RunInTerminalTest):
    """Without an API key the worker's warning fills the history."""
    api_key = None

    def test_quitting_with_only_the_warning_saves_nothing(self):
        s = self.session
        self.assertTrue(s.read_until(b"GEMINI_API_KEY not set"), s.output)
        s.type(b"\x04")
        self.assertEqual(s.finish(), 0, s.output)
        self.assert_restored(s)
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
